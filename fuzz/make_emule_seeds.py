#!/usr/bin/env python3
"""Writes the seed corpora of the eMule fuzz targets: ed2k links as rhash and users write them,
tag lists and client-protocol streams built with the codec of the tests (tests/support/
emule_codec.py), reliable-UDP datagrams (tests/support/emule_udt.py), and server streams,
datagrams, server.met files and obfuscation key answers built with the eD2k server stand-in's
writers (tests/support/ed2k_server.py). Run from the source tree's top:
python3 fuzz/make_emule_seeds.py"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import emule_codec as c  # noqa: E402
import ed2k_server as srv  # noqa: E402
import emule_udt as u  # noqa: E402

HASH = '51b834b7c1ef0b59ea50888fcb39ace2'
LINKS = {
    'rhash': 'ed2k://|file|one.bin|1|%s|h=ch3k3dwffiuyjk5k7v6dwulfan4fyids|/' % HASH,
    'escaped_name': 'ed2k://|file|a%%20b%%20%%e4%%b8%%ad.bin|9728001|%s|/' % HASH,
    'bar_escapes': 'ed2k://%%7Cfile%%7Cx.iso%%7C274877906944%%7C%s%%7C/' % HASH,
    'options': ('ed2k://|file|../x|5|%s|p=%s:%s|sources,1.2.3.4:4662,bad,10.0.0.1:80|'
                's=http://127.0.0.1/m|/' % (HASH, HASH, HASH)),
}

HELLO_TAGS = [(b'\x01', c.STRING, b'[CHN]yourname'), (b'\x11', c.U32, 60), (b'\x55', c.STRING, b'VeryCD 090304'),
              (b'\xf9', c.U32, 4661), (b'\xfa', c.U32, 0x24004200), (b'\xfb', c.U32, 0xC000), (b'\xfe', c.U32, 16)]
TAG_LISTS = {
    'hello_tags': c.encode_tag_list(HELLO_TAGS),
    'every_type': c.encode_tag_list([(b'\x02', c.HASH, bytes(16)), (b'\x04', c.FLOAT, 1), (b'\x05', c.BOOL, 1),
                                     (b'\x08', c.U16, 7), (b'\x09', c.U8, 9), (b'\x0b', c.U64, 1 << 40),
                                     (b'\x15', 0x15, b'short')]),
    'kad_source': c.encode_tag_list([(b'\xfe', c.U32, 0x0100007F), (b'\xfd', c.U32, 4662), (b'\xff', c.U16, 4672)]),
    'duplicate': c.encode_tag_list([(b'\x01', c.U32, 1), (b'\x01', c.U32, 2)]),
}

ZERO = bytes(16)
STREAMS = {
    'hello_answer': c.packet(c.EDONKEY, c.OP_HELLO_ANSWER, c.hello_answer_body(ZERO, 0x0100007F, 4662, HELLO_TAGS)),
    'blocks': (c.sending_part(ZERO, 0, c.pattern(0, 10240)) + c.sending_part(ZERO, 10240, c.pattern(10240, 10240)) +
               c.sending_part(ZERO, 30000, c.pattern(30000, 100))),
    'wide_block': c.sending_part(ZERO, 0, c.pattern(0, 20000), wide=True, protocol=c.EMULE),
    'emule_then_bad': c.packet(c.EMULE, 0x01, b'\x48\x01') + b'\xd4\x05\x00\x00\x00',
}

FILE = bytes(range(16))
SOURCES = [{'id': 0x0100007F, 'port': 4662}, {'id': 5, 'port': 4663, 'crypt': 0x80, 'user_hash': 'aa' * 16},
           {'id': 0x0200007F, 'port': 4664, 'crypt': 0x01}]
LOGIN_ANSWERS = (srv.packet(srv.OP_SERVER_MESSAGE, struct.pack('<H', 5) + b'hello') +
                 srv.packet(srv.OP_ID_CHANGE, struct.pack('<IIII', 0x0200007F, 0x119, 0, 4662)) +
                 srv.packet(srv.OP_SERVER_STATUS, struct.pack('<II', 10, 20)))


def server_input(stream, datagrams=()):
    """The server fuzz target's input: u16 stream length, the stream, then {sender, length, bytes}."""
    tail = b''.join(bytes([sender, len(d)]) + d for sender, d in datagrams)
    return struct.pack('<H', len(stream)) + stream + tail


SERVER = {
    'login': server_input(LOGIN_ANSWERS),
    'sources': server_input(LOGIN_ANSWERS + srv.found_sources(FILE, SOURCES[:2]) +
                            srv.found_sources(FILE, SOURCES, obfuscated=True)),
    'callback_and_unused': server_input(srv.packet(srv.OP_ID_CHANGE, struct.pack('<I', 7)) +
                                        srv.packet(srv.OP_CALLBACK_REQUESTED, srv.ip_bytes('10.1.2.3') + b'\x36\x12') +
                                        srv.packet(srv.OP_SERVER_LIST, b'\x01' + srv.ip_bytes('10.1.2.3') + b'\x36\x12') +
                                        srv.packed(srv.OP_FOUND_SOURCES, FILE + b'\x00') +
                                        srv.packet(0x99, b'xyz', c.EMULE)),
    'datagrams': server_input(LOGIN_ANSWERS, [(0, srv.udp_found_sources(FILE, SOURCES)[1:]),
                                              (2, srv.udp_found_sources(FILE, SOURCES[:1])[1:]),
                                              (0, bytes([0x97, 1, 2, 3, 4]))]),
}

SERVER_MET = {
    'two_servers': srv.server_met([('203.0.113.1', 4242, [(b'\x01', c.STRING, b'one'), (b'\x92', c.U32, 0x21)]),
                                   ('10.1.2.3', 4661, [(b'\x01', c.STRING, b'two'), (b'\x0b', c.STRING, b'desc'),
                                                       (b'\x0c', c.U32, 5), (b'users', c.U32, 7)])], 0xE0),
    'duplicate': srv.server_met([('10.1.2.3', 1, []), ('10.1.2.3', 2, [(b'\x01', c.STRING, b'x' * 40)])]),
    'cut': srv.server_met([('10.1.2.3', 1, [(b'\x01', c.STRING, b'cut')])])[:-2],
}

# Key answers for the key target's fixed secret (its four digits, least significant first).
SECRET = 0x4B5A69780F1E2D3C0123456789ABCDEF


def key_answer(b, padding):
    g_b = pow(srv.DH_GENERATOR, b, srv.DH768_P)
    _, server_key = srv.obfuscation_keys(srv.dh_bytes(pow(g_b, SECRET, srv.DH768_P)))
    sealed = srv.Rc4(server_key).crypt(struct.pack('<IBBB', srv.OBFUSCATION_MAGIC, 0, 0, padding) + bytes(padding))
    return srv.dh_bytes(g_b) + sealed


KEY_ANSWERS = {'no_padding': key_answer(0x1234567, 0), 'padding': key_answer(0xABCDEF0123, 17),
               'long_padding': key_answer(0x55, 255)}


def client(first, packets):
    """The client target's input: the size and version byte, then {opcode, u16 length, body}."""
    return bytes([first]) + b''.join(bytes([op]) + struct.pack('<H', len(body)) + body for op, body in packets)


OWN = bytes([0x11]) * 16  # the file hash of the client target's data manager
CLIENT = {
    'file_talk': client(0x3c, [(0x50, OWN + b'\x00\x00'), (0x59, OWN + b'\x03\x00abc'), (0x58, OWN + b'\x01\x00\x01\x00\x00'),
                               (0x4f, OWN), (0x51, OWN), (0x5c, b'\x07\x00\x00\x00'), (0x55, b''),
                               (0x47, OWN + bytes(24)), (0x57, b'')]),
    'data_heads': client(0x05, [(0x55, b''), (0x46, OWN + struct.pack('<II', 0, 100)),
                                (0x46, OWN + struct.pack('<II', 200, 100)), (0x52, OWN + b'\x03\x00' + bytes(48))]),
    'emule_side': client(0xbd, [(0x01, b''), (0x60, b'\x09\x00'), (0x87, b'\x01\x02\x03\x04\x05'),
                                (0x9d, OWN + bytes(20)), (0x9e, OWN),
                                (0x82, OWN + b'\x02\x00' + struct.pack('<IHIH', 0x0A0B0C0D, 4662, 0, 0) * 2),
                                (0xa2, OWN + struct.pack('<QQ', 1 << 33, 5))]),
    'incoming_hello': client(0x02, [(0x01, b'\x10' + bytes(16) + struct.pack('<IH', 0x0200007F, 4662) +
                                     c.encode_tag_list(HELLO_TAGS) + struct.pack('<IH', 0, 0))]),
}
PART_MAPS = {
    'whole_file': b'\x10\x00\x00\x00',
    'parts_0_1': b'\x02\x00\x03\x00\x03',
    'sparse_5gib': b'\x2c\x02' + struct.pack('<H', 553) + bytes([0xAA]) * 70,
    'cut_bits': b'\x05\x00\x20\x00\xff',
}

A_HASH, B_HASH = bytes(range(16)), bytes(range(16, 32))
DATAGRAMS = {
    'ping': u.ping(A_HASH, 0x01020304),
    'keep_alive': u.keep_alive(),
    'reping': u.ping(A_HASH, 5, u.NAT_REPING),
    'register_port': u.register_answer(4662),
    'nat_failed': u.nat_failed(1, B_HASH),
    'sync2_answer': u.sync2_answer('127.0.0.1', 4672, B_HASH),
    'data': u.data(7, 1, c.pattern(0, 1286)),
    'ack': u.ack(7, 1, 24576),
}



def dispatch(*datagrams):
    """emule_udt_dispatch_fuzz: (sender 0-3, datagram) pairs as u8 sender, u16 length, bytes."""
    return b''.join(bytes([who]) + struct.pack('<H', len(d)) + d for who, d in datagrams)


H_TRAVERSING, H_CONNECTED = bytes([0x41]) * 16, bytes([0x42]) * 16
DISPATCH = {
    'data_in_order': dispatch((0, u.data(0x1002, 1, b'abc')), (0, u.data(0x1002, 2, b'def')),
                              (0, u.data(0x1002, 1, b'abc'))),
    'data_out_of_order': dispatch(*[(0, u.data(0x1002, n, bytes(100))) for n in (5, 3, 2, 1, 4)]),
    'acks': dispatch((0, u.ack(0x1002, 1, 65536)), (0, u.ack(0x1002, 3, 0)), (0, u.ack(0x1002, 2, 8192))),
    'traversal': dispatch((1, u.sync2_answer('127.0.0.2', 4002, H_TRAVERSING)), (2, u.ping(H_TRAVERSING, 5)),
                          (1, u.nat_failed(1, H_TRAVERSING))),
    'takeover': dispatch((3, u.ping(H_CONNECTED, 9)), (3, u.keep_alive()),
                         (0, u.packet(u.NAT_REPING, H_CONNECTED + bytes(4)))),
    'register': dispatch((1, u.register_answer(3000)), (1, u.register_answer())),
}


def write(target, seeds):
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data if isinstance(data, bytes) else data.encode())


write('ed2k_link_fuzz', LINKS)
write('emule_tag_fuzz', TAG_LISTS)
write('emule_framing_fuzz', STREAMS)
write('emule_server_fuzz', SERVER)
write('emule_server_met_fuzz', SERVER_MET)
write('emule_server_key_fuzz', KEY_ANSWERS)
write('emule_client_fuzz', CLIENT)
write('emule_part_map_fuzz', PART_MAPS)
write('emule_udt_fuzz', DATAGRAMS)
write('emule_udt_dispatch_fuzz', DISPATCH)
