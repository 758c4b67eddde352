#!/usr/bin/env python3
"""Loopback stand-in for an embedder's command server, the peer of the engine's command proxy.

A command is a packet: the 12-byte head {u32 version, u32 sequence, u32 body length},
little-endian, then the body. With --http each command arrives as the body of an HTTP POST and each
reply goes out after an HTTP response head; with --cipher command bodies arrive enciphered with the
hub body cipher (AES-128-ECB under the MD5 of the packet's first 8 bytes, see hubsim.py) and reply
bodies are enciphered the same way. The server deciphers on its own, logs every command and
answers from a script, one answer per command in arrival order.

Usage: cmd_server.py LIFETIME SCRIPT LOG [--http] [--cipher]
  SCRIPT  JSON list of answers; a command past the end of the list gets none.
  LOG     file that gets one line per command: the hex of its HTTP head, of the packet as it came
          and of the deciphered body ("-" for none, "error" when it does not decipher).
It prints its port once it listens and ends when its standard input closes or LIFETIME seconds
have passed.

ANSWER (every field optional):
  packets     hex of plain reply packets (head and body); each is enciphered and given its HTTP head
              as the mode asks, and all go out in one write
  raw         hex of bytes that go out as they are, after the packets
  fill        the fill byte value of the packets' last cipher block (0 or 17 make a bad fill)
  writes      sizes of the writes the answer is cut into (a short pause between them)
  wait_file   before the last write, wait until this file exists
  close       close the connection after this answer
"""

import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_peer  # noqa: E402
from hubsim import decipher, encipher  # noqa: E402

HEAD_SIZE = 12


class Connection:
    def __init__(self, conn):
        self.conn = conn
        self.pending = b''

    def read(self, n):
        while len(self.pending) < n:
            data = self.conn.recv(65536)
            if not data:
                return None
            self.pending += data
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_head(self):
        while b'\r\n\r\n' not in self.pending:
            data = self.conn.recv(65536)
            if not data:
                return None
            self.pending += data
        end = self.pending.index(b'\r\n\r\n') + 4
        head, self.pending = self.pending[:end], self.pending[end:]
        return head


def read_command(c, http):
    """(http head, packet) or None when the client closed."""
    head = b''
    if http:
        head = c.read_head()
        if head is None:
            return None
        length = 0
        for line in head.split(b'\r\n'):
            if line.lower().startswith(b'content-length:'):
                length = int(line.split(b':', 1)[1].strip())
        packet = c.read(length)
        return None if packet is None else (head, packet)
    first = c.read(HEAD_SIZE)
    if first is None:
        return None
    body = c.read(struct.unpack('<I', first[8:12])[0])
    return None if body is None else (head, first + body)


class Server:
    def __init__(self, script, http, cipher):
        self.script, self.http, self.cipher = script, http, cipher

    def log_and_take(self, head, packet):
        plain = packet[HEAD_SIZE:]
        if self.cipher:
            plain, error = decipher(packet)
            plain = b'error' if error else plain
        fields = [head.hex() or '-', packet.hex() or '-', (plain.hex() if plain != b'error' else 'error') or '-']
        return self.script.take(' '.join(fields))

    def reply_bytes(self, answer):
        out = b''
        for text in answer.get('packets', []):
            packet = bytes.fromhex(text)
            if self.cipher:
                packet = encipher(packet, answer.get('fill'))
            if self.http:
                out += b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(packet)
            out += packet
        return out + bytes.fromhex(answer.get('raw', ''))

    def answer(self, conn, answer):
        data = self.reply_bytes(answer)
        writes = list(answer.get('writes', []))
        pieces = []
        for size in writes:
            pieces.append(data[:size])
            data = data[size:]
        pieces.append(data)
        pieces = [p for p in pieces if p]
        for i, piece in enumerate(pieces):
            if i == len(pieces) - 1 and 'wait_file' in answer:
                while not os.path.exists(answer['wait_file']):
                    time.sleep(0.02)
            conn.sendall(piece)
            time.sleep(0.05)

    def serve(self, conn):
        c = Connection(conn)
        with conn:
            try:
                while True:
                    command = read_command(c, self.http)
                    if command is None:
                        return
                    answer = self.log_and_take(*command)
                    if answer is None:
                        continue
                    self.answer(conn, answer)
                    if answer.get('close'):
                        return
            except OSError:
                return


def main():
    lifetime, answers, log_path = float(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
    flags = sys.argv[4:]
    server = Server(scripted_peer.Script(answers, log_path), '--http' in flags, '--cipher' in flags)
    scripted_peer.run(server.serve, lifetime)


if __name__ == '__main__':
    main()
