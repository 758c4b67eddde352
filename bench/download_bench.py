#!/usr/bin/env python3
"""Download bench: one random file served by nginx on 127.0.0.1 at a free port, fetched to the
local disk by kxm's engine (kxm_fetch, 5 connections), by aria2c -x5 -s5 and by curl, each several
times, the clients taking turns. Each run's wall time, CPU time (user + system) and peak RSS come
from the ended child's rusage, the same way for all three. Prints the medians and kxm's ratios.

    download_bench.py <kxm_fetch program> [--runs N] [--size-mib N] [--work DIR]

run_measured, built beside kxm_fetch, starts each client and reads its rusage.
"""
import argparse
import hashlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

RUN_TIMEOUT = 600  # seconds a client may take for one run
GOALS = {"wall": 0.8, "cpu": 0.8, "rss": 0.6}  # kxm / aria2c at most


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_random_file(path, size):
    chunk = 8 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(8 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


class Nginx:
    def __init__(self, prefix, root):
        self.prefix = prefix
        self.port = None
        self.proc = None
        self.root = root

    def start(self):
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(self.prefix, "nginx.conf")
            tmp = os.path.join(self.prefix, "tmp")
            os.makedirs(tmp, exist_ok=True)
            with open(conf, "w") as f:
                if os.geteuid() == 0:
                    f.write("user root;\n")
                f.write("worker_processes 2;\ndaemon off;\n")
                f.write("pid %s/nginx.pid;\nerror_log %s/error.log warn;\n" % (self.prefix, self.prefix))
                f.write("events { worker_connections 256; }\nhttp {\n access_log off;\n")
                for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
                    f.write(" %s_temp_path %s/%s;\n" % (kind, tmp, kind))
                f.write(" default_type application/octet-stream;\n sendfile on;\n keepalive_timeout 60;\n")
                f.write(" server {\n  listen 127.0.0.1:%d;\n  root %s;\n }\n}\n" % (self.port, self.root))
            self.proc = subprocess.Popen(["nginx", "-p", self.prefix + "/", "-c", conf, "-e",
                                          os.path.join(self.prefix, "error.log")],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return True
                except OSError:
                    time.sleep(0.05)
            self.stop()
        return False

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


def measure(runner, argv, env):
    """Runs argv to its end through run_measured: (exit status, wall s, user + system s, peak RSS KiB)."""
    proc = subprocess.run([runner, str(RUN_TIMEOUT)] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=env, text=True)
    lines = proc.stderr.strip().splitlines()
    try:
        wall, cpu, rss, status = lines[-1].split()
        return int(status), float(wall), float(cpu), int(rss)
    except (IndexError, ValueError):
        sys.stderr.write(proc.stderr)
        return -1, 0.0, 0.0, 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kxm_fetch")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--work", default=None, help="folder on the local disk (default: a temporary one)")
    args = parser.parse_args()

    for tool in ("nginx", "aria2c", "curl"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            print("download bench: %s is not installed, skipped (scripts/install-deps)" % tool)
            return 0
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"

    work = tempfile.mkdtemp(prefix="kxm_download_bench.", dir=os.path.abspath(args.work) if args.work else None)
    try:
        root = os.path.join(work, "root")
        out = os.path.join(work, "out")
        os.makedirs(root)
        os.makedirs(out)
        name = "random.bin"
        size = args.size_mib << 20
        write_random_file(os.path.join(root, name), size)
        digest = sha256_of(os.path.join(root, name))
        nginx = Nginx(work, root)
        if not nginx.start():
            print("download bench: nginx did not start")
            return 1
        try:
            return run_clients(args, nginx, name, size, digest, out)
        finally:
            nginx.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_clients(args, nginx, name, size, digest, out):
    url = "http://127.0.0.1:%d/%s" % (nginx.port, name)
    # Neither client may go through a proxy from the environment.
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    target = os.path.join(out, name)
    runner = os.path.join(os.path.dirname(os.path.abspath(args.kxm_fetch)), "run_measured")
    clients = {
        "kxm": [os.path.abspath(args.kxm_fetch), url, out, name, "5"],
        "aria2c": ["aria2c", "--no-conf", "-x5", "-s5", "-q", "--allow-overwrite=true", "--auto-file-renaming=false",
                   "-d", out, "-o", name, url],
        "curl": ["curl", "-s", "-S", "--noproxy", "*", "-o", target, url],
    }
    results = {c: [] for c in clients}
    for run in range(args.runs):
        for client, argv in clients.items():
            status, wall, cpu, rss = measure(runner, argv, env)
            ok = status == 0 and os.path.exists(target) and os.path.getsize(target) == size
            if ok and run == 0:
                ok = sha256_of(target) == digest
            if not ok:
                print("download bench: %s run %d failed (status %d)" % (client, run + 1, status))
                return 1
            results[client].append((wall, cpu, rss))
            print("  run %d %-6s wall %7.3f s  cpu %7.3f s  rss %8.1f MiB" % (run + 1, client, wall, cpu, rss / 1024.0),
                  flush=True)
            for leftover in os.listdir(out):
                os.unlink(os.path.join(out, leftover))

    def median(client, i):
        return statistics.median(r[i] for r in results[client])

    print("\ndownload bench: %d MiB from nginx on 127.0.0.1, %d runs each, medians (load %s)"
          % (size >> 20, args.runs, open("/proc/loadavg").read().split()[0]))
    print("  %-8s %10s %10s %12s %12s" % ("client", "wall s", "cpu s", "peak RSS MiB", "MiB/s"))
    for client in clients:
        wall = median(client, 0)
        print("  %-8s %10.3f %10.3f %12.1f %12.1f" % (client, wall, median(client, 1), median(client, 2) / 1024.0,
                                                       (size >> 20) / wall))
    for other in ("aria2c", "curl"):
        ratios = [median("kxm", i) / median(other, i) for i in range(3)]
        line = "  kxm / %-7s wall %.2f  cpu %.2f  rss %.2f" % (other, ratios[0], ratios[1], ratios[2])
        if other == "aria2c":
            met = [r <= GOALS[k] for r, k in zip(ratios, ("wall", "cpu", "rss"))]
            line += "   goals wall <= %.1f %s, cpu <= %.1f %s, rss <= %.1f %s" % (
                GOALS["wall"], "met" if met[0] else "missed", GOALS["cpu"], "met" if met[1] else "missed",
                GOALS["rss"], "met" if met[2] else "missed")
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
