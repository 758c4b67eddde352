#!/usr/bin/env python3
"""Builds resume records of every version the loader reads, straight from the record's field
table and independently of the C++ writer, plus malformed ones. Usage: resume_record_reference.py
OUT_DIR. Writes one "<case>.qd.cfg" per case; the test knows what each must load as."""
import struct
import sys

CID = bytes(range(1, 21))


def record(version, size, ranges, unit=None, user=b"", name=b"movie.mkv.qd", qd=1,
           url=b"http://127.0.0.1/movie.mkv", ref=b"http://127.0.0.1/", block=262144,
           id_len=20, cid_valid=1, bitmap=None, write_mode=0, range_count=None, bitmap_len=None,
           validator=b''):
    out = struct.pack("<I", version)
    if version >= 7:
        out += struct.pack("<I", len(user)) + user
    if version >= 5:
        out += struct.pack("<I", 16384 if unit is None else unit)
    out += struct.pack("<QB", size, qd)
    for text in (name, url, ref):
        out += struct.pack("<I", len(text)) + text
    out += struct.pack("<III", block, id_len, cid_valid)
    if cid_valid == 1:
        out += CID
    out += struct.pack("<I", len(ranges) if range_count is None else range_count)
    for first, count in ranges:
        out += struct.pack("<II", first, count)
    if version >= 4:
        if bitmap is None:
            out += struct.pack("<I", 0)
        else:
            out += struct.pack("<II", 1, len(bitmap) if bitmap_len is None else bitmap_len) + bitmap
    if version >= 6:
        out += struct.pack("<I", write_mode)
    if version >= 8:
        out += struct.pack("<I", len(validator)) + validator
    return out


MIB = 1 << 20

CASES = {
    # Loadable.
    "v3": record(3, MIB, [(0, 8)]),
    "v4": record(4, MIB, [(0, 3)], bitmap=b"\x01"),
    "v4_cut": record(4, 1000000, [(0, 16)]),
    "v5": record(5, MIB, [(1, 1)]),
    "v6": record(6, MIB, [(0, 4), (10, 2)], bitmap=b"\x01", write_mode=0),
    "v7": record(7, 4 * MIB, [(0, 32), (40, 5)], user=b"0123456789", bitmap=b"\x03\x00", block=524288),
    "v8": record(8, MIB, [(0, 16)], user=b"x", validator=b'"6f1e-5d2"'),
    "v9": record(9, MIB, [(0, 16)], validator=b"Sun, 27 Dec 2026 20:00:00 GMT"),
    "v8_block_mode": record(8, MIB, [(0, 16)], write_mode=1, validator=b'W/"x"') + struct.pack("<IIII", 4, 0, 0, 0),
    "v7_trailing": record(7, MIB, [(0, 2)]) + b"\xff" * 300,
    "v7_unknown_size": record(7, 0, [(5, 5)], cid_valid=0, bitmap=b"\xff"),
    "v7_name1016": record(7, MIB, [(0, 1)], name=b"a" * 1013 + b".qd"),
    "v7_big_bitmap": record(7, MIB, [(0, 16)], bitmap=b"\x0f" + b"\xee" * 99),
    "v7_block_mode": record(7, MIB, [(0, 16)], write_mode=1) + struct.pack("<IIII", 4, 0, 0, 0),
    # No name stored (the file record keeps its own); the origin URL holds a TAB and bytes that are no
    # UTF-8, which only the name decision reads.
    "v4_no_name": record(4, MIB, [(0, 3)], name=b"", url=b"http:\t/127.0.4.1/m\x94\x89\x96\x9a.mkv", bitmap=b"\x01"),
    # Refused.
    "bad_version2": struct.pack("<I", 2) + record(4, MIB, [(0, 1)])[4:],
    "bad_id16": record(7, MIB, [(0, 1)], id_len=16),
    "bad_name1017": record(7, MIB, [(0, 1)], name=b"a" * 1014 + b".qd"),
    "bad_url2048": record(7, MIB, [(0, 1)], url=b"h" * 2048),
    "bad_ref2048": record(7, MIB, [(0, 1)], ref=b"h" * 2048),
    "bad_user1025": record(7, MIB, [(0, 1)], user=b"u" * 1025),
    "bad_unit0": record(5, MIB, [(0, 1)], unit=0),
    "bad_unit_overflow": record(5, 0, [(0xFFFFFFFF, 1)], unit=0xFFFFFFFF),
    "bad_range_past_end": record(7, MIB, [(0, 100)]),
    "bad_range_starts_past_end": record(7, MIB, [(64, 1)]),
    "bad_range_order": record(7, MIB, [(10, 2), (0, 4)]),
    "bad_range_overlap": record(7, MIB, [(0, 4), (3, 2)]),
    "bad_range_empty": record(7, MIB, [(0, 0)]),
    "bad_range_count": record(7, MIB, [(0, 1), (4, 1)], range_count=1000000),
    "bad_bitmap_len": record(7, MIB, [(0, 1)], bitmap=b"\x01", bitmap_len=100000000),
    "bad_name_path": record(7, MIB, [(0, 1)], name=b"../x.qd"),
    "bad_name_nul": record(7, MIB, [(0, 1)], name=b"a\x00b.qd"),
    "bad_write_mode": record(7, MIB, [(0, 1)], write_mode=2),
    "bad_validator256": record(8, MIB, [(0, 1)], validator=b"v" * 256),
    "bad_validator_crlf": record(8, MIB, [(0, 1)], validator=b'"a"\r\nX-Injected: 1'),
    "bad_validator_missing": struct.pack("<I", 8) + record(7, MIB, [(0, 1)])[4:],
    "bad_empty": b"",
}


def main():
    out_dir = sys.argv[1]
    for name, data in CASES.items():
        with open(f"{out_dir}/{name}.qd.cfg", "wb") as f:
            f.write(data)
    print(len(CASES))


if __name__ == "__main__":
    main()
