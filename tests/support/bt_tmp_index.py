#!/usr/bin/env python3
# Reader and writer of the BitTorrent temp file's index ("<40 HEX>.tmp.cfg"), written from its byte
# layout: u32 fields in little-endian order - version (2), unit size (16384), the count of temp
# ranges and as many {index, num} pairs, the count of valid ranges and their pairs, next_slot, the
# count of change nodes and as many {padding unit, count, slot} triples.
#
#   bt_tmp_index.py read INDEX
#       prints the index as JSON: version, unit, tmp, valid, next_slot, nodes (a missing field is
#       left out where the bytes end)
#   bt_tmp_index.py check INDEX TEMP PADDED
#       checks every node's slot in TEMP against the padded torrent bytes PADDED (each padding unit
#       16384 bytes, zeros after a file's end); prints "ok <nodes>" or "bad <reason>"
#   bt_tmp_index.py variant INDEX NAME OUT
#       writes to OUT the index with one fault: count_mismatch, version, unit_size, node_outside,
#       slot_twice, uncovered, huge_count, or cut:N (the first N bytes)
#   bt_tmp_index.py variants INDEX FOLDER
#       writes every variant into FOLDER, the cuts as cut_0 .. cut_<length - 1>
#   bt_tmp_index.py sample OUT
#       writes a small valid index (two boundary pieces, three units held) to OUT
import json
import struct
import sys

UNIT = 16384


def parse(data):
    out = {}
    pos = 0

    def u32():
        nonlocal pos
        if pos + 4 > len(data):
            raise EOFError
        (value,) = struct.unpack_from("<I", data, pos)
        pos += 4
        return value

    def pairs():
        count = u32()
        return [[u32(), u32()] for _ in range(count)]

    try:
        out["version"] = u32()
        out["unit"] = u32()
        out["tmp"] = pairs()
        out["valid"] = pairs()
        out["next_slot"] = u32()
        count = u32()
        out["nodes"] = [[u32(), u32(), u32()] for _ in range(count)]
        out["complete"] = True
    except EOFError:
        out["complete"] = False
    out["length"] = len(data)
    return out


def build(index, counts=None):
    counts = counts or {}
    out = struct.pack("<II", index["version"], index["unit"])
    for key in ("tmp", "valid"):
        out += struct.pack("<I", counts.get(key, len(index[key])))
        for first, num in index[key]:
            out += struct.pack("<II", first, num)
    out += struct.pack("<I", index["next_slot"])
    out += struct.pack("<I", counts.get("nodes", len(index["nodes"])))
    for unit, count, slot in index["nodes"]:
        out += struct.pack("<III", unit, count, slot)
    return out


def units_of(ranges):
    return {first + i for first, num in ranges for i in range(num)}


def variant(index, data, name):
    index = json.loads(json.dumps(index))
    if name.startswith("cut:"):
        return data[: int(name[4:])]
    if name == "count_mismatch":
        index["next_slot"] += 1
    elif name == "version":
        index["version"] = 3
    elif name == "unit_size":
        index["unit"] = 65536
    elif name == "node_outside":
        valid = units_of(index["valid"])
        outside = max(valid | units_of(index["tmp"])) + 7
        index["nodes"][-1][0] = outside
    elif name == "slot_twice":
        index["nodes"][-1][2] = index["nodes"][0][2]
    elif name == "uncovered":
        dropped = index["nodes"].pop()
        index["next_slot"] -= 1
        for node in index["nodes"]:
            if node[2] > dropped[2]:
                node[2] -= 1
    elif name == "huge_count":
        # Counts that a file of a few hundred bytes cannot hold.
        index["next_slot"] = 0x7FFFFFFF
        return build(index, {"nodes": 0x7FFFFFFF})
    else:
        raise SystemExit("unknown variant " + name)
    return build(index)


NAMES = ("count_mismatch", "version", "unit_size", "node_outside", "slot_twice", "uncovered", "huge_count")


def check(index, temp, padded):
    for unit, count, slot in index["nodes"]:
        want = padded[unit * UNIT:(unit + 1) * UNIT]
        want += b"\0" * (UNIT - len(want))
        got = temp[slot * UNIT:(slot + 1) * UNIT]
        if got != want:
            return "bad slot %d of unit %d" % (slot, unit)
    if units_of(index["valid"]) != {node[0] for node in index["nodes"]}:
        return "bad nodes do not cover the valid ranges"
    return "ok %d" % len(index["nodes"])


SAMPLE = {"version": 2, "unit": UNIT, "tmp": [[0, 4], [9, 3]], "valid": [[1, 2], [10, 1]], "next_slot": 3,
          "nodes": [[1, 1, 2], [2, 1, 0], [10, 1, 1]]}


def main():
    command = sys.argv[1]
    if command == "sample":
        open(sys.argv[2], "wb").write(build(SAMPLE))
        return
    data = open(sys.argv[2], "rb").read()
    index = parse(data)
    if command == "read":
        print(json.dumps(index))
    elif command == "check":
        if not index["complete"]:
            print("bad cut index")
            return
        print(check(index, open(sys.argv[3], "rb").read(), open(sys.argv[4], "rb").read()))
    elif command == "variant":
        open(sys.argv[4], "wb").write(variant(index, data, sys.argv[3]))
    elif command == "variants":
        names = list(NAMES) + ["cut:%d" % n for n in range(len(data))]
        for name in names:
            open("%s/%s" % (sys.argv[3], name.replace(":", "_")), "wb").write(variant(index, data, name))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
