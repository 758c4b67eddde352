#!/usr/bin/env python3
"""Loopback stand-in for the peer transport layer's servers, written from the command layouts.

UDP sockets on 127.0.0.1 at ports the system chooses, one per role:
  directory  the directory server: GET_MYSN is answered by GET_MYSN_RESP (254), GET_PEERSN by
             GET_PEERSN_RESP (255), each from a script; when a code's script is used up, 254 names
             the super node below when "auto" is on for 254 (off at start), and 255 says found (the
             super node's address) or not found from the boxes registered there (on at start)
  ping       the ping server: PING and LOGOUT are taken and never answered
  sn         a super node, peer id SN_PEER_ID: PING_SN registers the sending box (its peer id, at the
             port it came from) and is answered by PING_SN_RESP (253); NN2SN_LOGOUT forgets the box;
             ICALLSOMEONE is answered by ICALLSOMEONE_RESP (252), result 0 when the wanted peer is
             not registered, else the peer's address and port and a SOMEONECALLYOU (4) to the peer
             naming the caller's port and virtual port; BROKER2_REQ is forwarded to the registered
             peer as BROKER2 (131) and UDP_BROKER_REQ as UDP_BROKER (135). A script of code 252
             replaces the next ICALLSOMEONE_RESP; "auto" off for a code (253, 252, 131, 135) makes
             the super node silent for it.
  rogue      a second port of 127.0.0.1 that answers nothing: it logs what it gets and sends what
             the test tells it ("send"), so the box sees a datagram from an address it never asked
Every datagram either role gets is decoded (ptl_codec.py) into a log record:
  {"event": "datagram", "role": R, "from_port": P, "length": N, "hex": H, "cmd": {decoded fields}}
and every answer sent is logged as {"event": "answer", "role": R, "to_port": P, "hex": H}.

Usage: ptlsim.py [--lifetime SECONDS]
It prints one line, "control=PORT directory=PORT ping=PORT sn=PORT rogue=PORT", once it listens, and ends when its
standard input closes or the lifetime has passed.

Control: one JSON object per line on the control port, one JSON line back.
  {"op": "script", "code": 254, 255 or 252, "answers": [ANSWER, ...]}   answers for the next requests
  {"op": "auto", "codes": {"254": true, ...}}                       switches the automatic answers
  {"op": "boxes"}                            -> {"boxes": {PEER_ID: PORT}} registered at the super node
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

ANSWER_NAMES = {254: 'get_mysn_resp', 255: 'get_peersn_resp', 252: 'icallsomeone_resp'}
ASKED_BY = {1: 254, 0: 255}  # GET_MYSN, GET_PEERSN -> the code of their answer
ROLES = ('directory', 'ping', 'sn', 'rogue')
SN_PEER_ID = 'PTLSIMSUPERNODE1'
LOOPBACK = '127.0.0.1'


def datagram_of(answer, default_name=None):
    if 'hex' in answer:
        return bytes.fromhex(answer['hex'])
    return ptl_codec.build(answer.get('name', default_name), answer.get('fields', {}),
                           answer.get('version', ptl_codec.VERSION))


class PtlSim:
    def __init__(self):
        self.log = []
        self.scripts = {254: [], 255: [], 252: []}
        self.auto = {254: False, 255: True, 253: True, 252: True, 131: True, 135: True}
        self.boxes = {}  # peer id -> UDP port, registered at the super node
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
            if role == 'directory' and cmd.get('code') in ASKED_BY:
                self.serve_directory(sender[1], cmd)
            elif role == 'sn' and cmd.get('whole'):
                self.serve_super_node(sender[1], cmd)

    def scripted(self, code):
        with self.changed:
            return self.scripts[code].pop(0) if self.scripts[code] else None

    def serve_directory(self, port, cmd):
        code = ASKED_BY[cmd['code']]
        answer = self.scripted(code)
        if answer is None and self.auto[code]:
            answer = self.mysn_answer() if code == 254 else self.peersn_answer(cmd.get('wanted_peer_id', ''))
        if answer is not None:
            self.answer('directory', port, answer, ANSWER_NAMES[code])

    def sn_address(self):
        return {'sn_peer_id': SN_PEER_ID, 'sn_ip': LOOPBACK, 'sn_port': self.sockets['sn'].getsockname()[1]}

    def mysn_answer(self):
        return {'name': 'get_mysn_resp', 'fields': dict(self.sn_address(), result=1, count=1)}

    def peersn_answer(self, wanted):
        with self.changed:
            known = wanted in self.boxes
        if not known:
            return {'name': 'get_peersn_resp', 'fields': {'result': 0, 'count': 0, 'peer_id': wanted}}
        address = self.sn_address()
        return {'name': 'get_peersn_resp', 'fields': {'result': 1, 'count': 1, 'peer_id': wanted,
                                                      'sn_ip': address['sn_ip'], 'sn_port': address['sn_port']}}

    def serve_super_node(self, port, cmd):
        name = cmd['name']
        with self.changed:
            if name == 'ping_sn':
                self.boxes[cmd['peer_id']] = port
            if name == 'nn2sn_logout':
                self.boxes.pop(cmd['peer_id'], None)
            peer_port = self.boxes.get(cmd.get('wanted_peer_id'))
            auto = dict(self.auto)
        if name == 'ping_sn' and auto[253]:
            self.answer('sn', port, {'name': 'ping_sn_resp', 'fields': {'sn_peer_id': SN_PEER_ID}})
        if name == 'icallsomeone':
            self.serve_icall(port, cmd, peer_port, auto[252])
        if name == 'broker2_req' and peer_port is not None and auto[131]:
            self.answer('sn', peer_port, {'name': 'broker2', 'fields': {
                'broker_seq': cmd['broker_seq'], 'caller_ip': cmd['local_ip'], 'tcp_port': cmd['tcp_port']}})
        if name == 'udp_broker_req' and peer_port is not None and auto[135]:
            self.answer('sn', peer_port, {'name': 'udp_broker', 'fields': {
                'virtual_port': cmd['broker_seq'], 'caller_ip': cmd['local_ip'], 'udp_port': cmd['udp_port'],
                'caller_peer_id': cmd['peer_id']}})

    def serve_icall(self, port, cmd, peer_port, auto):
        answer = self.scripted(252)
        if answer is None and not auto:
            return
        if answer is None:
            fields = {'peer_id': SN_PEER_ID, 'wanted_peer_id': cmd['wanted_peer_id'], 'result': 0}
            if peer_port is not None:
                fields.update(result=1, peer_ip=LOOPBACK, port1=peer_port, virtual_port=cmd['virtual_port'])
                self.answer('sn', peer_port, {'name': 'someonecallyou', 'fields': {
                    'caller_peer_id': cmd['peer_id'], 'caller_ip': LOOPBACK, 'port1': port,
                    'virtual_port': cmd['virtual_port']}})
            answer = {'name': 'icallsomeone_resp', 'fields': fields}
        self.answer('sn', port, answer, 'icallsomeone_resp')

    def answer(self, role, port, answer, default_name=None):
        if answer.get('delay'):
            time.sleep(answer['delay'])
        data = datagram_of(answer, default_name)
        self.sockets[role].sendto(data, (LOOPBACK, port))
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
                self.scripts = {254: [], 255: [], 252: []}
            return {'ok': True}
        if op == 'auto':
            with self.changed:
                for code, on in request.get('codes', {}).items():
                    self.auto[int(code)] = bool(on)
            return {'ok': True}
        if op == 'boxes':
            with self.changed:
                return {'ok': True, 'boxes': dict(self.boxes)}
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
    for role in ROLES:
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
