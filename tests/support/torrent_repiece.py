#!/usr/bin/env python3
"""Writes a torrent again with another piece length, hashing the payload anew.

Usage: torrent_repiece.py <in.torrent> <payload folder> <out.torrent> <piece length>
mktorrent makes no pieces below 32 KiB; this turns one of its multi-file torrents into the same
torrent (files, name, trackers) with, for example, 16 KiB pieces: the "pieces" string is the SHA-1
of each piece of the files read back to back from <payload folder>, the last piece short.
"""
import hashlib
import os
import sys

from torrent_padding import decode, encode


def main():
    source, folder, target, piece_length = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(source, "rb") as f:
        torrent, _ = decode(f.read())
    info = torrent[b"info"]
    data = b""
    for entry in info[b"files"]:
        path = os.path.join(folder, *(part.decode() for part in entry[b"path"]))
        with open(path, "rb") as f:
            chunk = f.read()
        if len(chunk) != entry[b"length"]:
            raise SystemExit("size differs: " + path)
        data += chunk
    info[b"piece length"] = piece_length
    info[b"pieces"] = b"".join(hashlib.sha1(data[at:at + piece_length]).digest()
                               for at in range(0, len(data), piece_length))
    with open(target, "wb") as f:
        f.write(encode(torrent))


if __name__ == "__main__":
    main()
