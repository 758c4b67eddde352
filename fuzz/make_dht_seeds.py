#!/usr/bin/env python3
"""Writes the seed corpus of the DHT datagram fuzz target from the KRPC messages of
tests/support/krpc.py: the four queries and others, and replies whose "t" is the transaction the
target registers (10000001, as text and as an integer), sound and malformed. Run from the source
tree's top: python3 fuzz/make_dht_seeds.py"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import krpc  # noqa: E402

NODE = bytes(range(1, 21))
TARGET = bytes([0x5A]) * 20
T = b'10000001'
NODES = b''.join(krpc.compact_node(bytes([i]) * 20, '127.0.0.1', 6881 + i) for i in range(3))
PEERS = [krpc.compact_peer('10.0.0.%d' % i, 1000 + i) for i in range(1, 4)]


def answer(results, t=T):
    return krpc.encode(krpc.reply(t, {b"id": NODE, **results}))


SEEDS = {
    'ping': krpc.encode(krpc.ping(b'aa', NODE)),
    'ping_without_a': krpc.encode({b't': b'ab', b'y': b'q', b'q': b'ping'}),
    'find_node': krpc.encode(krpc.find_node(b'ac', NODE, TARGET)),
    'find_node_19': krpc.encode(krpc.find_node(b'ad', NODE, TARGET[:19])),
    'get_peers': krpc.encode(krpc.get_peers(b'ae', NODE, TARGET)),
    'announce_peer': krpc.encode(krpc.announce_peer(b'af', NODE, TARGET, 6881, b'token')),
    'unknown_query': krpc.encode(krpc.query(b'ag', 'vote', {b'id': NODE})),
    'error': krpc.encode({b't': T, b'y': b'e', b'e': [201, b'A Generic Error Ocurred']}),
    'pong': answer({}),
    'pong_integer_t': krpc.encode(krpc.reply(10000001, {b'id': NODE})),
    'nodes': answer({b'nodes': NODES}),
    'values': answer({b'values': PEERS}),
    'nodes_values_token': answer({b'nodes': NODES, b'values': PEERS, b'token': b'\x12\x34\x56\x78'}),
    'value_singular': answer({b'value': PEERS[:1], b'token': b'tk'}),
    'values_malformed': answer({b'values': [PEERS[0], b'\x01\x02\x03\x04\x05', PEERS[1]], b'token': b'tk'}),
    'values_not_list': answer({b'values': PEERS[0]}),
    'nodes_27': answer({b'nodes': NODES[:27]}),
    'id_19': krpc.encode(krpc.reply(T, {b'id': NODE[:19], b'values': PEERS})),
    'no_id': krpc.encode(krpc.reply(T, {b'values': PEERS})),
    't_nondigit': answer({b'values': PEERS}, t=b'1000000a'),
    't_thirty_digits': answer({b'values': PEERS}, t=b'9' * 30),
    'no_y': krpc.encode({b't': T, b'r': {b'id': NODE, b'values': PEERS}}),
    'list': krpc.encode([b'spam', b'eggs', 10000001]),
}


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'dht_packet_fuzz')
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), 'wb') as out:
            out.write(data)


if __name__ == '__main__':
    main()
