#!/usr/bin/env python3
"""Adds padding-file entries to a multi-file torrent, as some torrent makers write them.

Usage: torrent_padding.py <in.torrent> <out.torrent> <size>
After every file but the last a file "_____padding_file_<n>_" of <size> bytes is inserted into the
info dictionary's "files" list. The size should keep the piece count (stay within the last piece);
the torrent is otherwise written back unchanged, keys in sorted order.
"""
import sys


def decode(data, at=0):
    c = data[at:at + 1]
    if c == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if c == b"l":
        at += 1
        items = []
        while data[at:at + 1] != b"e":
            item, at = decode(data, at)
            items.append(item)
        return items, at + 1
    if c == b"d":
        at += 1
        items = {}
        while data[at:at + 1] != b"e":
            key, at = decode(data, at)
            items[key], at = decode(data, at)
        return items, at + 1
    colon = data.index(b":", at)
    length = int(data[at:colon])
    return data[colon + 1:colon + 1 + length], colon + 1 + length


def encode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(encode(v) for v in value) + b"e"
    return b"d" + b"".join(encode(k) + encode(value[k]) for k in sorted(value)) + b"e"


def main():
    source, target, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(source, "rb") as f:
        torrent, _ = decode(f.read())
    files = torrent[b"info"][b"files"]
    padded = []
    for n, entry in enumerate(files):
        padded.append(entry)
        if n + 1 < len(files):
            padded.append({b"length": size, b"path": [b"_____padding_file_%d_" % n], b"attr": b"p"})
    torrent[b"info"][b"files"] = padded
    with open(target, "wb") as f:
        f.write(encode(torrent))


if __name__ == "__main__":
    main()
