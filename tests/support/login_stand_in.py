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
import os
import socket
import struct
import sys
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_codec as cc  # noqa: E402

VERSION = 100
LOGIN_REQ = [('name', 'text'), ('zero8', 'u8'), ('zero32', 'u32'), ('fixed', 'u8'), ('version_text', 'text'),
             ('encrypted', 'text'), ('peer_id', 'text'), ('digest', 'text')]
PORTAL_REQ = [('fixed', 'u8'), ('version_text', 'text'), ('host', 'text'), ('address', 'text'), ('port', 'u16'),
              ('value', 'u32')]
LOGIN_RESP = [('result', 'u8'),
              ('rest', ('if', lambda v: v['result'] == 0,
                        [('user_id', 'u64'), ('nick', 'text'), ('value', 'u64'), ('flag', 'u8'), ('ticket', 'text')]))]
PORTAL_RESP = [('servers', ('list', [('address', 'text'), ('port', 'u16')]))]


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
        version, sequence, length, client, reserved, command = cc.HEAD.unpack(data[:cc.HEAD_SIZE])
        entry = {'listener': number, 'version': version, 'sequence': sequence, 'client_word': client,
                 'reserved': reserved, 'command': command, 'length_ok': length == len(data) - cc.CLEAR}
        layout = {1: LOGIN_REQ, 23: PORTAL_REQ}.get(command, [])
        fields, entry['spare'] = cc.decode_prefix(layout, data[cc.HEAD_SIZE:])
        for name, value in fields.items():
            entry[name] = value.decode('latin-1') if isinstance(value, bytes) else value
        if command == 1:
            encrypted = fields['encrypted']
            size = key.key_size // 8
            entry['encrypted'] = None
            entry['encrypted_length'] = len(encrypted)
            entry['blocks'] = [key.decrypt(encrypted[i:i + size], padding.PKCS1v15()).decode('latin-1')
                               for i in range(0, len(encrypted), size)]
        return entry

    def answer_bytes(answer):
        if 'result' in answer:
            values = {'result': answer['result'], 'user_id': answer.get('user_id', 0), 'nick': b'nick',
                      'value': 5, 'flag': 6, 'ticket': answer.get('ticket', '').encode('latin-1')}
            return cc.build_packet(VERSION, 7, 0, 2, cc.encode(LOGIN_RESP, values))
        servers = [{'address': address.encode('latin-1'), 'port': ports[int(port[1:])] if isinstance(port, str) else port}
                   for address, port in answer['servers']]
        return cc.build_packet(VERSION, 7, 0, 24, cc.encode(PORTAL_RESP, {'servers': servers}))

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
