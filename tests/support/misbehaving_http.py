#!/usr/bin/env python3
"""An HTTP/1.1 server on 127.0.0.1 that answers from a table and misbehaves on request, for the
cases a well-behaved server (nginx) cannot show: a head written a byte at a time, an answer that
stops half-way or never comes, a wrong Content-Length, a path accepted only in one spelling.

Usage: misbehaving_http.py --rules FILE --log FILE [--lifetime SECONDS]
It prints "port=N" once it listens and ends when its standard input closes or the lifetime passed.

Rules: a JSON object whose keys are request targets exactly as sent (bytes read as Latin-1) and
whose values describe the answer (every field optional):
  status        status code (200)
  reason        reason phrase ("OK" or a generic one)
  headers       [[name, value], ...] sent after the status line
  body          the body as Latin-1 text; or
  body_file     a file whose content is the body
  ranges        answer "Range: bytes=A-" or "bytes=A-B" with 206 and Content-Range (body_file only)
  range_shift   with ranges: the answer starts this many bytes after (negative: before) the asked
                start, at 0 at the earliest, and ends where asked, labelled as what it is
  range_cap     with ranges: at most this many bytes per answer, labelled as what they are
  range_total   with ranges: the total that Content-Range states (default: the file's size)
  length        the Content-Length value sent: a number, or null for none (default: the body's,
                none for a chunked body); a body without length and not chunked ends with the
                connection
  chunked       send the body in chunks of this many bytes (the last one shorter), then the last
                chunk "0" and an empty trailer
  chunk_format  %-format of the chunk-size lines ("%x"; "%010x" pads, "%X" upper case)
  transfer_encoding  the Transfer-Encoding value sent with chunked ("chunked")
  head_write_size  bytes per write of the head, with a 5 ms pause between writes
  body_bytes    send only this many body bytes, then stop as `then` says
  then          "stall" (keep the connection, send nothing more), "reset" (end it with a TCP reset)
                or "close" (the default)
  rate          send the body at about this many bytes a second (per connection)
  stall         read the request and never answer
  close         close the connection after the answer
  reset_after   keep the connection this many seconds after the answer, then reset it (RST)
  corrupt_once  [offset, length]: the first answer whose body holds byte `offset` of the file has
                those bytes inverted; every later answer carries them as they are (a block that
                fails its check once and is right when fetched again)
A value may also be a list of rules: the n-th request of that target gets the n-th rule, the last
one repeating. Requests of targets without a rule get 404.

A request that declares a Content-Length has its body read before the answer (for at most 3 s; a
body that stops short is answered as it is).

Log: one line per request, tab-separated: connection number, target, Range, Cookie, Host, method,
body bytes received, SHA-256 of the body. Beside it, LOG.served: one line per write of an answer,
the target and the bytes written (head and body), tab-separated.
"""

import argparse
import hashlib
import json
import os
import re
import socket
import struct
import sys
import threading
import time

STOP = threading.Event()
CORRUPTED = set()  # targets whose corrupt_once bytes went out
CORRUPTED_LOCK = threading.Lock()


def read_head(conn, pending):
    while b"\r\n\r\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def read_body(conn, pending, length):
    """The request body of `length` bytes (fewer when the client stops sending), and the bytes after it."""
    conn.settimeout(3)
    try:
        while len(pending) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            pending += chunk
    except socket.timeout:
        pass
    finally:
        conn.settimeout(None)
    return pending[:length], pending[length:]


def header(lines, name):
    for line in lines[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return ""


def chunk_encode(body, size, line_format):
    pieces = []
    for at in range(0, len(body), size):
        piece = body[at:at + size]
        pieces.append((line_format % len(piece)).encode("latin-1") + b"\r\n" + piece + b"\r\n")
    pieces.append(b"0\r\n\r\n")
    return b"".join(pieces)


CHUNKED = {}  # encoded bodies by (file, chunk size, format): a benchmark asks for a large one again


def chunked_body(rule, body):
    key = (rule.get("body_file"), rule["chunked"], rule.get("chunk_format", "%x"))
    if key[0] is None or rule.get("ranges") or rule.get("corrupt_once"):
        return chunk_encode(body, key[1], key[2])
    if key not in CHUNKED:
        CHUNKED[key] = chunk_encode(body, key[1], key[2])
    return CHUNKED[key]


def corrupt_once(rule, target, body, start):
    """The body (file bytes from `start`) with the rule's bytes inverted, the first time only."""
    offset, length = rule["corrupt_once"]
    if not start <= offset < start + len(body):
        return body
    with CORRUPTED_LOCK:
        if target in CORRUPTED:
            return body
        CORRUPTED.add(target)
    at = offset - start
    end = min(len(body), at + length)
    return body[:at] + bytes(b ^ 0xFF for b in body[at:end]) + body[end:]


def body_of(rule, range_header, target=""):
    if "body_file" in rule:
        with open(rule["body_file"], "rb") as f:
            body = f.read()
    else:
        body = rule.get("body", "").encode("latin-1")
    status = rule.get("status", 200)
    extra = []
    start = 0
    match = re.match(r"bytes=(\d+)-(\d*)$", range_header)
    if rule.get("ranges") and match:
        first = int(match.group(1))
        last = int(match.group(2)) if match.group(2) else len(body) - 1
        shift = rule.get("range_shift", 0)
        first = max(0, first + shift)
        last = max(first, last)
        last = min(last, len(body) - 1)
        if rule.get("range_cap"):
            last = min(last, first + rule["range_cap"] - 1)
        total = rule.get("range_total", len(body))
        extra.append(("Content-Range", "bytes %d-%d/%d" % (first, last, total)))
        body = body[first:last + 1]
        start = first
        status = 206
    if rule.get("corrupt_once"):
        body = corrupt_once(rule, target, body, start)
    if rule.get("chunked"):
        body = chunked_body(rule, body)
        extra.append(("Transfer-Encoding", rule.get("transfer_encoding", "chunked")))
    return status, extra, body


def send_body(conn, body, rate):
    if not rate:
        conn.sendall(body)
        return
    step = max(1, rate // 20)
    for at in range(0, len(body), step):
        if STOP.is_set():
            return
        conn.sendall(body[at:at + step])
        time.sleep(0.05)


class Counted:
    """A connection whose writes are logged as bytes served for one target."""

    def __init__(self, conn, target, log):
        self.conn, self.target, self.log = conn, target, log

    def sendall(self, data):
        with self.log["lock"]:
            self.log["served"].write("%s\t%d\n" % (self.target, len(data)))
            self.log["served"].flush()
        self.conn.sendall(data)

    def setsockopt(self, *args):
        self.conn.setsockopt(*args)


def answer(conn, rule, range_header, target=""):
    if rule.get("stall"):
        STOP.wait()
        return False
    status, extra, body = body_of(rule, range_header, target)
    reason = rule.get("reason", "OK" if status < 300 else "Answer")
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    length = rule.get("length", None if rule.get("chunked") else len(body))
    if length is not None:
        lines.append("Content-Length: %d" % length)
    for name, value in extra + [tuple(h) for h in rule.get("headers", [])]:
        lines.append("%s: %s" % (name, value))
    if rule.get("close"):
        lines.append("Connection: close")
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    step = rule.get("head_write_size", 0)
    if step:
        for i in range(0, len(head), step):
            conn.sendall(head[i:i + step])
            time.sleep(0.005)
    else:
        conn.sendall(head)
    if "body_bytes" in rule:
        conn.sendall(body[:rule["body_bytes"]])
        if rule.get("then") == "stall":
            STOP.wait()
        elif rule.get("then") == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return False
    send_body(conn, body, rule.get("rate"))
    delimited = length is not None or rule.get("chunked")
    return delimited and not rule.get("close")


def serve(conn, number, rules, log):
    pending = b""
    try:
        while not STOP.is_set():
            head, pending = read_head(conn, pending)
            if head is None:
                return
            lines = head.split("\r\n")
            parts = lines[0].split(" ")
            target = parts[1] if len(parts) > 1 else ""
            range_header = header(lines, "range")
            declared = header(lines, "content-length")
            body = b""
            if declared.isdigit():
                body, pending = read_body(conn, pending, int(declared))
            with log["lock"]:
                log["file"].write("%d\t%s\t%s\t%s\t%s\t%s\t%d\t%s\n" % (
                    number, target, range_header, header(lines, "cookie"), header(lines, "host"), parts[0],
                    len(body), hashlib.sha256(body).hexdigest()))
                log["file"].flush()
            rule = rules.get(target, {"status": 404, "body": "not here"})
            if isinstance(rule, list):
                with log["lock"]:
                    seen = log["seen"].get(target, 0)
                    log["seen"][target] = seen + 1
                rule = rule[min(seen, len(rule) - 1)]
            if not answer(Counted(conn, target, log), rule, range_header, target):
                return
            if rule.get("reset_after") is not None:
                time.sleep(rule["reset_after"])
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rules", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    with open(args.rules, encoding="utf-8") as f:
        rules = json.load(f)
    log = {"file": open(args.log, "a", encoding="latin-1"), "served": open(args.log + ".served", "a", encoding="latin-1"),
           "lock": threading.Lock(), "seen": {}}

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    print("port=%d" % listener.getsockname()[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        STOP.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    deadline = time.monotonic() + args.lifetime
    number = 0
    while not STOP.is_set() and time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        number += 1
        threading.Thread(target=serve, args=(conn, number, rules, log), daemon=True).start()
    STOP.set()
    os._exit(0)


if __name__ == "__main__":
    main()
