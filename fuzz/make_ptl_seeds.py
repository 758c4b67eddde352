#!/usr/bin/env python3
"""Writes the seed corpus of the peer transport command fuzz target from the commands of the codec
tests (tests/support/ptl_codec.py): every received command behind the dispatcher's and the readers'
selector bytes, and first commands of a passive connection behind the framing's selector and
piece size. Run from the source tree's top: python3 fuzz/make_ptl_seeds.py"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import ptl_codec as pc  # noqa: E402

ID = 'PEERPEERPEERPEER'
SN = 'SUPERNODE0000007'
ANSWERED = {'peer_id': ID, 'wanted_peer_id': SN, 'result': 1, 'peer_ip': '10.0.0.9', 'port1': 5001,
            'virtual_port': 77, 'port2': 5002, 'port3': 5003}

RECEIVED = [
    pc.build('get_mysn_resp', {'result': 1, 'count': 1, 'sn_peer_id': SN, 'sn_ip': '10.0.0.7', 'sn_port': 8001}),
    pc.build('get_mysn_resp', {'result': 0, 'count': 0}),
    pc.build('get_peersn_resp', {'result': 1, 'count': 1, 'peer_id': ID, 'sn_ip': '10.0.0.7', 'sn_port': 8001}),
    pc.build('get_peersn_resp', {'result': 0, 'count': 0, 'peer_id': ID}),
    pc.build('get_peersn_resp', {'result': 0, 'count': 0}, 50),
    pc.build('ping_sn_resp', {'sn_peer_id': SN}),
    pc.build('sn2nn_logout', {'sn_peer_id': SN}),
    pc.build('icallsomeone_resp', ANSWERED),
    pc.build('icallsomeone_resp', ANSWERED, 58),
    pc.build('someonecallyou', {'caller_peer_id': ID, 'caller_ip': '10.0.0.9', 'port1': 6001, 'virtual_port': 88,
                                'port2': 6002, 'port3': 6003}),
    pc.build('punch_hole', {'peer_id': ID, 'sender_port': 0, 'receiver_port': 99}),
    pc.build('broker2', {'broker_seq': 4242, 'caller_ip': '10.0.0.9', 'tcp_port': 1080}),
    pc.build('udp_broker', {'virtual_port': 31000, 'caller_ip': '10.0.0.9', 'udp_port': 3027, 'caller_peer_id': ID}),
    struct.pack('<IB', 59, 18) + b'\x01\x02\x03\x04',  # a reliable-UDP packet, passed on raw
]

FIRST_COMMANDS = [
    struct.pack('<IIB', 60, 1 + 12, 100) + b'hello from a',
    struct.pack('<IIB', 60, 248, 100) + b'x' * 247,  # exactly 256 bytes
    pc.build_tcp('transfer_layer_control', {'broker_seq': 777}),
]


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'ptl_cmd_fuzz')
    os.makedirs(out, exist_ok=True)
    seeds = [b'\x00' + c for c in RECEIVED] + [b'\x01' + c for c in RECEIVED]
    seeds += [b'\x02' + bytes([step]) + c for c in FIRST_COMMANDS for step in (8, 63)]
    for i, seed in enumerate(seeds, 1):
        with open(os.path.join(out, 'seed_%d' % i), 'wb') as f:
            f.write(seed)


if __name__ == '__main__':
    main()
