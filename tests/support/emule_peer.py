#!/usr/bin/env python3
"""Loopback stand-in for an eMule peer that the box connects to: it runs a script of steps on each
connection it takes, building its packets with emule_codec.py (written from the published layouts),
and logs what it did and what it read.

Usage: emule_peer.py LIFETIME SCRIPT LOG
  SCRIPT  JSON {"rcvbuf": bytes (optional, the receive buffer of every connection),
                "steps": [STEP, ...]}
  LOG     one line per event: "connected", "read HEX", "packet PROTO OPCODE BODY_LENGTH",
          "drained N", "closed", "peer closed"
It prints its port once it listens and ends when its standard input closes or LIFETIME seconds
have passed.

STEP (one key each):
  send          hex of raw bytes
  packet        [protocol, opcode, body hex]
  fill_packet   [protocol, opcode, body length]: a packet whose body is emule_codec.pattern bytes
  sending_part  {"hash": hex, "start": n, "length": n, "wide": bool, "end": n (optional),
                 "protocol": n (optional)}: a data block with emule_codec.pattern bytes of the file
                 from start
  read          n: exactly n bytes, logged as hex
  read_packet   any: one whole packet, logged by protocol, opcode and body length
  drain         seconds: read everything for that long (or until the box closes), log the count
  hold          seconds: keep the connection open, reading nothing
  close         any: close the connection (a reset when the value is "reset")
"""

import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emule_codec as codec  # noqa: E402
import scripted_peer  # noqa: E402


class Peer:
    def __init__(self, steps, log):
        self.steps = steps
        self.log = log

    def serve(self, conn):
        pending = b''
        self.log.take('connected')
        try:
            for step in self.steps:
                (kind, value), = step.items()
                if kind == 'send':
                    conn.sendall(bytes.fromhex(value))
                elif kind == 'packet':
                    conn.sendall(codec.packet(value[0], value[1], bytes.fromhex(value[2])))
                elif kind == 'fill_packet':
                    conn.sendall(codec.packet(value[0], value[1], codec.pattern(0, value[2])))
                elif kind == 'sending_part':
                    data = codec.pattern(value['start'], value['length'])
                    conn.sendall(codec.sending_part(bytes.fromhex(value['hash']), value['start'], data,
                                                    value.get('wide', False), value.get('end'),
                                                    value.get('protocol', codec.EDONKEY)))
                elif kind == 'read':
                    pending = self.fill(conn, pending, value)
                    if pending is None:
                        return
                    self.log.take('read ' + pending[:value].hex())
                    pending = pending[value:]
                elif kind == 'read_packet':
                    pending = self.fill(conn, pending, 5)
                    if pending is None:
                        return
                    length = struct.unpack('<I', pending[1:5])[0]
                    pending = self.fill(conn, pending, 5 + length)
                    if pending is None:
                        return
                    protocol, opcode, body, pending = codec.split_packet(pending)
                    self.log.take('packet %02x %02x %d' % (protocol, opcode, len(body)))
                elif kind == 'drain':
                    total = len(pending)
                    pending = b''
                    conn.settimeout(0.2)
                    deadline = time.time() + value
                    while time.time() < deadline:
                        try:
                            data = conn.recv(65536)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        total += len(data)
                    conn.settimeout(None)
                    self.log.take('drained %d' % total)
                elif kind == 'hold':
                    time.sleep(value)
                elif kind == 'close':
                    if value == 'reset':
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                    conn.close()
                    self.log.take('closed')
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def fill(self, conn, pending, n):
        while len(pending) < n:
            data = conn.recv(65536)
            if not data:
                self.log.take('peer closed')
                return None
            pending += data
        return pending


def main():
    lifetime = int(sys.argv[1])
    script = json.loads(sys.argv[2])
    log = scripted_peer.Script([], sys.argv[3])
    scripted_peer.run(Peer(script.get('steps', []), log).serve, lifetime, script.get('rcvbuf'))


if __name__ == '__main__':
    main()
