#!/usr/bin/env python3
"""Independent content ids of a file, written from the id rules alone, for the cid tests.

Prints "cid HEX", "gcid HEX", "part_size N", "part_count N" and one "bcid I HEX" line per part;
with --cid-only as the second argument only the cid line (the gcid reads the whole file).
"""
import hashlib
import sys

WHOLE_FILE_LIMIT = 61440
SAMPLE = 20480
MAX_PARTS = 512


def cid(f, size):
    h = hashlib.sha1()
    if size < WHOLE_FILE_LIMIT:
        f.seek(0)
        h.update(f.read(size))
    else:
        for offset in (0, size // 3, size - SAMPLE):
            f.seek(offset)
            h.update(f.read(SAMPLE))
    return h.hexdigest().upper()


def part_size(size):
    if size == 0:
        return 0
    part = 256 * 1024
    while -(-size // part) > MAX_PARTS and part < 2 * 1024 * 1024:
        part *= 2
    return part


def gcid(f, size):
    part = part_size(size)
    f.seek(0)
    outer = hashlib.sha1()
    bcids = []
    left = size
    while left > 0:
        chunk = f.read(min(part, left))
        digest = hashlib.sha1(chunk).digest()
        bcids.append(digest.hex().upper())
        outer.update(digest)
        left -= len(chunk)
    return outer.hexdigest().upper(), part, bcids


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
        print("cid", cid(f, size))
        if sys.argv[2:] == ["--cid-only"]:
            return
        whole, part, bcids = gcid(f, size)
        print("gcid", whole)
        print("part_size", part)
        print("part_count", len(bcids))
        for i, b in enumerate(bcids):
            print("bcid", i, b)


if __name__ == "__main__":
    main()
