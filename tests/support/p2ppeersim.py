#!/usr/bin/env python3
"""Loopback stand-in for a peer of the own P2P network, written from the protocol's byte layouts
(p2p_codec.py): the uploading side of one fixture file over TCP or over reliable UDP (udt_peer.py).

Usage: p2ppeersim.py LIFETIME SCRIPT LOG
  SCRIPT  JSON object of options (all optional):
    file            path of the fixture file served
    udt             serve one connection over reliable UDP instead of TCP: it then prints its UDP
                    port, takes the box's SYN request and speaks the same commands over the stream
    version         version of every command it sends (default 62)
    peer_id         its peer id (16 characters)
    handshake_result  result of its 101 (0; 106 busy; 1 refused)
    close_after_handshake  close the connection as soon as the 100 is in, answering nothing
    wrong_position  the first data response of the first request names a position one unit off
    misplaced       before the first request's answer, 65536 data bytes at a position nobody asked for
    length_mismatch the first data response's data length field is one less than its data
    data_length     the first data response claims this data length (0 or 65537) with as many bytes
    choke_mid_unit  after the first piece of the first request: choke, forget the requests, unchoke
    send_112        a 112 after the unchoke
    no_unchoke      never unchoke (the pipe stays choked)
    stall_s         seconds to wait after the handshake response before anything else
    stall_after     mid-stream stall: once this many requests are answered, it logs
                    {"name": "stalled", "answered": N} and answers nothing until the file
                    resume_file exists; a list of counts stalls at each, the k-th (from 1) until
                    resume_file holds a number of at least k (an empty file counts as 1)
    resume_file     see stall_after
    hold_first_s    the first request is answered only once no further request has come for this
                    many seconds; a line {"name": "held", "count": N} then logs how many were in
    connect_port    the downloading side instead: connects to 127.0.0.1:connect_port, sends 100 for
                    gcid (hex) and file_size, on 101 sends 102, answers 102 with the empty 103,
                    logs {"name": "closed"} when the box closes the connection
    gcid, file_size the file the downloading side asks for
    has_file        the downloading side also has the fixture file: it answers the box's 102 with
                    the whole file and an unchoke and serves the box's requests as the uploading
                    side does (otherwise its 103 is empty)
    fetch           the downloading side fetches from the box: a list of [position, length,
                    piece_size] sent as 106s once the box unchokes it (114); each 107's data is
                    written at its position into the file "out"
    early           [position, length, piece_size] sent as a 106 on the box's first 103, while the
                    box still chokes it, followed by a second 102 (the box's second 103 then shows
                    that the 106 was read)
    fetch_after     the fetch list is sent on the box's second 103 instead of its unchoke
    follow          piece size: while the box unchokes it, the downloading side asks for every
                    unit (16384 bytes, the file's last one shorter) that a 103 of the box lists
                    and that it has not asked for yet, one 106 a unit, written to "out" as fetch's
    out             see fetch
  LOG     one JSON line per command received: the decoded command, 'dir': 'in' (data left out).
It prints its TCP port (its UDP port with udt) once it listens and ends when its standard input
closes or LIFETIME seconds have passed.

Its exchange as the acceptor: on 100 it answers 101; on 102 it answers 103 with the whole file and
then 114 (unchoke, not sent below version 58); each 106 is answered by 107s of the request's piece
size in order; 108 by 109; 105 is ignored.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import p2p_codec  # noqa: E402
import scripted_peer  # noqa: E402
import udt_peer  # noqa: E402

UNIT = 16384


class Connection:
    def __init__(self, conn, options, log):
        self.conn, self.o, self.log = conn, options, log
        self.version = int(options.get('version', 62))
        self.data = open(options['file'], 'rb').read() if options.get('file') else b''
        self.first_request = True
        self.answered = 0
        self.lock = threading.Lock()

    def send(self, name, fields=None):
        self.conn.sendall(p2p_codec.build(name, fields or {}, self.version))

    def send_raw(self, raw):
        self.conn.sendall(raw)

    def read_exact(self, n):
        out = b''
        while len(out) < n:
            chunk = self.conn.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def read_command(self):
        head = self.read_exact(9)
        if head is None:
            return None
        _, length, _ = struct.unpack('<IIB', head)
        rest = self.read_exact(length - 1) if length > 1 else b''
        if rest is None:
            return None
        return head + rest

    def collect(self, quiet_s):
        """The requests that come until none has come for quiet_s seconds (logged)."""
        out = []
        self.conn.settimeout(quiet_s)
        try:
            while True:
                raw = self.read_command()
                if raw is None:
                    break
                d = p2p_codec.decode(raw)
                self.record(d)
                if d['name'] == 'request':
                    out.append(d)
        except socket.timeout:
            pass
        self.conn.settimeout(None)
        return out

    def record(self, decoded):
        entry = dict(decoded)
        entry.pop('data', None)
        entry['dir'] = 'in'
        with self.log.lock:
            with open(self.log.log_path, 'a') as f:
                f.write(json.dumps(entry) + '\n')

    def data_resp(self, position, data, claimed=None):
        fields = {'result': 0, 'position': position, 'data': data.hex()}
        if claimed is not None:
            fields['data_length'] = claimed
        self.send('request_resp', fields)

    def resumes(self):
        try:
            with open(self.o['resume_file']) as f:
                text = f.read().strip()
        except OSError:
            return 0
        return int(text) if text else 1

    def stall(self, k):
        self.record({'name': 'stalled', 'answered': self.answered})
        while self.resumes() < k:
            time.sleep(0.05)

    def answer_request(self, d):
        position, length, piece = int(d['position'], 16), int(d['length'], 16), d['piece_size'] or 8192
        o = self.o
        stalls = o.get('stall_after')
        if stalls is not None:
            stalls = [int(n) for n in (stalls if isinstance(stalls, list) else [stalls])]
            if self.answered in stalls:
                self.stall(stalls.index(self.answered) + 1)
        self.answered += 1
        first = self.first_request
        self.first_request = False
        if first and o.get('misplaced'):
            self.data_resp(position + 4 * UNIT, bytes(65536))
        if first and 'data_length' in o:
            claimed = int(o['data_length'])
            fields = {'result': 0, 'position': position, 'data': bytes(claimed).hex(), 'data_length': claimed}
            self.send('request_resp', fields)
            return
        at = position
        end = min(position + length, len(self.data))
        while at < end:
            n = min(piece, end - at)
            chunk = self.data[at:at + n]
            if first and at == position and o.get('wrong_position'):
                self.data_resp(at + UNIT, chunk)
            if first and at == position and o.get('length_mismatch'):
                self.data_resp(at, chunk, claimed=len(chunk) - 1)
                return
            self.data_resp(at, chunk)
            at += n
            if first and o.get('choke_mid_unit'):
                # A choke forgets what was asked: the requests sent before the box saw it are
                # read and dropped before the unchoke.
                self.send('choke')
                self.collect(0.3)
                self.send('unchoke')
                return

    def run(self):
        o = self.o
        while True:
            raw = self.read_command()
            if raw is None:
                return
            d = p2p_codec.decode(raw)
            self.record(d)
            if d['name'] != 'handshake':
                self.answer(d)
                continue
            if o.get('close_after_handshake'):
                return
            result = int(o.get('handshake_result', 0))
            self.send('handshake_resp', {'result': result, 'peer_id': o.get('peer_id', 'P2PPEERSIM000001'),
                                         'public_flag': 1})
            if result != 0:
                time.sleep(0.5)
                return
            if o.get('stall_s'):
                time.sleep(float(o['stall_s']))

    def answer(self, d):
        """The uploading side's answer to one command after the handshake."""
        o = self.o
        name = d['name']
        if name == 'interested':
            self.send('interested_resp', {'ranges': [[0, len(self.data)]]})
            if self.version >= 58 and not o.get('no_unchoke'):
                self.send('unchoke')
            if o.get('send_112'):
                self.send('unsupported')
        elif name == 'request' and o.get('hold_first_s') and self.first_request:
            held = [d] + self.collect(float(o['hold_first_s']))
            self.record({'name': 'held', 'count': len(held)})
            for request in held:
                self.answer_request(request)
        elif name == 'request':
            self.answer_request(d)
        elif name == 'cancel':
            self.send('cancel_resp')


class Downloader(Connection):
    def __init__(self, conn, options, log):
        super().__init__(conn, options, log)
        self.unchoked = False
        self.listed = []  # the ranges of the box's 103s, (position, length)
        self.asked = set()  # unit positions asked for by follow

    def follow(self):
        if not self.unchoked or not self.o.get('follow'):
            return
        size = int(self.o.get('file_size', 0))
        for position, length in self.listed:
            unit = -(-position // UNIT) * UNIT
            while unit < position + length and unit < size:
                n = min(UNIT, size - unit)
                if unit + n <= position + length and unit not in self.asked:
                    self.asked.add(unit)
                    self.request([unit, n, self.o['follow']])
                unit += UNIT

    def request(self, item):
        position, length, piece_size = (int(v) for v in item)
        # The codec's "length" field names both the range and the command length: the latter is
        # set right afterwards.
        raw = bytearray(p2p_codec.build('request', {'position': position, 'length': length,
                                                    'piece_size': piece_size}, self.version))
        struct.pack_into('<I', raw, 4, len(raw) - 8)
        self.send_raw(bytes(raw))

    def store(self, d):
        if not self.o.get('out') or d.get('result') != 0:
            return
        with open(self.o['out'], 'r+b' if os.path.exists(self.o['out']) else 'wb') as f:
            f.seek(int(d['position'], 16))
            f.write(bytes.fromhex(d['data']))

    def fetching(self, d, resps):
        """The fetching side's step for one command from the box; False when it is not one of its."""
        o = self.o
        name = d['name']
        if name == 'interested_resp':
            self.listed += [(int(p, 16), int(n, 16)) for p, n in d.get('ranges', [])]
            self.follow()
            if resps == 1 and o.get('early'):
                self.request(o['early'])
                self.send('interested', {'min_range_length': 0, 'max_ranges': 128})
            elif resps == 2 and o.get('fetch_after'):
                for item in o['fetch']:
                    self.request(item)
            return True
        if name == 'unchoke':
            self.unchoked = True
            if not o.get('fetch_after'):
                for item in o.get('fetch', []):
                    self.request(item)
            self.follow()
            return True
        if name == 'request_resp':
            self.store(d)
            return True
        if name == 'choke':
            self.unchoked = False
            return True
        return False

    def run(self):
        o = self.o
        resps = 0
        self.send('handshake', {'gcid': o.get('gcid', '00' * 20), 'file_size': int(o.get('file_size', 0)),
                                'peer_id': o.get('peer_id', 'P2PPEERSIM000002'), 'public_flag': 1,
                                'ip': '127.0.0.1'})
        while True:
            raw = self.read_command()
            if raw is None:
                self.record({'name': 'closed'})
                return
            d = p2p_codec.decode(raw)
            self.record(d)
            resps += d['name'] == 'interested_resp'
            if d['name'] == 'handshake_resp' and d.get('result') == 0:
                self.send('interested', {'min_range_length': 0, 'max_ranges': 128})
            elif ('fetch' in o or 'follow' in o) and self.fetching(d, resps):
                continue
            elif d['name'] == 'interested' and not o.get('has_file'):
                self.send('interested_resp', {'ranges': []})
            elif d['name'] != 'handshake_resp':
                self.answer(d)


class UdtStream(udt_peer.Peer):
    """One reliable-UDP connection of udt_peer.py seen as a socket: what arrives in order is kept
    for recv(), what is sent joins the outgoing stream."""

    def __init__(self, peer_id):
        super().__init__(argparse.Namespace(window=327680, send_window=64, rto=300, log='', peer_id=peer_id))
        self.inbox = bytearray()
        self.timeout = None

    def store(self, payload):  # called under self.lock
        self.inbox += payload
        self.received += len(payload)
        self.lock.notify_all()

    def sendall(self, data):
        with self.lock:
            self.outgoing += data

    def settimeout(self, seconds):
        self.timeout = seconds

    def recv(self, n):
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        with self.lock:
            while not self.inbox and self.state != 'reset':
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise socket.timeout()
                self.lock.wait(left)
            out = bytes(self.inbox[:n])
            del self.inbox[:n]
            return out

    def close(self):
        with self.lock:
            if self.remote is not None and self.state == 'connected':
                self.raw_send(self.control(udt_peer.RESET))
            self.state = 'closed'


def serve_udt(options, log, lifetime):
    stream = UdtStream(options.get('peer_id', 'P2PPEERSIM000001'))
    threading.Thread(target=stream.run, daemon=True).start()

    def serve():
        try:
            Connection(stream, options, log).run()
        except OSError:
            pass
        finally:
            stream.close()

    threading.Thread(target=serve, daemon=True).start()
    print(stream.sock.getsockname()[1], flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(lifetime)


def main(args):
    lifetime, options, log_path = float(args[1]), json.loads(args[2]), args[3]
    log = scripted_peer.Script([], log_path)
    if options.get('udt'):
        serve_udt(options, log, lifetime)
        return
    if options.get('connect_port'):
        conn = socket.create_connection(('127.0.0.1', int(options['connect_port'])), timeout=lifetime)
        threading.Thread(target=lambda: Downloader(conn, options, log).run(), daemon=True).start()

    def serve(conn):
        try:
            Connection(conn, options, log).run()
        except OSError:
            pass
        finally:
            conn.close()

    scripted_peer.run(serve, lifetime)


if __name__ == '__main__':
    main(sys.argv)
