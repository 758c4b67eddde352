#!/usr/bin/env python3
"""A low-id eMule client on 127.0.0.1 that speaks the reliable UDP (emule_udt.py), written from the
packet layouts and independent of the C++ code. It registers its user hash at the rendezvous
server, and when the server introduces a box (a SYNC2 answer) it pings the box's address until the
box's PING names the connection id; from then on it carries a byte stream: it sends SEND bytes of
the pattern of emule_codec (segments of 1286 bytes, each acknowledged, resent after 300 ms) and
takes up to EXPECT bytes in order, acknowledging every segment. Switches misbehave: drop every
n-th datagram it gets and every n-th DATA it sends, hold back every n-th DATA behind the next one,
send each DATA twice, stay silent once connected (--silent: it sends nothing more and answers
nothing, it only counts what comes), and, once connected, send take-over attempts from a third
address, 127.0.0.3 (--third: every 0.2 s a PING with its hash and the connection id, a keep-alive,
a DATA and an ACK of the connection, a SYNC2 answer naming that address and a NAT failed; counted as
"third:out", what that address gets back as "third:in").

Usage: emule_udt_peer.py LIFETIME RENDEZVOUS_PORT HASH_HEX SEND EXPECT [--drop N] [--reorder N]
       [--duplicate] [--silent] [--third] [--serve SCRIPT LOG]
With --serve the stream carries the client protocol instead of the pattern: the scripted eMule peer
of emule_peer.py (SCRIPT and LOG as there) runs on one end of a socket pair whose other end is the
stream.
Prints "control=PORT udp=PORT" once bound; ends when its standard input closes or the lifetime
has passed. Control (JSON lines on the control port): {"op": "state"} gives {"ok": true,
"connected": bool, "received": n, "received_sha1": hex, "sent_acked": n, "counts": {...}}.
"""

import hashlib
import json
import os
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emule_codec as codec  # noqa: E402
import emule_peer  # noqa: E402
import emule_udt as u  # noqa: E402
import scripted_peer  # noqa: E402

RTO = 0.3
WINDOW = 16 * u.SEGMENT_SIZE


class Peer:
    def __init__(self, rendezvous_port, own_hash, send_bytes, expect, drop, reorder, duplicate, silent=False,
                 third=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(('127.0.0.1', 0))
        self.server = ('127.0.0.1', rendezvous_port)
        self.hash = own_hash
        self.outgoing = bytearray(codec.pattern(0, send_bytes))
        self.bridge = None     # the stream's end of the scripted peer's socket pair
        self.expect = expect
        self.drop, self.reorder, self.duplicate = drop, reorder, duplicate
        self.silent = silent
        self.third = None
        self.last_third = 0.0
        if third:
            self.third = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.third.bind(('127.0.0.3', 0))
        self.lock = threading.Lock()
        self.box = None        # the box's address, from the server's SYNC2 answer
        self.conn = None       # the box's connection id, from its PING
        self.connected = False
        self.got = 0
        self.sent_data = 0
        self.held = None
        self.counts = {}
        # Sending: segment number -> [payload, last send time]; next number to cut.
        self.next_cut = 0
        self.number = 0
        self.in_flight = {}
        self.acked_bytes = 0
        self.peer_window = 8192
        # Receiving.
        self.expected = 1
        self.kept = {}
        self.received = bytearray()

    def count(self, key):
        self.counts[key] = self.counts.get(key, 0) + 1

    def send(self, data, address):
        self.sock.sendto(data, address)

    def send_data(self, number):
        payload = self.in_flight[number][0]
        self.in_flight[number][1] = time.monotonic()
        packet = u.data(self.conn, number, payload)
        self.sent_data += 1
        self.count('out:data')
        if self.drop and self.sent_data % self.drop == 0:
            self.count('dropped_out')
            return
        if self.reorder and self.held is None and self.sent_data % self.reorder == 0:
            self.held = packet
            return
        self.send(packet, self.box)
        if self.duplicate:
            self.send(packet, self.box)
        if self.held is not None:
            self.send(self.held, self.box)
            self.held = None

    def take_over(self):
        """The connection's packets as a stranger at a third address sends them."""
        now = time.monotonic()
        if self.third is None or not self.connected or now - self.last_third < 0.2:
            return
        self.last_third = now
        ip, port = self.third.getsockname()
        for packet in (u.ping(self.hash, self.conn), u.keep_alive(), u.data(self.conn, self.expected, b'stranger'),
                       u.ack(self.conn, self.number, 0), u.sync2_answer(ip, port, self.hash),
                       u.nat_failed(1, self.hash)):
            self.third.sendto(packet, self.box)
            self.count('third:out')

    def pump(self):
        if not self.connected or self.silent:
            return
        self.take_over()
        now = time.monotonic()
        for number, entry in sorted(self.in_flight.items()):
            if now - entry[1] >= RTO:
                self.count('resent')
                self.send_data(number)
        flight = sum(len(e[0]) for e in self.in_flight.values())
        # One segment at least, so that a closed window is probed.
        limit = max(min(self.peer_window, WINDOW), 1)
        while self.next_cut < len(self.outgoing) and (flight < limit or not self.in_flight):
            payload = self.outgoing[self.next_cut:self.next_cut + u.SEGMENT_SIZE]
            self.next_cut += len(payload)
            self.number += 1
            self.in_flight[self.number] = [payload, 0.0]
            self.send_data(self.number)
            flight += len(payload)
        if self.held is not None and not self.in_flight:
            self.send(self.held, self.box)
            self.held = None

    def handle(self, data, sender):
        if len(data) < 6 or data[0] != u.PROTOCOL or struct.unpack('<I', data[1:5])[0] != len(data) - 5:
            return
        op, body = data[5], data[6:]
        self.count('in:%x' % op)
        if self.connected and self.silent:
            return
        if self.connected and self.drop and sum(v for k, v in self.counts.items() if k.startswith('in:')) % self.drop == 0:
            self.count('dropped_in')
            return
        if sender == self.server:
            if op == u.NAT_SYNC2 and len(body) == 26:
                ip = socket.inet_ntoa(body[:4])
                port = struct.unpack('>H', body[4:6])[0]
                self.box = (ip, port)
                self.send(u.ping(self.hash, 0), self.box)
            return
        if sender != self.box:
            return
        if op == u.PING and len(body) == 20:
            self.conn = struct.unpack('<I', body[16:])[0]
            self.send(u.ping(self.hash, self.conn), self.box)
            self.connected = True
        elif op == u.DATA and len(body) >= 8:
            conn, number = struct.unpack('<II', body[:8])
            # The box may take our first PING before its own went out: its DATA names the id.
            if not self.connected:
                self.conn, self.connected = conn, True
            if conn != self.conn:
                return
            if number >= self.expected and number not in self.kept:
                self.kept[number] = body[8:]
            while self.expected in self.kept and len(self.received) < self.expect:
                payload = self.kept.pop(self.expected)
                self.received += payload
                self.expected += 1
                if self.bridge is not None:
                    self.bridge.sendall(payload)
            self.send(u.ack(self.conn, number, 24576), self.box)
        elif op == u.ACK and len(body) == 12 and self.connected:
            conn, number, window = struct.unpack('<III', body)
            self.peer_window = window
            entry = self.in_flight.pop(number, None)
            if entry is not None:
                self.acked_bytes += len(entry[0])

    def run(self):
        last_register = 0
        while True:
            now = time.monotonic()
            with self.lock:
                if now - last_register > 2:
                    self.send(u.register(self.hash), self.server)
                    last_register = now
                if self.box is not None and not self.connected:
                    self.send(u.ping(self.hash, 0), self.box)
            watched = [self.sock] + [s for s in (self.bridge, self.third) if s is not None]
            ready, _, _ = select.select(watched, [], [], 0.05)
            with self.lock:
                if self.sock in ready:
                    data, sender = self.sock.recvfrom(65536)
                    self.handle(data, sender)
                if self.third is not None and self.third in ready:
                    self.third.recvfrom(65536)
                    self.count('third:in')
                if self.bridge is not None and self.bridge in ready:
                    self.outgoing += self.bridge.recv(65536)
                self.pump()

    def state(self):
        with self.lock:
            return {'ok': True, 'connected': self.connected, 'received': len(self.received),
                    'received_sha1': hashlib.sha1(bytes(self.received)).hexdigest(),
                    'sent_acked': self.acked_bytes, 'counts': dict(self.counts)}


def main(argv):
    args = argv[1:]
    serve = None
    if '--serve' in args:
        i = args.index('--serve')
        serve = (json.loads(args[i + 1]), args[i + 2])
        del args[i:i + 3]
    options = {'--drop': 0, '--reorder': 0}
    flags = {name: name in args for name in ('--duplicate', '--silent', '--third')}
    args = [a for a in args if a not in flags]
    for name in list(options):
        if name in args:
            i = args.index(name)
            options[name] = int(args[i + 1])
            del args[i:i + 2]
    lifetime, rendezvous_port, own_hash, send_bytes, expect = args[:5]
    peer = Peer(int(rendezvous_port), bytes.fromhex(own_hash), int(send_bytes), int(expect),
                options['--drop'], options['--reorder'], flags['--duplicate'], flags['--silent'], flags['--third'])
    if serve is not None:
        inner, peer.bridge = socket.socketpair()
        scripted = emule_peer.Peer(serve[0].get('steps', []), scripted_peer.Script([], serve[1]))
        threading.Thread(target=scripted.serve, args=(inner,), daemon=True).start()
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind(('127.0.0.1', 0))
    control.listen(4)

    def serve(conn):
        with conn, conn.makefile('rw') as stream:
            for line in stream:
                try:
                    request = json.loads(line)
                    answer = peer.state() if request.get('op') == 'state' else {'ok': False}
                except ValueError as e:
                    answer = {'ok': False, 'error': str(e)}
                stream.write(json.dumps(answer) + '\n')
                stream.flush()

    def accept_loop():
        while True:
            conn, _ = control.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    threading.Thread(target=peer.run, daemon=True).start()
    print('control=%d udp=%d' % (control.getsockname()[1], peer.sock.getsockname()[1]), flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(float(lifetime))


if __name__ == '__main__':
    main(sys.argv)
