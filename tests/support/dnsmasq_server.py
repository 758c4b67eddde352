#!/usr/bin/env python3
"""Runs dnsmasq as a test peer on 127.0.0.1 at a free UDP port, inside a folder of the test's, and
stops it again.

Usage: dnsmasq_server.py LIFETIME DIR [dnsmasq option ...]
dnsmasq answers DNS from its options alone (no upstream servers, no hosts file, no configuration
file). The program prints the port once dnsmasq answers (or "0" when it could not be started) and
stops dnsmasq when its standard input closes or LIFETIME seconds have passed.
"""

import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def dns_answers(port):
    query = struct.pack('>HHHHHH', 1, 0x0100, 1, 0, 0, 0) + b'\x05ready\x00' + struct.pack('>HH', 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    try:
        s.sendto(query, ('127.0.0.1', port))
        s.recv(1024)
        return True
    except OSError:
        return False
    finally:
        s.close()


def start_dnsmasq(folder, options):
    port = free_port()
    command = ['dnsmasq', '--keep-in-foreground', '--no-resolv', '--no-hosts', '--conf-file=/dev/null',
               '--port=%d' % port, '--listen-address=127.0.0.1', '--bind-interfaces', '--pid-file=',
               '--log-facility=' + os.path.join(folder, 'dnsmasq.log')] + options
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    return child, port, dns_answers


def main():
    lifetime, folder = float(sys.argv[1]), sys.argv[2]
    child = None
    for _ in range(3):  # another test may take the free port before dnsmasq binds it
        try:
            child, port, answers = start_dnsmasq(folder, sys.argv[3:])
        except OSError:
            break
        deadline = time.monotonic() + 5
        while child.poll() is None and time.monotonic() < deadline and not answers(port):
            time.sleep(0.05)
        if child.poll() is None and answers(port):
            break
        if child.poll() is None:
            child.kill()
        child.wait()
        child = None
    if child is None:
        print(0, flush=True)
        return
    # The test's helper ends this program with SIGTERM right after closing its input.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(port, flush=True)
    try:
        ender = threading.Thread(target=sys.stdin.read, daemon=True)
        ender.start()
        ender.join(lifetime)
    finally:
        child.terminate()
        try:
            child.wait(5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


if __name__ == '__main__':
    main()
