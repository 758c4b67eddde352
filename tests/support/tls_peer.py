#!/usr/bin/env python3
"""Loopback TLS server for the engine's TLS sockets: it does what each connection's client asks in
plaintext lines, so that a test controls how many bytes come and how the stream ends.

Usage: tls_peer.py LIFETIME SCRIPT LOG
  SCRIPT  JSON {"cert": PEM file, "key": PEM file}
  LOG     file that gets one line per connection when it ends: "close_notify" when the client
          ended it with close_notify, "eof" when the connection just closed, "bye" when the server
          ended it on a command, "failed" for a handshake that did not complete.
It prints its port once it listens and ends when its standard input closes or LIFETIME seconds
have passed.

Commands, one per line:
  send N   N bytes of the connection's stream, whose byte k is k % 251 (k counts from the first
           byte this connection sent)
  close    close the connection without close_notify
  notify   send close_notify, then close
  (any other line is ignored; nothing is sent until the next command)
"""

import json
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_peer  # noqa: E402


def log(path, line):
    with LOG_LOCK:
        with open(path, 'a') as out:
            out.write(line + '\n')


LOG_LOCK = threading.Lock()


def pattern(offset, count):
    return bytes((k % 251) for k in range(offset, offset + count))


def serve(conn, context, log_path):
    try:
        tls = context.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)
    except (ssl.SSLError, OSError):
        log(log_path, 'failed')
        conn.close()
        return
    sent = 0
    pending = b''
    try:
        while True:
            while b'\n' not in pending:
                data = tls.recv(65536)
                if not data:
                    log(log_path, 'close_notify')
                    tls.close()
                    return
                pending += data
            line, pending = pending.split(b'\n', 1)
            words = line.decode().split()
            if words[:1] == ['send']:
                count = int(words[1])
                tls.sendall(pattern(sent, count))
                sent += count
            elif words[:1] == ['close']:
                log(log_path, 'bye')
                tls.close()  # the TCP end only: no alert goes out
                return
            elif words[:1] == ['notify']:
                log(log_path, 'bye')
                tls.unwrap().close()
                return
    except ssl.SSLEOFError:
        log(log_path, 'eof')
    except (ssl.SSLError, OSError):
        log(log_path, 'eof')
    try:
        tls.close()
    except OSError:
        pass


def main():
    lifetime = float(sys.argv[1])
    script = json.loads(sys.argv[2])
    log_path = sys.argv[3]
    open(log_path, 'w').close()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(script['cert'], script['key'])
    scripted_peer.run(lambda conn: serve(conn, context, log_path), lifetime)


if __name__ == '__main__':
    main()
