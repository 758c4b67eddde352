#!/usr/bin/env python3
"""The own P2P protocol's commands, written from their byte layouts.

Every command starts with a 9-byte head: u32 version (62 in what a box sends), u32 length (the bytes
after the length field, the code included), u8 code. Integers are little-endian; texts are raw bytes
behind a u32 length; a GCID is 20 bytes behind a u32 length 20, a peer id 16 characters behind a
u32 length 16. Fields carry a gate: a sender below the gate's version neither writes nor is read
for them. The interested response (103) holds RANGE_BLOCKs: a descriptor byte (low nibble: bytes
of the position, high nibble: bytes of the length), then both values little-endian in the fewest
bytes that hold them, at least one.

build(name, fields, version=62) -> bytes; decode(data) -> dict with 'name', 'code', 'version',
'length', 'whole' (the head's length matches and nothing is missing or left over) and the fields.
u64 values and GCIDs are hex text in JSON; extra bytes are hex. A GCID, peer id or ip text may be
given a wrong length field for tests: fields[NAME + '_length'] replaces the true length.

107 (request_resp): from version 54 the position and data length follow the result; below it the
data length is the head's length minus 2. From version 58 25 trailing bytes follow the data.
fields['data'] (hex) is the data; fields['data_length'] may differ from the data for tests.

As a program: reads a JSON list of requests from standard input and prints a JSON list of answers.
  {"op": "build", "name": N, "fields": {...}, "version": V} -> {"hex": ...}
  {"op": "decode", "hex": ...}                               -> the decoded dict
  {"op": "blocks", "ranges": [[pos, len], ...]}              -> {"hex": ...} the encoded blocks
  {"op": "peer_hash", "peer_id": P, "ip": dotted, "port": N}   -> {"hash": H}: the ELF hash over the
      16 peer-id bytes, the 4 address bytes in network order and the port's low byte, top bit cleared
"""

import json
import socket
import struct
import sys

VERSION = 62
PRODUCT_ID = 339967
CAPABILITY = 105

CODES = {
    'handshake': 100, 'handshake_resp': 101, 'interested': 102, 'interested_resp': 103,
    'not_interested': 104, 'keepalive': 105, 'request': 106, 'request_resp': 107, 'cancel': 108,
    'cancel_resp': 109, 'unsupported': 112, 'choke': 113, 'unchoke': 114, 'fin': 115, 'fin_resp': 116,
}
NAMES = {code: name for name, code in CODES.items()}
HEADER_ONLY = {'not_interested', 'keepalive', 'cancel', 'cancel_resp', 'unsupported', 'choke', 'unchoke', 'fin',
               'fin_resp'}


def fewest_bytes(value):
    n = 1
    while n < 8 and value >> (8 * n):
        n += 1
    return n


def encode_block(position, length):
    pn, ln = fewest_bytes(position), fewest_bytes(length)
    return bytes([pn | (ln << 4)]) + position.to_bytes(pn, 'little') + length.to_bytes(ln, 'little')


def decode_blocks(data, count):
    """[(position, length)] and the bytes used; None on a bad block."""
    out, at = [], 0
    for _ in range(count):
        if at >= len(data):
            return None, at
        pn, ln = data[at] & 0x0F, data[at] >> 4
        if not 1 <= pn <= 8 or not 1 <= ln <= 8 or at + 1 + pn + ln > len(data):
            return None, at
        position = int.from_bytes(data[at + 1:at + 1 + pn], 'little')
        length = int.from_bytes(data[at + 1 + pn:at + 1 + pn + ln], 'little')
        out.append((position, length))
        at += 1 + pn + ln
    return out, at


def num(fields, key, default=0):
    v = fields.get(key, default)
    return int(v, 16) if isinstance(v, str) else v


def text(fields, key, default=''):
    return fields.get(key, default).encode('latin-1')


def middle(f, version):
    """The reserved pair and public flag (52), four reserved words (55), capability (58), 4 (59)."""
    out = b''
    if version >= 52:
        out += struct.pack('<QQB', 0, 0, num(f, 'public_flag'))
    if version >= 55:
        out += struct.pack('<4I', 0, 0, 0, 0)
    if version >= 58:
        out += struct.pack('<I', num(f, 'capability', CAPABILITY))
    if version >= 59:
        out += struct.pack('<I', 4)
    return out


def tail(f):
    extra = bytes.fromhex(f.get('extra', ''))
    return struct.pack('<BI', 0, num(f, 'extra_length', len(extra))) + extra


def body(name, f, version):
    if name == 'handshake':
        gcid = bytes.fromhex(f.get('gcid', '00' * 20))
        peer_id = text(f, 'peer_id', '0' * 16)
        ip = text(f, 'ip', '127.0.0.1')
        out = struct.pack('<IB', num(f, 'connection_id', 0x80000001), 1)
        out += struct.pack('<I', num(f, 'gcid_length', len(gcid))) + gcid
        out += struct.pack('<QB', num(f, 'file_size'), 1)
        out += struct.pack('<I', num(f, 'peer_id_length', len(peer_id))) + peer_id
        out += struct.pack('<I', num(f, 'ip_length', len(ip))) + ip
        out += struct.pack('<II', num(f, 'tcp_port'), num(f, 'product_id', PRODUCT_ID))
        out += middle(f, version)
        if version >= 61:
            out += tail(f)
        return out
    if name == 'handshake_resp':
        out = struct.pack('<B', num(f, 'result'))
        if num(f, 'result') != 0 and not f.get('full', False):
            return out
        peer_id = text(f, 'peer_id', '0' * 16)
        out += struct.pack('<I', num(f, 'peer_id_length', len(peer_id))) + peer_id
        out += struct.pack('<I', num(f, 'product_id', PRODUCT_ID))
        out += middle(f, version)
        if version >= 60:
            out += tail(f)
        return out
    if name == 'interested':
        return struct.pack('<BII', 1, num(f, 'min_range_length'), num(f, 'max_ranges', 0xFFFFFFFF))
    if name == 'interested_resp':
        ranges = f.get('ranges', [])
        blocks = b''.join(encode_block(num({'v': p}, 'v'), num({'v': n}, 'v')) for p, n in ranges)
        return struct.pack('<BI', 0, num(f, 'count', len(ranges))) + blocks
    if name == 'request':
        out = struct.pack('<BQQI', 1, num(f, 'position'), num(f, 'length'), num(f, 'piece_size', 8192))
        if version >= 57:
            out += struct.pack('<B', 5)
        if version >= 58:
            out += struct.pack('<6IB', 0, 0, 0, 0, 0, 0, 0)
        return out
    if name == 'request_resp':
        data = bytes.fromhex(f.get('data', ''))
        out = struct.pack('<B', num(f, 'result'))
        if version >= 54:
            out += struct.pack('<QI', num(f, 'position'), num(f, 'data_length', len(data)))
        out += data
        if version >= 58:
            out += struct.pack('<6IB', 0, 0, 0, 0, 0, 0, 0)
        return out
    if name in HEADER_ONLY:
        return b''
    raise ValueError('unknown command ' + name)


def build(name, fields=None, version=VERSION):
    rest = bytes([CODES[name]]) + body(name, fields or {}, version)
    length = (fields or {}).get('length', len(rest))
    return struct.pack('<II', version, length) + rest


class Reader:
    def __init__(self, data):
        self.data, self.at, self.short = data, 0, False

    def take(self, n):
        if self.short or self.at + n > len(self.data):
            self.short = True
            return None
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def unpack(self, fmt):
        raw = self.take(struct.calcsize(fmt))
        return struct.unpack(fmt, raw if raw is not None else bytes(struct.calcsize(fmt)))


def read_middle(r, d, version):
    if version >= 52:
        _, _, d['public_flag'] = r.unpack('<QQB')
    if version >= 55:
        r.take(16)
    if version >= 58:
        d['capability'], = r.unpack('<I')
    if version >= 59:
        d['reserved_four'], = r.unpack('<I')


def read_tail(r, d):
    _, n = r.unpack('<BI')
    d['extra_length'] = min(n, 255)
    raw = r.take(d['extra_length'])
    d['extra'] = raw.hex() if raw is not None else ''


def decode(data):
    r = Reader(data)
    version, length, code = r.unpack('<IIB')
    d = {'version': version, 'length': length, 'code': code, 'name': NAMES.get(code, 'unknown')}
    name = d['name']
    bad = False
    if name == 'handshake':
        d['connection_id'], _ = r.unpack('<IB')
        n, = r.unpack('<I')
        bad = bad or n != 20
        d['gcid'] = (r.take(20) or b'').hex()
        size, _ = r.unpack('<QB')
        d['file_size'] = '%x' % size
        n, = r.unpack('<I')
        bad = bad or n != 16
        d['peer_id'] = (r.take(16) or b'').decode('latin-1')
        n, = r.unpack('<I')
        bad = bad or n > 23
        d['ip'] = (r.take(min(n, 23)) or b'').decode('latin-1')
        d['tcp_port'], d['product_id'] = r.unpack('<II')
        read_middle(r, d, version)
        if version >= 61:
            read_tail(r, d)
    elif name == 'handshake_resp':
        d['result'], = r.unpack('<B')
        if d['result'] == 0:
            n, = r.unpack('<I')
            bad = bad or n != 16
            d['peer_id'] = (r.take(16) or b'').decode('latin-1')
            d['product_id'], = r.unpack('<I')
            read_middle(r, d, version)
            if version >= 60:
                read_tail(r, d)
    elif name == 'interested':
        _, d['min_range_length'], d['max_ranges'] = r.unpack('<BII')
    elif name == 'interested_resp':
        _, d['count'] = r.unpack('<BI')
        ranges, used = decode_blocks(data[r.at:], d['count'])
        bad = bad or ranges is None
        d['ranges'] = [['%x' % p, '%x' % n] for p, n in (ranges or [])]
        r.at += used
    elif name == 'request':
        _, position, n, d['piece_size'] = r.unpack('<BQQI')
        d['position'], d['length'] = '%x' % position, '%x' % n
        if version >= 57:
            d['priority'], = r.unpack('<B')
        if version >= 58:
            r.take(25)
    elif name == 'request_resp':
        d['result'], = r.unpack('<B')
        if version >= 54:
            position, d['data_length'] = r.unpack('<QI')
            d['position'] = '%x' % position
        else:
            d['data_length'] = length - 2
        d['data'] = (r.take(d['data_length']) or b'').hex()
        if version >= 58:
            r.take(25)
    d['whole'] = not r.short and not bad and r.at == len(data) and length + 8 == len(data)
    return d


def peer_hash(peer_id, ip, port):
    h = 0
    for byte in peer_id.encode('latin-1')[:16] + socket.inet_aton(ip) + bytes([port & 0xFF]):
        h = ((h << 4) + byte) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h = (h ^ (g >> 24)) & ~g & 0xFFFFFFFF
    return h & 0x7FFFFFFF


def answer(request):
    op = request.get('op')
    if op == 'build':
        return {'hex': build(request['name'], request.get('fields', {}), request.get('version', VERSION)).hex()}
    if op == 'decode':
        return decode(bytes.fromhex(request['hex']))
    if op == 'blocks':
        return {'hex': b''.join(encode_block(p, n) for p, n in request['ranges']).hex()}
    if op == 'peer_hash':
        return {'hash': peer_hash(request['peer_id'], request['ip'], request['port'])}
    return {'error': 'unknown op'}


if __name__ == '__main__':
    print(json.dumps([answer(r) for r in json.load(sys.stdin)]))
