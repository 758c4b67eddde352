#!/usr/bin/env python3
"""Reliable-UDP bench: one stream of the peer transport layer over reliable UDP (connect type 5)
against one over TCP (type 3), between the same two driver processes (tests/support/ptl_peer.cpp)
inside a network namespace of its own whose loopback has MTU 1500, at 0%, 1% and 5% of the
datagrams and segments dropped by nftables on the input hook. Per case: throughput min/median/max of the runs,
the CPU time (user + system, both drivers) per MiB, and the UDT/TCP throughput ratio. Then the CPU
both drivers spend while 100 reliable-UDP connections between them stand idle.

    udt_bench.py <ptl_peer program> [--runs N] [--size-mib N] [--idle-seconds N]

It re-runs itself under `unshare -Urn`; without user namespaces it says so and ends.
"""
import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
MARKER = "KXM_UDT_BENCH_INSIDE"
TICKS = os.sysconf("SC_CLK_TCK")
ENGINE_DEFAULTS = ("emule.listen_ip=127.0.0.1\nemule.udp_socket_port=0\nemule.tcp_socket_port=0\n"
                   "ptl_setting.tcp_port=0\nptl_setting.udp_port=0\n")


def sh(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


class Lines:
    """A child whose standard output is read line by line with a deadline."""

    def __init__(self, argv, **kw):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, **kw)
        self.pending = b""
        self.lines = []

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait_for(self, prefix, timeout=120, count=1):
        """The first `count` lines starting with prefix (taken), or raises when they do not come."""
        end = time.monotonic() + timeout
        found = []
        while True:
            kept = []
            for line in self.lines:
                if len(found) < count and line.startswith(prefix):
                    found.append(line)
                else:
                    kept.append(line)
            self.lines = kept
            if len(found) >= count:
                return found
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise RuntimeError(f"no '{prefix}' line ({len(found)} of {count}); last lines: {self.lines[-5:]}")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"the child ended before '{prefix}'")
            self.pending += chunk
            *complete, self.pending = self.pending.split(b"\n")
            self.lines += [c.decode(errors="replace") for c in complete]

    def stop(self):
        try:
            self.send("quit")
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
            self.proc.wait()


class Driver(Lines):
    def __init__(self, program, folder, settings, peer_id):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "download.cfg"), "w") as f:
            f.write(settings + f"system.peerid={peer_id}\n" + ENGINE_DEFAULTS)
        super().__init__([program, folder], stderr=open(os.path.join(folder, "stderr.txt"), "w"))
        self.folder = folder
        words = dict(w.split("=", 1) for w in self.wait_for("ready ", 30)[0].split()[1:])
        self.tcp, self.udp, self.peer_id = words["tcp"], words["udp"], words["peerid"]
        for line in ("local_ip 203.0.113.9", "accept hold"):  # public: capability 0x40 means type 5
            self.send(line)
            self.wait_for("ok")

    def target(self, cap, other):
        return f"{cap} {other.peer_id} 127.0.0.1 {other.tcp} {other.udp}"


def set_loss(percent):
    subprocess.run("nft delete table inet udtbench", shell=True, stderr=subprocess.DEVNULL)
    if percent == 0:
        return
    sh("nft add table inet udtbench && nft 'add chain inet udtbench input { type filter hook input priority 0; }' "
       f"&& nft add rule inet udtbench input meta l4proto '{{ tcp, udp }}' numgen random mod 100 '<' {percent} drop")


def one_stream(program, work, sim_settings, cap, source, size):
    """Seconds and CPU seconds (both drivers) to move `source` one way over a fresh connection."""
    shutil.rmtree(work, ignore_errors=True)
    a = Driver(program, os.path.join(work, "a"), sim_settings, "UDTBENCHA0000001")
    b = Driver(program, os.path.join(work, "b"), sim_settings, "UDTBENCHB0000001")
    try:
        a.send("connect " + a.target(cap, b))
        a.wait_for("connect_ret 0")
        a.wait_for("connected 0")
        a.wait_for("frame code=101")
        cpu0 = cpu_seconds(a.proc.pid) + cpu_seconds(b.proc.pid)
        t0 = time.monotonic()
        a.send("send_file " + source)
        line = b.wait_for("received", 900)[0]
        seconds = time.monotonic() - t0
        cpu = cpu_seconds(a.proc.pid) + cpu_seconds(b.proc.pid) - cpu0
        if line.split()[1] != str(size):
            raise RuntimeError(f"received {line}, sent {size}")
        return seconds, cpu
    finally:
        a.stop()
        b.stop()


def idle_connections(program, work, sim_settings, count, seconds):
    """CPU seconds per second of each driver while `count` reliable-UDP connections stand idle."""
    shutil.rmtree(work, ignore_errors=True)
    a = Driver(program, os.path.join(work, "a"), sim_settings, "UDTBENCHA0000002")
    b = Driver(program, os.path.join(work, "b"), sim_settings, "UDTBENCHB0000002")
    try:
        a.send("connect " + a.target("0x40", b))
        a.wait_for("connect_ret 0")
        a.send(f"connect_more {count - 1} " + a.target("0x40", b))
        a.wait_for("connect_ret 0")
        a.wait_for("connected 0", 300, count)
        a.wait_for("frame code=101", 300, count)
        time.sleep(2)  # the last handshakes' acknowledgements settle
        before = (cpu_seconds(a.proc.pid), cpu_seconds(b.proc.pid))
        time.sleep(seconds)
        after = (cpu_seconds(a.proc.pid), cpu_seconds(b.proc.pid))
        return [(after[i] - before[i]) / seconds for i in range(2)]
    finally:
        a.stop()
        b.stop()


def inside(args):
    sh("ip link set lo up && ip link set lo mtu 1500")
    sim = Lines([sys.executable, os.path.join(SUPPORT, "ptlsim.py"), "--lifetime", "7200"])
    ports = dict(w.split("=", 1) for w in sim.wait_for("control=", 20)[0].split())
    sim_settings = (f"p2p_setting.net_server_addr=127.0.0.1\np2p_setting.net_server_port={ports['directory']}\n"
                    f"ptl_setting.ping_server_addr=127.0.0.1\nptl_setting.ping_server_port={ports['ping']}\n")
    work = tempfile.mkdtemp(prefix="kxm-udt-bench-")
    size = args.size_mib << 20
    source = os.path.join(work, "source.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(size))
    print(f"{args.size_mib} MiB one way, {args.runs} runs per case, loopback MTU 1500")
    print("loss  kind  MiB/s min / median / max      CPU s per MiB (median)")
    try:
        for loss in (0, 1, 5):
            set_loss(loss)
            medians = {}
            for kind, cap in (("udt", "0x40"), ("tcp", "0")):
                runs = [one_stream(args.program, os.path.join(work, "run"), sim_settings, cap, source, size)
                        for _ in range(args.runs)]
                rates = sorted(args.size_mib / s for s, _ in runs)
                cpu = statistics.median(c / args.size_mib for _, c in runs)
                medians[kind] = statistics.median(rates)
                print(f"{loss:3d}%  {kind}   {rates[0]:8.1f} / {medians[kind]:8.1f} / {rates[-1]:8.1f}"
                      f"      {cpu:.4f}", flush=True)
            print(f"{loss:3d}%  udt/tcp throughput (medians): {medians['udt'] / medians['tcp']:.2f}", flush=True)
        set_loss(0)
        idle = idle_connections(args.program, os.path.join(work, "idle"), sim_settings, 100, args.idle_seconds)
        print(f"100 idle UDT connections: CPU {idle[0] * 100:.2f}% (connecting driver), "
              f"{idle[1] * 100:.2f}% (accepting driver) over {args.idle_seconds} s")
    finally:
        sim.proc.stdin.close()
        sim.proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--idle-seconds", type=int, default=20)
    args = parser.parse_args()
    if os.environ.get(MARKER):
        return inside(args)
    if shutil.which("nft") is None:
        print("udt bench: nft (nftables) is not installed; skipped")
        return 0
    env = dict(os.environ, **{MARKER: "1"})
    probe = subprocess.run(["unshare", "-Urn", "true"], stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        print(f"udt bench: no network namespace here ({probe.stderr.strip()}); skipped")
        return 0
    return subprocess.run(["unshare", "-Urn", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
