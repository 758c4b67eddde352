#!/usr/bin/env python3
"""The peer transport layer's commands, written from their byte layouts.

Every UDP command starts with a 5-byte head: u32 version (59 in what a box sends), u8 code.
The reliable-UDP packets share it: SYN (6, 33 bytes), RESET (7) and NAT keep-alive (8) of 13 bytes,
ACK (17, 37 bytes and a bitmap of ceil(n/8) bytes, bit i most significant first for packet number
next expected + i) and DATA (18, a 33-byte head and the payload). Their peer-id hash is the ELF hash
of the peer id's first 16 characters (elf_hash).
Integers are little-endian; an IPv4 address is 4 bytes in network order (given here as dotted
text); a peer id is a u32 length (16) followed by its 16 characters. The two TCP control commands
of the TCP broker have a 9-byte head instead: u32 version, u32 length of what follows the length
field, u8 code. TRANSFER_LAYER_CONTROL carries PTL_HEADER_HASH, FNV-1a 64 (basis
0xcbf29ce484222325, prime 0x100000001b3) over its bytes 0 to 12, written little-endian.

build(name, fields, version=59) -> bytes; decode(data) -> dict of the fields with 'name', 'code',
'version', 'length' and 'whole' (no bytes left over, nothing missing); decode_tcp(data) likewise
for the TCP control commands. A peer id field may be given a wrong length field for tests:
fields[NAME + '_length'] replaces the 16 (the text is written as it is). u64 values are hex text.

As a program: reads a JSON list of requests from standard input and prints a JSON list of answers.
  {"op": "build", "name": N, "fields": {...}, "version": V}      -> {"hex": ...}
  {"op": "build_tcp", "name": N, "fields": {...}}                 -> {"hex": ...}
  {"op": "decode", "hex": ...} / {"op": "decode_tcp", "hex": ...} -> the decoded dict
  {"op": "hash", "hex": ...}                                     -> {"hash": H} over the first 13 bytes
"""

import json
import socket
import struct
import sys

VERSION = 59
PEER_ID_FIELD = 16
FNV_BASIS = 0xcbf29ce484222325
FNV_PRIME = 0x100000001b3

CODES = {
    'get_peersn': 0, 'get_mysn': 1, 'ping_sn': 2, 'icallsomeone': 3, 'someonecallyou': 4, 'punch_hole': 5,
    'nn2sn_logout': 10, 'sn2nn_logout': 11, 'ping': 12, 'logout': 13, 'broker2_req': 130, 'broker2': 131,
    'udp_broker_req': 134, 'udp_broker': 135, 'icallsomeone_resp': 252, 'ping_sn_resp': 253,
    'get_mysn_resp': 254, 'get_peersn_resp': 255,
    'udt_syn': 6, 'udt_reset': 7, 'udt_keepalive': 8, 'udt_ack': 17, 'udt_data': 18,
}
NAMES = {code: name for name, code in CODES.items()}
TCP_CODES = {'transfer_layer_control': 132, 'transfer_layer_control_resp': 133}
TCP_NAMES = {code: name for name, code in TCP_CODES.items()}


def header_hash(data):
    h = FNV_BASIS
    for b in data[:13]:
        h ^= b
        h = (h * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


def elf_hash(peer_id):
    h = 0
    for ch in peer_id[:16].encode('latin-1'):
        h = ((h << 4) + ch) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


UDT_ADDRESSING = [('sender_port', 'u16'), ('receiver_port', 'u16'), ('sender_hash', 'u32')]
UDT_SYN_SIZE, UDT_CONTROL_SIZE, UDT_ACK_HEAD_SIZE, UDT_DATA_HEAD_SIZE, UDT_MTU = 33, 13, 37, 33, 1440


# ---- layouts: lists of (field name, kind); kinds u8 u16 u32 u64 ip id, and for the reliable UDP
# bits (ceil(bit_count / 8) bytes, hex) and rest (every byte left, hex) ----

def layout(name, fields, version):
    """The fields of a command after its head, in order; some depend on values read before."""
    if name == 'get_peersn':
        return [('wanted_peer_id', 'id')]
    if name == 'get_mysn':
        out = [('peer_id', 'id'), ('flag', 'u32')]
        if fields.get('flag') == 1:
            out.append(('leaving_sn_peer_id', 'id'))
        return out
    if name == 'ping_sn':
        return [('peer_id', 'id'), ('zero1', 'u32'), ('zero2', 'u16'), ('zero3', 'u32'), ('zero4', 'u32')]
    if name == 'icallsomeone':
        return [('peer_id', 'id'), ('wanted_peer_id', 'id'), ('virtual_port', 'u16'), ('zero1', 'u32'),
                ('zero2', 'u16'), ('zero3', 'u32'), ('zero4', 'u32')]
    if name == 'punch_hole':
        return [('peer_id', 'id'), ('sender_port', 'u16'), ('receiver_port', 'u16')]
    if name in ('nn2sn_logout',):
        return [('peer_id', 'id')]
    if name in ('sn2nn_logout', 'ping_sn_resp'):
        return [('sn_peer_id', 'id')]
    if name == 'ping':
        return ([('peer_id', 'id'), ('local_ip', 'ip'), ('net_mask', 'ip'), ('tcp_port', 'u16'),
                 ('product_flag', 'u32'), ('product_id', 'u32'), ('zero1', 'u32'), ('zero2', 'u32'),
                 ('zero3', 'ip'), ('zero4', 'u16'), ('zero5', 'u32'), ('zero6', 'u32'), ('zero7', 'u32'),
                 ('zero8', 'u16'), ('zero9', 'u8'), ('zero10', 'u8'), ('zero11', 'u8')] +
                [('word%d' % i, 'u16') for i in range(8)])
    if name == 'logout':
        return [('local_ip', 'ip'), ('peer_id', 'id')]
    if name == 'broker2_req':
        return [('broker_seq', 'u32'), ('local_ip', 'ip'), ('tcp_port', 'u16'), ('wanted_peer_id', 'id')]
    if name == 'udp_broker_req':
        return [('broker_seq', 'u32'), ('local_ip', 'ip'), ('udp_port', 'u16'), ('wanted_peer_id', 'id'),
                ('peer_id', 'id')]
    if name == 'get_mysn_resp':
        out = [('result', 'u8'), ('unused', 'u16'), ('count', 'u32')]
        if fields.get('count', 0) != 0:
            out += [('sn_peer_id', 'id'), ('sn_ip', 'ip'), ('sn_port', 'u16')]
        return out
    if name == 'get_peersn_resp':
        out = [('result', 'u8'), ('count', 'u32')]
        if fields.get('count', 0) != 0:
            out += [('peer_id', 'id'), ('sn_ip', 'ip'), ('sn_port', 'u16')]
        elif version >= 51:
            out += [('peer_id', 'id'), ('unused', 'u32')]
        return out
    if name == 'icallsomeone_resp':
        out = [('peer_id', 'id'), ('wanted_peer_id', 'id'), ('result', 'u8')]
        if fields.get('result', 0) != 0:
            out += [('peer_ip', 'ip'), ('port1', 'u16'), ('virtual_port', 'u16'), ('unused', 'u32'), ('port2', 'u16')]
            if version >= 59:
                out.append(('port3', 'u16'))
        return out
    if name == 'someonecallyou':
        return [('caller_peer_id', 'id'), ('caller_ip', 'ip'), ('port1', 'u16'), ('virtual_port', 'u16'),
                ('unused', 'u32'), ('port2', 'u16'), ('port3', 'u16')]
    if name == 'broker2':
        return [('broker_seq', 'u32'), ('caller_ip', 'ip'), ('tcp_port', 'u16')]
    if name == 'udp_broker':
        return [('virtual_port', 'u32'), ('caller_ip', 'ip'), ('udp_port', 'u16'), ('caller_peer_id', 'id')]
    if name == 'udt_syn':
        return ([('flag', 'u32'), ('sender_port', 'u16'), ('receiver_port', 'u16'), ('sender_hash', 'u32'),
                 ('initial_seq', 'u32'), ('next_expected_seq', 'u32'), ('window', 'u32'), ('zero', 'u32')])
    if name in ('udt_reset', 'udt_keepalive'):
        return list(UDT_ADDRESSING)
    if name == 'udt_ack':
        return UDT_ADDRESSING + [('window', 'u32'), ('next_send_seq', 'u32'), ('ack', 'u32'),
                                 ('highest_seen_seq', 'u32'), ('next_expected_packet', 'u32'), ('bit_count', 'u32'),
                                 ('bitmap', 'bits')]
    if name == 'udt_data':
        return UDT_ADDRESSING + [('seq', 'u32'), ('ack', 'u32'), ('window', 'u32'), ('payload_length', 'u32'),
                                 ('packet_number', 'u32'), ('payload', 'rest')]
    if name == 'transfer_layer_control':
        return [('broker_seq', 'u32'), ('hash', 'u64')]
    if name == 'transfer_layer_control_resp':
        return [('result', 'u32')]
    raise ValueError('unknown command ' + name)


# Constant fields of what a box sends, as the layouts give them.
DEFAULTS = {
    'ping': dict({'net_mask': '255.255.255.0', 'zero3': '0.0.0.0'},
                 **{'word%d' % i: (10240 if i == 2 else 0) for i in range(8)}),
}

FORMATS = {'u8': '<B', 'u16': '<H', 'u32': '<I', 'u64': '<Q'}


def put(kind, value, fields, field_name):
    if kind == 'u64' and isinstance(value, str):
        value = int(value, 16)
    if kind in FORMATS:
        return struct.pack(FORMATS[kind], value or 0)
    if kind == 'ip':
        return socket.inet_aton(value or '0.0.0.0')
    if kind == 'id':
        text = (value or '').encode('latin-1')
        return struct.pack('<I', fields.get(field_name + '_length', PEER_ID_FIELD)) + text
    if kind in ('bits', 'rest'):
        return bytes.fromhex(value or '')
    raise ValueError(kind)


def bitmap_hex(bits, count):
    """The bitmap of `count` bits with the given bit indexes set (most significant bit first)."""
    out = bytearray((count + 7) // 8)
    for i in bits:
        out[i // 8] |= 0x80 >> (i % 8)
    return out.hex()


def body_of(name, fields, version):
    values = dict(DEFAULTS.get(name, {}), **fields)
    if name == 'udt_data' and 'payload_length' not in fields:
        values['payload_length'] = len(bytes.fromhex(values.get('payload', '')))
    return b''.join(put(kind, values.get(field), values, field) for field, kind in layout(name, values, version))


def build(name, fields, version=VERSION):
    return struct.pack('<IB', version, CODES[name]) + body_of(name, fields, version)


def build_tcp(name, fields, version=VERSION):
    values = dict(fields)
    code = TCP_CODES[name]
    body_length = 4 + (8 if name == 'transfer_layer_control' else 0)
    head = struct.pack('<IIB', version, values.get('length', 1 + body_length), code)
    if name == 'transfer_layer_control':
        head13 = head + struct.pack('<I', values.get('broker_seq', 0))
        values.setdefault('hash', header_hash(head13))
    return head + body_of(name, values, version)


class Short(Exception):
    pass


def take(data, at, kind, out, field_name):
    """(value, next offset); Short when the bytes run out or a peer id length is not 16."""
    if kind in FORMATS:
        size = struct.calcsize(FORMATS[kind])
        if at + size > len(data):
            raise Short(field_name)
        value = struct.unpack_from(FORMATS[kind], data, at)[0]
        return ('%016x' % value if kind == 'u64' else value), at + size
    if kind == 'ip':
        if at + 4 > len(data):
            raise Short(field_name)
        return socket.inet_ntoa(data[at:at + 4]), at + 4
    if kind == 'bits':
        n = (out['bit_count'] + 7) // 8
        if at + n > len(data):
            raise Short(field_name)
        return data[at:at + n].hex(), at + n
    if kind == 'rest':
        return data[at:].hex(), len(data)
    if kind == 'id':
        if at + 4 > len(data):
            raise Short(field_name)
        n = struct.unpack_from('<I', data, at)[0]
        if n != PEER_ID_FIELD:
            raise Short(field_name + ' length %d' % n)
        if at + 4 + n > len(data):
            raise Short(field_name)
        return data[at + 4:at + 4 + n].decode('latin-1'), at + 4 + n
    raise ValueError(kind)


def decode_fields(name, data, at, version, out):
    fields_read = {}
    try:
        # The layout of a field may depend on values read before it: read one field at a time.
        done = 0
        while True:
            spec = layout(name, fields_read, version)
            if done >= len(spec):
                break
            field, kind = spec[done]
            fields_read[field], at = take(data, at, kind, fields_read, field)
            done += 1
        out.update(fields_read)
        out['whole'] = at == len(data)
        if at < len(data):
            out['rest'] = data[at:].hex()
    except Short as missing:
        out.update(fields_read)
        out['whole'] = False
        out['error'] = 'short at ' + str(missing)
    return out


def decode(data):
    out = {'length': len(data)}
    if len(data) < 5:
        out.update(whole=False, error='no head')
        return out
    version, code = struct.unpack_from('<IB', data, 0)
    out.update(version=version, code=code, name=NAMES.get(code, 'unknown'))
    if code not in NAMES:
        out['whole'] = False
        return out
    decode_fields(NAMES[code], data, 5, version, out)
    name = NAMES[code]
    if name == 'udt_syn' and not out['whole'] and len(data) == UDT_SYN_SIZE - 4:
        out.pop('error', None)
        out['whole'] = True  # a SYN may end before its last word
    if name == 'udt_data' and out.get('whole') and out['payload_length'] != len(data) - UDT_DATA_HEAD_SIZE:
        out['whole'] = False
        out['error'] = 'payload length'
    if name == 'udt_ack' and 'bit_count' in out and (len(data) - UDT_ACK_HEAD_SIZE) * 8 > out['bit_count'] + 7:
        out['whole'] = False
        out['error'] = 'bitmap longer than its count'
    return out


def decode_tcp(data):
    out = {'length': len(data)}
    if len(data) < 9:
        out.update(whole=False, error='no head')
        return out
    version, length, code = struct.unpack_from('<IIB', data, 0)
    out.update(version=version, length_field=length, code=code, name=TCP_NAMES.get(code, 'unknown'))
    if code not in TCP_NAMES:
        out['whole'] = False
        return out
    decode_fields(TCP_NAMES[code], data, 9, version, out)
    out['whole'] = out['whole'] and length + 8 == len(data)
    if code == 132 and len(data) >= 13:
        out['hash_ok'] = out.get('hash') == '%016x' % header_hash(data)
    return out


def answer(request):
    op = request.get('op')
    if op == 'build':
        return {'hex': build(request['name'], request.get('fields', {}), request.get('version', VERSION)).hex()}
    if op == 'build_tcp':
        return {'hex': build_tcp(request['name'], request.get('fields', {})).hex()}
    if op == 'decode':
        return decode(bytes.fromhex(request['hex']))
    if op == 'decode_tcp':
        return decode_tcp(bytes.fromhex(request['hex']))
    if op == 'hash':
        return {'hash': '%016x' % header_hash(bytes.fromhex(request['hex']))}
    return {'error': 'unknown op'}


if __name__ == '__main__':
    print(json.dumps([answer(r) for r in json.load(sys.stdin)]))
