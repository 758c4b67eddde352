#!/usr/bin/env python3
"""Loopback stand-in for an eMule client that downloads one file from the box: it connects to the
box's eMule TCP port and runs a script of steps, building its packets with emule_codec.py (written
from the published layouts). It announces that it holds no part of the file, so the box has
nothing to ask of it.

Usage: ed2k_leecher.py LIFETIME CONFIG LOG
  CONFIG  JSON {"port": n (the box's eMule TCP port), "hash": hex (the file's eD2k hash),
                "size": n (the file's size), "out": path (the bytes got, each at its place),
                "steps": [STEP, ...]}
  LOG     one line per event: "connected", "packet PROTO OPCODE" for each packet from the box
          other than data, "got START END" for each sending-part block (its bytes written to
          "out"), "timeout WHAT", "closed" when the box closed, "done" at the end of the script
It prints 0 once it has started (in place of a port), and ends when its standard input closes or
LIFETIME seconds have passed.

STEP (one key each):
  hello        any: the hello (0x01); then the hello answer is awaited
  ask_file     any: request file name (0x58, with an empty part map) and set requested file (0x4F);
               then the file name answer (0x59) and the file status (0x50) are awaited
  start        any: start upload request (0x54)
  expect       [opcode, seconds]: packets are taken until one with that opcode came
  request      [[start, end], ...] (at most three): one request-parts packet, 0x47 (0xA3 when any
               end passes 4 GiB), unused slots 0 to 0
  await_bytes  [n, seconds]: packets are taken until n data bytes came in all
  listen       seconds: packets are taken for that long
  wait_file    path: packets are taken until the file exists (the test's signal)
  cancel       any: cancel transfer (0x56)
  close        any: closes the connection (and ends the script)
"""

import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emule_codec as codec  # noqa: E402
import scripted_peer  # noqa: E402

EDONKEY, EMULE = 0xE3, 0xC5
PART = 9728000
# UDP version 4, source exchange 3, extended requests 2, as the peers the box meets.
TAGS = [(b'\xfa', codec.U32, 0x04003200), (b'\xf9', codec.U32, 0)]


class Closed(Exception):
    pass


class Done(Exception):
    pass


class Leecher:
    def __init__(self, config, log):
        self.config = config
        self.log = log
        self.hash = bytes.fromhex(config['hash'])
        self.size = config['size']
        self.pending = b''
        self.got = 0
        self.out = open(config['out'], 'wb')

    def send(self, conn, opcode, body=b'', protocol=EDONKEY):
        conn.sendall(codec.packet(protocol, opcode, body))

    def take(self, conn, deadline):
        """One packet from the box, or None at the deadline."""
        while True:
            try:
                proto, opcode, body, self.pending = codec.split_packet(self.pending)
                break
            except codec.Short:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                conn.settimeout(left)
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    return None
                if not data:
                    raise Closed()
                self.pending += data
        if opcode in (0x46, 0xA2) and len(body) >= 16 + (16 if opcode == 0xA2 else 8):
            wide = opcode == 0xA2
            start, end = struct.unpack('<QQ' if wide else '<II', body[16:16 + (16 if wide else 8)])
            data = body[16 + (16 if wide else 8):]
            self.log.take('got %d %d' % (start, end))
            self.out.seek(start)
            self.out.write(data)
            self.out.flush()
            self.got += len(data)
        else:
            self.log.take('packet %02x %02x' % (proto, opcode))
        return proto, opcode

    def until(self, conn, seconds, done, what):
        deadline = time.monotonic() + seconds
        while not done():
            got = self.take(conn, deadline)
            if got is None:
                if what:
                    self.log.take('timeout ' + what)
                return None
            if done(got):
                return got
        return True

    def part_map(self):
        bits = self.size // PART + 1
        return struct.pack('<H', bits) + bytes((bits + 7) // 8)

    def step(self, conn, key, value):
        if key == 'hello':
            self.send(conn, 0x01, codec.hello_body(b'\x11' * 16, 0x0100007F, 4662, TAGS))
            self.until(conn, 20, lambda got=None: got is not None and got[1] == 0x4C, 'hello answer')
        elif key == 'ask_file':
            self.send(conn, 0x58, self.hash + self.part_map() + struct.pack('<H', 0))
            self.send(conn, 0x4F, self.hash)
            seen = set()
            self.until(conn, 20, lambda got=None: got is not None and (seen.add(got[1]) or {0x59, 0x50} <= seen),
                       'file answers')
        elif key == 'start':
            self.send(conn, 0x54, self.hash)
        elif key == 'expect':
            opcode, seconds = value
            self.until(conn, seconds, lambda got=None: got is not None and got[1] == opcode, 'expect %02x' % opcode)
        elif key == 'request':
            ranges = list(value) + [[0, 0]] * (3 - len(value))
            wide = any(end >= 1 << 32 for _, end in ranges)
            fmt = '<QQQQQQ' if wide else '<IIIIII'
            body = self.hash + struct.pack(fmt, *[r[0] for r in ranges], *[r[1] for r in ranges])
            if wide:
                self.send(conn, 0xA3, body, EMULE)
            else:
                self.send(conn, 0x47, body)
        elif key == 'await_bytes':
            n, seconds = value
            self.until(conn, seconds, lambda got=None: self.got >= n, 'bytes')
        elif key == 'listen':
            self.until(conn, value, lambda got=None: False, None)
        elif key == 'wait_file':
            deadline = time.monotonic() + 120
            while not os.path.exists(value) and time.monotonic() < deadline:
                self.take(conn, time.monotonic() + 0.2)
        elif key == 'cancel':
            self.send(conn, 0x56)
        elif key == 'close':
            raise Done()

    def run(self):
        conn = socket.create_connection(('127.0.0.1', self.config['port']), timeout=20)
        self.log.take('connected')
        try:
            for step in self.config['steps']:
                (key, value), = step.items()
                self.step(conn, key, value)
            self.log.take('done')
        except Done:
            self.log.take('done')
        except Closed:
            self.log.take('closed')
        except OSError as e:
            self.log.take('error %s' % e)
        finally:
            conn.close()
            self.out.close()


def main():
    lifetime = int(sys.argv[1])
    config = json.loads(sys.argv[2])
    log = scripted_peer.Script([], sys.argv[3])
    threading.Thread(target=Leecher(config, log).run, daemon=True).start()
    print(0, flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(lifetime)


if __name__ == '__main__':
    main()
