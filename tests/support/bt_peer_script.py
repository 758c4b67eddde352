#!/usr/bin/env python3
"""A scripted BitTorrent peer on 127.0.0.1 for the peer pipe's tests, written from the wire layouts
of tests/support/bt_wire.py. Every connection runs the script's steps from the start and logs what
the box sent, one line each:

  hs <info_hash hex> <peer_id hex> <reserved hex>   the box's handshake
  msg <id> <payload hex>                            a message (payload without its id)
  ka                                                a keep-alive
  closed                                            the box closed the connection
  timeout <step number>                             a step waited in vain

Usage: bt_peer_script.py <lifetime> <script json> <log>. The script:
  {"info_hash": hex, "data": path of the torrent's bytes back to back (for "serve"),
   "refuse_until_file": path (optional: until the test makes the file, connections are closed at
                   once, each logged as "refused", as by a seeder that still holds the box's
                   previous session),
   "steps": [...]}
Steps:
  {"handshake": {"info_hash": hex, "peer_id": hex | "echo"}}   read the box's, then send ours
  {"send": [id, payload hex]}, {"raw": hex}                     a message, or any bytes
  {"filler": [id, length]}        a message of that id and length field, its payload all zeros
  {"expect": id, "count": n}      read until n messages of that id came (20 s at most)
  {"serve": n, "length_delta": d} answer n requests (those not yet answered first) with their
                                  bytes from "data"; the piece
                                  message's length field is off by d (default 0); with
                                  "by_begin": true the one of lowest offset in its piece first
                                  (a unit across a piece boundary gets its second block first)
  {"answer_first": true}          send the piece of the connection's first request
  {"wait_file": path}             wait until the test makes the file (60 s at most)
  {"drain": seconds}              read and log for that long
  {"until_closed": seconds}       read until the box closes
"""

import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bt_wire  # noqa: E402
import scripted_peer  # noqa: E402

REQUEST = 6
CANCEL = 8


class Closed(Exception):
    pass


class Conn:
    def __init__(self, sock, log):
        self.sock = sock
        self.log = log
        self.pending = b''
        self.requests = []    # every request of the connection
        self.unanswered = []  # requests neither answered nor cancelled, in order

    def note(self, line):
        with open(self.log, 'a') as out:
            out.write(line + '\n')

    def read_exact(self, n, deadline):
        while len(self.pending) < n:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError()
            self.sock.settimeout(min(left, 0.5))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                raise Closed() from e
            if not chunk:
                raise Closed()
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_message(self, deadline):
        (length,) = struct.unpack('>I', self.read_exact(4, deadline))
        if length == 0:
            self.note('ka')
            return None, b''
        body = self.read_exact(length, deadline)
        self.note('msg %d %s' % (body[0], body[1:].hex()))
        if body[0] == REQUEST and len(body) == 13:
            self.requests.append(struct.unpack('>III', body[1:13]))
            self.unanswered.append(self.requests[-1])
        if body[0] == CANCEL and len(body) == 13:
            cancelled = struct.unpack('>III', body[1:13])
            if cancelled in self.unanswered:
                self.unanswered.remove(cancelled)
        return body[0], body[1:]


def run_steps(conn, script):
    info_hash = bytes.fromhex(script.get('info_hash', '00' * 20))
    data_path = script.get('data')
    data = open(data_path, 'rb').read() if data_path else b''
    piece_length = script.get('piece_length', 32768)
    for number, step in enumerate(script['steps']):
        try:
            if 'handshake' in step:
                got = conn.read_exact(68, time.time() + 20)
                conn.note('hs %s %s %s' % (got[28:48].hex(), got[48:68].hex(), got[20:28].hex()))
                spec = step['handshake']
                peer_id = got[48:68] if spec.get('peer_id') == 'echo' else bytes.fromhex(
                    spec.get('peer_id', (b'-TS0001-' + b'7' * 12).hex()))
                their_hash = bytes.fromhex(spec['info_hash']) if 'info_hash' in spec else info_hash
                conn.sock.sendall(bt_wire.handshake(their_hash, peer_id))
            elif 'send' in step:
                conn.sock.sendall(bt_wire.message(step['send'][0], bytes.fromhex(step['send'][1])))
            elif 'filler' in step:
                msg_id, length = step['filler']
                conn.sock.sendall(struct.pack('>IB', length, msg_id) + bytes(length - 1))
            elif 'raw' in step:
                conn.sock.sendall(bytes.fromhex(step['raw']))
            elif 'expect' in step:
                deadline = time.time() + 20
                seen = 0
                while seen < step.get('count', 1):
                    msg_id, _ = conn.read_message(deadline)
                    if msg_id == step['expect']:
                        seen += 1
            elif 'serve' in step:
                deadline = time.time() + 30
                served = 0
                while served < step['serve']:
                    if not conn.unanswered:
                        conn.read_message(deadline)
                        continue
                    if step.get('by_begin'):
                        conn.unanswered.sort(key=lambda r: r[1])
                    index, begin, length = conn.unanswered.pop(0)
                    start = index * piece_length + begin
                    block = data[start:start + length]
                    head = struct.pack('>IBII', 9 + len(block) + step.get('length_delta', 0), 7, index, begin)
                    conn.sock.sendall(head + block)
                    served += 1
            elif 'answer_first' in step:
                index, begin, length = conn.requests[0]
                start = index * piece_length + begin
                conn.sock.sendall(bt_wire.piece(index, begin, data[start:start + length]))
            elif 'wait_file' in step:
                deadline = time.time() + 60
                while not os.path.exists(step['wait_file']) and time.time() < deadline:
                    time.sleep(0.02)
            elif 'drain' in step:
                deadline = time.time() + step['drain']
                try:
                    while True:
                        conn.read_message(deadline)
                except TimeoutError:
                    pass
            elif 'until_closed' in step:
                deadline = time.time() + step['until_closed']
                while True:
                    conn.read_message(deadline)
        except TimeoutError:
            conn.note('timeout %d' % number)
        except Closed:
            conn.note('closed')
            return
    # The script is over: read on until the box goes, so that what it sends is logged.
    try:
        deadline = time.time() + 60
        while True:
            conn.read_message(deadline)
    except (TimeoutError, Closed):
        conn.note('closed')


def main():
    lifetime = float(sys.argv[1])
    script = json.loads(sys.argv[2])
    log = sys.argv[3]
    open(log, 'w').close()

    refuse_until = script.get('refuse_until_file')

    def serve(sock):
        if refuse_until is not None and not os.path.exists(refuse_until):
            Conn(sock, log).note('refused')
            sock.close()
            return
        try:
            run_steps(Conn(sock, log), script)
        except OSError:
            pass
        finally:
            sock.close()

    scripted_peer.run(serve, lifetime)


if __name__ == '__main__':
    main()
