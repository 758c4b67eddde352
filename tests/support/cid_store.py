#!/usr/bin/env python3
"""Reads and writes the shareable-file list "cid_store.dat" from its layout.

Layout (little-endian):
  u16 check     CRC-16/X-25 (PPP FCS-16) of the body, stored as the one's complement, low byte first
  u16 version   256
  u32 length    of the body in bytes
  body:         u32 count, then per record: u64 file size, GCID (20 bytes), u8 flag, CID (20 bytes),
                u32 path length, path bytes (no terminator)
The body is valid when the FCS run over it and then the two stored check bytes gives 0xF0B8.

  cid_store.py selftest
      checks the CRC against its known values and prints "ok"
  cid_store.py read PATH
      prints one JSON object: {"valid": bool, "version": n, "records": [{"size", "gcid", "cid",
      "flag", "path"}, ...]} (ids in hex; a path length the body cannot hold ends the walk)
  cid_store.py write PATH --record SIZE:GCIDHEX:CIDHEX:PATH [...] [--path-length N] [--flip N]
      writes the records; --path-length stores N instead of the first record's real path length
      (its path bytes stay as given), --flip N flips body byte N after the check is made
"""
import argparse
import json
import struct
import sys

import crcmod.predefined

VERSION = 256
GOOD_RESIDUE = 0xF0B8


def x25():
    return crcmod.predefined.mkCrcFun("x-25")


def fcs_register(data):
    # The raw register (not complemented) after folding data into 0xFFFF.
    return x25()(data) ^ 0xFFFF


def body_of(records, path_length=None):
    body = struct.pack("<I", len(records))
    for i, (size, gcid, cid, path) in enumerate(records):
        raw = path.encode()
        length = path_length if (i == 0 and path_length is not None) else len(raw)
        body += struct.pack("<Q", size) + gcid + b"\x00" + cid + struct.pack("<I", length) + raw
    return body


def write(path, records, path_length=None, flip=None):
    body = bytearray(body_of(records, path_length))
    check = x25()(bytes(body))
    if flip is not None:
        body[flip] ^= 0xFF
    with open(path, "wb") as f:
        f.write(struct.pack("<HHI", check, VERSION, len(body)) + bytes(body))


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    out = {"valid": False, "version": None, "records": []}
    if len(data) < 8:
        return out
    check, version, length = struct.unpack_from("<HHI", data, 0)
    out["version"] = version
    body = data[8 : 8 + length]
    if len(body) != length or length < 4:
        return out
    residue = fcs_register(body + struct.pack("<H", check))
    out["valid"] = residue == GOOD_RESIDUE
    (count,) = struct.unpack_from("<I", body, 0)
    pos = 4
    for _ in range(count):
        if pos + 49 > len(body):
            break
        (size,) = struct.unpack_from("<Q", body, pos)
        gcid = body[pos + 8 : pos + 28]
        flag = body[pos + 28]
        cid = body[pos + 29 : pos + 49]
        (plen,) = struct.unpack_from("<I", body, pos + 49)
        pos += 53
        if pos + plen > len(body):
            break
        p = body[pos : pos + plen].decode(errors="replace")
        pos += plen
        out["records"].append({"size": size, "gcid": gcid.hex(), "cid": cid.hex(), "flag": flag, "path": p})
    return out


def selftest():
    assert x25()(b"123456789") == 0x906E
    body = b"123456789"
    assert fcs_register(body + struct.pack("<H", x25()(body))) == GOOD_RESIDUE
    print("ok")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("selftest")
    r = sub.add_parser("read")
    r.add_argument("path")
    w = sub.add_parser("write")
    w.add_argument("path")
    w.add_argument("--record", action="append", default=[])
    w.add_argument("--path-length", type=int)
    w.add_argument("--flip", type=int)
    args = parser.parse_args()
    if args.command == "selftest":
        selftest()
    elif args.command == "read":
        print(json.dumps(read(args.path)))
    else:
        records = []
        for spec in args.record:
            size, gcid, cid, p = spec.split(":", 3)
            records.append((int(size), bytes.fromhex(gcid), bytes.fromhex(cid), p))
        write(args.path, records, args.path_length, args.flip)
    return 0


if __name__ == "__main__":
    sys.exit(main())
