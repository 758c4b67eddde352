#!/usr/bin/env python3
"""Writes the seed corpus of the BitTorrent device fuzz target from the messages of the wire encoder
(tests/support/bt_wire.py): each seed is the flags byte the target reads first, then what a peer
sends after its handshake. Run from the source tree's top: python3 fuzz/make_bt_device_seeds.py"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import bt_wire as w  # noqa: E402

# Flags: bits 0-1 piece length (16 KiB, 32 KiB, 4 KiB, 1 MiB), bits 2-3 the torrent's size, 0x10
# the buffer pool refuses every third unit, 0x20 the box unchokes the peer.
BLOCK = bytes(i % 251 for i in range(16384))

SEEDS = {
    'download_32k': bytes([0x01]) + w.bitfield(range(20), 20) + w.message(w.UNCHOKE) + w.piece(0, 0, BLOCK)
    + w.piece(0, 16384, BLOCK) + w.have(3) + w.keepalive(),
    'download_16k_refused_buffers': bytes([0x10]) + w.bitfield(range(40), 40) + w.message(w.UNCHOKE)
    + b''.join(w.piece(i, 0, BLOCK) for i in range(4)),
    'small_pieces_haves': bytes([0x02]) + w.have(10) + w.have(9) + w.have(11) + w.message(w.UNCHOKE)
    + w.piece(0, 0, BLOCK[:4096]),
    'choke_cancel_stale_piece': bytes([0x01]) + w.bitfield(range(20), 20) + w.message(w.UNCHOKE)
    + w.message(w.CHOKE) + w.piece(0, 0, BLOCK) + w.message(w.UNCHOKE) + w.port(6881),
    'uploads': bytes([0x21]) + w.message(w.INTERESTED) + w.request(0, 0, 16384) + w.request(1, 100, 50)
    + w.cancel(0, 0, 16384) + w.message(w.NOT_INTERESTED),
    'private_and_extended': bytes([0x05]) + w.private_a1() + w.extended(0, w.bencode({'m': {'ut_metadata': 2}}))
    + w.message(0x77, b'xyz') + w.keepalive(),
    'large_torrent': bytes([0x0B]) + w.bitfield(range(5121), 5121) + w.message(w.UNCHOKE) + w.piece(0, 0, BLOCK),
    'bad_length': bytes([0x00]) + b'\x00\x04\x00\x00\x07',
}


def main():
    folder = os.path.join('fuzz', 'corpus', 'bt_device_fuzz')
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), 'wb') as out:
            out.write(data)


if __name__ == '__main__':
    main()
