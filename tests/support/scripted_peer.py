#!/usr/bin/env python3
"""The common part of the scripted loopback peers (tunnel_responder.py, cmd_server.py): a TCP
listener on 127.0.0.1 at a port the system picks, one thread per connection, a script of answers
taken one per request in arrival order, a log file with one line per request, and the end of the
program when its standard input closes or its lifetime has passed.
"""

import socket
import sys
import threading


class Script:
    """Answers taken in order (None once used up) and the log they are taken against."""

    def __init__(self, answers, log_path):
        self.answers = answers
        self.log_path = log_path
        self.lock = threading.Lock()
        self.next = 0
        open(log_path, 'w').close()

    def take(self, log_line):
        with self.lock:
            with open(self.log_path, 'a') as log:
                log.write(log_line + '\n')
            answer = self.answers[self.next] if self.next < len(self.answers) else None
            self.next += 1
        return answer


def run(serve, lifetime, rcvbuf=None):
    """Serves every connection with serve(conn) until stdin closes or `lifetime` seconds pass.
    rcvbuf, when given, is the receive buffer of every connection (set before listening, so that
    the window the peer sees is that small from the start)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf is not None:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    listener.bind(('127.0.0.1', 0))
    listener.listen(8)

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(lifetime)
