#!/usr/bin/env python3
"""Loopback stand-in for a peer's HTTP tunnel responder, written from the tunnel's wire rules.

The engine's tunnelled socket sends "POST /p2p/index.html" requests whose body is stream data and
"GET /p2p/index.html" requests that ask for data; every request is answered by one HTTP response
whose body carries the peer's stream bytes. This responder reads requests from each connection,
logs every request, and answers from a script, one answer per request in arrival order.

Usage: tunnel_responder.py LIFETIME SCRIPT LOG
  SCRIPT  JSON list of answers; a request past the end of the list gets none.
  LOG     file that gets one line per request: the hex of its head, a blank, the hex of its body.
It prints its port once it listens and ends when its standard input closes or LIFETIME seconds
have passed.

ANSWER (every field optional):
  body        hex of the response body (default empty)
  no_length   leave the Content-Length line out
  raw         hex of the whole response as it goes on the wire (replaces the fields above)
  none        send nothing for this request
  writes      sizes of the writes the response is cut into (a short pause between them)
  close       close the connection after this answer
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_peer  # noqa: E402


def read_request(conn, pending):
    """(head bytes, body bytes, rest) of the next request, or None when the client closed."""
    while b'\r\n\r\n' not in pending:
        data = conn.recv(65536)
        if not data:
            return None
        pending += data
    end = pending.index(b'\r\n\r\n') + 4
    head, pending = pending[:end], pending[end:]
    length = 0
    for line in head.split(b'\r\n'):
        if line.lower().startswith(b'content-length:'):
            length = int(line.split(b':', 1)[1].strip())
    while len(pending) < length:
        data = conn.recv(65536)
        if not data:
            return None
        pending += data
    return head, pending[:length], pending[length:]


def response_of(answer):
    if 'raw' in answer:
        return bytes.fromhex(answer['raw'])
    body = bytes.fromhex(answer.get('body', ''))
    head = b'HTTP/1.1 200 OK\r\n'
    if not answer.get('no_length'):
        head += b'Content-Length: %d\r\n' % len(body)
    return head + b'\r\n' + body


def send(conn, data, writes):
    for size in writes:
        if not data:
            return
        conn.sendall(data[:size])
        data = data[size:]
        time.sleep(0.05)
    if data:
        conn.sendall(data)


class Responder:
    def __init__(self, script):
        self.script = script

    def serve(self, conn):
        pending = b''
        with conn:
            try:
                while True:
                    request = read_request(conn, pending)
                    if request is None:
                        return
                    head, body, pending = request
                    answer = self.script.take('%s %s' % (head.hex(), body.hex())) or {'none': True}
                    if not answer.get('none'):
                        send(conn, response_of(answer), answer.get('writes', []))
                    if answer.get('close'):
                        return
            except OSError:
                return


def main():
    lifetime, answers, log_path = float(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
    scripted_peer.run(Responder(scripted_peer.Script(answers, log_path)).serve, lifetime)


if __name__ == '__main__':
    main()
