#!/usr/bin/env python3
# Independent reader for the kill-loop test: parses a version-8 resume record (with the block index
# array in write mode 1) and checks every unit it claims as written against the source bytes, in the
# temporary file at its true offset (mode 0) or in its block's slot (mode 1). With "final" it also
# rebuilds the whole download from the temporary file and compares it with the source.
# Prints "ok <claimed units> <mode>", "none" when there is no record, or "bad <reason>".
import os
import struct
import sys


def main():
    record_path, data_path, source_path, what = sys.argv[1:5]
    source = open(source_path, "rb").read()
    if not os.path.exists(record_path):
        if what == "final":
            data = open(data_path, "rb").read()
            print("ok 0 0" if data[:len(source)] == source else "bad final file differs (no record)")
        else:
            print("none")
        return
    d = open(record_path, "rb").read()
    version, user_len = struct.unpack_from("<II", d, 0)
    if version != 8:
        return print("bad version", version)
    p = 8 + user_len
    unit, size, _qd = struct.unpack_from("<IQB", d, p)
    p += 13
    for _ in range(3):
        (n,) = struct.unpack_from("<I", d, p)
        p += 4 + n
    block, id_len, cid_valid = struct.unpack_from("<III", d, p)
    p += 12
    if id_len != 20:
        return print("bad id length")
    if cid_valid == 1:
        p += 20
    (count,) = struct.unpack_from("<I", d, p)
    p += 4
    pairs = [struct.unpack_from("<II", d, p + 8 * i) for i in range(count)]
    p += 8 * count
    (bitmap_flag,) = struct.unpack_from("<I", d, p)
    p += 4
    if bitmap_flag == 1:
        (bitmap_len,) = struct.unpack_from("<I", d, p)
        p += 4 + bitmap_len
    (mode, validator_len) = struct.unpack_from("<II", d, p)
    p += 8 + validator_len
    slot_of = {}
    if mode == 1:
        slots, used, _r1, _r2 = struct.unpack_from("<IIII", d, p)
        p += 16
        for s in range(slots):
            blk, valid = struct.unpack_from("<II", d, p + 8 * s)
            if s < used and valid == 1:
                slot_of[blk] = s
        p += 8 * slots
    if p != len(d):
        return print("bad record length", p, len(d))
    if size != len(source):
        return print("bad size", size)
    data = open(data_path, "rb").read()

    def where(offset):
        if mode == 0:
            return offset
        if offset // block not in slot_of:
            return None
        return slot_of[offset // block] * block + offset % block

    claimed = 0
    for first, num in pairs:
        for u in range(first, first + num):
            start = u * unit
            end = min(start + unit, size)
            at = where(start)
            if at is None:
                return print("bad unit", u, "has no slot")
            if data[at:at + end - start] != source[start:end]:
                return print("bad unit", u, "claimed but not held")
            claimed += 1
    if what == "final":
        for start in range(0, size, unit):
            end = min(start + unit, size)
            at = where(start)
            if at is None or data[at:at + end - start] != source[start:end]:
                return print("bad final unit", start // unit)
    print("ok", claimed, mode)


if __name__ == "__main__":
    main()
