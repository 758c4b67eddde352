#!/usr/bin/env python3
"""Writes the seed corpus of the reliable-UDP fuzz target from the packet layouts of
tests/support/ptl_codec.py: each packet behind the readers' selector byte (even), and runs of ACK
and DATA packets behind the device's selector (odd), each with its 2-byte length and kind byte.
Run from the source tree's top: python3 fuzz/make_udt_seeds.py"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import ptl_codec as pc  # noqa: E402

A = {'sender_port': 4242, 'receiver_port': 0, 'sender_hash': 0x1234567}
ISN = 0xFFFFFF00
PACKETS = [
    pc.build('udt_syn', dict(A, flag=0, initial_seq=ISN, window=327680)),
    pc.build('udt_reset', A),
    pc.build('udt_keepalive', A),
    pc.build('udt_ack', dict(A, ack=1, window=327680, bit_count=12, bitmap=pc.bitmap_hex([0, 3, 11], 12))),
    pc.build('udt_data', dict(A, seq=ISN + 1, packet_number=1, window=327680, payload='41' * 1407)),
]


def run(*packets):
    out = b'\x01'
    for kind, packet in packets:
        out += struct.pack('<HB', len(packet), kind) + packet
    return out


SEEDS = [b'\x00' + p for p in PACKETS] + [
    run((1, pc.build('udt_data', dict(A, seq=(ISN + 1 + 1407 * i) & 0xFFFFFFFF, packet_number=1 + i, payload='42' * 1407))))
    for i in range(1)
] + [
    run(*[(1, pc.build('udt_data', dict(A, seq=(ISN + 1 + 100 * i) & 0xFFFFFFFF, packet_number=1 + i, payload='43' * 100)))
          for i in (2, 0, 1, 5)]),
    run((0, pc.build('udt_ack', dict(A, ack=0, window=327680, bit_count=8, bitmap='ff'))),
        (1, pc.build('udt_data', dict(A, seq=(ISN + 1 + 1407 * 90) & 0xFFFFFFFF, packet_number=0x7FFFFFF0, payload='44' * 10)))),
]

folder = os.path.join('fuzz', 'corpus', 'udt_fuzz')
os.makedirs(folder, exist_ok=True)
for i, seed in enumerate(SEEDS):
    with open(os.path.join(folder, 'seed_%02d' % i), 'wb') as f:
        f.write(seed)
