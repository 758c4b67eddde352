#!/usr/bin/env python3
"""A KAD node stand-in and the KAD packet bytes, written from the published KAD1/KAD2 layouts and
independent of the C++ code.

Packet: u8 protocol (0xE4) | u8 opcode | body; integers little-endian. An id of 16 bytes travels
as four 4-byte groups, each reversed (memory 00 01 02 03 ... on the wire 03 02 01 00 ...); an IPv4
address is a u32 whose value has the first octet most significant. Contact (25 bytes): id | IPv4 |
u16 UDP port | u16 TCP port | u8 version. Tags are the eMule tags of emule_codec.py.

As a module (python3 programs of the C++ tests): the builders and describe(), which turns a
packet into a JSON-ready dict.

As a program, a node on 127.0.0.1 (or --address) at a port the system picks:
  kad_node.py LIFETIME --id HEX [--version N] [--tcp-port N] [--log PATH]
              [--contact ID_HEX:ADDR:UDP:TCP:VERSION]... [--source ID_HEX:TAGS_JSON]...
              [--source-opcode 0x3b|0x38]
prints "<port>" once it listens and ends when its standard input closes or LIFETIME seconds pass.
It answers KAD2 bootstrap (0x01 -> 0x09), KAD1 bootstrap (0x00 -> 0x08 naming itself), hello
(0x10 -> 0x18, 0x11 -> 0x19), node queries (0x20/0x21 -> 0x28/0x29 with the --contact nodes) and
source queries (0x30/0x34 -> the --source results as 0x3B, or 0x38 with --source-opcode 0x38, or
0x38 for a KAD1 query), and ignores the rest. TAGS_JSON is [[name_hex, type, value], ...].
Every datagram received and sent goes to the log as a JSON line {"dir": "in"|"out", "from" or
"to": [address, port], "hex": ...}. A datagram starting with "CTRL " is a command, not KAD:
  CTRL send HEX PORT [ADDRESS]    sends the bytes from the node's socket (malformed answers too)
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emule_codec  # noqa: E402

PLAIN, PACKED = 0xE4, 0xE5
BOOTSTRAP_REQ, BOOTSTRAP2_REQ, BOOTSTRAP_RES, BOOTSTRAP2_RES = 0x00, 0x01, 0x08, 0x09
HELLO_REQ, HELLO2_REQ, HELLO_RES, HELLO2_RES = 0x10, 0x11, 0x18, 0x19
NODE_REQ, NODE2_REQ, NODE_RES, NODE2_RES = 0x20, 0x21, 0x28, 0x29
SOURCE_REQ, SOURCE2_REQ, SOURCE_RES, SOURCE2_RES = 0x30, 0x34, 0x38, 0x3B
PUBLISH_SOURCE, PUBLISH2_SOURCE = 0x40, 0x44


class Short(Exception):
    """The bytes end inside a field."""


def wire_id(memory):
    """The wire form of a 16-byte id (the same swap turns it back)."""
    assert len(memory) == 16
    return b''.join(memory[i:i + 4][::-1] for i in range(0, 16, 4))


def address_value(dotted):
    return struct.unpack('>I', socket.inet_aton(dotted))[0]


def address_text(value):
    return socket.inet_ntoa(struct.pack('>I', value))


def contact(id_memory, address, udp_port, tcp_port, version):
    return wire_id(id_memory) + struct.pack('<IHHB', address_value(address), udp_port, tcp_port, version)


def packet(opcode, body=b''):
    return bytes([PLAIN, opcode]) + body


def packed(opcode, body=b''):
    """The packed form (0xE5): the body as zlib data."""
    return bytes([PACKED, opcode]) + zlib.compress(body)


def calc_key(a, b, id_memory):
    """The 31-bit key of a node or a transaction: the hash over the id bytes, then the four bytes
    of a (least significant first) and the low byte of b."""
    h = 0
    for c in bytes(id_memory) + struct.pack('<I', a) + bytes([b & 0xFF]):
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h = (h ^ (g >> 24)) & ~g & 0xFFFFFFFF
    return h & 0x7FFFFFFF


def bootstrap2_answer(own_id, tcp_port, version, contacts=()):
    body = wire_id(own_id) + struct.pack('<HB', tcp_port, version) + struct.pack('<H', len(contacts))
    return packet(BOOTSTRAP2_RES, body + b''.join(contacts))


def bootstrap_answer(contacts, count=None):
    return packet(BOOTSTRAP_RES, struct.pack('<H', len(contacts) if count is None else count) + b''.join(contacts))


def hello2(opcode, own_id, tcp_port, version, tags=()):
    return packet(opcode, wire_id(own_id) + struct.pack('<HB', tcp_port, version) +
                  emule_codec.encode_tag_list(list(tags), count='u8'))


def node_answer(target, contacts, opcode=NODE2_RES, count=None):
    n = len(contacts) if count is None else count
    return packet(opcode, wire_id(target) + bytes([n]) + b''.join(contacts))


def node_query(code, target, receiver, opcode=NODE2_REQ):
    return packet(opcode, bytes([code]) + wire_id(target) + wire_id(receiver))


def source_result(source_id, tags):
    """tags: [(name bytes, type, value)] in the given order, with a one-byte count."""
    return wire_id(source_id) + emule_codec.encode_tag_list(list(tags), count='u8')


def source_answer(target, results, opcode=SOURCE2_RES, node_id=bytes(16), count=None):
    """results: bytes of source_result() each (or anything, for malformed answers)."""
    head = wire_id(node_id) if opcode == SOURCE2_RES else b''
    n = len(results) if count is None else count
    return packet(opcode, head + wire_id(target) + struct.pack('<H', n) + b''.join(results))


def amule_nodes_dat(contacts):
    """aMule's nodes.dat, version 2: u32 0, u32 2, u32 count, then per contact the id (wire form),
    u32 address, u16 UDP port, u16 TCP port, u8 version, u32 key, u32 key address, u8 verified.
    contacts: (id, dotted address, udp port, tcp port, version, verified)."""
    out = struct.pack('<III', 0, 2, len(contacts))
    for id_memory, address, udp_port, tcp_port, version, verified in contacts:
        out += wire_id(id_memory) + struct.pack('<IHHBIIB', address_value(address), udp_port, tcp_port, version,
                                                0, 0, verified)
    return out


def tags_from_json(items):
    """[[name_hex, type, value], ...] with strings as text and hashes as hex."""
    out = []
    for name_hex, tag_type, value in items:
        if tag_type == emule_codec.STRING or emule_codec.SHORT_STRING_FIRST <= tag_type <= emule_codec.SHORT_STRING_LAST:
            value = value.encode()
        elif tag_type == emule_codec.HASH:
            value = bytes.fromhex(value)
        out.append((bytes.fromhex(name_hex), tag_type, value))
    return out


# ---- reading ----

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Short()
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack('<H', self.take(2))[0]

    def u32(self):
        return struct.unpack('<I', self.take(4))[0]

    def u64(self):
        return struct.unpack('<Q', self.take(8))[0]

    def id(self):
        return wire_id(self.take(16)).hex()

    def contact(self):
        return {'id': self.id(), 'address': address_text(self.u32()), 'udp_port': self.u16(),
                'tcp_port': self.u16(), 'version': self.u8()}

    def tags(self, count):
        out = []
        for _ in range(count):
            (name, tag_type, value), self.pos = emule_codec.decode_tag(self.data, self.pos)
            if isinstance(value, bytes):
                value = value.hex()
            out.append({'name': name.hex(), 'type': tag_type, 'value': value})
        return out

    def rest(self):
        return self.data[self.pos:].hex()


def describe(data):
    """The fields of a KAD packet as a dict; 'error' names a packet that could not be read."""
    out = {'protocol': data[0] if data else None, 'opcode': data[1] if len(data) > 1 else None}
    r = Reader(data[2:])
    op = out['opcode']
    try:
        if op in (BOOTSTRAP_REQ, HELLO_REQ, HELLO_RES):
            out['details'] = r.contact()
        elif op in (HELLO2_REQ, HELLO2_RES):
            out['id'] = r.id()
            out['tcp_port'] = r.u16()
            out['version'] = r.u8()
            out['tags'] = r.tags(r.u8())
        elif op == BOOTSTRAP2_RES:
            out['id'] = r.id()
            out['tcp_port'] = r.u16()
            out['version'] = r.u8()
            out['contacts'] = [r.contact() for _ in range(r.u16())]
        elif op == BOOTSTRAP_RES:
            out['contacts'] = [r.contact() for _ in range(r.u16())]
        elif op in (NODE_REQ, NODE2_REQ):
            out['code'] = r.u8()
            out['target'] = r.id()
            out['receiver'] = r.id()
        elif op in (NODE_RES, NODE2_RES):
            out['target'] = r.id()
            out['count'] = r.u8()
            out['contacts'] = [r.contact() for _ in range(out['count'])]
        elif op == SOURCE_REQ:
            out['target'] = r.id()
            out['flag'] = r.u8()
        elif op == SOURCE2_REQ:
            out['target'] = r.id()
            out['start'] = r.u16()
            out['file_size'] = r.u64()
        elif op in (SOURCE_RES, SOURCE2_RES):
            if op == SOURCE2_RES:
                out['node_id'] = r.id()
            out['target'] = r.id()
            out['sources'] = []
            for _ in range(r.u16()):
                source = {'id': r.id()}
                source['tags'] = r.tags(r.u8())
                out['sources'].append(source)
        elif op == PUBLISH_SOURCE:
            out['target'] = r.id()
            out['flag'] = r.u16()
            out['own_id'] = r.id()
            out['tags'] = r.tags(r.u8())
        elif op == PUBLISH2_SOURCE:
            out['target'] = r.id()
            out['own_id'] = r.id()
            out['tags'] = r.tags(r.u8())
    except (Short, ValueError) as e:
        out['error'] = type(e).__name__
    out['left'] = r.rest()
    return out


# ---- the node ----

class Node:
    def __init__(self, args, sock, log):
        self.own_id = bytes.fromhex(args.id)
        self.version = args.version
        self.tcp_port = args.tcp_port
        self.contacts = []
        for text in args.contact:
            id_hex, address, udp, tcp, version = text.split(':')
            self.contacts.append(contact(bytes.fromhex(id_hex), address, int(udp), int(tcp), int(version)))
        self.sources = []
        for text in args.source:
            id_hex, tags = text.split(':', 1)
            self.sources.append(source_result(bytes.fromhex(id_hex), tags_from_json(json.loads(tags))))
        self.source_opcode = int(args.source_opcode, 0)
        self.sock, self.log = sock, log
        self.address = sock.getsockname()

    def record(self, direction, peer, data):
        key = 'from' if direction == 'in' else 'to'
        self.log.write(json.dumps({'dir': direction, key: list(peer), 'hex': data.hex()}) + '\n')
        self.log.flush()

    def send(self, data, peer):
        self.sock.sendto(data, peer)
        self.record('out', peer, data)

    def on_datagram(self, data, peer):
        if data.startswith(b'CTRL '):
            words = data[5:].decode().split()
            if words[0] == 'send':
                to = (words[3] if len(words) > 3 else '127.0.0.1', int(words[2]))
                self.send(bytes.fromhex(words[1]), to)
            return
        self.record('in', peer, data)
        if len(data) < 2 or data[0] != PLAIN:
            return
        answer = self.answer(data[1], data[2:])
        if answer is not None:
            self.send(answer, peer)

    def own_contact(self):
        return contact(self.own_id, self.address[0], self.address[1], self.tcp_port, self.version)

    def answer(self, op, body):
        r = Reader(body)
        try:
            if op == BOOTSTRAP2_REQ:
                return bootstrap2_answer(self.own_id, self.tcp_port, self.version, self.contacts)
            if op == BOOTSTRAP_REQ:
                return bootstrap_answer([self.own_contact()] + self.contacts)
            if op == HELLO_REQ:
                return packet(HELLO_RES, self.own_contact())
            if op == HELLO2_REQ:
                return hello2(HELLO2_RES, self.own_id, self.tcp_port, self.version)
            if op in (NODE_REQ, NODE2_REQ):
                r.u8()
                target = bytes.fromhex(r.id())
                opcode = NODE2_RES if op == NODE2_REQ else NODE_RES
                return node_answer(target, self.contacts, opcode)
            if op in (SOURCE_REQ, SOURCE2_REQ):
                target = bytes.fromhex(r.id())
                opcode = self.source_opcode if op == SOURCE2_REQ else SOURCE_RES
                return source_answer(target, self.sources, opcode, self.own_id)
        except Short:
            return None
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('lifetime', type=float)
    parser.add_argument('--id', required=True)
    parser.add_argument('--version', type=int, default=8)
    parser.add_argument('--tcp-port', type=int, default=4662)
    parser.add_argument('--address', default='127.0.0.1')
    parser.add_argument('--log', default=os.devnull)
    parser.add_argument('--contact', action='append', default=[])
    parser.add_argument('--source', action='append', default=[])
    parser.add_argument('--source-opcode', default='0x3b')
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, 0))
    with open(args.log, 'a') as log:
        node = Node(args, sock, log)
        print(sock.getsockname()[1], flush=True)
        end = time.monotonic() + args.lifetime
        while time.monotonic() < end:
            ready, _, _ = select.select([sock, sys.stdin], [], [], 0.2)
            if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
                break
            if sock in ready:
                data, peer = sock.recvfrom(65536)
                node.on_datagram(data, peer)
    return 0


if __name__ == '__main__':
    sys.exit(main())
