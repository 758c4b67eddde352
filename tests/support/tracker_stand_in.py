#!/usr/bin/env python3
"""A BitTorrent tracker stand-in on 127.0.0.1 (http.server) that answers announces from a table,
for the answers a real tracker does not give on request: failures, odd peer lists, long bodies,
bodies without a length, answers that never come.

Usage: tracker_stand_in.py LIFETIME RULES LOG
It prints "port=N" once it listens and ends when its standard input closes or LIFETIME seconds
have passed.

RULES: a JSON object whose keys are request paths (the target before "?") and whose values
describe the answer (every field optional):
  body_hex   the body, hexadecimal ("" by default)
  status     the status code (200)
  no_length  send no Content-Length; the close of the connection ends the body
  stall      read the request and never answer
Paths without a rule get 404.

LOG: one JSON object per request and line, written before the answer: "line" (the request line
as sent), "path", "query", "headers" ([[name, value], ...] in order).
"""

import http.server
import json
import sys
import threading

STOP = threading.Event()


def main():
    lifetime = float(sys.argv[1])
    with open(sys.argv[2]) as f:
        rules = json.load(f)
    log = open(sys.argv[3], "a", buffering=1)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path, _, query = self.path.partition("?")
            record = {"line": self.requestline, "path": path, "query": query,
                      "headers": [[k, v] for k, v in self.headers.items()]}
            with log_lock:
                log.write(json.dumps(record) + "\n")
            rule = rules.get(path)
            if rule is None:
                self.send_error(404)
                return
            if rule.get("stall"):
                STOP.wait()
                return
            body = bytes.fromhex(rule.get("body_hex", ""))
            self.send_response(rule.get("status", 200))
            self.send_header("Content-Type", "text/plain")
            if not rule.get("no_length"):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port=%d" % server.server_address[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        STOP.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    STOP.wait(lifetime)
    STOP.set()
    server.shutdown()


if __name__ == "__main__":
    main()
