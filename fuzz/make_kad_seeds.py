#!/usr/bin/env python3
"""Writes the seed corpus of the KAD packet fuzz target (fuzz/kad_packet_fuzz.cpp) with the KAD
codec of the tests (tests/support/kad_node.py): every packet the handler reads, for the target
the target's search looks for and the own id of its node file, whole and cut. Run from the source
tree's top: python3 fuzz/make_kad_seeds.py"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import emule_codec as c  # noqa: E402
import kad_node as k  # noqa: E402

TARGET = bytes([0x70, 0x02]) + bytes([0x99]) * 14
OWN = bytes([0xB0, 0x0B]) + bytes([0x21]) * 14
NODE = bytes([0x71]) + bytes([0x17]) * 15


def contact(b):
    return k.contact(bytes([b]) * 16, '127.0.0.1', 40000 + b, 4662, 8)


def source(b):
    return k.source_result(bytes([b]) * 16, [(b'\xfe', c.U32, 0x7F000001), (b'\xfd', c.U32, 4662),
                                             (b'\x01', c.STRING, b'name'), (b'\x02', c.U64, 1 << 33)])


SEEDS = {
    'hello2_request': k.hello2(k.HELLO2_REQ, NODE, 4662, 8, [(b'\xf4', c.U32, 0)]),
    'hello_request': k.packet(k.HELLO_REQ, contact(1)),
    'bootstrap_request': k.packet(k.BOOTSTRAP_REQ, contact(2)),
    'node_query': k.node_query(0x0B, TARGET, OWN),
    'node_query_kad1': k.node_query(0x04, bytes(16), OWN, k.NODE_REQ),
    'node_answer': k.node_answer(TARGET, [contact(3), contact(4)]),
    'node_answer_kad1': k.node_answer(TARGET, [contact(5)], k.NODE_RES),
    'bootstrap_answer': k.bootstrap_answer([contact(6), contact(7)]),
    'bootstrap2_answer': k.bootstrap2_answer(NODE, 4662, 8, [contact(8)]),
    'hello_answer': k.packet(k.HELLO_RES, contact(9)),
    'hello2_answer': k.hello2(k.HELLO2_RES, NODE, 4662, 8, [(b'\xf4', c.U32, 0), (b'\xf5', c.U32, 0)]),
    'source_answer': k.source_answer(TARGET, [source(10), source(11), source(12)], node_id=NODE),
    'source_answer_kad1': k.source_answer(TARGET, [source(13)], k.SOURCE_RES),
    'source_answer_cut': k.source_answer(TARGET, [source(14), source(15)[:20]], count=2),
    'source_answer_bad_tag': k.source_answer(TARGET, [k.wire_id(bytes(16)) + b'\x01' + bytes([0x30, 1, 0, 0xfe])]),
    'packed_hello': k.packed(k.HELLO2_REQ, k.hello2(k.HELLO2_REQ, NODE, 4662, 8)[2:]),
    'emule_protocol': bytes([0xC5, 0x01, 0x00]),
}


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'kad_packet_fuzz')
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main())
