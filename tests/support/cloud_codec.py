#!/usr/bin/env python3
"""The cloud service's packets, written from the protocol description, for the loopback stand-ins
of the remote-control server, the portal, the offline-download (nimbo) server and the high-speed
channel servers, and for the tests that check the box's packets against an independent reading.

Packet: a 20-byte little-endian head {u32 version, u32 sequence, u32 length after byte 12,
u32 client word, u16 0, u16 command}, then the body. Bytes 12 on are enciphered with AES-128-ECB
under MD5(bytes 0-7) with 1 to 16 pad bytes of the pad count; the length word then holds the
cipher-text length.

Body layouts are lists of (name, type[, default]) fields. Types:
  'u8' 'u16' 'u32' 'u64'     little-endian integers
  'text'                     u32 count and the bytes (bytes value)
  ('bytes', n)               n bytes, no count
  ('n', type, k)             k values of type, no count (a list value)
  ('list', type)             u32 count, then the values (type may be a layout: a dict value each)
  ('record', layout)         u32 length word, then the fields; the reader skips spare bytes
  ('records', layout)        u32 count, then records
  ('flagged', n)             u32 flag, then n bytes when the flag is not 0 (None when absent)
  ('if', test, layout)       the fields of layout when test(values read so far) is true
Decoded values are dicts; a field left out when encoding takes its default (0, empty). A record's
value may carry '_spare': bytes written inside it after its fields, which readers skip.

Usage as a module: encode(layout, values), decode(layout, data, exact), build_packet(...),
split_packet(...), encipher(...), decipher_rc(...), decipher_answer(...), and the tables RC,
NIMBO, HSC of {name: (command code, layout)}.
"""

import hashlib
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEAD = struct.Struct('<IIIIHH')
HEAD_SIZE = 20
CLEAR = 12
BLOCK = 16

VERSION_RC = 402
VERSION_NIMBO = 10
VERSION_HSC_COMMIT = 3
VERSION_HSC_QUERY = 2012
CLIENT_VERSION = 22153050          # "2.215.3.50" folded
PRODUCT_FLAG = 8192                # nimbo client word
HSC_CLIENT_WORD = 0x01000200


class CodecError(Exception):
    pass


class ShortData(CodecError):
    """A field runs past the data."""


# ---- cipher ----

def packet_key(packet):
    return hashlib.md5(bytes(packet[:8])).digest()


def _ecb(key, data, decrypt):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    worker = cipher.decryptor() if decrypt else cipher.encryptor()
    return worker.update(bytes(data)) + worker.finalize()


def encipher(plain):
    """The wire form of a plain packet: bytes 0-11 clear (length word set to the cipher length)."""
    body = bytes(plain[CLEAR:])
    pad = BLOCK - len(body) % BLOCK
    cipher = _ecb(packet_key(plain), body + bytes([pad]) * pad, False)
    return bytes(plain[:8]) + struct.pack('<I', len(cipher)) + cipher


def _decipher(wire, pad_ok):
    body = bytes(wire[CLEAR:])
    if not body or len(body) % BLOCK:
        raise CodecError('cipher text of %d bytes' % len(body))
    plain = _ecb(packet_key(wire), body, True)
    pad = plain[-1]
    if not pad_ok(pad):
        raise CodecError('pad count %d' % pad)
    plain = plain[:len(plain) - pad]
    return bytes(wire[:8]) + struct.pack('<I', len(plain)) + plain


def decipher_rc(wire):
    """Remote control and portal: whole blocks, pad count 0 to 16 (0 removes nothing)."""
    return _decipher(wire, lambda pad: pad <= BLOCK)


def decipher_answer(wire):
    """Offline download and high-speed channel: a packet that is not 12 + 16k bytes is plain; else
    the pad count must be 1 to 16. The length word is left as received."""
    wire = bytes(wire)
    if len(wire) % BLOCK != CLEAR:
        return wire
    plain = _decipher(wire, lambda pad: 1 <= pad <= BLOCK)
    return wire[:CLEAR] + plain[CLEAR:]


def decipher_request(wire):
    """A request the box sent: always enciphered, pad 1 to 16."""
    return _decipher(wire, lambda pad: 1 <= pad <= BLOCK)


# ---- packets ----

def build_packet(version, sequence, client_word, command, body):
    body = bytes(body)
    return HEAD.pack(version, sequence, 8 + len(body), client_word, 0, command) + body


def split_packet(plain):
    """(head dict, body bytes) of a plain packet."""
    if len(plain) < HEAD_SIZE:
        raise ShortData('head of %d bytes' % len(plain))
    version, sequence, length, client_word, reserved, command = HEAD.unpack_from(plain)
    head = dict(version=version, sequence=sequence, length=length, client_word=client_word,
                reserved=reserved, command=command)
    return head, bytes(plain[HEAD_SIZE:])


def rc_frame_length(buffer):
    """Bytes of the first remote-control packet in a stream, or None while its 12 bytes are missing."""
    if len(buffer) < CLEAR:
        return None
    return CLEAR + struct.unpack_from('<I', buffer, 8)[0]


# ---- field language ----

_INTS = {'u8': '<B', 'u16': '<H', 'u32': '<I', 'u64': '<Q'}


class _Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.at = 0

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise ShortData('%d bytes wanted at %d of %d' % (n, self.at, len(self.data)))
        part = self.data[self.at:self.at + n]
        self.at += n
        return part

    def left(self):
        return len(self.data) - self.at


def _field(entry):
    name, kind = entry[0], entry[1]
    default = entry[2] if len(entry) > 2 else None
    return name, kind, default


def _read(kind, reader):
    if isinstance(kind, str):
        if kind in _INTS:
            fmt = _INTS[kind]
            return struct.unpack(fmt, reader.take(struct.calcsize(fmt)))[0]
        if kind == 'text':
            return reader.take(_read('u32', reader))
        raise CodecError('unknown type ' + kind)
    if isinstance(kind, list):
        return _read_layout(kind, reader)
    tag = kind[0]
    if tag == 'bytes':
        return reader.take(kind[1])
    if tag == 'n':
        return [_read(kind[1], reader) for _ in range(kind[2])]
    if tag == 'list':
        return [_read(kind[1], reader) for _ in range(_read('u32', reader))]
    if tag == 'record':
        inner = _Reader(reader.take(_read('u32', reader)))
        return _read_layout(kind[1], inner)
    if tag == 'records':
        return [_read(('record', kind[1]), reader) for _ in range(_read('u32', reader))]
    if tag == 'flagged':
        return reader.take(kind[1]) if _read('u32', reader) else None
    raise CodecError('unknown type %r' % (kind,))


def _read_layout(layout, reader, values=None):
    values = {} if values is None else values
    for entry in layout:
        name, kind, _ = _field(entry)
        if isinstance(kind, tuple) and kind[0] == 'if':
            if kind[1](values):
                _read_layout(kind[2], reader, values)
            continue
        values[name] = _read(kind, reader)
    return values


def _write(kind, value, out):
    if isinstance(kind, str):
        if kind in _INTS:
            out += struct.pack(_INTS[kind], value)
        elif kind == 'text':
            value = bytes(value)
            out += struct.pack('<I', len(value)) + value
        else:
            raise CodecError('unknown type ' + kind)
        return
    if isinstance(kind, list):
        _write_layout(kind, value, out)
        return
    tag = kind[0]
    if tag == 'bytes':
        value = bytes(value)
        if len(value) != kind[1]:
            raise CodecError('block of %d bytes, not %d' % (len(value), kind[1]))
        out += value
    elif tag == 'n':
        if len(value) != kind[2]:
            raise CodecError('%d values, not %d' % (len(value), kind[2]))
        for item in value:
            _write(kind[1], item, out)
    elif tag == 'list':
        out += struct.pack('<I', len(value))
        for item in value:
            _write(kind[1], item, out)
    elif tag == 'record':
        inner = bytearray()
        _write_layout(kind[1], value, inner)
        inner += bytes(value.get('_spare', b''))  # bytes a reader must skip by the length word
        out += struct.pack('<I', len(inner)) + inner
    elif tag == 'records':
        out += struct.pack('<I', len(value))
        for item in value:
            _write(('record', kind[1]), item, out)
    elif tag == 'flagged':
        if value is None:
            out += struct.pack('<I', 0)
        else:
            out += struct.pack('<I', 1) + bytes(value)
    else:
        raise CodecError('unknown type %r' % (kind,))


def _default(kind):
    if isinstance(kind, str):
        return b'' if kind == 'text' else 0
    if isinstance(kind, list):
        return {}
    tag = kind[0]
    if tag == 'bytes':
        return bytes(kind[1])
    if tag == 'n':
        return [_default(kind[1])] * kind[2]
    if tag in ('list', 'records'):
        return []
    if tag == 'record':
        return {}
    return None


def _write_layout(layout, values, out):
    values = dict(values)
    for entry in layout:
        name, kind, default = _field(entry)
        if isinstance(kind, tuple) and kind[0] == 'if':
            if kind[1](values):
                _write_layout(kind[2], values, out)
            continue
        if name not in values:
            values[name] = default if default is not None else _default(kind)
        _write(kind, values[name], out)


def encode(layout, values):
    out = bytearray()
    _write_layout(layout, values, out)
    return bytes(out)


def decode(layout, data, exact=True):
    """The fields of data; with exact, bytes left over are an error."""
    reader = _Reader(data)
    values = _read_layout(layout, reader)
    if exact and reader.left():
        raise CodecError('%d bytes left over' % reader.left())
    return values


def decode_prefix(layout, data):
    """(fields, bytes left over)."""
    reader = _Reader(data)
    values = _read_layout(layout, reader)
    return values, reader.left()


# ---- remote control and portal ----

HSC_BLOCK = [('commit_outcome', 'u16'), ('channel_available', 'u8'), ('channel_state', 'u8'),
             ('speed', 'u32'), ('received', 'u64'), ('error', 'u32')]
NIMBO_BLOCK = [('error', 'u32'), ('state', 'u16'), ('cloud_status', 'u16'), ('cloud_progress', 'u32'),
               ('speed', 'u32'), ('received', 'u64')]
SUB_TASK_INFO = [('file_index', 'u32'), ('name', 'text'), ('file_size', 'u64'), ('progress', 'u16'),
                 ('status', 'u8'), ('selected', 'u8'), ('failure_code', 'u32')]
TIMES_AND_STATE = [('start_time', 'u32'), ('elapsed', 'u32'), ('remaining', 'u32'), ('finish_time', 'u32'),
                   ('state', 'u32'), ('failure_code', 'u32')]
TASK_INFO = ([('task_id', 'u64'), ('url', 'text'), ('ref_url', 'text'), ('file_name', 'text'),
              ('directory', 'text'), ('kind', 'u16'), ('progress', 'u16'), ('speed', 'u32'),
              ('file_size', 'u64')] + TIMES_AND_STATE +
             [('hsc', ('record', HSC_BLOCK)), ('nimbo', ('record', NIMBO_BLOCK)),
              ('sub_files', ('records', SUB_TASK_INFO))])
DYNAMIC_SUB_ENTRY = [('file_index', 'u32'), ('progress', 'u16'), ('status', 'u8'), ('one', 'u8', 1),
                     ('failure_code', 'u32')]
DYNAMIC_TASK_INFO = ([('task_id', 'u64'), ('file_name', 'text'), ('progress', 'u16'), ('speed', 'u32'),
                      ('file_size', 'u64')] + TIMES_AND_STATE +
                     [('hsc', ('record', HSC_BLOCK)), ('nimbo', ('record', NIMBO_BLOCK)),
                      ('entries', ('records', DYNAMIC_SUB_ENTRY))])
TASK_RESULT = [('task_id', 'u64'), ('result', 'u32'), ('message', 'text')]
RESULT_MESSAGE_REQUEST = [('result', 'u32'), ('message', 'text'), ('request_no', 'u32')]
TASK_IDS = [('task_ids', ('list', 'u64')), ('request_no', 'u32')]
ADD_RESOURCE = [('request_no', 'u32'), ('url', 'text'), ('ref_url', 'text'), ('cookie', 'text')]
REPORT_RESP = [('result', 'u32'), ('text', 'text'), ('interval', 'u32')]
STANDARD_RESP = [('result', 'u32'), ('message', 'text'), ('entries', ('records', TASK_RESULT)),
                 ('request_no', 'u32')]
NEW_RESP = [('result', 'u32'), ('message', 'text'), ('task', ('record', TASK_INFO)), ('request_no', 'u32')]

RC = {
    # box to portal or server
    'BOX_QUERY_SERVER_ADDR_REQ': (0, [('peer_id', 'text'), ('zero', 'u32', 0)]),
    'REMOTE_CTRL_REQ': (1, [('value', 'u16', 30), ('peer_id', 'text'), ('empty', ('n', 'text', 3)),
                            ('extras', ('list', 'text')), ('local_ip', ('bytes', 4)), ('port', 'u16', 43566),
                            ('firmware_version', 'text')]),
    'TASK_LIST_REQ': (7, [('tasks', ('records', TASK_INFO)), ('more', 'u8'), ('full_list', 'u8')]),
    'TASK_PROCESS_REQ': (8, [('tasks', ('records', DYNAMIC_TASK_INFO)), ('more', 'u8')]),
    'BOX_BIND_REQ': (13, [('value', 'u16', 1), ('peer_id', 'text'), ('user_id', 'u64'), ('user_name', 'text'),
                          ('login_ticket', 'text'), ('empty', 'text'), ('zero', 'u32', 0)]),
    'BOX_UNBIND_REQ': (14, []),
    'PATH_INFO_REQ': (17, [('paths', ('list', 'text'))]),
    'BOX_KEEP_ALIVE': (96, [('has_settings', 'u8'), ('max_running_tasks', 'u8'), ('auto_nimbo', 'u8'),
                            ('auto_high_speed_channel', 'u8'), ('download_limit', 'u32'), ('upload_limit', 'u32'),
                            ('period_start', 'u32'), ('period_end', 'u32'), ('auto_subtitle', 'u8')]),
    'TASK_NEW_RESP': (130, NEW_RESP),
    'BT_TASK_NEW_RESP': (131, NEW_RESP),
    'TASK_START_RESP': (132, STANDARD_RESP),
    'TASK_PAUSE_RESP': (133, STANDARD_RESP),
    'TASK_DELETE_RESP': (134, STANDARD_RESP),
    'OPEN_HIGHSPEED_CHANNEL_RESP': (137, [('request_no', 'u32'), ('result', 'u32'), ('message', 'text')]),
    'ADD_NIMBO_RESOURCE_RESP': (138, RESULT_MESSAGE_REQUEST),
    'OPEN_NIMBO_CHANNEL_RESP': (139, RESULT_MESSAGE_REQUEST),
    'BOX_SPACE_RESP': (140, [('request_no', 'u32'),
                             ('entries', ('records', [('path', 'text'), ('free_bytes', 'u64')]))]),
    'ADD_SENDORA_RESOURCE_RESP': (143, RESULT_MESSAGE_REQUEST),
    'SETTING_RESP': (144, RESULT_MESSAGE_REQUEST),
    'TASK_RESTORE_RESP': (146, STANDARD_RESP),
    # portal or server to box
    'BOX_QUERY_SERVER_ADDR_RESP': (128, [('result', 'u32'), ('server_address', 'text'), ('server_port', 'u16')]),
    'REMOTE_CTRL_RESP': (129, [('result', 'u32'), ('text', 'text'), ('active_key', 'text'), ('user_id', 'u64'),
                               ('user_name', 'text')]),
    'TASK_NEW_REQ': (2, [('url', 'text'), ('ref_url', 'text'), ('file_name', 'text'), ('directory', 'text'),
                         ('request_no', 'u32')]),
    'BT_TASK_NEW_REQ': (3, [('directory', 'text'), ('second', 'text'), ('torrent', 'text'),
                            ('indexes', ('list', 'u32')), ('request_no', 'u32')]),
    'TASK_START_REQ': (4, TASK_IDS),
    'TASK_PAUSE_REQ': (5, TASK_IDS),
    'TASK_DELETE_REQ': (6, TASK_IDS + [('delete_files', 'u8'), ('recycle', 'u8')]),
    'OPEN_GREEN_CHANNEL_REQ': (9, [('request_no', 'u32'), ('task_id', 'u64')]),
    'ADD_NIMBO_RESOURCE_REQ': (10, ADD_RESOURCE),
    'OPEN_NIMBO_CHANNEL_REQ': (11, [('request_no', 'u32'), ('task_id', 'u64'), ('open', 'u8')]),
    'BOX_SPACE_REQ': (12, [('request_no', 'u32'), ('paths', ('list', 'text'))]),
    'ADD_SENDORA_RESOURCE_REQ': (15, ADD_RESOURCE),
    'SETTING_REQ': (16, [('request_no', 'u32'), ('download_limit', 'u32'), ('upload_limit', 'u32'),
                         ('max_running_tasks', 'u8'), ('auto_nimbo', 'u8'), ('auto_high_speed_channel', 'u8'),
                         ('period_start', 'u32'), ('period_end', 'u32'), ('server_time', 'u32'),
                         ('auto_subtitle', 'u8')]),
    'TASK_RESTORE_REQ': (18, TASK_IDS),
    'TASK_LIST_WAKE_UP': (97, [('user_id', 'u64'), ('jump_key', 'text'), ('vip_level', 'u8')]),
    'BOX_BIND_SUCCESS_NOTICE': (98, [('user_id', 'u64'), ('user_name', 'text')]),
    'TASK_LIST_RESP': (135, REPORT_RESP),
    'TASK_PROCESS_RESP': (136, REPORT_RESP),
    'BOX_BIND_USER_RESP': (141, [('result', 'u32'), ('text', 'text')]),
    'BOX_UNBIND_RESP': (142, [('result', 'u32'), ('text', 'text'), ('active_key', 'text')]),
    'PATH_INFO_RESP': (145, [('result', 'u32')]),
}
RC_NAMES = {code: name for name, (code, _) in RC.items()}


def rc_packet(name, values, sequence=0):
    """A plain remote-control packet."""
    code, layout = RC[name]
    return build_packet(VERSION_RC, sequence, CLIENT_VERSION, code, encode(layout, values))


def rc_read(plain):
    """(name, head, fields) of a plain remote-control packet, which must end with its fields."""
    head, body = split_packet(plain)
    name = RC_NAMES.get(head['command'])
    if name is None:
        raise CodecError('unknown command %d' % head['command'])
    return name, head, decode(RC[name][1], body)


# ---- offline download (nimbo) ----

NIMBO_START = [('jump_key', 'text'), ('user_id', 'u64')]
NIMBO_NEW_TASK = [('url', 'text'), ('ref_url', 'text'), ('reserved', 'text'), ('file_name', 'text'),
                  ('cid', 'text'), ('gcid', 'text'), ('file_size', 'u64'), ('flag', 'u32', 1)]
NIMBO_COMMIT_TASK_ENTRY = [('value', 'u32'), ('task_result', 'u32'), ('text', 'text'), ('server_task_id', 'u64'),
                           ('texts', ('n', 'text', 4)), ('value64', 'u64'), ('values', ('n', 'u32', 2)),
                           ('status_value', 'u32'), ('more_texts', ('n', 'text', 3))]
NIMBO_PEER = [('peer_id', 'text'), ('address', 'text'), ('tcp_port', 'u16'), ('udp_port', 'u16'),
              ('capability', 'u32'), ('value', 'u32')]
NIMBO_TASK_INFO = [('entry_result', 'u32'), ('text1', 'text'), ('value1', 'u64'), ('text2', 'text'),
                   ('cloud_status', 'u32'), ('file_size', 'u64'), ('values', ('n', 'u32', 4)),
                   ('url', 'text'), ('ref_url', 'text'), ('cookie', 'text'), ('text3', 'text'), ('gcid', 'text'),
                   ('value2', 'u32'), ('texts', ('list', 'text')), ('peers', ('records', NIMBO_PEER)),
                   ('text4', 'text'), ('value3', 'u64')]
NIMBO_INDEX_INFO = [('v1', 'u32'), ('v2', 'u64'), ('t1', 'text'), ('v3', 'u32'), ('t2', 'text'), ('v4', 'u64'),
                    ('block16', ('flagged', 16)), ('block20', ('flagged', 20)), ('v5', 'u32'), ('t3', 'text'),
                    ('block16b', ('flagged', 16)), ('block16c', ('flagged', 16)), ('four', ('n', 'u32', 4)),
                    ('t4', 'text'), ('four2', ('n', 'u32', 4))]
NIMBO_BT_MAIN = [('value1', 'u64'), ('entry_result', 'u32'), ('text1', 'text'), ('cloud_status', 'u32'),
                 ('progress_value', 'u32'), ('status_value', 'u32'), ('value2', 'u32'), ('value3', 'u64'),
                 ('text2', 'text'), ('value4', 'u64'), ('value5', 'u32')]


def _accepted(values):
    return values.get('result') == 0


NIMBO = {
    'commit_new': (12, NIMBO_START + [('vip_level', 'u8'), ('reserved', 'u8'),
                                      ('tasks', ('records', NIMBO_NEW_TASK))]),
    'commit_bt': (13, NIMBO_START + [('vip_level', 'u8'), ('reserved', 'u8'), ('info_hash', 'text'),
                                     ('title', 'text'), ('reserved1', 'text'), ('reserved2', 'text'),
                                     ('indexes', ('list', 'u32'))]),
    'query': (3, NIMBO_START + [('task_ids', ('list', 'u64')), ('peer_id', 'text'),
                                ('reserved', ('list', 'u64'))]),
    'query_bt_main': (7, NIMBO_START + [('task_ids', ('list', 'u64'))]),
    'query_bt_sub': (26, NIMBO_START + [('server_task_id', 'u64'), ('indexes', ('list', 'u32')),
                                        ('peer_id', 'text')]),
    'commit_new_resp': (140, [('result', 'u32'), ('message', 'text'),
                              ('', ('if', _accepted, [('values4', ('n', 'u64', 4)), ('value', 'u32'),
                                                      ('values5', ('n', 'u64', 5)),
                                                      ('tasks', ('list', NIMBO_COMMIT_TASK_ENTRY))]))]),
    'commit_bt_resp': (141, [('result', 'u32'), ('message', 'text'),
                             ('', ('if', _accepted, [('text', 'text'), ('values5', ('n', 'u64', 5)),
                                                     ('value', 'u32'), ('values5b', ('n', 'u64', 5)),
                                                     ('server_task_id', 'u64'), ('ids', ('list', 'u64')),
                                                     ('sub_tasks', ('records', [('a', 'u32'), ('b', 'u32'),
                                                                               ('texts', ('n', 'text', 3))]))]))]),
    'query_resp': (131, [('infos', ('records', NIMBO_TASK_INFO)), ('result', 'u16'), ('ids', ('list', 'u64')),
                         ('index_infos', ('records', NIMBO_INDEX_INFO))]),
    'query_bt_main_resp': (135, [('entries', ('records', NIMBO_BT_MAIN)), ('result', 'u16')]),
    'query_bt_sub_resp': (154, [('infos', ('records', NIMBO_TASK_INFO)), ('result', 'u16')]),
}
NIMBO_NAMES = {code: name for name, (code, _) in NIMBO.items()}

NIMBO_HTTP_HEAD = ('POST / HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Length: {length}\r\n'
                   'Content-Type: application/octet-stream\r\nConnection: Close\r\nUser-Agent: Mozilla/4.0\r\n'
                   'Accept: */*\r\n\r\n')


def nimbo_packet(name, values, sequence=0):
    code, layout = NIMBO[name]
    return build_packet(VERSION_NIMBO, sequence, PRODUCT_FLAG, code, encode(layout, values))


# ---- high-speed channel ----

HSC_QUERY_FILE = [('gcid', 'text'), ('cid', 'text'), ('file_size', 'u64')]
HSC_COMMIT_FILE = [('gcid', 'text'), ('cid', 'text'), ('file_size', 'u64'), ('file_index', 'u32'),
                   ('server_task_id', 'u64'), ('name', 'text'), ('reserved', 'u16')]
HSC_COMMIT_TASK = [('url', 'text'), ('name', 'text'), ('resource_type', 'u8'), ('info_hash', 'text'),
                   ('server_task_id', 'u64'), ('file_size', 'u64'), ('files', ('records', HSC_COMMIT_FILE)),
                   ('reserved', 'u8')]
HSC_PEER = [('value1', 'u32'), ('peer_id', 'text'), ('address', ('bytes', 8)), ('tcp_port', 'u16'),
            ('udp_port', 'u16'), ('level', 'u32'), ('value2', 'u32'), ('capability', 'u32'), ('value3', 'u32')]
HSC_SERVER = [('value', 'u32'), ('text1', 'text'), ('text2', 'text')]
HSC_FILE_ANSWER = [('value', 'u32'), ('file_result', 'u32'),
                   ('', ('if', lambda v: v.get('file_result') == 0,
                         [('peers', ('list', HSC_PEER)), ('servers', ('list', HSC_SERVER))]))]

HSC = {
    'query': (1003, [('user_id', 'u64'), ('peer_id', 'text'), ('jump_key', 'text'),
                     ('files', ('records', HSC_QUERY_FILE))]),
    'commit': (13, [('user_id', 'u64'), ('jump_key', 'text'), ('peer_id', 'text'),
                    ('tasks', ('records', HSC_COMMIT_TASK)), ('reserved', 'u32')]),
    'query_resp': (None, [('result', 'u16'),
                          ('', ('if', lambda v: v.get('result') == 0, [('files', ('list', HSC_FILE_ANSWER))]))]),
    'commit_resp': (None, [('result', 'u32'), ('message', 'text'), ('values', ('n', 'u64', 2)),
                           ('commit_value', 'u64'),
                           ('files', ('list', [('value', 'u32'), ('value64', 'u64'), ('text', 'text'),
                                               ('entries', ('list', [('a', 'u32'), ('b', 'u64'), ('c', 'u8'),
                                                                     ('d', 'u16'), ('e', 'text')]))])),
                           ('last', 'u16')]),
}
HSC_VERSIONS = {'query': VERSION_HSC_QUERY, 'commit': VERSION_HSC_COMMIT}

HSC_HTTP_HEAD = ('POST / HTTP/1.1\r\nHost: {host}\r\nContent-Length: {length}\r\n'
                 'Content-Type: application/octet-stream\r\nUser-Agent: Mozilla/5.0\r\nConnection: Close\r\n'
                 'Accept: */*\r\n\r\n')


def hsc_packet(name, values, sequence=0, command=None, version=None):
    """A plain high-speed-channel packet; answers take any command and version (the box reads
    their heads without checking them)."""
    code, layout = HSC[name]
    if command is None:
        command = code if code is not None else 0
    if version is None:
        version = HSC_VERSIONS.get(name, VERSION_HSC_QUERY)
    return build_packet(version, sequence, HSC_CLIENT_WORD, command, encode(layout, values))


# ---- HTTP envelopes ----

def split_http(message):
    """(start line, {lower-case header: value}, body) of an HTTP message."""
    message = bytes(message)
    end = message.find(b'\r\n\r\n')
    if end < 0:
        raise ShortData('no end of the HTTP head')
    lines = message[:end].decode('latin-1').split('\r\n')
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(':')
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, message[end + 4:]


def read_request(message, table):
    """(name, head, fields, HTTP headers) of a request the box posted: the packet behind the HTTP
    head, deciphered and read with table (NIMBO or HSC)."""
    start, headers, wire = split_http(message)
    if start != 'POST / HTTP/1.1':
        raise CodecError('start line %r' % start)
    if int(headers.get('content-length', -1)) != len(wire):
        raise CodecError('Content-Length %s for %d bytes' % (headers.get('content-length'), len(wire)))
    plain = decipher_request(wire)
    head, body = split_packet(plain)
    for name, (code, layout) in table.items():
        if code == head['command'] and not name.endswith('_resp'):
            return name, head, decode(layout, body), headers
    raise CodecError('unknown command %d' % head['command'])


def http_response(packet, status='200 OK'):
    """An HTTP response carrying a packet (the box measures it by the packet's length word)."""
    head = 'HTTP/1.1 %s\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n' % (
        status, len(packet))
    return head.encode('latin-1') + bytes(packet)
