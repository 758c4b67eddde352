#!/usr/bin/env python3
"""Loopback stand-in for the service's box-login and login-portal servers.

Packets are plain (not enciphered): a 20-byte little-endian head {u32 version 100, u32 sequence,
u32 length after byte 12, u32 client word 0, u16 0, u16 command}, then the body; texts are a u32
count and the bytes. Requests: 1 login {text user name, u8 0, u32 0, u8 15, text version, text
encrypted password (two RSA PKCS#1 v1.5 blocks), text peer id, text password digest} and 23 portal
{u8 15, text version, text failed host, text address, u16 failed port, u32 3}. Answers: 2 login
{u8 result; when 0: u64 user id, text, u64, u8, text ticket} and 24 portal {u32 count, per server
text address and u16 port}.

Usage: login_stand_in.py LIFETIME SCRIPT LOG LISTENERS KEY
  SCRIPT     JSON list of answers, one per request in arrival order (on any listener):
               {"result": r, "user_id": u, "ticket": "t"}    a login answer
               {"servers": [[address, port], ...]}          a portal answer; a port "$k" is the
                                                           port of listener k
               {"close": true}                              close without answering
               {"silent": true}                             never answer
             a request past the end of the list is closed without an answer.
  LOG        one JSON line per request: its listener's number, the head and the fields; a login's
             RSA blocks decrypted with KEY ("blocks", texts) and "length_ok" (the head's length
             word matches the packet).
  LISTENERS  how many listeners to open on 127.0.0.1; their ports are printed on one line.
  KEY        PEM private key file (openssl genrsa) that decrypts the password blocks.
It ends when its standard input closes or LIFETIME seconds have passed.
"""

import json
import socket
import struct
import sys
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

HEAD = struct.Struct('<IIIIHH')


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError('short packet')
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack('<H', self.take(2))[0]

    def u32(self):
        return struct.unpack('<I', self.take(4))[0]

    def text(self):
        return self.take(self.u32())


def text(data):
    return struct.pack('<I', len(data)) + data


def packet(command, body):
    return HEAD.pack(100, 7, 8 + len(body), 0, 0, command) + body


def main():
    lifetime, answers, log_path = float(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
    listeners, key_path = int(sys.argv[4]), sys.argv[5]
    with open(key_path, 'rb') as key_file:
        key = serialization.load_pem_private_key(key_file.read(), password=None)
    lock = threading.Lock()
    state = {'next': 0}
    open(log_path, 'w').close()
    sockets = []
    for _ in range(listeners):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(('127.0.0.1', 0))
        listener.listen(8)
        sockets.append(listener)
    ports = [s.getsockname()[1] for s in sockets]

    def read_packet(conn):
        data = b''
        while True:
            if len(data) >= 12:
                total = 12 + struct.unpack('<I', data[8:12])[0]
                if len(data) >= total:
                    return data[:total]
            piece = conn.recv(65536)
            if not piece:
                return None
            data += piece

    def describe(number, data):
        version, sequence, length, client, reserved, command = HEAD.unpack(data[:20])
        entry = {'listener': number, 'version': version, 'sequence': sequence, 'client_word': client,
                 'reserved': reserved, 'command': command, 'length_ok': length == len(data) - 12}
        reader = Reader(data[20:])
        if command == 1:
            entry['name'] = reader.text().decode('latin-1')
            entry['zero8'], entry['zero32'], entry['fixed'] = reader.u8(), reader.u32(), reader.u8()
            entry['version_text'] = reader.text().decode('latin-1')
            encrypted = reader.text()
            entry['encrypted_length'] = len(encrypted)
            size = key.key_size // 8
            entry['blocks'] = [key.decrypt(encrypted[i:i + size], padding.PKCS1v15()).decode('latin-1')
                               for i in range(0, len(encrypted), size)]
            entry['peer_id'] = reader.text().decode('latin-1')
            entry['digest'] = reader.text().decode('latin-1')
        elif command == 23:
            entry['fixed'] = reader.u8()
            entry['version_text'] = reader.text().decode('latin-1')
            entry['host'] = reader.text().decode('latin-1')
            entry['address'] = reader.text().decode('latin-1')
            entry['port'] = reader.u16()
            entry['value'] = reader.u32()
        entry['spare'] = len(data) - 20 - reader.at
        return entry

    def answer_bytes(answer):
        if 'result' in answer:
            body = struct.pack('<B', answer['result'])
            if answer['result'] == 0:
                body += struct.pack('<Q', answer.get('user_id', 0)) + text(b'nick') + struct.pack('<QB', 5, 6)
                body += text(answer.get('ticket', '').encode('latin-1'))
            return packet(2, body)
        servers = answer['servers']
        body = struct.pack('<I', len(servers))
        for address, port in servers:
            if isinstance(port, str):
                port = ports[int(port[1:])]
            body += text(address.encode('latin-1')) + struct.pack('<H', port)
        return packet(24, body)

    def serve(conn, number):
        with conn:
            data = read_packet(conn)
            if data is None:
                return
            try:
                entry = describe(number, data)
            except Exception as problem:  # a packet the stand-in cannot read is logged as such
                entry = {'listener': number, 'error': str(problem)}
            with lock:
                with open(log_path, 'a') as log:
                    log.write(json.dumps(entry, sort_keys=True) + '\n')
                answer = answers[state['next']] if state['next'] < len(answers) else {'close': True}
                state['next'] += 1
            if answer.get('close'):
                return
            if answer.get('silent'):
                while conn.recv(65536):
                    pass
                return
            conn.sendall(answer_bytes(answer))
            while conn.recv(65536):
                pass

    def accept_loop(listener, number):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, number), daemon=True).start()

    for number, listener in enumerate(sockets):
        threading.Thread(target=accept_loop, args=(listener, number), daemon=True).start()
    print(' '.join(str(p) for p in ports), flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(lifetime)


if __name__ == '__main__':
    main()
