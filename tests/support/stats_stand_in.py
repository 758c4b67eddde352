#!/usr/bin/env python3
"""Loopback stand-in for the service's statistics server, the peer of kxm's start report.

It takes HTTP requests, answers each with "200 OK" and a short body, and logs one JSON line per
request: {"method", "path", "headers" (names lower-cased), "body" (text), "report" (the body read
with json.loads, or null when it is not JSON), "error" (why not)}.

Usage: stats_stand_in.py LIFETIME SCRIPT LOG
  SCRIPT  JSON list of answer bodies (texts), one per request in arrival order; past its end "ok".
It prints its port once it listens and ends when its standard input closes or LIFETIME seconds
have passed.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_peer  # noqa: E402



def answer(body):
    data = body.encode('utf-8')
    return b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % len(data) + data


def read_request(conn):
    data = b''
    while b'\r\n\r\n' not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b'\r\n\r\n')
    lines = head.decode('latin-1').split('\r\n')
    method, path, _ = (lines[0].split(' ') + ['', '', ''])[:3]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(':')
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get('content-length', '0'))
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return method, path, headers, body[:length]


def main():
    lifetime, answers, log_path = float(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
    script = scripted_peer.Script(answers, log_path)

    def serve(conn):
        with conn:
            request = read_request(conn)
            if request is None:
                return
            method, path, headers, body = request
            entry = {'method': method, 'path': path, 'headers': headers,
                     'body': body.decode('utf-8', 'replace'), 'report': None, 'error': None}
            try:
                entry['report'] = json.loads(body)
            except ValueError as problem:
                entry['error'] = str(problem)
            body = script.take(json.dumps(entry, sort_keys=True))
            conn.sendall(answer('ok' if body is None else body))

    scripted_peer.run(serve, lifetime)


if __name__ == '__main__':
    main()
