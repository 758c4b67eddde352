#!/usr/bin/env python3
"""Writes the seed corpora of the eMule fuzz targets: ed2k links as rhash and users write them,
tag lists and client-protocol streams built with the codec of the tests (tests/support/
emule_codec.py). Run from the source tree's top: python3 fuzz/make_emule_seeds.py"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import emule_codec as c  # noqa: E402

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


def write(target, seeds):
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data if isinstance(data, bytes) else data.encode())


write('ed2k_link_fuzz', LINKS)
write('emule_tag_fuzz', TAG_LISTS)
write('emule_framing_fuzz', STREAMS)
