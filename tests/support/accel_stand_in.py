#!/usr/bin/env python3
"""Loopback stand-in of the cloud accelerators' servers: the offline-download (nimbo) server and the
high-speed channel's query and commit servers, all on one port (the requests tell themselves apart
by protocol version and command). Each request is one HTTP POST; the stand-in reads it with
cloud_codec, writes one line per request to the log, and answers from the script.

Usage: accel_stand_in.py LIFETIME LOG_FILE SCRIPT_FILE
It prints its port once it listens and ends when its standard input closes or the lifetime (in
seconds) has passed.

The script file is a python expression (read anew for every request): {request name: [answer, ...]},
request names 'nimbo.commit_new', 'nimbo.query', 'nimbo.commit_bt', 'nimbo.query_bt_main',
'nimbo.query_bt_sub', 'hsc.query', 'hsc.commit'. The n-th request of a name gets the n-th answer,
the last one repeating. An answer is a dict: 'fields' (the answer's values for cloud_codec), and
optionally 'plain' (send the packet unenciphered), 'drop' (close without answering), 'delay'
(seconds to wait before answering). A changed script starts every name from its first answer. A request name
without answers is closed without an answer.

Log line per request: a JSON object {'name', 'sequence', 'fields', 'headers'}, bytes as latin-1
texts.
"""

import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_codec as cc  # noqa: E402

ANSWERS = {
    'nimbo.commit_new': 'commit_new_resp',
    'nimbo.commit_bt': 'commit_bt_resp',
    'nimbo.query': 'query_resp',
    'nimbo.query_bt_main': 'query_bt_main_resp',
    'nimbo.query_bt_sub': 'query_bt_sub_resp',
    'hsc.query': 'query_resp',
    'hsc.commit': 'commit_resp',
}

lock = threading.Lock()
counts = {}
last_script = [None]


def read_message(conn):
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    _, headers, body = cc.split_http(data)
    length = int(headers.get('content-length', 0))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        body += chunk
        data += chunk
    return data


def identify(message):
    _, _, wire = cc.split_http(message)
    version = int.from_bytes(wire[:4], 'little')
    if version == cc.VERSION_NIMBO:
        name, head, fields, headers = cc.read_request(message, cc.NIMBO)
        return 'nimbo.' + name, head, fields, headers
    name, head, fields, headers = cc.read_request(message, cc.HSC)
    return 'hsc.' + name, head, fields, headers


def answer_packet(kind, name, answer, sequence):
    values = answer.get('fields', {})
    if kind == 'nimbo':
        plain = cc.nimbo_packet(name, values, sequence)
    else:
        plain = cc.hsc_packet(name, values, sequence)
    return plain if answer.get('plain') else cc.encipher(plain)


def plain(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode('latin-1')
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def serve(conn, log_path, script_path):
    try:
        answer_one(conn, log_path, script_path)
    except (cc.CodecError, OSError, ValueError, SyntaxError) as error:
        with lock, open(log_path, 'a') as log:
            log.write(json.dumps({'name': 'error', 'error': str(error)}) + '\n')


def answer_one(conn, log_path, script_path):
    with conn:
        message = read_message(conn)
        if message is None:
            return
        name, head, fields, headers = identify(message)
        with open(script_path) as f:
            text = f.read()
        # The test's own text: expressions such as b'G' * 20 are allowed.
        script = eval(text, {'__builtins__': {}})
        with lock:
            # A new script starts its answers from the first again.
            if text != last_script[0]:
                last_script[0] = text
                counts.clear()
            index = counts.get(name, 0)
            counts[name] = index + 1
            with open(log_path, 'a') as log:
                log.write(json.dumps(plain({'name': name, 'sequence': head['sequence'], 'fields': fields,
                                            'headers': headers})) + '\n')
        answers = script.get(name, [])
        if not answers:
            return
        answer = answers[min(index, len(answers) - 1)]
        if answer.get('drop'):
            return
        time.sleep(answer.get('delay', 0))
        kind = name.split('.')[0]
        packet = answer_packet(kind, ANSWERS[name], answer, head['sequence'])
        conn.sendall(cc.http_response(packet))


def accept_loop(server, log_path, script_path):
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, log_path, script_path), daemon=True).start()


def main():
    lifetime, log_path, script_path = float(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('127.0.0.1', 0))
    server.listen(64)
    open(log_path, 'a').close()
    threading.Thread(target=accept_loop, args=(server, log_path, script_path), daemon=True).start()
    print(server.getsockname()[1], flush=True)
    ended = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), ended.set()), daemon=True).start()
    ended.wait(lifetime)


if __name__ == '__main__':
    main()
