#!/usr/bin/env python3
"""Runs a Debian server program as a test peer on 127.0.0.1 at a free port, inside a folder of the
test's, and stops it again.

Usage: peer_daemon.py LIFETIME DIR nginx
       peer_daemon.py LIFETIME DIR dnsmasq [dnsmasq option ...]
nginx serves DIR/www over TCP; dnsmasq answers DNS over UDP from its options alone (no upstream
servers, no hosts file, no configuration file). The program prints the port once the peer answers
(or "0" when it could not be started) and stops the peer when its standard input closes or LIFETIME
seconds have passed.
"""

import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

NGINX_CONF = '''daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {dir}/tmp;
    proxy_temp_path {dir}/tmp;
    fastcgi_temp_path {dir}/tmp;
    uwsgi_temp_path {dir}/tmp;
    scgi_temp_path {dir}/tmp;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
    }}
}}
'''


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tcp_answers(port):
    try:
        socket.create_connection(('127.0.0.1', port), 0.2).close()
        return True
    except OSError:
        return False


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


def start_nginx(folder):
    port = free_port(socket.SOCK_STREAM)
    os.makedirs(os.path.join(folder, 'tmp'), exist_ok=True)
    os.makedirs(os.path.join(folder, 'www'), exist_ok=True)
    conf = os.path.join(folder, 'nginx.conf')
    with open(conf, 'w') as f:
        f.write(NGINX_CONF.format(dir=folder, port=port))
    child = subprocess.Popen(['nginx', '-p', folder, '-c', conf, '-e', os.path.join(folder, 'error.log')],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return child, port, tcp_answers


def start_dnsmasq(folder, options):
    port = free_port(socket.SOCK_DGRAM)
    command = ['dnsmasq', '--keep-in-foreground', '--no-resolv', '--no-hosts', '--conf-file=/dev/null',
               '--port=%d' % port, '--listen-address=127.0.0.1', '--bind-interfaces', '--pid-file=',
               '--log-facility=' + os.path.join(folder, 'dnsmasq.log')] + options
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    return child, port, dns_answers


def main():
    lifetime, folder, program = float(sys.argv[1]), sys.argv[2], sys.argv[3]
    child = None
    for _ in range(3):  # another test may take the free port before the peer binds it
        try:
            child, port, answers = start_nginx(folder) if program == 'nginx' else start_dnsmasq(folder, sys.argv[4:])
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
    print(port, flush=True)
    # The test's helper ends this program with SIGTERM right after closing its input.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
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
