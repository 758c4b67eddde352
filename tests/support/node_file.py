#!/usr/bin/env python3
"""Reads and writes the node files of the DHT and KAD node ("dht.cfg", "kad.cfg") from their layout.

Layout (count and port little-endian, as on the box; every offset in bytes):
  own id            20 bytes (dht) or 16 (kad)
  u32 count         of the records that follow
  count records     IPv4 address (4 bytes, network order), u16 UDP port, and for kad a u8 KAD version
Bytes after the records (left from a longer earlier file) are not part of the content.

  node_file.py read dht|kad PATH
      prints one JSON object: {"id": hex or null when the file is shorter than an id, "count": n or
      null, "records": [[dotted address, port, version], ...] (the whole records the count names
      that are there), "tail": hex of the bytes after them, "size": file size}
  node_file.py write dht|kad PATH --id HEX [--count N] [--record ADDR:PORT[:VERSION]]... [--raw HEX]
      writes the id, the count (default: the number of records), the records, then raw bytes
"""
import argparse
import json
import socket
import struct
import sys

ID_LENGTH = {"dht": 20, "kad": 16}
RECORD_SIZE = {"dht": 6, "kad": 7}


def read(kind, path):
    with open(path, "rb") as f:
        data = f.read()
    id_length = ID_LENGTH[kind]
    out = {"id": None, "count": None, "records": [], "tail": "", "size": len(data)}
    if len(data) < id_length:
        return out
    out["id"] = data[:id_length].hex()
    if len(data) < id_length + 4:
        out["tail"] = data[id_length:].hex()
        return out
    (count,) = struct.unpack_from("<I", data, id_length)
    out["count"] = count
    pos = id_length + 4
    size = RECORD_SIZE[kind]
    for _ in range(count):
        if pos + size > len(data):
            break
        address = socket.inet_ntoa(data[pos:pos + 4])
        (port,) = struct.unpack_from("<H", data, pos + 4)
        version = data[pos + 6] if kind == "kad" else 0
        out["records"].append([address, port, version])
        pos += size
    out["tail"] = data[pos:].hex()
    return out


def write(kind, path, id_hex, count, records, raw_hex):
    body = bytes.fromhex(id_hex)
    body += struct.pack("<I", len(records) if count is None else count)
    for record in records:
        parts = record.split(":")
        body += socket.inet_aton(parts[0]) + struct.pack("<H", int(parts[1]))
        if kind == "kad":
            body += bytes([int(parts[2]) if len(parts) > 2 else 0])
    body += bytes.fromhex(raw_hex)
    with open(path, "wb") as f:
        f.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["read", "write"])
    parser.add_argument("kind", choices=["dht", "kad"])
    parser.add_argument("path")
    parser.add_argument("--id", default="")
    parser.add_argument("--count", type=int)
    parser.add_argument("--record", action="append", default=[])
    parser.add_argument("--raw", default="")
    args = parser.parse_args()
    if args.action == "read":
        print(json.dumps(read(args.kind, args.path)))
    else:
        write(args.kind, args.path, args.id, args.count, args.record, args.raw)
    return 0


if __name__ == "__main__":
    sys.exit(main())
