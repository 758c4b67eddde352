#!/usr/bin/env python3
"""LAN device stand-ins: small HTTP servers on addresses of 127.0.0.0/8 that play other boxes
answering "GET /vk_server_info" (the probed service lies outside the system, so only the request
the box sends and the answer's "Cookie:" line matter).

Usage: lan_device.py --lifetime SECONDS --devices FILE --log FILE
Prints "port=P" once every device listens, and ends when its standard input closes or the
lifetime has passed. P is chosen so that P, P+1 and P+2 are free on every address (nothing else
of this machine answers a probe of those ports).

Devices: a JSON list of objects (every field optional but address):
  address   "127.0.0.2"
  offset    the device listens on P + offset (0)
  answer    "cookie"  (default) "HTTP/1.1 200 OK", "Cookie: <cookie>", an empty body
            "none"    the same without a Cookie line
            "no_crlf" the head's lines, then "Cookie: <cookie>" and nothing after it
            "noise"   1,024 bytes of a fixed pseudo-random sequence, no Cookie line
            "close"   reads the request and closes without a byte
            "stall"   reads the request and keeps the connection without a byte
  cookie    the cookie line's value ("TE=device")

Log: one JSON line per request a device read: {"seq", "address", "port", "from", "request", "raw"}
(the request as Latin-1 text up to and with its first empty line, and every byte read, at most
4096).
"""

import argparse
import json
import os
import random
import select
import socket
import sys
import threading
import time

lock = threading.Lock()
sequence = [0]


def free_base_port():
    """A port P with P..P+2 bindable on the wildcard address: no socket of any address holds them."""
    rng = random.Random(os.getpid() ^ int(time.time() * 1000))
    for _ in range(200):
        base = rng.randrange(20000, 60000)
        ok = True
        for port in range(base, base + 3):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                ok = False
            finally:
                s.close()
            if not ok:
                break
        if ok:
            return base
    raise SystemExit("no free port range")


def answer_bytes(device):
    cookie = device.get("cookie", "TE=device")
    kind = device.get("answer", "cookie")
    head = "HTTP/1.1 200 OK\r\nServer: lan-device\r\n"
    if kind == "cookie":
        return (head + "Cookie: " + cookie + "\r\nContent-Length: 0\r\n\r\n").encode("latin-1")
    if kind == "none":
        return (head + "Content-Length: 0\r\n\r\n").encode("latin-1")
    if kind == "no_crlf":
        return (head + "Cookie: " + cookie).encode("latin-1")
    if kind == "noise":
        rng = random.Random(1024)
        return bytes(rng.randrange(256) for _ in range(1024)).replace(b"Cookie:", b"cookie:")
    return b""


def serve(conn, peer, device, port, log_path):
    conn.settimeout(5)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < 4096:
            piece = conn.recv(4096)
            if not piece:
                break
            data += piece
        head = data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n" if b"\r\n\r\n" in data else data
        with lock:
            sequence[0] += 1
            record = {"seq": sequence[0], "address": device["address"], "port": port,
                      "from": peer[0], "request": head[:4096].decode("latin-1"),
                      "raw": data[:4096].decode("latin-1")}
            with open(log_path, "a") as log:
                log.write(json.dumps(record) + "\n")
        if device.get("answer") == "stall":
            conn.settimeout(None)
            while conn.recv(4096):
                pass
            return
        conn.sendall(answer_bytes(device))
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, required=True)
    parser.add_argument("--devices", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    with open(args.devices) as f:
        devices = json.load(f)
    base = free_base_port()
    listeners = {}
    for device in devices:
        port = base + int(device.get("offset", 0))
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((device["address"], port))
        s.listen(64)
        listeners[s] = (device, port)
    open(args.log, "w").close()
    print("port=%d" % base, flush=True)
    end = time.time() + args.lifetime
    watched = list(listeners) + [sys.stdin]
    while time.time() < end:
        ready, _, _ = select.select(watched, [], [], 0.2)
        for r in ready:
            if r is sys.stdin:
                if not sys.stdin.buffer.read1(1):
                    return
                continue
            conn, peer = r.accept()
            device, port = listeners[r]
            threading.Thread(target=serve, args=(conn, peer, device, port, args.log), daemon=True).start()


if __name__ == "__main__":
    main()
