#!/usr/bin/env python3
"""A rendezvous server for eMule reliable UDP on 127.0.0.1, written from the packet layouts
(emule_udt.py) and independent of the C++ code. It keeps the address of every user hash that
registers (answering with or without a port field), introduces two registered hashes to each other
when one asks with SYNC2 (a SYNC2 answer to each side naming the other's address) and answers a
SYNC2 for an unknown hash with NAT failed. It counts every datagram it got, per opcode and socket.

Usage: rendezvous.py LIFETIME
Prints "control=PORT udp=PORT second=PORT" once bound; ends when its standard input closes or the
lifetime has passed. The second UDP socket serves as well as the first: a register answer can
name its port (switch "register_port") so that a test sees the box move its packets there.

Control: one JSON object per line on the control port, one JSON line back ({"ok": ...}).
  {"op": "set", KEY: VALUE ...}   answer_register (bool, default true), register_port (int or null:
                                  the port field of register answers, none by default), answer_sync2
                                  (bool, default true: false stays silent), failed_code (default 1)
  {"op": "state"}                 {"ok": true, "counts": {"udp"|"second": {opcode: n}}, "registered":
                                  {hash: [ip, port]}, "log": [[t, socket, opcode, sender port], ...]}
  {"op": "send", "hex": H, "port": P}   one datagram from the first socket to 127.0.0.1:P
"""

import json
import os
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emule_udt as u  # noqa: E402


class Server:
    def __init__(self):
        self.lock = threading.Lock()
        self.sockets = {}
        for name in ('udp', 'second'):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(('127.0.0.1', 0))
            self.sockets[name] = s
        self.settings = {'answer_register': True, 'register_port': None, 'answer_sync2': True, 'failed_code': 1}
        self.registered = {}  # hash bytes -> (ip, port)
        self.counts = {'udp': {}, 'second': {}}
        self.log = []
        self.start = time.monotonic()

    def handle(self, name, data, sender):
        sock = self.sockets[name]
        if len(data) < 6 or data[0] != u.PROTOCOL or struct.unpack('<I', data[1:5])[0] != len(data) - 5:
            return
        op, body = data[5], data[6:]
        with self.lock:
            self.counts[name][str(op)] = self.counts[name].get(str(op), 0) + 1
            self.log.append([round(time.monotonic() - self.start, 3), name, op, sender[1]])
            settings = dict(self.settings)
            if op == u.NAT_REGISTER and len(body) == 16:
                self.registered[body] = sender
            if op == u.NAT_SYNC2 and len(body) == 36:
                wanted = self.registered.get(body[20:])
                if wanted is not None:
                    self.registered.setdefault(body[:16], sender)
        if op == u.NAT_REGISTER and len(body) == 16 and settings['answer_register']:
            sock.sendto(u.register_answer(settings['register_port']), sender)
        elif op == u.NAT_SYNC2 and len(body) == 36 and settings['answer_sync2']:
            own, wanted_hash = body[:16], body[20:]
            if wanted is None:
                sock.sendto(u.nat_failed(settings['failed_code'], wanted_hash), sender)
                return
            sock.sendto(u.sync2_answer(wanted[0], wanted[1], wanted_hash), sender)
            sock.sendto(u.sync2_answer(sender[0], sender[1], own), wanted)

    def run(self):
        while True:
            ready, _, _ = select.select(list(self.sockets.values()), [], [], 0.5)
            for sock in ready:
                data, sender = sock.recvfrom(65536)
                name = 'udp' if sock is self.sockets['udp'] else 'second'
                self.handle(name, data, sender)

    def control(self, request):
        op = request.get('op')
        with self.lock:
            if op == 'set':
                for key, value in request.items():
                    if key != 'op':
                        self.settings[key] = value
                return {'ok': True}
            if op == 'state':
                return {'ok': True, 'counts': self.counts, 'log': self.log,
                        'registered': {h.hex(): list(a) for h, a in self.registered.items()}}
        if op == 'send':
            self.sockets['udp'].sendto(bytes.fromhex(request['hex']), ('127.0.0.1', request['port']))
            return {'ok': True}
        return {'ok': False, 'error': 'unknown op'}

    def control_loop(self, conn):
        with conn, conn.makefile('rw') as stream:
            for line in stream:
                try:
                    answer = self.control(json.loads(line))
                except (ValueError, KeyError, TypeError) as e:
                    answer = {'ok': False, 'error': str(e)}
                stream.write(json.dumps(answer) + '\n')
                stream.flush()


def main(argv):
    lifetime = float(argv[1]) if len(argv) > 1 else 120
    server = Server()
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind(('127.0.0.1', 0))
    control.listen(4)

    def accept_loop():
        while True:
            conn, _ = control.accept()
            threading.Thread(target=server.control_loop, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    threading.Thread(target=server.run, daemon=True).start()
    print('control=%d udp=%d second=%d' % (control.getsockname()[1], server.sockets['udp'].getsockname()[1],
                                           server.sockets['second'].getsockname()[1]), flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(lifetime)


if __name__ == '__main__':
    main(sys.argv)
