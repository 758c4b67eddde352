#!/usr/bin/env python3
"""Loopback stand-in for the service's hub servers, written from the protocol description.

One TCP listener per hub kind on 127.0.0.1 (ports chosen by the system), and one control
listener. Each request is an HTTP POST whose body is a hub packet: a 12-byte head {u32 version,
u32 sequence, u32 body length}, little-endian, then a body enciphered with AES-128-ECB under the
MD5 of the packet's first 8 bytes, padded with n bytes of value n (1 to 16). The sim deciphers and
decodes every request by its packet family and, for the commands it knows, field by field ("cmd"
and what is left, "cmd_rest"), logs it as a JSON record, and answers from a script.
The CDN manager kind speaks plain HTTP GET.

Usage: hubsim.py [--lifetime SECONDS] [--kinds 0,1,...] [--report]
With --report it stands in for the report servers instead (see "report mode" below).
It prints one line, "control=PORT K=PORT ...", once it listens, and ends when its standard input
closes or the lifetime has passed.

Control: one JSON object per line on the control port, one JSON line back.
  {"op": "script", "kind": K, "answers": [ANSWER, ...]}  answers for the next requests of kind K
  {"op": "default", "kind": K, "answer": ANSWER}          the answer once the script is used up
  {"op": "log"}                                            -> {"log": [RECORD, ...]}
  {"op": "wait", "event": E, "kind": K, "count": N, "timeout": S}
                                                           -> {"ok": bool, "log": [...]} once N
                                                              records of event E (and kind K) exist
  {"op": "release"}                                        ends the connections held in silence
  {"op": "clear"}                                          empties the log, scripts and defaults
  {"op": "describe", "answer": ANSWER}                     -> {"fields": [{"name", "start", "end"}]}
                                                              of the body after its result byte

ANSWER (every field optional):
  code, result   answer code and result byte (no result byte for the DPHub kinds 13 and 14)
  body           hex of the fields after the result byte
  fields         the values of the fields after the result byte, built by the code's field list
                 (2022, 2024, 2002, 2042, 60, 236, 4002, 149, 5001, 162; see FIELD_BUILDERS)
  truncate       keep only this many bytes after the result byte
  packet         hex of the whole plain body after the 12-byte head (replaces code/result/body)
  version        answer version (default by kind and code)
  reserve        hex of the reserve block of a server-hub answer of version 60 or more
  seq            "wrong" for the request's sequence + 1, or a number; the request's by default
  page           the CDN manager's answer body (plain text)
Faults:
  delay          seconds before answering
  silence        read the request and never answer; the connection stays open until "release"
  drop           close without answering
  keep_open      after answering, keep the connection and read further requests on it
  write_size     bytes per write (with a short pause between writes)
  length         the body-length field of the answer head, whatever the body is
  fill           the fill byte value of the last cipher block (0 or 17 make a bad fill)
  plain          send the packet unenciphered
  status         HTTP status code (default 200)
  surplus        hex of bytes sent after the answer
  head_pad       size in bytes of a filler header line in the HTTP head
"""

import argparse
import asyncio
import hashlib
import json
import socket
import struct
import sys
import threading

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEAD_SIZE = 12
BLOCK = 16
ALL_KINDS = [0, 1, 2, 3, 4, 5, 9, 10, 12, 13, 14, 15]
CDN_MANAGER = 9
EMULE_INFO = 5001
REASONS = {200: 'OK', 400: 'Bad Request', 404: 'Not Found', 500: 'Internal Server Error', 503: 'Service Unavailable'}


# ---- the body cipher ----

def packet_cipher(packet_head):
    key = hashlib.md5(packet_head[:8]).digest()
    return Cipher(algorithms.AES(key), modes.ECB())


def encipher(packet, fill_value=None):
    """The whole packet with its body enciphered and the body-length field set to the cipher length."""
    head, body = packet[:HEAD_SIZE], packet[HEAD_SIZE:]
    n = BLOCK - len(body) % BLOCK
    padded = body + bytes([n if fill_value is None else fill_value]) * n
    encryptor = packet_cipher(head).encryptor()
    text = encryptor.update(padded) + encryptor.finalize()
    return head[:8] + struct.pack('<I', len(text)) + text


def decipher(packet):
    """(plain body, error text or None)."""
    head, text = packet[:HEAD_SIZE], packet[HEAD_SIZE:]
    if len(text) == 0 or len(text) % BLOCK != 0:
        return b'', 'cipher text of %d bytes' % len(text)
    decryptor = packet_cipher(head).decryptor()
    plain = decryptor.update(text) + decryptor.finalize()
    n = plain[-1]
    if n < 1 or n > BLOCK or plain[-n:] != bytes([n]) * n:
        return plain, 'bad fill %d' % n
    return plain[:-n], None


# ---- requests ----

class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError('short')
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack('<H', self.take(2))[0]

    def u32(self):
        return struct.unpack('<I', self.take(4))[0]

    def rest(self):
        return self.data[self.at:]


def decode_body(version, body):
    """The fields that the packet family puts before the command's own fields."""
    r = Reader(body)
    fields = {}
    try:
        if version in (54, 50):
            fields['family'] = 'shub'
            fields['client'] = r.u32()
            fields['zero'] = r.u16()
            fields['command'] = r.u16()
        elif version == 61:
            fields['family'] = 'shub_reserve'
            fields['client'] = r.u32()
            fields['zero'] = r.u16()
            length = r.u32()
            fields['reserve'] = (struct.pack('<I', length) + r.take(length)).hex()
            fields['command'] = r.u16()
        elif version in (65, 1):
            fields['family'] = 'one_byte'
            fields['command'] = r.u8()
        elif version == 2:
            fields['family'] = 'dphub'
            fields['command'] = r.u16()
            fields['zero32'] = r.u32()
            fields['zero16'] = r.u16()
        else:
            fields['family'] = 'unknown'
    except ValueError:
        fields['malformed'] = True
    fields['fields'] = r.rest().hex()
    if 'command' in fields and not fields.get('malformed'):
        fields.update(decode_command(version, fields['command'], r.rest()))
    return fields


# Request bodies by command, after the family's fields. Each decoder reads the fields in the order
# the protocol gives them; 'cmd' holds them by name, 'cmd_rest' what is left (it must be empty).
# Texts are u32 length and bytes: 'text' gives them as latin-1 text, 'id' as hex; 'ip' is four
# bytes in network order, shown dotted.

def dotted(data):
    return socket.inet_ntoa(bytes(data))


class FieldDecoder:
    def __init__(self, data):
        self.r = Reader(data)
        self.out = {}

    def take(self, name, kind):
        r = self.r
        if kind == 'u8':
            value = r.u8()
        elif kind == 'u16':
            value = r.u16()
        elif kind == 'u32':
            value = r.u32()
        elif kind == 'u64':
            value = struct.unpack('<Q', r.take(8))[0]
        elif kind == 'ip':
            value = dotted(r.take(4))
        elif kind == 'raw4':
            value = r.take(4).hex()
        elif kind == 'text':
            value = r.take(r.u32()).decode('latin-1')
        elif kind == 'id':
            value = r.take(r.u32()).hex()
        else:
            raise ValueError(kind)
        self.out[name] = value
        return value

    def many(self, spec):
        for name, kind in spec:
            self.take(name, kind)


SPEC_2023 = [('cid', 'id'), ('size', 'u64'), ('gcid', 'id'), ('tag1', 'u32'), ('text1', 'text'), ('tag2', 'u32'),
             ('text2', 'text'), ('tag3', 'u32'), ('text3', 'text'), ('word', 'u32'), ('asker', 'u8'),
             ('value', 'u32'), ('wanted', 'u8'), ('peer_id', 'text'), ('ip', 'ip'), ('query_number', 'u32'),
             ('tail', 'text')]
SPEC_2041 = [('cid', 'id'), ('size', 'u64'), ('gcid', 'id'), ('tag1', 'u32'), ('text1', 'text'), ('tag2', 'u32'),
             ('url', 'text'), ('tag3', 'u32'), ('referrer', 'text'), ('word', 'u32'), ('zero', 'u8'),
             ('value', 'u32'), ('peer_id', 'text'), ('ip', 'ip'), ('query_number', 'u32'), ('tail', 'text')]
SPEC_1005 = [('peer_id', 'text'), ('ip_text', 'text'), ('product_flag', 'u32'), ('one_byte', 'id'), ('word1', 'u32'),
             ('word2', 'u32'), ('zero1', 'u32'), ('zero2', 'u32'), ('zero3', 'u32'), ('constant', 'u32'),
             ('zero4', 'u32'), ('zero5', 'u32'), ('partner_id', 'text'), ('last', 'u32')]
SPEC_4001 = [('peer_id', 'text'), ('info_hash', 'id'), ('value1', 'u32'), ('value2', 'u32'), ('flag', 'u8')]
SPEC_59 = [('peer_id', 'text'), ('cid', 'id'), ('size', 'u64'), ('gcid', 'id'), ('capability', 'u32'), ('ip', 'ip'),
           ('zero1', 'u32'), ('wanted', 'u8'), ('query_type', 'u8'), ('zero2', 'u32'), ('zero3', 'u32'),
           ('p2p_capability', 'u32'), ('zero4', 'raw4'), ('zero5', 'u16'), ('one', 'u8'), ('partner_id', 'text'),
           ('product_flag', 'u32')]
SPEC_22 = [('cookie', 'u32'), ('one', 'u8'), ('gcid', 'id'), ('size', 'u64'), ('peer_id', 'text'), ('ip', 'ip'),
           ('tcp_port', 'u16'), ('wanted', 'u8'), ('zero1', 'u32'), ('zero2', 'u8'), ('zero3', 'u64'),
           ('capability', 'u32'), ('zero4', 'u32'), ('address', 'ip'), ('value', 'u16'), ('p2p_capability', 'u32'),
           ('udp_port', 'u16'), ('one2', 'u8'), ('partner_id', 'text'), ('product_flag', 'u32')]
SPEC_148 = [('peer_id', 'text'), ('zero', 'u8'), ('product_flag', 'u32'), ('zero2', 'u32'), ('os', 'text'),
            ('ui_version', 'text'), ('client_version', 'text'), ('net_type', 'u32'), ('flag1', 'u8'),
            ('flag2', 'u8'), ('flag3', 'u8'), ('timestamp', 'u32'), ('section_filter', 'text')]
DPHUB_IDENTITY = [('peer_id', 'text'), ('capability', 'u32'), ('region_id', 'u32'), ('parent_id', 'u32'),
                  ('identity_length', 'u32'), ('partner_id', 'text'), ('product_id', 'u32'),
                  ('product_flag', 'u32'), ('version', 'text')]
SPEC_21 = DPHUB_IDENTITY + [('last_stamp', 'u32')]
SPEC_71 = DPHUB_IDENTITY + [
    ('file_block_length', 'u32'), ('cid', 'id'), ('gcid', 'id'), ('size', 'u64'), ('block_size', 'u32'),
    ('zero1', 'u16'), ('asker', 'u16'), ('zero2', 'u8'), ('extra', 'id'), ('zero3', 'u32'), ('word', 'u16'),
    ('zero4', 'u16'), ('one', 'u8'), ('p2p_capability', 'u32'), ('ip', 'ip'), ('zero5', 'u32'), ('zero6', 'u16'),
    ('zero7', 'u32'), ('node_id', 'u32'), ('rc_count', 'u16'), ('zero8', 'u16'), ('zero9', 'u16'),
    ('family', 'u16')]

# The eMule hub's info request and the eMule tracker hub's peer query.
SPEC_5001 = [('peer_id', 'id'), ('file_hash', 'id'), ('size', 'u64'), ('one', 'u32'), ('block_length', 'u32'),
             ('zero', 'u32')]
SPEC_161 = [('cookie', 'u32'), ('file_hash', 'id'), ('user_hash', 'id'), ('peer_id', 'id'), ('capability', 'u8'),
            ('ip', 'ip'), ('tcp_port', 'u16'), ('zero', 'u32'), ('product_id', 'u32'), ('value1', 'u32'),
            ('value2', 'u16')]


def decode_2021(d):
    flags = d.take('flags', 'u8')
    d.take('block_length', 'u32')
    start = d.r.at
    if flags & 1:
        d.many([('cid', 'id'), ('size', 'u64')])
        for i in (1, 2, 3):
            d.many([('text%d' % i, 'text'), ('tag%d' % i, 'u32')])
        d.take('asker', 'u8')
    else:
        d.many([('url', 'text'), ('url_tag', 'u32'), ('text2', 'text'), ('tag2', 'u32'), ('referrer', 'text'),
                ('referrer_tag', 'u32')])
    d.out['block_bytes'] = d.r.at - start
    d.many([('peer_id', 'text'), ('ip', 'ip'), ('query_number', 'u32'), ('last', 'u32')])


def decode_2001(d):
    flags = d.take('flags', 'u8')
    d.take('url', 'text')
    d.take('id' if flags & 1 else 'id_word', 'id' if flags & 1 else 'u32')
    d.many([('size', 'u64'), ('url2', 'text'), ('value1', 'u32'), ('value2', 'u8'), ('peer_id', 'text'), ('ip', 'ip'),
            ('capability', 'u8'), ('value3', 'u32'), ('zero', 'u8'), ('referrer', 'text'), ('partner_id', 'text'),
            ('product_flag', 'u32')])


COMMAND_DECODERS = {
    (61, 2021): decode_2021,
    (61, 2023): SPEC_2023,
    (50, 2041): SPEC_2041,
    (54, 2001): decode_2001,
    (54, 1005): SPEC_1005,
    (54, 4001): SPEC_4001,
    (65, 59): SPEC_59,
    (65, 22): SPEC_22,
    (65, 148): SPEC_148,
    (2, 21): SPEC_21,
    (2, 71): SPEC_71,
    (2, 73): SPEC_71,
    (54, 5001): SPEC_5001,
    (1, 161): SPEC_161,
}


def decode_command(version, command, data):
    decoder = COMMAND_DECODERS.get((version, command))
    if decoder is None:
        return {}
    d = FieldDecoder(data)
    result = {}
    try:
        if callable(decoder):
            decoder(d)
        else:
            d.many(decoder)
    except ValueError:
        result['cmd_error'] = 'short'
    result['cmd'] = d.out
    result['cmd_rest'] = d.r.rest().hex()
    return result


def parse_head(raw):
    lines = raw.decode('latin-1').split('\r\n')
    parts = lines[0].split(' ')
    headers = {}
    for line in lines[1:]:
        if ':' in line:
            name, value = line.split(':', 1)
            headers[name.strip()] = value.strip()
    return parts, headers


# ---- answers ----

def default_version(kind, code):
    if kind == 0:
        return 61 if code in (2022, 2024) else 54
    if kind == 4:
        return 54
    if kind in (13, 14):
        return 2
    if kind == 15:
        return 1
    if kind == 5:
        return 54 if code == EMULE_INFO else 1
    return 65


# ---- answer bodies from field values ----
# An answer with "fields" has its body after the result byte built here from the protocol's field
# lists: values not given take a default, and every length and count can be given apart from the
# data it counts, so that malformed answers can be made. "truncate": N keeps the first N bytes.

def as_bytes(value):
    """A text: a string (latin-1 bytes) or {"hex": ...}."""
    if isinstance(value, dict):
        return bytes.fromhex(value.get('hex', ''))
    return value.encode('latin-1')


class Fields:
    def __init__(self):
        self.items = []

    def add(self, name, data):
        self.items.append((name, data))

    def u8(self, name, value):
        self.add(name, struct.pack('<B', value & 0xFF))

    def u16(self, name, value):
        self.add(name, struct.pack('<H', value & 0xFFFF))

    def u32(self, name, value):
        self.add(name, struct.pack('<I', value & 0xFFFFFFFF))

    def u64(self, name, value):
        self.add(name, struct.pack('<Q', value & 0xFFFFFFFFFFFFFFFF))

    def ip(self, name, text):
        self.add(name, socket.inet_aton(text))

    def raw(self, name, data):
        self.add(name, data)

    def text(self, name, value, length=None):
        data = as_bytes(value)
        self.u32(name + '.length', len(data) if length is None else length)
        if data:
            self.add(name, data)

    def id(self, name, hex_text, length=None):
        self.text(name, {'hex': hex_text}, length)

    def record(self, name, sub, spec):
        """A record: u32 length (spec "record_length" or the real one), the sub-fields, then spec
        "extra" bytes."""
        extra = bytes.fromhex(spec.get('extra', ''))
        length = sum(len(d) for _, d in sub.items) + len(extra)
        self.u32(name + '.record_length', spec.get('record_length', length))
        for sub_name, data in sub.items:
            self.add(name + '.' + sub_name, data)
        if extra:
            self.add(name + '.extra', extra)

    def data(self):
        return b''.join(d for _, d in self.items)


ID_A = '11' * 20
ID_B = '22' * 20
WIDTHS = {'u8': 1, 'u16': 2, 'u32': 4, 'u64': 8}


def unused(f, prefix, kinds):
    for i, kind in enumerate(kinds.split()):
        f.add('%s%d' % (prefix, i), b'\0' * WIDTHS[kind])


def nothing_known(f, a, default):
    for i, word in enumerate(a.get('tail', default)):
        f.u32('tail%d' % i, word)


SERVER_LAYOUTS = {
    2024: ('u32', 'u32 u32 u8 u32 u8 u8 u8 u32 u8 u32 u8'),
    2002: ('', 'u32 u8 u32 u8 u8 u8 u32 u8 u32 u8'),
    2042: ('u32', 'u32 u8'),
}


def server_records(f, a, code, name='server', count_name='count', list_name='servers'):
    records = a.get(list_name, [])
    f.u32(count_name, a.get(count_name, len(records)))
    after_url, after_referrer = SERVER_LAYOUTS[code]
    for i, r in enumerate(records):
        sub = Fields()
        sub.text('url', r.get('url', ''), r.get('url_length'))
        if after_url:
            unused(sub, 'w', after_url)
        sub.text('referrer', r.get('referrer', ''), r.get('referrer_length'))
        unused(sub, 'x', after_referrer)
        sub.u8('resource', r.get('resource', 0))
        f.record('%s[%d]' % (name, i), sub, r)


def fields_2022(f, a, result):
    if result == 0:
        return nothing_known(f, a, [0])
    f.id('cid', a.get('cid', ID_A))
    f.u64('size', a.get('size', 0))
    f.id('gcid', a.get('gcid', ID_B))
    f.u32('block_size', a.get('block_size', 0))
    f.u32('gcid_part', a.get('gcid_part', 0))
    f.id('bcids', a.get('bcids', ''))
    f.u32('control', a.get('control', 0))
    unused(f, 'unused_a', 'u32 u32 u8 u8')
    f.text('suffix', a.get('suffix', ''))
    unused(f, 'unused_b', 'u32 u8')


def fields_2024(f, a, result):
    if result == 0:
        return nothing_known(f, a, [0])
    f.id('cid', a.get('cid', ID_A))
    f.u64('size', a.get('size', 0))
    f.id('gcid', a.get('gcid', ID_B))
    server_records(f, a, 2024)
    f.u8('unused', 0)


def fields_2002(f, a, result):
    if result == 0:
        return nothing_known(f, a, [0])
    f.u64('size', a.get('size', 0))
    f.id('cid', a.get('cid', ID_A))
    f.u64('unused_a', 0)
    server_records(f, a, 2002)
    f.u8('unused_b', 0)
    f.id('gcid', a.get('gcid', ID_B))
    f.u32('block_size', a.get('block_size', 0))
    f.u32('gcid_part', a.get('gcid_part', 0))
    f.u8('unused_c', 0)
    f.id('bcids', a.get('bcids', ''))
    f.raw('unused_d', b'\0' * 4)
    for i, word in enumerate([0, a.get('control', 0), 0, 0, 0]):
        f.u32('word%d' % i, word)
    unused(f, 'unused_e', 'u8 u32')
    for i, byte in enumerate([0, a.get('flag', 0), 0, 0, 0]):
        f.u8('byte%d' % i, byte)
    f.text('suffix', a.get('suffix', ''))
    unused(f, 'unused_f', 'u32 u8 u8')


def fields_2042(f, a, result):
    if result == 0:
        return nothing_known(f, a, [0, 0])
    f.id('cid', a.get('cid', ID_A))
    f.u64('size', a.get('size', 0))
    f.id('gcid', a.get('gcid', ID_B))
    files = a.get('files', [])
    f.u32('count', a.get('count', len(files)))
    for i, r in enumerate(files):
        sub = Fields()
        sub.id('cid', r.get('cid', ID_A))
        sub.id('gcid', r.get('gcid', ID_B))
        sub.text('text1', r.get('text1', ''))
        sub.text('text2', r.get('text2', ''))
        sub.u64('size', r.get('size', 0))
        unused(sub, 'unused', 'u32 u64')
        blocks = r.get('blocks', [])
        sub.u32('block_count', r.get('block_count', len(blocks)))
        for j, b in enumerate(blocks):
            block = Fields()
            block.u64('first', b.get('first', 0))
            block.u64('second', b.get('second', 0))
            block.u64('length', b.get('length', 0))
            sub.record('block[%d]' % j, block, b)
        server_records(sub, r, 2042, 'server', 'server_count', 'servers')
        f.record('file[%d]' % i, sub, r)


def fields_60(f, a, result):
    if result != 0:
        return
    f.id('cid', a.get('cid', ID_A))
    f.u64('size', a.get('size', 0))
    f.id('gcid', a.get('gcid', ID_B))
    f.u8('unused', 0)
    peers = a.get('peers', [])
    f.u32('count', a.get('count', len(peers)))
    for i, p in enumerate(peers):
        sub = Fields()
        sub.text('peer_id', p.get('peer_id', 'P' * 16))
        sub.text('skipped', p.get('skipped', ''))
        sub.ip('ip', p.get('ip', '127.0.0.1'))
        sub.u16('tcp_port', p.get('tcp_port', 0))
        if p.get('form', 'long') == 'short':
            sub.u8('capability', p.get('capability', 0))
        else:
            sub.u16('udp_port', p.get('udp_port', 0))
            sub.u8('level', p.get('level', 0))
            sub.u8('priority', p.get('priority', 0))
            sub.u32('capability', p.get('capability', 0))
        f.record('peer[%d]' % i, sub, p)
    if not a.get('no_tail'):
        f.u32('tail_word', 0)
        f.u16('tail_short', 0)


def fields_236(f, a, result):
    peers = a.get('peers', [])
    f.u32('count', a.get('count', len(peers)))
    for i, p in enumerate(peers):
        name = 'peer[%d]' % i
        f.text(name + '.peer_id', p.get('peer_id', 'T' * 16), p.get('id_length'))
        f.ip(name + '.ip', p.get('ip', '127.0.0.1'))
        f.u16(name + '.tcp_port', p.get('tcp_port', 0))
        f.u16(name + '.udp_port', p.get('udp_port', 0))
        f.u8(name + '.level', p.get('level', 0))
        f.u8(name + '.priority', p.get('priority', 0))
        f.u32(name + '.capability', p.get('capability', 0))
    f.u32('unused', 0)
    f.u32('cookie', a.get('cookie', 0))
    f.u16('unused_tail', 0)


def fields_4002(f, a, result):
    if result == 0:
        return
    known = a.get('known', 1)
    f.u32('known', known)
    if known == 0:
        return
    f.u64('size', a.get('size', 0))
    f.id('cid', a.get('cid', ID_A))
    f.id('gcid', a.get('gcid', ID_B))
    f.u32('block_size', a.get('block_size', 0))
    f.u32('gcid_part', a.get('gcid_part', 0))
    f.u32('control', a.get('control', 0))
    bcids = bytes.fromhex(a.get('bcids', ''))
    f.u32('bcid_length', a.get('bcid_length', len(bcids)))
    if bcids:
        f.raw('bcids', bcids)


def fields_149(f, a, result):
    f.u32('timestamp', a.get('timestamp', 0))
    if result != 0:
        return
    items = a.get('items', [])
    f.u32('count', a.get('count', len(items)))
    for i, item in enumerate(items):
        for part, value in zip(('section', 'key', 'value'), item):
            f.text('item[%d].%s' % (i, part), value)


def fields_22(f, a, result):
    f.u32('unused_a', 0)
    f.u16('unused_b', 0)
    f.u16('x', a.get('x', 0))
    f.u32('region_id', a.get('region_id', 0))
    f.u32('parent_id', a.get('parent_id', 0))
    f.text('parent_host', a.get('parent_host', ''), a.get('parent_host_length'))
    f.u16('parent_port', a.get('parent_port', 0))
    f.u32('stamp', a.get('stamp', 0))
    f.u32('y', a.get('y', 0))
    f.u32('unused_c', 0)
    f.text('skipped', a.get('skipped', ''))


def rc_common(f, a):
    f.u32('unused_a', 0)
    f.u16('unused_b', 0)
    f.u16('result', a.get('result', 0))
    f.id('cid', a.get('cid', ID_A))
    f.id('gcid', a.get('gcid', ID_B))
    f.u64('size', a.get('size', 0))
    f.u32('unused_c', 0)
    f.u16('value', a.get('value', 0))
    f.u32('max_peers', a.get('max_peers', 0))
    f.u32('z', a.get('z', 0))
    f.u32('unused_d', 0)
    nxt = a.get('next', {})
    f.u32('next.node_id', nxt.get('node_id', 0))
    f.u8('next.level', nxt.get('level', 0))
    f.text('next.host', nxt.get('host', ''), nxt.get('host_length'))
    f.u16('next.port', nxt.get('port', 0))


def rc_records(f, a, list_name, name, fill):
    """The common part, the record count and one record per entry, filled by fill(sub, entry)."""
    rc_common(f, a)
    entries = a.get(list_name, [])
    f.u32('count', a.get('count', len(entries)))
    for i, entry in enumerate(entries):
        sub = Fields()
        fill(sub, entry)
        f.record('%s[%d]' % (name, i), sub, entry)


def rc_peer(sub, p):
    sub.text('peer_id', p.get('peer_id', 'D' * 16))
    sub.u8('capability', p.get('capability', 0))
    sub.ip('ip', p.get('ip', '127.0.0.1'))
    sub.u16('tcp_port', p.get('tcp_port', 0))
    sub.u16('udp_port', p.get('udp_port', 0))
    sub.u8('level', p.get('level', 0))
    sub.u8('priority', p.get('priority', 0))
    unused(sub, 'w', 'u16 u16 u8')
    sub.text('skipped', p.get('skipped', ''))
    if not p.get('no_last'):
        sub.u32('last', 0)


def rc_node(sub, n):
    sub.u32('node_id', n.get('node_id', 0))
    sub.u8('level', n.get('level', 0))
    sub.text('host', n.get('host', '127.0.0.1'))
    sub.u16('port', n.get('port', 0))


def fields_72(f, a, result):
    rc_records(f, a, 'peers', 'peer', rc_peer)


def fields_74(f, a, result):
    rc_records(f, a, 'nodes', 'node', rc_node)


def fields_5001(f, a, result):
    """The eMule hub's info answer: found, AICH root, part hashes, cid, gcid, three words."""
    if result == 0:
        return
    f.u32('found', a.get('found', 1))
    if a.get('found', 1) == 0:
        return
    f.id('aich', a.get('aich', 'a1' * 20), a.get('aich_length'))
    f.id('part_hashes', a.get('part_hashes', ''))
    f.id('cid', a.get('cid', ID_A), a.get('cid_length'))
    f.id('gcid', a.get('gcid', ID_B), a.get('gcid_length'))
    unused(f, 'unused', 'u32 u32')
    f.u32('last', 0)


def fields_162(f, a, result):
    """The eMule tracker hub's peers: cookie, word, file hash, words, then 47-byte peer records."""
    f.u32('cookie', a.get('cookie', 0))
    f.u32('word', 0)
    f.id('hash', a.get('hash', ''), a.get('hash_length'))
    unused(f, 'unused', 'u32 u16')
    peers = a.get('peers', [])
    f.u32('count', a.get('count', len(peers)))
    for i, p in enumerate(peers):
        name = 'peer[%d]' % i
        f.id(name + '.user_hash', p.get('user_hash', 'e1' * 16), p.get('id_length'))
        f.id(name + '.peer_id', p.get('peer_id', 'e2' * 16), p.get('id_length'))
        f.ip(name + '.ip', p.get('ip', '127.0.0.1'))
        f.u16(name + '.tcp_port', p.get('tcp_port', 0))
        f.u8(name + '.capability', p.get('capability', 0))


FIELD_BUILDERS = {22: fields_22, 72: fields_72, 74: fields_74, 2022: fields_2022, 2024: fields_2024, 2002: fields_2002, 2042: fields_2042, 60: fields_60,
                  236: fields_236, 4002: fields_4002, 149: fields_149, EMULE_INFO: fields_5001, 162: fields_162}


def answer_fields(answer):
    """The Fields of the body after the result byte, or None for an answer without "fields"."""
    if 'fields' not in answer:
        return None
    f = Fields()
    builder = FIELD_BUILDERS.get(answer.get('code', 0))
    if builder is not None:
        builder(f, answer['fields'], answer.get('result', 0))
    return f


def answer_tail(answer):
    f = answer_fields(answer)
    tail = bytes.fromhex(answer.get('body', '')) if f is None else f.data()
    if 'truncate' in answer:
        tail = tail[:answer['truncate']]
    return tail


def describe_fields(answer):
    """Where each field of a built body ends: [{"name", "start", "end"}]."""
    f = answer_fields(answer) or Fields()
    out, at = [], 0
    for name, data in f.items:
        out.append({'name': name, 'start': at, 'end': at + len(data)})
        at += len(data)
    return out


def answer_body(kind, answer, version):
    if 'packet' in answer:
        return bytes.fromhex(answer['packet'])
    code = answer.get('code', 0)
    result = answer.get('result', 0)
    tail = answer_tail(answer)
    if kind == 0:
        fixed = struct.pack('<IH', 0, 0)
        if version >= 60:
            reserve = bytes.fromhex(answer.get('reserve', ''))
            fixed += struct.pack('<I', len(reserve)) + reserve
        return fixed + struct.pack('<HB', code, result) + tail
    if kind == 4:
        return struct.pack('<IHHB', 0, 0, code, result) + tail
    if kind in (13, 14):
        return struct.pack('<H', code) + tail
    if kind == 5:
        if code == EMULE_INFO:
            return struct.pack('<IHHB', 0, 0, code, result) + tail
        return tail
    return struct.pack('<BB', code, result) + tail


def build_answer(kind, answer, request_seq):
    code = answer.get('code', 0)
    version = answer.get('version', default_version(kind, code))
    body = answer_body(kind, answer, version)
    packet = struct.pack('<III', version, answer_seq(answer, request_seq), len(body)) + body
    if not answer.get('plain'):
        packet = encipher(packet, answer.get('fill'))
    return with_length_field(answer, packet)


def answer_seq(answer, request_seq):
    """The answer's sequence: the request's, the next one ("wrong"), or the given number."""
    seq = answer.get('seq', 'same')
    if seq == 'same':
        return request_seq
    if seq == 'wrong':
        return (request_seq + 1) & 0xFFFFFFFF
    return seq


def with_length_field(answer, packet):
    """The packet with the body-length field the answer names, whatever the body is."""
    if 'length' not in answer:
        return packet
    return packet[:8] + struct.pack('<I', answer['length'] & 0xFFFFFFFF) + packet[HEAD_SIZE:]


def http_head(answer, length):
    status = answer.get('status', 200)
    head = 'HTTP/1.1 %d %s\r\n' % (status, REASONS.get(status, 'Status'))
    head += 'Content-Type: application/octet-stream\r\nContent-Length: %d\r\nConnection: close\r\n' % length
    pad = answer.get('head_pad', 0)
    if pad:
        head += 'X-Filler: ' + 'a' * max(0, pad - 12) + '\r\n'
    return (head + '\r\n').encode('latin-1')


# ---- the sim ----

class HubSim:
    def __init__(self):
        self.log = []
        self.scripts = {}
        self.defaults = {}
        self.changed = asyncio.Condition()
        self.release = asyncio.Event()
        self.connections = 0

    async def record(self, entry):
        async with self.changed:
            self.log.append(entry)
            self.changed.notify_all()

    def next_answer(self, kind):
        script = self.scripts.get(kind)
        if script:
            return script.pop(0)
        return self.defaults.get(kind, {})

    async def serve(self, kind, reader, writer):
        self.connections += 1
        conn = self.connections
        sock = writer.get_extra_info('socket')
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await self.record({'event': 'connect', 'kind': kind, 'conn': conn})
        by = 'client'
        try:
            while True:
                request = await self.read_request(kind, conn, reader)
                if request is None:
                    break
                answer = self.next_answer(kind)
                await self.record(request)
                keep = await self.answer(kind, conn, request, answer, reader, writer)
                if not keep:
                    by = 'server'
                    break
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        except asyncio.CancelledError:
            writer.close()
            return
        await self.record({'event': 'close', 'kind': kind, 'conn': conn, 'by': by})
        writer.close()

    async def read_head(self, kind, conn, reader):
        """The request record with its HTTP head, or None once the client has gone."""
        try:
            raw = await reader.readuntil(b'\r\n\r\n')
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            return None
        parts, headers = parse_head(raw[:-4])
        return {'event': 'request', 'kind': kind, 'conn': conn, 'request_line': ' '.join(parts),
                'method': parts[0], 'target': parts[1] if len(parts) > 1 else '', 'headers': headers}

    async def read_request(self, kind, conn, reader):
        entry = await self.read_head(kind, conn, reader)
        if entry is None:
            return None
        headers = entry['headers']
        if kind == CDN_MANAGER or 'Content-Length' not in headers:
            return entry
        data = await reader.readexactly(int(headers['Content-Length']))
        entry['content_length'] = len(data)
        if len(data) < HEAD_SIZE:
            entry['error'] = 'short packet'
            return entry
        version, seq, body_length = struct.unpack('<III', data[:HEAD_SIZE])
        entry.update({'version': version, 'seq': seq, 'body_length': body_length})
        plain, error = decipher(data)
        if error:
            entry['error'] = error
            return entry
        entry['body'] = plain.hex()
        entry['plain_length'] = len(plain)
        entry.update(decode_body(version, plain))
        return entry

    async def answer(self, kind, conn, request, answer, reader, writer):
        if answer.get('delay'):
            await asyncio.sleep(answer['delay'])
        if answer.get('drop'):
            return False
        if answer.get('silence'):
            await self.hold(reader)
            return False
        if kind == CDN_MANAGER:
            packet = answer.get('page', '').encode('latin-1')
        else:
            packet = self.build_packet(kind, request, answer)
        data = http_head(answer, len(packet)) + packet + bytes.fromhex(answer.get('surplus', ''))
        step = answer.get('write_size', 0) or len(data)
        for at in range(0, len(data), step):
            writer.write(data[at:at + step])
            await writer.drain()
            if step < len(data):
                await asyncio.sleep(0.002)
        await self.record({'event': 'answer', 'kind': kind, 'conn': conn, 'bytes': len(data)})
        return bool(answer.get('keep_open'))

    def build_packet(self, kind, request, answer):
        return build_answer(kind, answer, request.get('seq', 0))

    async def hold(self, reader):
        """Until the client goes or the test releases held connections."""
        closed = asyncio.ensure_future(reader.read())
        released = asyncio.ensure_future(self.release.wait())
        await asyncio.wait([closed, released], return_when=asyncio.FIRST_COMPLETED)
        for task in (closed, released):
            task.cancel()

    async def control(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                reply = await self.command(json.loads(line))
                writer.write((json.dumps(reply) + '\n').encode())
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        writer.close()

    async def command(self, request):
        op = request.get('op')
        if op == 'script':
            self.scripts.setdefault(request['kind'], []).extend(request.get('answers', []))
            return {'ok': True}
        if op == 'default':
            self.defaults[request['kind']] = request.get('answer', {})
            return {'ok': True}
        if op == 'log':
            return {'ok': True, 'log': self.log}
        if op == 'describe':
            return {'ok': True, 'fields': describe_fields(request.get('answer', {}))}
        if op == 'wait':
            return await self.wait(request)
        if op == 'release':
            self.release.set()
            await asyncio.sleep(0)
            self.release = asyncio.Event()
            return {'ok': True}
        if op == 'clear':
            self.log, self.scripts, self.defaults = [], {}, {}
            return {'ok': True}
        return {'ok': False, 'error': 'unknown op'}

    async def wait(self, request):
        event = request.get('event', 'request')
        kind = request.get('kind')
        count = request.get('count', 1)

        def enough():
            found = [e for e in self.log if e['event'] == event and (kind is None or e['kind'] == kind)]
            return len(found) >= count

        try:
            async with self.changed:
                await asyncio.wait_for(self.changed.wait_for(enough), request.get('timeout', 10))
            return {'ok': True, 'log': self.log}
        except asyncio.TimeoutError:
            return {'ok': False, 'log': self.log}


# ---- report mode (--report) ----
#
# The service's report servers: one listener per reporter kind 1-6 (1 server hub, 2 statistics
# hub, 3 BT hub, 4 eMule hub, 5 peer hub, 6 embedded statistics), printed as "K=PORT" like the
# hub kinds. Kinds 1-5 get enciphered HUB_CMD_HEADER packets; kind 6 plain packets behind the
# 28-byte head {u32 1001, u32 seq, u32 length after 12, u32 1, u32 0, u32 length after 28, u32
# command}. The sim decodes the reports of both forms by the field tables below (EMB_REPORTS,
# HUB_REPORTS) and checks them against every length the packet declares: the head's lengths, the
# fixed part of the report, each L + x count against the bytes that follow. Request records carry
# 'report' (field name -> value; an rc list's records as "size:cid:gcid") and 'length_errors'.
#
# ANSWER in report mode: code (default: the request's command + 1), result (default 0), value (the
# u32 of a peer-hub answer 52, default 0), interval
# (the sixth u32 of a 4102 answer, default 600), version (kinds 1-4: 54, a reserve block from 60
# on; kind 6: 1001), reserve, body, packet, total (kind 6: filler bytes so that HTTP head and
# packet make this many bytes), and the fault switches of the hub mode (status, drop, silence,
# delay, write_size, length, surplus, plain, fill, head_pad).

REPORT_KINDS = [1, 2, 3, 4, 5, 6]
EMB_KIND = 6
EMB_HEAD_SIZE = 28
EMB_VERSION = 1001

IDENTITY = [('version', 'text'), ('partner_id', 'text'), ('peer_id', 'text')]
TORRENT = [('info_hash', 'hex'), ('title', 'text'), ('file_count', 'u32'), ('total_size', 'u64'),
           ('piece_size', 'u32')]
SUB_FILE = [('file_index', 'u32'), ('offset', 'u64'), ('cid', 'hex'), ('gcid', 'hex'), ('size', 'u64'),
            ('name', 'text')]
P2SP_HEAD = [('create_kind', 'u32'), ('url', 'text'), ('referrer', 'text'), ('cid', 'hex'), ('gcid', 'hex'),
             ('file_size', 'u64'), ('block_size', 'u32'), ('file_name', 'text')]
STOP_TAIL = [('file_report', 'u64*17'), ('cm_report', 'u32*22'), ('hub_stats', 'u32*15'), ('zero', 'u32')]

# command: (fixed part after the 28-byte head, fields)
EMB_REPORTS = {
    2101: (60, IDENTITY + P2SP_HEAD + [('duration', 'u32'), ('speed', 'u32'), ('zero', 'u32')]),
    2107: (72, IDENTITY + P2SP_HEAD + [('failure_code', 'u32'), ('percent', 'u32'), ('local_ip', 'text'),
                                       ('duration', 'u32'), ('speed', 'u32'), ('zero', 'u32')]),
    2103: (44, IDENTITY + TORRENT + [('duration', 'u32'), ('speed', 'u32')]),
    2105: (80, IDENTITY + TORRENT + SUB_FILE + [('download_time', 'u32'), ('speed', 'u32'), ('zero', 'u32')]),
    2109: (92, IDENTITY + TORRENT + SUB_FILE + [('error_code', 'u32'), ('percent', 'u32'), ('local_ip', 'text'),
                                                ('download_time', 'u32'), ('speed', 'u32'), ('zero', 'u32')]),
    3101: (28, IDENTITY + [('value', 'u32'), ('a', 'list'), ('text', 'text'), ('b', 'list')]),
    4101: (48, IDENTITY + [('local_ip', 'text'), ('state_word', 'u32'), ('os', 'text'), ('download_speed', 'u32'),
                           ('max_download_speed', 'u32'), ('upload_speed', 'u32'), ('max_upload_speed', 'u32'),
                           ('resources', 'u32'), ('pipes', 'u32')]),
    5101: (468, IDENTITY + P2SP_HEAD + [('duration', 'u32'), ('speed', 'u32'), ('playing', 'u32'),
                                        ('play_a', 'u32*6'), ('server_bytes', 'u64'), ('peer_bytes', 'u64'),
                                        ('cdn_peer_bytes', 'u64'), ('stop_state', 'u32'), ('failure_code', 'u32'),
                                        ('percent', 'u32'), ('play_b', 'u32*11')] + STOP_TAIL +
           [('small_transfer_bytes', 'u64'), ('file_report_18', 'u64')]),
    5103: (88, IDENTITY + TORRENT + [('duration', 'u32'), ('speed', 'u32'), ('streaming_mode', 'u32'),
                                     ('server_bytes', 'u64'), ('p2p_peer_bytes', 'u64'), ('vip_peer_bytes', 'u64'),
                                     ('stop_state', 'u32'), ('failure_code', 'u32'), ('percent', 'u32'),
                                     ('zero', 'u32')]),
    5105: (472, IDENTITY + TORRENT + SUB_FILE + [('download_time', 'u32'), ('speed', 'u32'), ('streaming', 'u32'),
                                                 ('play_a', 'u32*6'), ('server_bytes', 'u64'),
                                                 ('p2p_peer_bytes', 'u64'), ('vip_peer_bytes', 'u64'),
                                                 ('file_state', 'u32'), ('error_code', 'u32'), ('percent', 'u32'),
                                                 ('play_b', 'u32*11')] + STOP_TAIL),
    5107: (456, IDENTITY + [('file_id', 'hex'), ('part_hashes', 'hex'), ('aich_hash', 'hex'), ('cid', 'hex'),
                            ('gcid', 'hex'), ('file_size', 'u64'), ('file_name', 'text'), ('duration', 'u32'),
                            ('speed', 'u32'), ('zero', 'u32'), ('play_a', 'u32*6'), ('server_bytes', 'u64'),
                            ('p2p_peer_bytes', 'u64'), ('emule_source_bytes', 'u64'), ('vip_peer_bytes', 'u64'),
                            ('stop_state', 'u32'), ('failure_code', 'u32'), ('percent', 'u32'),
                            ('play_b', 'u32*11')] + STOP_TAIL),
}


# The enciphered reports of kinds 1-5, after the family's own fields (kinds 1-4: u32 client, u16 0,
# for version 61 the reserve block, u16 command; kind 5: the u8 command).
# command: (kind, version, fixed part after the 12-byte head without the reserve block, fields)
HUB_FAMILY_HEAD = 8
RC_FAMILY_HEAD = 1
HUB_REPORTS = {
    2005: (1, 61, 94, [('peer_id', 'text'), ('url', 'text'), ('url_tag', 'u32'), ('referrer', 'text'),
                       ('referrer_tag', 'u32'), ('text3', 'text'), ('tag3', 'u32'), ('file_size', 'u64'),
                       ('cid', 'hex'), ('gcid', 'hex'), ('hub_value', 'u32'), ('block_size', 'u32'),
                       ('block_hashes', 'hex'), ('suffix', 'text'), ('zero1', 'u32'), ('user_mark', 'u8'),
                       ('local_ip', 'ip'), ('zero2', 'u32'), ('correction_mark', 'u32'), ('partner_id', 'text'),
                       ('product_flag', 'u32'), ('zero3', 'u8')]),
    3009: (2, 54, 278, [('peer_id', 'text'), ('cid', 'hex'), ('url', 'text'), ('referrer', 'text'),
                        ('created_by', 'u32'), ('file_size', 'u64'), ('server_bytes', 'u64'), ('peer_bytes', 'u64'),
                        ('cdn_peer_bytes', 'u64'), ('zero1', 'u32'), ('duration', 'u32'), ('suffix', 'text'),
                        ('end_mark', 'u8'), ('end_mark2', 'u8'), ('zero2', 'u8'), ('slots', 'raw*90'),
                        ('zero3', 'u32'), ('product_flag', 'u32'), ('version', 'text'), ('partner_id', 'text'),
                        ('zero4', 'u64'), ('zero5', 'u64'), ('text1', 'text'), ('zero6', 'raw*4'),
                        ('local_ip', 'ip'), ('zero7', 'u32'), ('zero8', 'u32'), ('gcid', 'hex'), ('zero9', 'u8'),
                        ('text2', 'text'), ('hub_bits', 'u32'), ('zero10', 'u32'), ('text3', 'text'),
                        ('file_name', 'text'), ('zero11', 'u64*4'), ('text4', 'text')]),
    3011: (2, 54, 93, [('peer_id', 'text'), ('url', 'text'), ('failure_code', 'u32'), ('referrer', 'text'),
                       ('cid', 'hex'), ('file_size', 'u64'), ('zero1', 'u32'), ('product_flag', 'u32'),
                       ('version', 'text'), ('partner_id', 'text'), ('text1', 'text'), ('zero2', 'raw*4'),
                       ('local_ip', 'ip'), ('zero3', 'u32'), ('zero4', 'u32'), ('end_mark', 'u32'), ('zero5', 'u32'),
                       ('zero6', 'u8'), ('text2', 'text'), ('zero7', 'u32'), ('percent', 'u32')]),
    4003: (3, 54, 80, [('peer_id', 'text'), ('info_hash', 'hex'), ('file_index', 'u32'), ('one', 'u32'),
                       ('size', 'u64'), ('cid', 'hex'), ('gcid', 'hex'), ('one2', 'u32'), ('block_size', 'u32'),
                       ('block_hashes', 'hex'), ('total_size', 'u64'), ('offset', 'u64'), ('piece_size', 'u32'),
                       ('partner_id', 'text'), ('product_flag', 'u32')]),
    4007: (2, 54, 124, [('peer_id', 'text'), ('info_hash', 'hex'), ('file_index', 'u32'), ('title', 'text'),
                        ('size', 'u64'), ('cid', 'hex'), ('gcid', 'hex'), ('name', 'text'), ('size2', 'u64'),
                        ('zero1', 'u64'), ('zero2', 'u64'), ('download_time', 'u32'), ('speed', 'u32'),
                        ('product_flag', 'u32'), ('version', 'text'), ('partner_id', 'text'),
                        ('total_size', 'u64'), ('offset', 'u64'), ('piece_size', 'u32'), ('zero3', 'u64'),
                        ('zero4', 'u64')]),
    4011: (2, 54, 76, [('peer_id', 'text'), ('info_hash', 'hex'), ('title', 'text'), ('file_count', 'u32'),
                       ('total_size', 'u64'), ('piece_size', 'u32'), ('duration', 'u32'), ('speed', 'u32'),
                       ('text1', 'text'), ('text2', 'text'), ('text3', 'text'), ('product_flag', 'u32'),
                       ('version', 'text'), ('partner_id', 'text'), ('zero1', 'u32'), ('zero2', 'u32')]),
    5003: (4, 54, 72, [('peer_id', 'text'), ('file_id', 'hex'), ('file_size', 'u64'), ('one', 'u32'),
                       ('file_name', 'text'), ('aich_hash', 'hex'), ('part_hashes', 'hex'), ('cid', 'hex'),
                       ('gcid', 'hex'), ('tag', 'u32'), ('block_size', 'u32'), ('block_hashes', 'hex'),
                       ('text1', 'text'), ('partner_id', 'text'), ('product_flag', 'u32')]),
    5005: (2, 54, 125, [('peer_id', 'text'), ('file_id', 'hex'), ('file_size', 'u64'), ('file_name', 'text'),
                        ('aich_hash', 'hex'), ('part_hashes', 'hex'), ('cid', 'hex'), ('gcid', 'hex'),
                        ('emule_source_bytes', 'u64'), ('server_bytes', 'u64'), ('p2p_peer_bytes', 'u64'),
                        ('duration', 'u32'), ('speed', 'u32'), ('product_flag', 'u32'), ('version', 'text'),
                        ('partner_id', 'text'), ('text1', 'text'), ('text2', 'text'), ('zero1', 'u32'),
                        ('zero2', 'u64'), ('zero3', 'u32'), ('zero4', 'u64'), ('hub_info_ok', 'u8'),
                        ('zero5', 'u32')]),
    # The resource-centre commands; an rc list's records count as fixed, 60 bytes each.
    51: (5, 54, 5, [('peer_id', 'text')]),
    53: (5, 54, 13, [('peer_id', 'text'), ('records', 'records'), ('capability', 'u32')]),
    55: (5, 54, 25, [('peer_id', 'text'), ('cid', 'hex'), ('file_size', 'u64'), ('gcid', 'hex'),
                     ('capability', 'u32')]),
    57: (5, 54, 21, [('peer_id', 'text'), ('cid', 'hex'), ('file_size', 'u64'), ('gcid', 'hex')]),
}

def field_fixed_size(kind):
    """Bytes a field adds to the fixed part (a list's entries count as fixed too)."""
    if kind in ('u32', 'text', 'hex', 'list', 'ip', 'records'):
        return 4
    if kind == 'u64':
        return 8
    if kind == 'u8':
        return 1
    if kind == 'u16':
        return 2
    base, count = kind.split('*')
    return {'u32': 4, 'u64': 8, 'raw': 1}[base] * int(count)


# The tables must add up to the fixed parts they were written with.
for _code, (_fixed, _fields) in EMB_REPORTS.items():
    assert sum(field_fixed_size(k) for _, k in _fields) == _fixed, _code
for _code, (_kind, _version, _fixed, _fields) in HUB_REPORTS.items():
    _head = RC_FAMILY_HEAD if _kind == 5 else HUB_FAMILY_HEAD
    assert _head + sum(field_fixed_size(k) for _, k in _fields) == _fixed, _code

RC_RECORD_SIZE = 60  # u32 56, L + CID (20), u64 file size, L + GCID (20)


def decode_rc_records(r, errors):
    """The records of an rc list: u32 count, then each {u32 bytes that follow, L + CID, u64 size, L + GCID},
    shown as "size:cid:gcid"."""
    records = []
    for i in range(r.u32()):
        start = r.at
        follows = r.u32()
        cid = r.take(r.u32())
        size = struct.unpack('<Q', r.take(8))[0]
        gcid = r.take(r.u32())
        if follows != RC_RECORD_SIZE - 4 or r.at - start != RC_RECORD_SIZE or len(cid) != 20 or len(gcid) != 20:
            errors.append('record %d: %d bytes saying %d follow, ids of %d and %d bytes' %
                          (i, r.at - start, follows, len(cid), len(gcid)))
        records.append('%d:%s:%s' % (size, cid.hex(), gcid.hex()))
    return records


def decode_fields(table, data, errors=None):
    """(fields, bytes of L + x contents and list entries read, error text or None)."""
    r = Reader(data)
    fields = {}
    contents = 0
    try:
        for name, kind in table:
            if kind == 'u8':
                fields[name] = r.u8()
            elif kind == 'u16':
                fields[name] = r.u16()
            elif kind == 'u32':
                fields[name] = r.u32()
            elif kind == 'u64':
                fields[name] = struct.unpack('<Q', r.take(8))[0]
            elif kind == 'ip':
                fields[name] = dotted(r.take(4))
            elif kind in ('text', 'hex'):
                n = r.u32()
                value = r.take(n)
                contents += n
                fields[name] = value.decode('utf-8', 'replace') if kind == 'text' else value.hex()
            elif kind == 'list':
                n = r.u32()
                fields[name] = [r.u32() for _ in range(n)]
                contents += 4 * n
            elif kind == 'records':
                fields[name] = decode_rc_records(r, errors if errors is not None else [])
            else:
                base, count = kind.split('*')
                if base == 'raw':
                    fields[name] = r.take(int(count)).hex()
                    continue
                size = 4 if base == 'u32' else 8
                fields[name] = [struct.unpack('<I' if size == 4 else '<Q', r.take(size))[0]
                                for _ in range(int(count))]
    except ValueError:
        return fields, contents, 'short: ends in the middle of its fields'
    trailing = len(data) - r.at
    if trailing:
        return fields, contents, '%d bytes after the last field' % trailing
    return fields, contents, None


def decode_emb_fields(code, data):
    return decode_fields(EMB_REPORTS[code][1], data)


def decode_emb_packet(data, entry):
    """Head and fields of a kind-6 packet into the request record."""
    errors = entry['length_errors']
    if len(data) < EMB_HEAD_SIZE:
        errors.append('packet of %d bytes' % len(data))
        return
    version, seq, after12, one, zero, after28, code = struct.unpack('<7I', data[:EMB_HEAD_SIZE])
    entry.update({'version': version, 'seq': seq, 'command': code})
    if version != EMB_VERSION or one != 1 or zero != 0:
        errors.append('head words %d, %d, %d' % (version, one, zero))
    if after12 != len(data) - HEAD_SIZE:
        errors.append('length after 12 is %d, not %d' % (after12, len(data) - HEAD_SIZE))
    if after28 != len(data) - EMB_HEAD_SIZE:
        errors.append('length after 28 is %d, not %d' % (after28, len(data) - EMB_HEAD_SIZE))
    if code not in EMB_REPORTS:
        errors.append('unknown report %d' % code)
        return
    fields, contents, error = decode_emb_fields(code, data[EMB_HEAD_SIZE:])
    entry['report'] = fields
    if error:
        errors.append(error)
        return
    fixed = len(data) - EMB_HEAD_SIZE - contents
    entry['fixed'] = fixed
    if fixed != EMB_REPORTS[code][0]:
        errors.append('fixed part %d, not %d' % (fixed, EMB_REPORTS[code][0]))


def decode_hub_report(kind, data, entry):
    """Head, cipher, family fields and report fields of a kind 1-5 packet into the request record."""
    errors = entry['length_errors']
    if len(data) < HEAD_SIZE:
        errors.append('packet of %d bytes' % len(data))
        return
    version, seq, body_length = struct.unpack('<III', data[:HEAD_SIZE])
    entry.update({'version': version, 'seq': seq, 'body_length': body_length})
    if body_length != len(data) - HEAD_SIZE:
        errors.append('body length %d, not %d' % (body_length, len(data) - HEAD_SIZE))
    plain, error = decipher(data)
    if error:
        errors.append(error)
        return
    entry['body'] = plain.hex()
    entry['plain_length'] = len(plain)
    if kind == 5:
        entry['family'] = 'one_byte'
        entry['command'] = plain[0] if plain else -1
        entry['fields'] = plain[1:].hex()
    else:
        entry.update(decode_body(version, plain))
    spec = HUB_REPORTS.get(entry.get('command'))
    if spec is None or spec[0] != kind:
        return  # a command the sim has no table for (the device tests send bare ones)
    _, spec_version, fixed, table = spec
    if version != spec_version:
        errors.append('version %d, not %d' % (version, spec_version))
    fields, contents, error = decode_fields(table, bytes.fromhex(entry['fields']), errors)
    entry['report'] = fields
    if error:
        errors.append(error)
        return
    expected = fixed + RC_RECORD_SIZE * len(fields.get('records', []))
    entry['fixed'] = len(plain) - contents - len(bytes.fromhex(entry.get('reserve', '')))
    if entry['fixed'] != expected:
        errors.append('fixed part %d, not %d' % (entry['fixed'], expected))


def build_report_answer(kind, request, answer):
    code = answer.get('code', request.get('command', 0) + 1)
    seq = answer_seq(answer, request.get('seq', 0))
    if kind == EMB_KIND:
        version = answer.get('version', EMB_VERSION)
        if 'packet' in answer:
            body = bytes.fromhex(answer['packet'])
        else:
            body = struct.pack('<II', code, answer.get('result', 0))
            if code == 4102:
                body += struct.pack('<I', answer.get('interval', 600) & 0xFFFFFFFF)
            body += bytes.fromhex(answer.get('body', ''))
        packet = struct.pack('<III', version, seq, len(body)) + body
    else:
        # Kinds 1-4 answer in the server-hub form (code at 18, after a reserve block from version
        # 60 on), the peer hub in the one-byte form (code at 12).
        version = answer.get('version', 54)
        shaped = dict(answer, code=code)
        if kind == 5 and code == 52 and 'body' not in answer:
            shaped['body'] = struct.pack('<I', answer.get('value', 0)).hex()  # the online answer's value
        body = answer_body(0 if kind != 5 else 1, shaped, version)
        packet = struct.pack('<III', version, seq, len(body)) + body
        if not answer.get('plain'):
            packet = encipher(packet, answer.get('fill'))
    return with_length_field(answer, packet)


class ReportSim(HubSim):
    async def read_request(self, kind, conn, reader):
        entry = await self.read_head(kind, conn, reader)
        if entry is None:
            return None
        headers = entry['headers']
        entry['length_errors'] = []
        if 'Content-Length' not in headers:
            entry['length_errors'].append('no Content-Length')
            return entry
        data = await reader.readexactly(int(headers['Content-Length']))
        entry['content_length'] = len(data)
        if kind == EMB_KIND:
            decode_emb_packet(data, entry)
        else:
            decode_hub_report(kind, data, entry)
        return entry

    def build_packet(self, kind, request, answer):
        if 'total' in answer:
            # Filler after the fields so that the HTTP head and the packet make `total` bytes.
            bare = len(build_report_answer(kind, request, answer))
            size = next(n for n in range(answer['total'], 0, -1) if len(http_head(answer, n)) + n == answer['total'])
            answer = dict(answer, body=answer.get('body', '') + '00' * (size - bare))
        return build_report_answer(kind, request, answer)


async def main(args):
    sim = ReportSim() if args.report else HubSim()
    default_kinds = REPORT_KINDS if args.report else ALL_KINDS
    kinds = [int(k) for k in args.kinds.split(',')] if args.kinds else default_kinds
    ports = []
    servers = []
    for kind in kinds:
        server = await asyncio.start_server(lambda r, w, k=kind: sim.serve(k, r, w), '127.0.0.1', 0)
        servers.append(server)
        ports.append('%d=%d' % (kind, server.sockets[0].getsockname()[1]))
    # Scripts of large answers come as one long control line.
    control = await asyncio.start_server(sim.control, '127.0.0.1', 0, limit=64 * 1024 * 1024)
    servers.append(control)
    print('control=%d %s' % (control.sockets[0].getsockname()[1], ' '.join(ports)), flush=True)

    ended = asyncio.get_running_loop().create_future()

    def watch_stdin():
        sys.stdin.read()
        if not ended.done():
            ended.get_loop().call_soon_threadsafe(lambda: ended.done() or ended.set_result(None))

    threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        await asyncio.wait_for(ended, args.lifetime)
    except asyncio.TimeoutError:
        pass
    for server in servers:
        server.close()


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=120)
    parser.add_argument('--kinds', default='')
    parser.add_argument('--report', action='store_true', help='serve the report kinds 1-6 instead of the hubs')
    asyncio.run(main(parser.parse_args()))
