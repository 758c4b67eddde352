#!/usr/bin/env python3
"""MD4 (RFC 1320) in pure Python, and the eD2k hashes built on it, written from the published
definitions and independent of the C++ code: the OpenSSL of Debian 12 no longer gives MD4 to
hashlib. The tests compare it with `rhash --md4`.

eD2k: a file is cut into parts of 9728000 bytes; the part-hash set holds the MD4 of each part and,
when the size is an exact multiple of the part size, the MD4 of the empty part after the last one;
the file hash is the MD4 of that set, or for a file under one part the MD4 of the file itself.

Usage: md4.py md4 FILE            the MD4 of a file, hex
       md4.py ed2k FILE           the eD2k file hash, hex
       md4.py part-hashes FILE    the part-hash set, hex, one line
"""

import struct
import sys

PART_SIZE = 9728000


class MD4:
    def __init__(self):
        self.state = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
        self.count = 0
        self.pending = b''

    def update(self, data):
        self.count += len(data)
        data = self.pending + bytes(data)
        whole = len(data) - len(data) % 64
        for i in range(0, whole, 64):
            self._block(data[i:i + 64])
        self.pending = data[whole:]
        return self

    def digest(self):
        bits = self.count * 8
        tail = self.pending + b'\x80' + b'\x00' * ((55 - len(self.pending)) % 64) + struct.pack('<Q', bits)
        saved = list(self.state)
        for i in range(0, len(tail), 64):
            self._block(tail[i:i + 64])
        out = struct.pack('<4I', *self.state)
        self.state = saved  # the context stays usable for more data
        return out

    def _block(self, block):
        x = struct.unpack('<16I', block)
        a, b, c, d = self.state
        m = 0xFFFFFFFF
        for i in (0, 4, 8, 12):
            t = (a + ((b & c) | (~b & d)) + x[i]) & m
            a = (t << 3 | t >> 29) & m
            t = (d + ((a & b) | (~a & c)) + x[i + 1]) & m
            d = (t << 7 | t >> 25) & m
            t = (c + ((d & a) | (~d & b)) + x[i + 2]) & m
            c = (t << 11 | t >> 21) & m
            t = (b + ((c & d) | (~c & a)) + x[i + 3]) & m
            b = (t << 19 | t >> 13) & m
        for i in (0, 1, 2, 3):
            t = (a + ((b & c) | (b & d) | (c & d)) + x[i] + 0x5A827999) & m
            a = (t << 3 | t >> 29) & m
            t = (d + ((a & b) | (a & c) | (b & c)) + x[i + 4] + 0x5A827999) & m
            d = (t << 5 | t >> 27) & m
            t = (c + ((d & a) | (d & b) | (a & b)) + x[i + 8] + 0x5A827999) & m
            c = (t << 9 | t >> 23) & m
            t = (b + ((c & d) | (c & a) | (d & a)) + x[i + 12] + 0x5A827999) & m
            b = (t << 13 | t >> 19) & m
        for i in (0, 2, 1, 3):
            t = (a + (b ^ c ^ d) + x[i] + 0x6ED9EBA1) & m
            a = (t << 3 | t >> 29) & m
            t = (d + (a ^ b ^ c) + x[i + 8] + 0x6ED9EBA1) & m
            d = (t << 9 | t >> 23) & m
            t = (c + (d ^ a ^ b) + x[i + 4] + 0x6ED9EBA1) & m
            c = (t << 11 | t >> 21) & m
            t = (b + (c ^ d ^ a) + x[i + 12] + 0x6ED9EBA1) & m
            b = (t << 15 | t >> 17) & m
        s = self.state
        self.state = [(s[0] + a) & m, (s[1] + b) & m, (s[2] + c) & m, (s[3] + d) & m]


def md4(data):
    return MD4().update(data).digest()


def part_hashes(data):
    """The part-hash set of a file's bytes: one MD4 per part, plus the empty part's for an exact
    multiple of the part size."""
    hashes = [md4(data[i:i + PART_SIZE]) for i in range(0, len(data), PART_SIZE)]
    if len(data) % PART_SIZE == 0:
        hashes.append(md4(b''))
    return b''.join(hashes)


def ed2k_hash(data):
    if len(data) < PART_SIZE:
        return md4(data)
    return md4(part_hashes(data))


def main(argv):
    if len(argv) == 3 and argv[1] in ('md4', 'ed2k', 'part-hashes'):
        with open(argv[2], 'rb') as f:
            data = f.read()
        out = {'md4': md4, 'ed2k': ed2k_hash, 'part-hashes': part_hashes}[argv[1]](data)
        print(out.hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
