#!/usr/bin/env python3
"""One reliable-UDP (UDT) endpoint on 127.0.0.1, written from the packet tables (ptl_codec.py).

It opens actively (a SYN request to the box's virtual port 0) or waits for the box's SYN request,
sends a byte stream (optional first bytes, then a file) with a fixed window of packets and
time-out retransmission, stores what it receives in order to a file, and acknowledges
cumulatively with a bitmap of the packets it holds beyond a gap. Switches make it misbehave:
reorder, duplicate or drop every n-th packet it sends, go silent, advertise window 0, send a
RESET, forge a DATA packet (a packet number near 2^31, a wrong payload length), send from a
second port, flood SYN requests.

Usage: udt_peer.py [--lifetime SECONDS] --peer-id ID [--window BYTES] [--send-window PACKETS]
                   [--rto MS] [--log FILE]
Prints "control=PORT udp=PORT second=PORT hash=HASH" once bound; ends when its standard input
closes or the lifetime has passed. With --log every packet sent or received is written decoded as a
JSON line: {"dir": "in"|"out", "length": N, "cmd": {...}} (DATA payloads left out).

Control: one JSON object per line on the control port, one JSON line back ({"ok": ...}).
  {"op": "connect", "port": P, "vport": V}     active open to 127.0.0.1:P from virtual port V
  {"op": "listen"}                             take the next SYN request (the default)
  {"op": "send", "first_hex": H, "path": F}    queue H's bytes, then the file's, for sending
  {"op": "recv", "path": F, "bytes": N}        store the received stream in F; event "received" at N
  {"op": "set", KEY: VALUE ...}                reorder, duplicate, drop (every n-th sent packet, 0 off),
                                               silent (bool), window (advertised bytes)
  {"op": "reset"} / {"op": "keepalive"}        one RESET or NAT keep-alive to the box
  {"op": "forge", "kind": "high_packet"|"bad_length"}  one forged DATA packet inside the window
  {"op": "second_port", "kind": "reset"|"data"|"keepalive"}  the same packet from the second socket
  {"op": "syn_flood", "count": N, "port": P}   N SYN requests from distinct virtual ports
  {"op": "state"}                              counters, the connection's numbers, events
  {"op": "wait", "event": E, "count": C, "timeout": S}  -> ok once C events E happened
Events: "connected", "received", "reset" (the box reset), "syn_answer" (per SYN answer).
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptl_codec as pc  # noqa: E402

VERSION = pc.VERSION
SYN, RESET, KEEPALIVE, ACK, DATA = 6, 7, 8, 17, 18
MAX_PAYLOAD = pc.UDT_MTU - pc.UDT_DATA_HEAD_SIZE  # 1407
HEAD = struct.Struct('<IB')
SYN_BODY = struct.Struct('<IHHIIIII')
CONTROL_BODY = struct.Struct('<HHI')
ACK_BODY = struct.Struct('<HHIIIIIII')
DATA_BODY = struct.Struct('<HHIIIIII')
MAX_BITS = (pc.UDT_MTU - pc.UDT_ACK_HEAD_SIZE) * 8


def seq_lt(a, b):
    return ((a - b) & 0xFFFFFFFF) >= 0x80000000


def add(a, b):
    return (a + b) & 0xFFFFFFFF


class Peer:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Condition()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(('127.0.0.1', 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.setblocking(False)
        self.second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.second.bind(('127.0.0.1', 0))
        self.hash = pc.elf_hash(args.peer_id)
        self.log_file = open(args.log, 'w') if args.log else None
        self.events = {}
        self.counts = {}
        self.max_length = {}
        self.switches = {'reorder': 0, 'duplicate': 0, 'drop': 0, 'silent': False, 'window': args.window}
        self.sent_packets = 0
        self.held_back = None  # a packet kept back by the reorder switch
        self.state = 'listen'
        self.remote = None  # (ip, port) of the box
        self.vport = 0
        self.remote_vport = 0
        self.remote_hash = 0
        self.isn = 0x7FFF0000  # both sides' numbers cross 2^31 early on
        self.next_seq = add(self.isn, 1)
        self.send_base = self.next_seq
        self.next_packet = 1
        self.box_window = 0
        self.outgoing = bytearray()  # bytes not yet cut into packets
        self.source = None           # the file still being read
        self.inflight = {}           # seq -> [packet number, payload, last send time]
        self.order = []              # seqs in flight, in sending order
        self.next_expected = 0
        self.next_expected_packet = 1
        self.highest_packet = 1
        self.highest_seen = 0
        self.held = {}               # seq -> (packet number, payload) beyond a gap
        self.recv_path = None
        self.recv_file = None
        self.recv_wanted = 0
        self.received = 0
        self.ack_due = False
        self.syn_time = 0
        self.remote_isn = 0

    # ---- events and the log ----

    def event(self, name):
        with self.lock:
            self.events[name] = self.events.get(name, 0) + 1
            self.lock.notify_all()

    def note(self, direction, data):
        name = pc.NAMES.get(data[4], 'unknown') if len(data) > 4 else 'short'
        key = direction + ':' + name
        self.counts[key] = self.counts.get(key, 0) + 1
        self.max_length[key] = max(self.max_length.get(key, 0), len(data))
        if self.log_file is not None:
            cmd = pc.decode(bytes(data))
            cmd.pop('payload', None)
            self.log_file.write(json.dumps({'dir': direction, 'length': len(data), 'cmd': cmd}) + '\n')

    # ---- sending ----

    def raw_send(self, data, sock=None):
        self.note('out', data)
        (sock or self.sock).sendto(data, self.remote)

    def send(self, data):
        """A packet through the misbehaviour switches."""
        if self.switches['silent'] or self.remote is None:
            return
        self.sent_packets += 1
        n = self.sent_packets
        sw = self.switches
        if sw['drop'] and n % sw['drop'] == 0:
            self.note('dropped', data)
            return
        if sw['reorder'] and n % sw['reorder'] == 0 and self.held_back is None:
            self.held_back = data
            return
        self.raw_send(data)
        if sw['duplicate'] and n % sw['duplicate'] == 0:
            self.raw_send(data)
        if self.held_back is not None:
            held, self.held_back = self.held_back, None
            self.raw_send(held)

    def window(self):
        return self.switches['window']

    def syn(self, flag, vport=None, remote_vport=None):
        body = SYN_BODY.pack(flag, self.vport if vport is None else vport,
                             self.remote_vport if remote_vport is None else remote_vport, self.hash, self.isn,
                             add(self.remote_isn, 1) if flag == 1 else 0, self.window(), 0)
        return HEAD.pack(VERSION, SYN) + body

    def control(self, code):
        return HEAD.pack(VERSION, code) + CONTROL_BODY.pack(self.vport, self.remote_vport, self.hash)

    def ack_packet(self):
        bits = 0
        if seq_lt(self.next_expected_packet, self.highest_packet):
            bits = min(add(self.highest_packet, -self.next_expected_packet) + 1, MAX_BITS)
        bitmap = bytearray((bits + 7) // 8)
        for number, _ in self.held.values():
            i = add(number, -self.next_expected_packet)
            if i < bits:
                bitmap[i // 8] |= 0x80 >> (i % 8)
        body = ACK_BODY.pack(self.vport, self.remote_vport, self.hash, self.window(), self.next_seq,
                             self.next_expected, self.highest_seen, self.next_expected_packet, bits)
        return HEAD.pack(VERSION, ACK) + body + bytes(bitmap)

    def data_packet(self, seq, number, payload, length=None):
        body = DATA_BODY.pack(self.vport, self.remote_vport, self.hash, seq, self.next_expected, self.window(),
                              len(payload) if length is None else length, number)
        return HEAD.pack(VERSION, DATA) + body + payload

    def fill_outgoing(self):
        while len(self.outgoing) < MAX_PAYLOAD and self.source is not None:
            chunk = self.source.read(1 << 16)
            if not chunk:
                self.source.close()
                self.source = None
                break
            self.outgoing += chunk

    def pump(self, now):
        """New packets while the own window and the box's allow, then time-out retransmissions."""
        if self.state != 'connected':
            return
        while len(self.order) < self.args.send_window:
            self.fill_outgoing()
            if not self.outgoing:
                break
            n = min(MAX_PAYLOAD, len(self.outgoing))
            in_flight = add(self.next_seq, -self.send_base)
            if in_flight + n > self.box_window:
                break
            payload = bytes(self.outgoing[:n])
            del self.outgoing[:n]
            seq = self.next_seq
            self.inflight[seq] = [self.next_packet, payload, now]
            self.order.append(seq)
            self.send(self.data_packet(seq, self.next_packet, payload))
            self.next_seq = add(seq, n)
            self.next_packet = add(self.next_packet, 1)
        rto = self.args.rto / 1000.0
        for seq in self.order:
            entry = self.inflight[seq]
            if now - entry[2] > rto:
                entry[2] = now
                self.send(self.data_packet(seq, entry[0], entry[1]))

    def take_ack(self, ack, window, bits=0, first_number=0, bitmap=b''):
        if seq_lt(ack, self.send_base) or seq_lt(self.next_seq, ack):
            return
        self.box_window = window
        self.send_base = ack
        keep = []
        for seq in self.order:
            number, payload, _ = self.inflight[seq]
            i = add(number, -first_number)
            selected = i < bits and bitmap[i // 8] & (0x80 >> (i % 8))
            if not seq_lt(ack, add(seq, len(payload))) or selected:
                del self.inflight[seq]
            else:
                keep.append(seq)
        self.order = keep

    # ---- receiving ----

    def take_data(self, seq, number, payload):
        if seq_lt(self.highest_seen, seq):
            self.highest_seen = seq
        if seq_lt(seq, self.next_expected) or seq in self.held:
            self.ack_due = True
            return
        offset = add(seq, -self.next_expected)
        if offset + len(payload) > self.window() or add(number, -self.next_expected_packet) >= MAX_BITS:
            self.ack_due = True
            return
        self.held[seq] = (number, payload)
        if seq_lt(self.highest_packet, number):
            self.highest_packet = number
        while self.next_expected in self.held:
            number, payload = self.held.pop(self.next_expected)
            self.store(payload)
            self.next_expected = add(self.next_expected, len(payload))
            self.next_expected_packet = add(number, 1)
        self.ack_due = True

    def store(self, payload):
        if self.recv_file is None and self.recv_path is not None:
            self.recv_file = open(self.recv_path, 'wb')
        if self.recv_file is not None:
            self.recv_file.write(payload)
        before = self.received
        self.received += len(payload)
        if self.recv_wanted and before < self.recv_wanted <= self.received:
            self.recv_file.flush()
            self.event('received')

    def connected(self):
        self.state = 'connected'
        self.next_expected_packet = 1
        self.highest_packet = 1
        self.event('connected')

    def handle(self, data, sender):
        self.note('in', data)
        if self.switches['silent'] or len(data) < 5:
            return
        code = data[4]
        if code == SYN and len(data) >= 29:
            flag, sport, rport, shash, isn, nexp, window, _ = SYN_BODY.unpack_from(data + b'\0' * 4, 5)
            if flag == 1:
                self.event('syn_answer')
            if flag == 0 and self.state == 'listen':
                self.remote, self.remote_vport, self.remote_hash = sender, sport, shash
                self.remote_isn, self.next_expected, self.box_window = isn, add(isn, 1), window
                self.highest_seen = isn
                self.state = 'syn_received'
                self.send(self.syn(1))
            elif flag == 0 and self.state == 'syn_received' and sender == self.remote:
                self.send(self.syn(1))
            elif flag == 1 and self.state == 'syn_sent' and sender == self.remote:
                self.remote_vport, self.remote_hash = sport, shash
                self.remote_isn, self.next_expected, self.box_window = isn, add(isn, 1), window
                self.highest_seen = isn
                self.connected()
                self.send(self.ack_packet())
            elif flag == 1 and self.state == 'connected':
                self.send(self.ack_packet())
            return
        if sender != self.remote:
            return
        if code == RESET:
            self.state = 'reset'
            self.event('reset')
        elif code == ACK and len(data) >= 37:
            _, _, _, window, _, ack, _, first_number, bits = ACK_BODY.unpack_from(data, 5)
            if self.state == 'syn_received' and ack == add(self.isn, 1):
                self.connected()
            if self.state == 'connected':
                self.take_ack(ack, window, bits, first_number, data[37:])
        elif code == DATA and len(data) >= 33:
            _, _, _, seq, ack, window, length, number = DATA_BODY.unpack_from(data, 5)
            if length != len(data) - 33:
                return
            if self.state == 'syn_received':
                self.connected()
            if self.state == 'connected':
                self.take_ack(ack, window)
                if length > 0:
                    self.take_data(seq, number, data[33:])

    # ---- the loop ----

    def run(self):
        while True:
            ready, _, _ = select.select([self.sock], [], [], 0.01)
            with self.lock:
                now = time.monotonic()
                for _ in range(256 if ready else 0):
                    try:
                        data, sender = self.sock.recvfrom(65536)
                    except BlockingIOError:
                        break
                    self.handle(data, sender)
                if self.ack_due and self.state == 'connected':
                    self.ack_due = False
                    self.send(self.ack_packet())
                if self.state == 'syn_sent' and now - self.syn_time > 1.0:
                    self.syn_time = now
                    self.send(self.syn(0))
                self.pump(now)

    # ---- control ----

    def command(self, request):
        op = request.get('op')
        if op == 'wait':
            deadline = time.monotonic() + request.get('timeout', 30)
            with self.lock:
                while self.events.get(request['event'], 0) < request.get('count', 1):
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return {'ok': False, 'events': self.events}
                    self.lock.wait(left)
                return {'ok': True}
        with self.lock:
            return self.locked_command(op, request)

    def locked_command(self, op, request):
        if op == 'connect':
            self.remote = ('127.0.0.1', request['port'])
            self.vport = request.get('vport', 777)
            self.remote_vport = 0
            self.state = 'syn_sent'
            self.syn_time = time.monotonic()
            self.send(self.syn(0))
        elif op == 'listen':
            self.state = 'listen'
        elif op == 'send':
            self.outgoing += bytes.fromhex(request.get('first_hex', ''))
            if request.get('path'):
                self.source = open(request['path'], 'rb')
        elif op == 'recv':
            self.recv_path, self.recv_wanted = request['path'], request['bytes']
        elif op == 'set':
            for key, value in request.items():
                if key in self.switches:
                    self.switches[key] = value
        elif op in ('reset', 'keepalive'):
            self.raw_send(self.control(RESET if op == 'reset' else KEEPALIVE))
        elif op == 'forge':
            seq = add(self.next_seq, 5 * MAX_PAYLOAD)
            if request['kind'] == 'high_packet':
                self.raw_send(self.data_packet(seq, add(self.next_packet, 0x7FFFFFF0), b'\xee' * 100))
            else:
                self.raw_send(self.data_packet(self.next_seq, self.next_packet, b'\xee' * 100, length=101))
        elif op == 'second_port':
            kind = request['kind']
            if kind == 'data':
                packet = self.data_packet(self.next_seq, self.next_packet, b'\xee' * 100)
            else:
                packet = self.control(RESET if kind == 'reset' else KEEPALIVE)
            self.raw_send(packet, self.second)
        elif op == 'syn_flood':
            self.remote = self.remote or ('127.0.0.1', request['port'])
            self.remote_isn = 0
            for i in range(request['count']):
                self.raw_send(self.syn(0, vport=20000 + i, remote_vport=0))
        elif op == 'state':
            return {'ok': True, 'state': self.state, 'counts': self.counts, 'max_length': self.max_length,
                    'events': self.events, 'received': self.received, 'in_flight': len(self.order),
                    'box_window': self.box_window, 'next_seq': self.next_seq, 'send_base': self.send_base,
                    'left_to_send': len(self.outgoing) + (1 if self.source is not None else 0)}
        else:
            return {'ok': False, 'error': 'unknown op'}
        return {'ok': True}

    def control_loop(self, conn):
        reader = conn.makefile('r')
        try:
            for line in reader:
                conn.sendall((json.dumps(self.command(json.loads(line))) + '\n').encode())
        except (OSError, ValueError):
            pass
        conn.close()


def main(args):
    peer = Peer(args)
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind(('127.0.0.1', 0))
    control.listen(4)

    def accept_loop():
        while True:
            conn, _ = control.accept()
            threading.Thread(target=peer.control_loop, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    threading.Thread(target=peer.run, daemon=True).start()
    print('control=%d udp=%d second=%d hash=%d' % (control.getsockname()[1], peer.sock.getsockname()[1],
                                                    peer.second.getsockname()[1], peer.hash), flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(args.lifetime)
    with peer.lock:
        if peer.recv_file is not None:
            peer.recv_file.close()
        if peer.log_file is not None:
            peer.log_file.close()


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=120)
    parser.add_argument('--peer-id', default='UDTPEERPY0000001')
    parser.add_argument('--window', type=int, default=327680)
    parser.add_argument('--send-window', type=int, default=64)
    parser.add_argument('--rto', type=int, default=300)
    parser.add_argument('--log', default='')
    main(parser.parse_args())
