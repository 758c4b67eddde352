#!/usr/bin/env python3
"""Cross-check of the box's cloud packets against the independent reading in cloud_codec.

  cloud_cross.py decode FILE   each line "KIND NAME HEX VALUES": a packet the box built (KIND rc: a
                               remote-control packet on the wire; nimbo, hsc: a whole HTTP request)
                               and the field values it was built from (a python expression of literals; fields
                               left out take their layout defaults). Deciphers it, reads its head
                               and checks the body against the values encoded here. Prints
                               "ok NAME" or "FAIL NAME: why" per line.
  cloud_cross.py encode FILE   each line "KIND NAME SEQUENCE VALUES": a packet to hand to the box
                               (KIND rc, rc_plain, nimbo, nimbo_plain, hsc, hsc_plain); prints its
                               wire bytes in hex, one line each.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import cloud_codec as cc  # noqa: E402


def values_of(literal):
    """The test's field values: a python expression of literals (b'x' * 40 and 2**63 allowed)."""
    return eval(literal, {'__builtins__': {'bytes': bytes}}, {})  # the test's own text, not outside input


def check_head(head, version, client_word, code, body):
    problems = []
    if head['version'] != version:
        problems.append('version %d' % head['version'])
    if head['client_word'] != client_word:
        problems.append('client word %d' % head['client_word'])
    if head['reserved'] != 0:
        problems.append('reserved %d' % head['reserved'])
    if code is not None and head['command'] != code:
        problems.append('command %d' % head['command'])
    if head['length'] != 8 + len(body):
        problems.append('length %d for %d bytes' % (head['length'], 8 + len(body)))
    return problems


def decode_one(kind, name, wire, values):
    if kind == 'rc':
        plain = cc.decipher_rc(wire)
        head, body = cc.split_packet(plain)
        code, layout = cc.RC[name]
        problems = check_head(head, cc.VERSION_RC, cc.CLIENT_VERSION, code, body)
    else:
        table = cc.NIMBO if kind == 'nimbo' else cc.HSC
        start, headers, packet = cc.split_http(wire)
        code, layout = table[name]
        plain = cc.decipher_request(packet)
        head, body = cc.split_packet(plain)
        version = cc.VERSION_NIMBO if kind == 'nimbo' else cc.HSC_VERSIONS[name]
        client = cc.PRODUCT_FLAG if kind == 'nimbo' else cc.HSC_CLIENT_WORD
        problems = check_head(head, version, client, code, body)
        if int(headers.get('content-length', -1)) != len(packet):
            problems.append('Content-Length %s for %d bytes' % (headers.get('content-length'), len(packet)))
        if cc.split_packet(packet)[0]['length'] != len(packet) - cc.CLEAR:
            problems.append('length word on the wire is not the cipher length')
    expected = cc.encode(layout, values)
    if body != expected:
        try:
            seen = cc.decode(layout, body)
        except cc.CodecError as error:
            seen = 'unreadable (%s)' % error
        problems.append('body %s, expected %s; read as %r' % (body.hex(), expected.hex(), seen))
    return problems


def encode_one(kind, name, sequence, values):
    if kind.startswith('rc'):
        plain = cc.rc_packet(name, values, sequence)
    elif kind.startswith('nimbo'):
        plain = cc.nimbo_packet(name, values, sequence)
    else:
        plain = cc.hsc_packet(name, values, sequence)
    return plain if kind.endswith('_plain') else cc.encipher(plain)


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path) as lines:
        for line in lines:
            if not line.strip():
                continue
            if mode == 'decode':
                kind, name, hex_bytes, literal = line.rstrip('\n').split(' ', 3)
                try:
                    problems = decode_one(kind, name, bytes.fromhex(hex_bytes), values_of(literal))
                except (cc.CodecError, KeyError, ValueError) as error:
                    problems = [repr(error)]
                print('ok ' + name if not problems else 'FAIL %s: %s' % (name, '; '.join(problems)))
            else:
                kind, name, sequence, literal = line.rstrip('\n').split(' ', 3)
                print(encode_one(kind, name, int(sequence), values_of(literal)).hex())


if __name__ == '__main__':
    main()
