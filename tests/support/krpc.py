#!/usr/bin/env python3
"""The BitTorrent DHT's KRPC messages written from their layouts, independently of the C++ code:
for the KRPC stand-in (krpc_stand_in.py), the libtorrent controller (lt_dht.py) and the fuzz seeds
(fuzz/make_dht_seeds.py).

Every datagram is one bencoded dictionary (bt_wire.bencode / bdecode):
  query  {"t": transaction bytes, "y": "q", "q": name, "a": arguments}
  reply  {"t": the query's bytes, "y": "r", "r": results}
  error  {"t": ..., "y": "e", "e": [code, text]}
Queries: ping {"id"}; find_node {"id", "target"}; get_peers {"id", "info_hash"};
announce_peer {"id", "info_hash", "port", "token"}. Replies: {"id"} to ping and announce_peer,
{"id", "nodes"} to find_node, {"id", "nodes" and/or "values", "token"} to get_peers.
Compact node entry: 20-byte id, IPv4 address (4 bytes) and port (2 bytes), both big-endian.
Compact peer entry: IPv4 address and port, 6 bytes, big-endian; "values" is a list of them.

JSON form (for the stand-in's control and log): a text "x:<hex>" stands for those bytes, any
other text for its UTF-8 bytes; numbers, lists and objects as they are.
"""

import socket
import struct

from bt_wire import bdecode, bencode

NODE_SIZE = 26
PEER_SIZE = 6


def compact_node(node_id, ip, port):
    assert len(node_id) == 20
    return node_id + socket.inet_aton(ip) + struct.pack('>H', port)


def compact_peer(ip, port):
    return socket.inet_aton(ip) + struct.pack('>H', port)


def parse_nodes(data):
    """[(id, dotted address, port)] of whole entries; the rest of a cut list is left out."""
    return [(data[i:i + 20], socket.inet_ntoa(data[i + 20:i + 24]), struct.unpack('>H', data[i + 24:i + 26])[0])
            for i in range(0, len(data) - NODE_SIZE + 1, NODE_SIZE)]


def parse_peers(data):
    return [(socket.inet_ntoa(data[i:i + 4]), struct.unpack('>H', data[i + 4:i + 6])[0])
            for i in range(0, len(data) - PEER_SIZE + 1, PEER_SIZE)]


def query(t, name, arguments):
    return {b't': t, b'y': b'q', b'q': name.encode(), b'a': arguments}


def reply(t, results):
    return {b't': t, b'y': b'r', b'r': results}


def ping(t, node_id):
    return query(t, 'ping', {b'id': node_id})


def find_node(t, node_id, target):
    return query(t, 'find_node', {b'id': node_id, b'target': target})


def get_peers(t, node_id, info_hash):
    return query(t, 'get_peers', {b'id': node_id, b'info_hash': info_hash})


def announce_peer(t, node_id, info_hash, port, token):
    return query(t, 'announce_peer', {b'id': node_id, b'info_hash': info_hash, b'port': port, b'token': token})


def encode(message):
    return bencode(message)


def decode(data):
    """The message dictionary of a datagram, or None when it is not one whole bencoded dictionary."""
    try:
        value, rest = bdecode(data)
    except ValueError:
        return None
    return value if isinstance(value, dict) and not rest else None


def from_json(value):
    """A message written in the JSON form, as bencode values."""
    if isinstance(value, str):
        return bytes.fromhex(value[2:]) if value.startswith('x:') else value.encode()
    if isinstance(value, list):
        return [from_json(v) for v in value]
    if isinstance(value, dict):
        return {k.encode(): from_json(v) for k, v in value.items()}
    return value


def to_json(value):
    """Bencode values in the JSON form: printable ASCII bytes as text, other bytes as "x:<hex>"."""
    if isinstance(value, bytes):
        printable = all(32 <= b < 127 for b in value) and not value.startswith(b'x:')
        return value.decode() if printable else 'x:' + value.hex()
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, dict):
        return {k.decode('latin-1'): to_json(v) for k, v in value.items()}
    return value
