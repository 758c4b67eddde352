#!/usr/bin/env python3
"""Loopback stand-in for the peer transport layer's servers, written from the command layouts.

Two UDP sockets on 127.0.0.1 at ports the system chooses, one per role:
  directory  the directory server: GET_MYSN is answered by GET_MYSN_RESP (254), GET_PEERSN by
             GET_PEERSN_RESP (255), each from a script (no answer when the script is used up)
  ping       the ping server: PING and LOGOUT are taken and never answered
Every datagram either role gets is decoded (ptl_codec.py) into a log record:
  {"event": "datagram", "role": R, "from_port": P, "length": N, "hex": H, "cmd": {decoded fields}}
and every answer sent is logged as {"event": "answer", "role": R, "to_port": P, "hex": H}.

Usage: ptlsim.py [--lifetime SECONDS]
It prints one line, "control=PORT directory=PORT ping=PORT", once it listens, and ends when its
standard input closes or the lifetime has passed.

Control: one JSON object per line on the control port, one JSON line back.
  {"op": "script", "code": 254 or 255, "answers": [ANSWER, ...]}   answers for the next requests
  {"op": "log"}                                                     -> {"log": [RECORD, ...]}
  {"op": "wait", "event": E, "role": R, "name": N, "count": C, "timeout": S}
        -> {"ok": bool} once C records of event E (of role R, of command name N, when given) exist
  {"op": "send", "role": R, "port": P, ANSWER}  sends a datagram from the role's socket to
                                                127.0.0.1:P
  {"op": "clear"}                               empties the log and the scripts
ANSWER: {"name": N, "fields": {...}, "version": V} built by ptl_codec.build, or {"hex": H}; an
optional "delay" in seconds before it goes.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptl_codec  # noqa: E402

ANSWER_NAMES = {254: 'get_mysn_resp', 255: 'get_peersn_resp'}
ASKED_BY = {1: 254, 0: 255}  # GET_MYSN, GET_PEERSN -> the code of their answer


def datagram_of(answer, default_name=None):
    if 'hex' in answer:
        return bytes.fromhex(answer['hex'])
    return ptl_codec.build(answer.get('name', default_name), answer.get('fields', {}),
                           answer.get('version', ptl_codec.VERSION))


class PtlSim:
    def __init__(self):
        self.log = []
        self.scripts = {254: [], 255: []}
        self.changed = threading.Condition()
        self.sockets = {}

    def record(self, entry):
        with self.changed:
            self.log.append(entry)
            self.changed.notify_all()

    def serve(self, role, sock):
        while True:
            try:
                data, sender = sock.recvfrom(65536)
            except OSError:
                return
            cmd = ptl_codec.decode(data)
            self.record({'event': 'datagram', 'role': role, 'from_port': sender[1], 'length': len(data),
                         'hex': data.hex(), 'cmd': cmd})
            if role != 'directory' or cmd.get('code') not in ASKED_BY:
                continue
            code = ASKED_BY[cmd['code']]
            with self.changed:
                answer = self.scripts[code].pop(0) if self.scripts[code] else None
            if answer is not None:
                self.answer(role, sender[1], answer, ANSWER_NAMES[code])

    def answer(self, role, port, answer, default_name=None):
        if answer.get('delay'):
            time.sleep(answer['delay'])
        data = datagram_of(answer, default_name)
        self.sockets[role].sendto(data, ('127.0.0.1', port))
        self.record({'event': 'answer', 'role': role, 'to_port': port, 'hex': data.hex()})

    def matches(self, entry, request):
        if entry.get('event') != request.get('event', 'datagram'):
            return False
        if 'role' in request and entry.get('role') != request['role']:
            return False
        return 'name' not in request or entry.get('cmd', {}).get('name') == request['name']

    def command(self, request):
        op = request.get('op')
        if op == 'script':
            with self.changed:
                self.scripts[request['code']].extend(request.get('answers', []))
            return {'ok': True}
        if op == 'log':
            with self.changed:
                return {'ok': True, 'log': list(self.log)}
        if op == 'wait':
            deadline = time.monotonic() + request.get('timeout', 10)
            with self.changed:
                while True:
                    found = [e for e in self.log if self.matches(e, request)]
                    if len(found) >= request.get('count', 1):
                        return {'ok': True}
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return {'ok': False}
                    self.changed.wait(left)
        if op == 'send':
            self.answer(request['role'], request['port'], request)
            return {'ok': True}
        if op == 'clear':
            with self.changed:
                self.log = []
                self.scripts = {254: [], 255: []}
            return {'ok': True}
        return {'ok': False, 'error': 'unknown op'}

    def control(self, conn):
        reader = conn.makefile('r')
        try:
            for line in reader:
                reply = self.command(json.loads(line))
                conn.sendall((json.dumps(reply) + '\n').encode())
        except (OSError, ValueError):
            pass
        conn.close()


def main(args):
    sim = PtlSim()
    ports = []
    for role in ('directory', 'ping'):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(('127.0.0.1', 0))
        sim.sockets[role] = sock
        ports.append('%s=%d' % (role, sock.getsockname()[1]))
        threading.Thread(target=sim.serve, args=(role, sock), daemon=True).start()
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind(('127.0.0.1', 0))
    control.listen(4)

    def accept_loop():
        while True:
            conn, _ = control.accept()
            threading.Thread(target=sim.control, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print('control=%d %s' % (control.getsockname()[1], ' '.join(ports)), flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(args.lifetime)


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=120)
    main(parser.parse_args())
