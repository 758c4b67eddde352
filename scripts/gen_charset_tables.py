#!/usr/bin/env python3
"""Writes platform/charset_tables.inc: the GBK and BIG5 tables of the charset converters.

The values come from python3's 'gbk' and 'big5' codecs, corrected where the published BIG5
mapping leaves codes unassigned, plus the BIG5 extension rows C6A1-C7FC. Every anchor below is
asserted, so a codec that drifts stops the script instead of changing the tables.

    scripts/gen_charset_tables.py            # rewrite the file
    scripts/gen_charset_tables.py --check    # fail when the committed file differs
"""
import os
import sys

NONE = 0xFFFF
GBK_TABLE_SIZE = 21877  # one spare entry after the last index (21875)
BIG5_TABLE_SIZE = 13712
GBK_PART2_SIZE = 868

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "charset_tables.inc")


def decode_pair(code, codec):
    try:
        text = bytes([code >> 8, code & 0xFF]).decode(codec)
    except UnicodeDecodeError:
        return NONE
    return ord(text) if len(text) == 1 else NONE


# ---- GBK ------------------------------------------------------------------------------------

def gbk_part2():
    codes = []
    for lead in range(0xA1, 0xAA):
        for trail in range(0x40, 0xFF):
            code = lead << 8 | trail
            if trail != 0x7F and code <= 0xA9EF and decode_pair(code, "gbk") != NONE:
                codes.append(code)
    return codes


def gbk_codes_in_index_order(part2):
    """Every code that has a GBK index, in index order (the five regions)."""
    for lead in range(0x81, 0xA1):
        for trail in range(0x40, 0xFF):
            if trail != 0x7F:
                yield lead << 8 | trail
    yield from part2
    for lead in range(0xAA, 0xB0):
        for trail in range(0x40, 0xA1):
            if trail != 0x7F:
                yield lead << 8 | trail
    for lead in range(0xB0, 0xF8):
        for trail in range(0x40, 0xFF):
            if trail != 0x7F:
                yield lead << 8 | trail
    for lead in range(0xF8, 0xFF):
        for trail in range(0x40, 0xA1):
            if trail != 0x7F:
                yield lead << 8 | trail


def build_gbk():
    part2 = gbk_part2()
    assert len(part2) == GBK_PART2_SIZE, len(part2)
    assert part2 == sorted(part2)
    codes = list(gbk_codes_in_index_order(part2))
    assert len(codes) == GBK_TABLE_SIZE - 1, len(codes)
    table = [decode_pair(c, "gbk") for c in codes] + [NONE]
    anchors = {0x8140: 0x4E02, 0xB0A1: 0x554A, 0xD6D0: 0x4E2D, 0xA1A1: 0x3000, 0xA3B0: 0xFF10, 0xFE4F: 0xFA29}
    for code in range(0xD7FA, 0xD7FF):
        anchors[code] = NONE
    for code, unicode in anchors.items():
        assert table[codes.index(code)] == unicode, (hex(code), hex(table[codes.index(code)]))
    # Indexes the reverse lookups rely on.
    assert codes.index(0xA1A1) == 6080 and codes[6080 - 1] == 0xA0FE and codes[6948] == 0xAA40
    assert codes[7524] == 0xB040 and codes[21204] == 0xF840 and codes[-1] == 0xFEA0
    return part2, table


# ---- BIG5 -----------------------------------------------------------------------------------

BIG5_UNMAPPED = [0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE]

# (first code, last code, first Unicode value or None) of the rows C6A1-C7FE.
BIG5_EXTENSION = [
    (0xC6A1, 0xC6A1, 0x30FE), (0xC6A2, 0xC6A3, 0x309D), (0xC6A4, 0xC6A4, 0x3005),
    (0xC6A5, 0xC6F7, 0x3041), (0xC6F8, 0xC7B0, 0x30A1), (0xC7B1, 0xC7B2, 0x0414),
    (0xC7B3, 0xC7B3, 0x0401), (0xC7B4, 0xC7BA, 0x0416), (0xC7BB, 0xC7CD, 0x0423),
    (0xC7CE, 0xC7CE, 0x0451), (0xC7CF, 0xC7E8, 0x0436), (0xC7E9, 0xC7F2, 0x2460),
    (0xC7F3, 0xC7FC, 0x2474), (0xC7FD, 0xC7FE, None),
]


def big5_trail_ok(trail):
    return 0x40 <= trail <= 0x7E or 0xA1 <= trail <= 0xFE


def big5_codes_in_index_order():
    for lead in range(0xA1, 0xFA):
        if lead == 0xC8:
            continue
        for trail in range(0x40, 0xFF):
            code = lead << 8 | trail
            if big5_trail_ok(trail) and code <= 0xF9D5 and not 0xA3C0 <= code <= 0xA3FE:
                yield code


def big5_index(code):
    lead, trail = code >> 8, code & 0xFF
    position = trail - 0x40 if trail <= 0x7E else trail - 0x62
    index = (lead - 0xA1) * 157 + position
    if code > 0xC93F:
        return index - 220  # the gap A3C0-A3FE and row C8
    if code >= 0xA440:
        return index - 63  # the gap A3C0-A3FE
    return index


def build_big5():
    codes = list(big5_codes_in_index_order())
    assert len(codes) == BIG5_TABLE_SIZE, len(codes)
    assert all(big5_index(c) == i for i, c in enumerate(codes))
    table = [decode_pair(c, "big5") for c in codes]
    position = {c: i for i, c in enumerate(codes)}
    for code in BIG5_UNMAPPED:
        table[position[code]] = NONE
    for first, last, unicode in BIG5_EXTENSION:
        run = [c for c in codes if first <= c <= last]
        for offset, code in enumerate(run):
            table[position[code]] = NONE if unicode is None else unicode + offset
        if unicode is not None:
            assert table[position[last]] == unicode + len(run) - 1, hex(first)
    anchors = {0xA140: 0x3000, 0xA145: 0x2022, 0xA440: 0x4E00, 0xC67E: 0x7C72, 0xC940: 0x4E42,
               0xF9D5: 0x9F98, 0xC94A: 0xFA0C, 0xDDFC: 0xFA0D, 0xC6A1: 0x30FE, 0xC7FC: 0x247D}
    for code, unicode in anchors.items():
        assert table[position[code]] == unicode, (hex(code), hex(table[position[code]]))
    assert table[position[0xC6F7]] == 0x3093 and table[position[0xC7B0]] == 0x30F6
    return table


# ---- output ---------------------------------------------------------------------------------

def reverse_index(table):
    """Indexes of the mapped entries, sorted by their Unicode value (each value occurs once)."""
    mapped = [i for i, v in enumerate(table) if v != NONE]
    values = [table[i] for i in mapped]
    assert len(set(values)) == len(values), "a Unicode value occurs twice"
    return sorted(mapped, key=lambda i: table[i])


def c_array(kind, name, values):
    lines = [f"static const {kind} {name}[{len(values)}] = {{"]
    for start in range(0, len(values), 12):
        lines.append("    " + " ".join(f"0x{v:04X}," for v in values[start:start + 12]))
    lines.append("};")
    return "\n".join(lines)


def render():
    part2, gbk = build_gbk()
    big5 = build_big5()
    parts = [
        "// Generated by scripts/gen_charset_tables.py from python3's gbk and big5 codecs; do not edit.",
        "// Included by platform/charset.cpp only.",
        "",
        c_array("u16", "gbk_charset_part2", part2), "",
        c_array("u16", "gbk_unicode_charset", gbk), "",
        "// Indexes of gbk_unicode_charset sorted by Unicode value, for the reverse lookup.",
        c_array("u16", "gbk_unicode_order", reverse_index(gbk)), "",
        c_array("u16", "big5_unicode_charset", big5), "",
        "// Indexes of big5_unicode_charset sorted by Unicode value, for the reverse lookup.",
        c_array("u16", "big5_unicode_order", reverse_index(big5)), "",
    ]
    return "\n".join(parts)


def main():
    text = render()
    if "--check" in sys.argv[1:]:
        with open(OUT, encoding="ascii") as f:
            if f.read() != text:
                sys.exit("platform/charset_tables.inc is not what the generator writes")
        return
    with open(OUT, "w", encoding="ascii") as f:
        f.write(text)


if __name__ == "__main__":
    main()
