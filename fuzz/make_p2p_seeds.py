#!/usr/bin/env python3
"""Writes the seed corpus of the own P2P protocol's command fuzz target from the codec of the tests
(tests/support/p2p_codec.py): every received command in old and new versions, and interested
responses with the range block vectors, each behind the byte that picks the walk's file size.
Run from the source tree's top: python3 fuzz/make_p2p_seeds.py"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import p2p_codec as pc  # noqa: E402

PEER = '00E04C123456215Z'
GCID = '0102030405060708090a0b0c0d0e0f1011121314'

RECEIVED = []
for version in (51, 53, 54, 58, 60, 61, 62):
    RECEIVED += [
        pc.build('handshake', {'gcid': GCID, 'peer_id': PEER, 'ip': '10.0.0.7', 'file_size': 'ffff', 'extra': 'aabb'},
                 version),
        pc.build('handshake_resp', {'peer_id': PEER, 'extra': 'aabb'}, version),
        pc.build('request', {'position': '4000', 'length': 16384}, version),
        pc.build('request_resp', {'position': '4000', 'data': 'ee' * 16}, version),
    ]
RECEIVED += [
    pc.build('handshake_resp', {'result': 106}),
    pc.build('interested'),
    pc.build('cancel_resp'),
    pc.build('interested_resp'),
    pc.build('interested_resp', {'ranges': [[0, 16384], [0x10000, 1]]}),
    pc.build('interested_resp', {'ranges': [[0x100000000, 0x4001], [0, 0]]}),
]


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'p2p_cmd_fuzz')
    os.makedirs(out, exist_ok=True)
    seeds = [bytes([pick]) + c for c in RECEIVED for pick in (0, 3)]
    for i, seed in enumerate(seeds, 1):
        with open(os.path.join(out, 'seed_%d' % i), 'wb') as f:
            f.write(seed)


if __name__ == '__main__':
    main()
