#!/usr/bin/env python3
"""The BitTorrent peer wire messages as the box sends and reads them, written from their byte
layouts and independently of the C++ code: the tests compare the box's builders with these bytes
and feed these bytes to the box's parsers; fuzz/make_bt_message_seeds.py writes the fuzz seeds
from them.

Every multi-byte integer is big-endian. A message is a u32 length of what follows, then the u8
message id and its payload; the box's parsers take a message from its id byte on (without_length).
"""

import struct

PROTOCOL = b'BitTorrent protocol'
UT_PREFIX = b'-UT'

CHOKE, UNCHOKE, INTERESTED, NOT_INTERESTED, HAVE, BITFIELD, REQUEST, PIECE, CANCEL, PORT = range(10)
EXTENDED = 20
PRIVATE_A0, PRIVATE_A1, PRIVATE_A2 = 0xA0, 0xA1, 0xA2
EXTENDED_HANDSHAKE = 0
METADATA_PIECE_SIZE = 16384

# The box's extension handshake: the ids it wants peers to use, its version text.
BOX_EXTENSIONS = {b'ut_metadata': 3, b'ut_pex': 1, b'ut_holepunch': 4, b'upload_only': 2}
BOX_VERSION = bytes([0x7C, 0xA8, 0xAC]) + b'Torrent 2.2.16'
BOX_REQUEST_QUEUE = 512


def bencode(value):
    """Canonical bencoding: dictionary keys sorted by their bytes."""
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return b'i%de' % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, (bytes, bytearray)):
        return b'%d:' % len(value) + bytes(value)
    if isinstance(value, list):
        return b'l' + b''.join(bencode(item) for item in value) + b'e'
    if isinstance(value, dict):
        keys = sorted(k.encode() if isinstance(k, str) else k for k in value)
        items = {(k.encode() if isinstance(k, str) else k): v for k, v in value.items()}
        return b'd' + b''.join(bencode(k) + bencode(items[k]) for k in keys) + b'e'
    raise TypeError(type(value))


def bdecode(data):
    """The value at the start of data and the bytes after it: integers, bytes, lists and
    dictionaries with bytes keys. ValueError for data that is not bencoded."""
    def value(at):
        if at >= len(data):
            raise ValueError('cut short')
        lead = data[at:at + 1]
        if lead == b'i':
            end = data.index(b'e', at)
            return int(data[at + 1:end]), end + 1
        if lead == b'l':
            items, at = [], at + 1
            while data[at:at + 1] != b'e':
                item, at = value(at)
                items.append(item)
            return items, at + 1
        if lead == b'd':
            items, at = {}, at + 1
            while data[at:at + 1] != b'e':
                key, at = value(at)
                if not isinstance(key, bytes):
                    raise ValueError('a key that is not a string')
                items[key], at = value(at)
            return items, at + 1
        if lead.isdigit():
            colon = data.index(b':', at)
            length = int(data[at:colon])
            if colon + 1 + length > len(data):
                raise ValueError('string cut short')
            return data[colon + 1:colon + 1 + length], colon + 1 + length
        raise ValueError('stray byte %r' % lead)
    try:
        decoded, end = value(0)
    except IndexError as e:
        raise ValueError('cut short') from e
    return decoded, data[end:]


def reserved(magnet):
    """The eight reserved bytes the box sends: "ex", extension protocol in magnet mode, DHT."""
    return bytes([0x65, 0x78, 0, 0, 0, 0x10 if magnet else 0, 0, 0x01])


def handshake(info_hash, peer_id, magnet=False, reserved_bytes=None):
    assert len(info_hash) == 20 and len(peer_id) == 20
    return (bytes([len(PROTOCOL)]) + PROTOCOL + (reserved_bytes if reserved_bytes is not None else reserved(magnet))
            + info_hash + peer_id)


def message(msg_id, payload=b''):
    return struct.pack('>IB', 1 + len(payload), msg_id) + payload


def keepalive():
    return b'\0\0\0\0'


def have(piece):
    return message(HAVE, struct.pack('>I', piece))


def bitfield(pieces_had, piece_count):
    """pieces_had: indexes of the pieces set; bit i is 0x80 >> (i % 8) of byte i // 8."""
    data = bytearray((piece_count + 7) // 8)
    for i in pieces_had:
        data[i // 8] |= 0x80 >> (i % 8)
    return message(BITFIELD, bytes(data))


def request(index, begin, length):
    return message(REQUEST, struct.pack('>III', index, begin, length))


def cancel(index, begin, length):
    return message(CANCEL, struct.pack('>III', index, begin, length))


def piece(index, begin, block):
    return message(PIECE, struct.pack('>II', index, begin) + block)


def port(number):
    return message(PORT, struct.pack('>H', number))


def extended(extended_id, payload):
    return message(EXTENDED, bytes([extended_id]) + payload)


def box_ex_handshake(tcp_port):
    return extended(EXTENDED_HANDSHAKE, bencode({b'e': 0, b'm': BOX_EXTENSIONS, b'p': tcp_port,
                                                 b'reqq': BOX_REQUEST_QUEUE, b'v': BOX_VERSION}))


def metadata_request(ut_metadata_id, piece_number):
    return extended(ut_metadata_id, bencode({b'msg_type': 0, b'piece': piece_number}))


def metadata_data(piece_number, total_size, raw, extended_id=3, msg_type=1):
    return extended(extended_id, bencode({b'msg_type': msg_type, b'piece': piece_number,
                                          b'total_size': total_size}) + raw)


def private_a0():
    return message(PRIVATE_A0, bytes([0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA9, 0xAA, 0xAD, 0xAC, 0xC0]))


def private_a1():
    return message(PRIVATE_A1, struct.pack('>III', 0, 28, 0))


def private_a2(peer_id, ipv4_network_order, port_number):
    """ipv4_network_order: the four address bytes as they stand on the wire."""
    assert len(peer_id) == 20 and len(ipv4_network_order) == 4
    return message(PRIVATE_A2, struct.pack('>II', 0, 28) + peer_id + ipv4_network_order
                   + struct.pack('>HH', port_number, 0))


def without_length(msg):
    """What the box's parsers get: the message from its id byte on."""
    return msg[4:]


def escape(data):
    """Tracker URL escaping: letters and digits stay, every other byte becomes %XX (upper case)."""
    out = []
    for b in data:
        c = chr(b)
        out.append(c if (c.isascii() and c.isalnum()) else '%%%02X' % b)
    return ''.join(out)
