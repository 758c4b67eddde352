#!/usr/bin/env python3
"""eMule client-protocol bytes, written from the published layouts and independent of the C++ code:
tags and tag lists, TCP packets (protocol byte, u32 length of opcode and body, opcode, body), the
hello and hello-answer bodies and the sending-part data blocks. Integers are little-endian; IPv4
addresses are four bytes in network order. The tests read what the box writes with it and make
what a peer would send.

Used as a module (tests/support/emule_peer.py, and python3 programs of the C++ tests) or from the
command line:
  emule_codec.py decode-tags HEX        one JSON object per tag of a u32-counted list, in order
  emule_codec.py encode-tags JSON       the list [[name_hex, type, value], ...] as hex, u32 count
"""

import json
import struct
import sys

# Tag types.
HASH, STRING, U32, FLOAT, BOOL, U16, U8, U64 = 1, 2, 3, 4, 5, 8, 9, 11
SHORT_STRING_FIRST, SHORT_STRING_LAST = 17, 38

EDONKEY, EMULE = 0xE3, 0xC5
OP_HELLO, OP_HELLO_ANSWER = 0x01, 0x4C
OP_SENDING_PART, OP_SENDING_PART_64 = 0x46, 0xA2


class Short(Exception):
    """The bytes end inside a field."""


def take(buf, pos, n):
    if pos + n > len(buf):
        raise Short()
    return buf[pos:pos + n], pos + n


def encode_tag(name, tag_type, value):
    """name: bytes of 1 to 5; value: int, bytes (string, hash) as the type needs."""
    out = bytes([tag_type]) + struct.pack('<H', len(name)) + name
    if tag_type == STRING:
        return out + struct.pack('<H', len(value)) + value
    if tag_type == HASH:
        assert len(value) == 16
        return out + value
    if SHORT_STRING_FIRST <= tag_type <= SHORT_STRING_LAST:
        assert len(value) == tag_type - 16
        return out + value
    fmt = {U32: '<I', FLOAT: '<I', BOOL: '<B', U16: '<H', U8: '<B', U64: '<Q'}[tag_type]
    return out + struct.pack(fmt, value)


def decode_tag(buf, pos):
    """(name bytes, type, value) and the position after it; ValueError for a name over 5 bytes or
    an unknown type, Short when the bytes end."""
    head, pos = take(buf, pos, 3)
    tag_type, name_len = head[0], struct.unpack('<H', head[1:3])[0]
    if name_len > 5:
        raise ValueError('name of %d bytes' % name_len)
    name, pos = take(buf, pos, name_len)
    if tag_type == STRING:
        raw, pos = take(buf, pos, 2)
        value, pos = take(buf, pos, struct.unpack('<H', raw)[0])
    elif tag_type == HASH:
        value, pos = take(buf, pos, 16)
    elif SHORT_STRING_FIRST <= tag_type <= SHORT_STRING_LAST:
        value, pos = take(buf, pos, tag_type - 16)
    elif tag_type in (U32, FLOAT, BOOL, U16, U8, U64):
        fmt = {U32: '<I', FLOAT: '<I', BOOL: '<B', U16: '<H', U8: '<B', U64: '<Q'}[tag_type]
        raw, pos = take(buf, pos, struct.calcsize(fmt))
        value = struct.unpack(fmt, raw)[0]
    else:
        raise ValueError('type %d' % tag_type)
    return (name, tag_type, value), pos


def encode_tag_list(tags, count='u32'):
    """tags: [(name, type, value)] written in the given order; count 'u32', 'u8' or None."""
    head = b''
    if count == 'u32':
        head = struct.pack('<I', len(tags))
    elif count == 'u8':
        head = struct.pack('<B', len(tags))
    return head + b''.join(encode_tag(*t) for t in tags)


def decode_tag_list(buf, pos=0):
    """A u32 count and that many tags: ([(name, type, value)], position after)."""
    raw, pos = take(buf, pos, 4)
    tags = []
    for _ in range(struct.unpack('<I', raw)[0]):
        tag, pos = decode_tag(buf, pos)
        tags.append(tag)
    return tags, pos


def packet(protocol, opcode, body=b''):
    return bytes([protocol]) + struct.pack('<I', 1 + len(body)) + bytes([opcode]) + body


def split_packet(buf):
    """(protocol, opcode, body, rest) of the first whole packet of buf; Short when it is not whole."""
    head, pos = take(buf, 0, 5)
    length = struct.unpack('<I', head[1:5])[0]
    whole, end = take(buf, 5, length)
    return head[0], whole[0], whole[1:], buf[end:]


def hello_answer_body(user_hash, client_id, port, tags, server_ip=0, server_port=0):
    """The hello answer (0x4C): no hash-size byte; the tag list with a u32 count."""
    return (user_hash + struct.pack('<IH', client_id, port) + encode_tag_list(tags) +
            struct.pack('<IH', server_ip, server_port))


def hello_body(user_hash, client_id, port, tags, server_ip=0, server_port=0):
    """The hello (0x01): the hash size 16 first, then as the answer."""
    return bytes([16]) + hello_answer_body(user_hash, client_id, port, tags, server_ip, server_port)


def read_hello_answer(body):
    """(user hash, client id, port, tags, server ip, server port) of a hello-answer body."""
    user_hash, pos = take(body, 0, 16)
    raw, pos = take(body, pos, 6)
    client_id, port = struct.unpack('<IH', raw)
    tags, pos = decode_tag_list(body, pos)
    raw, pos = take(body, pos, 6)
    server_ip, server_port = struct.unpack('<IH', raw)
    return user_hash, client_id, port, tags, server_ip, server_port


def sending_part(file_hash, start, data, wide=False, end=None, protocol=EDONKEY):
    """A data block: the 30-byte head (u32 start and end; 38 bytes with u64 when wide) then data.
    end defaults to start + len(data); the packet length always counts the data sent."""
    if end is None:
        end = start + len(data)
    if wide:
        return packet(protocol, OP_SENDING_PART_64, file_hash + struct.pack('<QQ', start, end) + data)
    return packet(protocol, OP_SENDING_PART, file_hash + struct.pack('<II', start, end) + data)


def pattern(offset, length):
    """Reproducible data bytes of a file at a byte offset: the tests compare what arrived."""
    return bytes(((offset + i) * 131 + 7) % 251 for i in range(length))


def tag_json(tag):
    name, tag_type, value = tag
    shown = value.hex() if isinstance(value, bytes) else value
    return json.dumps({'name': name.hex(), 'type': tag_type, 'value': shown})


def main(argv):
    if len(argv) == 3 and argv[1] == 'decode-tags':
        tags, _ = decode_tag_list(bytes.fromhex(argv[2]))
        for tag in tags:
            print(tag_json(tag))
        return 0
    if len(argv) == 3 and argv[1] == 'encode-tags':
        tags = []
        for name_hex, tag_type, value in json.loads(argv[2]):
            if isinstance(value, str):
                value = bytes.fromhex(value)
            tags.append((bytes.fromhex(name_hex), tag_type, value))
        print(encode_tag_list(tags).hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
