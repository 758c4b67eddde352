#!/usr/bin/env python3
"""Writes the seed corpus of the BitTorrent wire-message fuzz target from the messages of the wire
encoder (tests/support/bt_wire.py): each seed is a message from its id byte on, as the parsers get
it, and the handshake whole. Run from the source tree's top: python3 fuzz/make_bt_message_seeds.py"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import bt_wire as w  # noqa: E402

HASH = bytes(range(20))
PEER = b'-UT3550-abcdefghijkl'

MESSAGES = {
    'keepalive': w.keepalive(),
    'choke': w.message(w.CHOKE),
    'unchoke': w.message(w.UNCHOKE),
    'have': w.have(0x12345678),
    'bitfield': w.bitfield([0, 3, 8, 9], 12),
    'bitfield_empty': w.bitfield([], 0),
    'request': w.request(1, 16384, 16384),
    'cancel': w.cancel(2, 0, 16384),
    'piece_head': w.piece(3, 32768, b''),
    'piece_block': w.piece(3, 32768, bytes(range(64))),
    'port': w.port(6881),
    'ex_handshake_box': w.box_ex_handshake(1080),
    'ex_handshake_peer': w.extended(0, w.bencode({'m': {'ut_metadata': 2, 'ut_pex': 1}, 'metadata_size': 31235,
                                                   'v': 'peer 1.0', 'reqq': 250})),
    'ex_handshake_size_in_m': w.extended(0, w.bencode({'m': {'ut_metadata': 9, 'metadata_size': 7}})),
    'metadata_request': w.metadata_request(3, 1),
    'metadata_data': w.metadata_data(1, 31235, bytes(range(256)) * 8),
    'metadata_reject': w.metadata_data(1, 31235, b'', msg_type=2),
    'private_a0': w.private_a0(),
    'private_a1': w.private_a1(),
    'private_a2': w.private_a2(PEER, bytes([127, 0, 0, 1]), 6881),
}


def write(name, data):
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'bt_message_fuzz')
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as out:
        out.write(data)


def main():
    write('handshake', w.handshake(HASH, PEER))
    write('handshake_magnet', w.handshake(HASH, PEER, magnet=True))
    for name, msg in MESSAGES.items():
        write(name, w.without_length(msg) if len(msg) > 4 else msg)
    write('length_field', w.have(1)[:4])


if __name__ == '__main__':
    main()
