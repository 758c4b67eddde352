#!/usr/bin/env python3
"""Loopback stand-in for an eMule peer that shares one file from disk, speaking the client
protocol as the box's peers do: the hello answer, the file name and status, the part-hash set
(0x52), the queue and accept, and the data of the parts asked for (0x47 and 0xA3) in
10,240-byte blocks. Switches make it misbehave.

Usage: ed2k_peer.py LIFETIME CONFIG LOG
  CONFIG  JSON {"file": path, "hash": hex and "parts": hex (optional: the file's eD2k hash and
                part hashes, computed when missing),
                "withhold_set": bool (no answer to the hash-set request),
                "wrong_set": bool (a set of the right length whose hashes are not the file's),
                "flip_part": n (one byte of every block inside part n comes flipped),
                "flip_unit": n (from the second request that holds unit n, the unit's bytes in the part
                of its start come flipped),
                "rank": n (queues the box with 0x5C n before the accept),
                "silent": bool (never accepts: the box stays queued),
                "block_ms": n (a pause after each block, so that a download takes a while),
                "mute_grants": n (the first n accepts are followed by silence: part requests are
                ignored, logged "ignored", until the box cancels with 0x56, logged "cancelled"),
                "stale_session": bool (holds an upload session of the box's earlier life, as a peer
                does after the box was killed: part requests are ignored until the box's first 0x56),
                "held_parts": [n, ...] (the only parts it has: its file status names them, and
                requests reaching outside them are not served)}
  LOG     one line per event: "connected", "packet PROTO OPCODE", "served START END", "closed"
It prints its port once it listens, and ends when its standard input closes or LIFETIME seconds
have passed.
"""

import json
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emule_codec as codec  # noqa: E402
import md4  # noqa: E402
import scripted_peer  # noqa: E402

EDONKEY, EMULE = 0xE3, 0xC5
BLOCK = 10240
PART = 9728000
UNIT = 16384


class Peer:
    def __init__(self, config, log):
        self.config = config
        self.log = log
        with open(config['file'], 'rb') as f:
            self.data = f.read()
        # The pure-Python MD4 takes seconds for a large file: a test that knows the hashes passes them.
        self.hash = bytes.fromhex(config['hash']) if 'hash' in config else md4.ed2k_hash(self.data)
        self.parts = bytes.fromhex(config['parts']) if 'parts' in config else md4.part_hashes(self.data)
        self.lock = threading.Lock()
        self.unit_servings = {}
        self.grants = 0
        self.muted = bool(config.get('stale_session'))

    def serve(self, conn):
        self.log.take('connected')
        pending = b''
        try:
            while True:
                while True:
                    try:
                        proto, opcode, body, pending = codec.split_packet(pending)
                        break
                    except codec.Short:
                        data = conn.recv(65536)
                        if not data:
                            self.log.take('closed')
                            return
                        pending += data
                self.log.take('packet %02x %02x' % (proto, opcode))
                for answer in self.answer(proto, opcode, body):
                    conn.sendall(answer)
        except OSError:
            pass
        finally:
            conn.close()

    def answer(self, proto, opcode, body):
        tags = [(b'\xfa', codec.U32, 0x04003200), (b'\xf9', codec.U32, 0)]
        if proto == EDONKEY and opcode == 0x01:
            yield codec.packet(EDONKEY, 0x4C, codec.hello_answer_body(bytes(16), 0x0100007F, 4662, tags))
        elif opcode == 0x58:
            name = b'shared.bin'
            yield codec.packet(EDONKEY, 0x59, self.hash + struct.pack('<H', len(name)) + name)
        elif opcode == 0x4F:
            yield codec.packet(EDONKEY, 0x50, self.hash + self.part_map())
        elif opcode == 0x51 and not self.config.get('withhold_set'):
            hashes = self.parts if len(self.data) >= PART else b''
            if self.config.get('wrong_set'):
                hashes = bytes(len(hashes))
            yield codec.packet(EDONKEY, 0x52, self.hash + struct.pack('<H', len(hashes) // 16) + hashes)
        elif opcode == 0x54:
            if 'rank' in self.config:
                yield codec.packet(EDONKEY, 0x5C, struct.pack('<I', self.config['rank']))
            if not self.config.get('silent'):
                self.grants += 1
                self.muted = self.muted or self.grants <= self.config.get('mute_grants', 0)
                yield codec.packet(EDONKEY, 0x55)
        elif opcode == 0x56:
            self.muted = False
            self.log.take('cancelled')
        elif opcode in (0x47, 0xA3) and self.muted:
            self.log.take('ignored')
        elif opcode in (0x47, 0xA3):
            wide = opcode == 0xA3
            fmt = '<QQQQQQ' if wide else '<IIIIII'
            values = struct.unpack(fmt, body[16:16 + struct.calcsize(fmt)])
            for start, end in zip(values[0:3], values[3:6]):
                if end > start and self.holds(start, end):
                    yield from self.blocks(start, min(end, len(self.data)), wide)

    def part_map(self):
        """u16 count and the bits; count 0 says the whole file."""
        held = self.config.get('held_parts')
        if held is None:
            return struct.pack('<H', 0)
        bits = len(self.data) // PART + 1
        field = bytearray((bits + 7) // 8)
        for part in held:
            field[part // 8] |= 1 << (part % 8)
        return struct.pack('<H', bits) + bytes(field)

    def holds(self, start, end):
        held = self.config.get('held_parts')
        return held is None or all(part in held for part in range(start // PART, (end - 1) // PART + 1))

    def blocks(self, start, end, wide):
        self.log.take('served %d %d' % (start, end))
        spoil_unit = False
        unit = self.config.get('flip_unit')
        if unit is not None and start <= unit * UNIT < end:
            with self.lock:
                self.unit_servings[unit] = self.unit_servings.get(unit, 0) + 1
                spoil_unit = self.unit_servings[unit] >= 2
        at = start
        while at < end:
            stop = min(at + BLOCK, end)
            yield codec.sending_part(self.hash, at, self.spoiled(at, self.data[at:stop], spoil_unit), wide)
            at = stop
            if self.config.get('block_ms'):
                time.sleep(self.config['block_ms'] / 1000.0)

    def spoiled(self, offset, chunk, spoil_unit):
        chunk = bytearray(chunk)
        flip = self.config.get('flip_part')
        if flip is not None:
            lo, hi = flip * PART, (flip + 1) * PART
            for i in range(len(chunk)):
                if lo <= offset + i < hi and (offset + i) % BLOCK == 0:
                    chunk[i] ^= 0xFF
        if spoil_unit:
            # The unit's bytes in the part that holds its start (those a verified part keeps).
            lo = self.config['flip_unit'] * UNIT
            hi = min(lo + UNIT, (lo // PART + 1) * PART)
            for i in range(max(lo - offset, 0), min(hi - offset, len(chunk))):
                chunk[i] ^= 0xFF
        return bytes(chunk)


def main():
    lifetime = int(sys.argv[1])
    config = json.loads(sys.argv[2])
    log = scripted_peer.Script([], sys.argv[3])
    scripted_peer.run(Peer(config, log).serve, lifetime)


if __name__ == '__main__':
    main()
