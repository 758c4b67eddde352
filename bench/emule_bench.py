#!/usr/bin/env python3
"""ed2k download bench: one random file shared by several amuled sharers (Debian's amule-daemon),
all logged in to the eD2k server stand-in (tests/support/ed2k_server.py), in a network namespace
the script makes (amuled refuses loopback servers, so the namespace's loopback carries
documentation addresses: the server on 203.0.113.1, the sharers on 203.0.113.2 and up, the
downloaders on 203.0.113.200 and .201). kxm's engine (kxm_fetch --ed2k) and a fresh amuled
downloader given the link through amulecmd (shut down once the file is complete) fetch the file
from a link without sources, several times each, taking turns; the file is checked equal each
time. Each run's wall time, CPU time (user + system) and peak RSS come from the ended child's
rusage (run_measured); an amuled run that stalled near the end is restarted and its parts summed
(see STALL_SECONDS). Prints min/median/max of each and kxm's ratios against the goals.

    emule_bench.py <kxm_fetch program> [--runs N] [--size-mib N] [--sharers N] [--max-upload-kb N]
                   [--clients kxm,amuled] [--work DIR]
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
sys.path.insert(0, SUPPORT)
import ed2k_server  # noqa: E402
import emule_codec  # noqa: E402

MARKER = "KXM_EMULE_BENCH_IN_NAMESPACE"
RUN_TIMEOUT = 1200  # seconds a client may take for one run
# An amuled downloader that wrote nothing for this long has stalled near the end (2 runs of 4 at
# 256 MiB here): it stops taking the data of a source's connection (its receive window stays 0
# under the sharer's window probes, or the blocks arrive and never reach the part file), keeps
# the blocks asked there pending, cancels the other sources as nothing is left for them, and sits
# at 99.x % "Waiting" until it asks them again after about 29 minutes. The bench then restarts it
# with the same home, as its user would: it resumes the part file and asks every source anew.
# The stalled seconds are left out of its wall time.
STALL_SECONDS = 45
STALL_RESTARTS = 3  # per run
GOALS = {"wall": 1.0, "cpu": 0.5, "rss": 0.5}  # kxm / amuled at most
SERVER_IP = "203.0.113.1"
KXM_IP = "203.0.113.200"
AMULED_IP = "203.0.113.201"
PASSWORD = "kxm bench password"
IDENTITY_FILES = ("preferences.dat", "cryptkey.dat")  # an amuled's user hash and its signing key


def sharer_ip(i):
    return "203.0.113.%d" % (2 + i)


def run(argv, **kw):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kw)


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


def amule_conf(home, address, port, ed2k, max_upload_kb, incoming):
    md5 = hashlib.md5(PASSWORD.encode()).hexdigest()
    os.makedirs(os.path.join(home, "Temp"), exist_ok=True)
    os.makedirs(incoming, exist_ok=True)
    text = ("[eMule]\nNick=kxm-bench\nPort=%d\nUDPPort=%d\nUDPEnable=1\nConnectToKad=0\nConnectToED2K=%d\n"
            "Autoconnect=%d\nReconnect=1\nFilterLanIPs=0\nMaxUpload=%d\nSlotAllocation=%d\nIncomingDir=%s\n"
            "TempDir=%s/Temp\nAddress=%s\n[ExternalConnect]\nAcceptExternalConnections=1\nECPassword=%s\n"
            "ECAddress=%s\nECPort=%d\n[Obfuscation]\nIsClientCryptLayerSupported=0\nIsCryptLayerRequested=0\n"
            "IsClientCryptLayerRequired=0\n"
            % (port, port + 10, ed2k, ed2k, max_upload_kb, max_upload_kb, incoming, home, address, md5, address, port + 50))
    with open(os.path.join(home, "amule.conf"), "w") as f:
        f.write(text)


def write_identity(home):
    """Gives an amuled home its own user hash ("preferences.dat": a version byte, 0x14, then the
    16-byte hash): two sharers started together once came up with one and the same hash, which
    makes them one source to a downloader."""
    with open(os.path.join(home, "preferences.dat"), "wb") as f:
        f.write(b"\x14" + os.urandom(16))


def amulecmd(address, port, command):
    return run(["amulecmd", "-h", address, "-p", str(port + 50), "-P", PASSWORD, "-c", command], timeout=60).stdout


def wait_port(address, port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


class Server:
    """The eD2k server stand-in with its control connection."""

    def __init__(self, lifetime):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "ed2k_server.py"), "--lifetime",
                                      str(lifetime), "--ip", SERVER_IP], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        words = dict(w.split("=") for w in self.proc.stdout.readline().split())
        self.port = int(words["port"])
        self.control = socket.create_connection(("127.0.0.1", int(words["control"])))
        self.reader = self.control.makefile("r")

    def command(self, request):
        self.control.sendall((json.dumps(request) + "\n").encode())
        return json.loads(self.reader.readline())

    def offers(self):
        return sum(1 for r in self.command({"op": "log"}).get("log", []) if r.get("event") == "offer")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def child_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            words = f.read().split()
        return int(words[0]) if words else 0
    except OSError:
        return 0


def end_child(proc):
    child = child_of(proc.pid)
    if child:
        os.kill(child, signal.SIGTERM)


def measured(runner, argv, env, until=None):
    """Runs argv through run_measured: (exit status, wall s, cpu s, peak RSS KiB). With `until`, the
    program is ended with SIGTERM once until() holds (checked twice a second)."""
    proc = subprocess.Popen([runner, str(RUN_TIMEOUT)] + argv, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, text=True)
    try:
        if until is not None:
            deadline = time.monotonic() + RUN_TIMEOUT
            while proc.poll() is None and time.monotonic() < deadline and not until():
                time.sleep(0.5)
            end_child(proc)
        _, err = proc.communicate()
    finally:
        # The bench ended early (SIGTERM): the measured client must not outlive it.
        if proc.poll() is None:
            end_child(proc)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                os.kill(child_of(proc.pid) or proc.pid, signal.SIGKILL)
    lines = err.strip().splitlines()
    try:
        wall, cpu, rss, status = lines[-1].split()
        return int(status), float(wall), float(cpu), int(rss)
    except (IndexError, ValueError):
        sys.stderr.write(err)
        return -1, 0.0, 0.0, 0


def summary(values):
    return min(values), statistics.median(values), max(values)


def inside(args):
    # A SIGTERM still stops the sharers and the server (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    run(["ip", "link", "set", "lo", "up"])
    for address in [SERVER_IP, KXM_IP, AMULED_IP] + [sharer_ip(i) for i in range(args.sharers)]:
        run(["ip", "addr", "add", address + "/32", "dev", "lo"])
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"
    work = tempfile.mkdtemp(prefix="kxm_emule_bench.", dir=os.path.abspath(args.work) if args.work else None)
    procs = []
    server = None
    try:
        name = "random.bin"
        size = args.size_mib << 20
        source = os.path.join(work, name)
        write_random_file(source, size)
        digest = sha256_of(source)
        link = run(["rhash", "--ed2k-link", source]).stdout.split()[-1]
        link = link.replace("|file|" + os.path.basename(source) + "|", "|file|%s|" % name)
        server = Server(RUN_TIMEOUT * (2 * args.runs + 2))
        met = ed2k_server.server_met([(SERVER_IP, server.port, [(b"\x01", emule_codec.STRING, b"stand-in")])])
        for i in range(args.sharers):
            home = os.path.join(work, "sharer%d" % i)
            incoming = os.path.join(home, "Incoming")
            amule_conf(home, sharer_ip(i), 4662, 1, args.max_upload_kb, incoming)
            write_identity(home)
            os.link(source, os.path.join(incoming, name))
            with open(os.path.join(home, "server.met"), "wb") as f:
                f.write(met)
            procs.append(subprocess.Popen(["amuled", "-c", home, "-o"], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 600
        while server.offers() < args.sharers and time.monotonic() < deadline:
            time.sleep(1)
        if server.offers() < args.sharers:
            print("emule bench: %d of %d sharers offered the file" % (server.offers(), args.sharers))
            return 1
        hashes = {r["hash"] for r in server.command({"op": "log"})["log"] if r.get("event") == "login"}
        if len(hashes) < args.sharers:
            print("emule bench: the %d sharers logged in with %d user hashes" % (args.sharers, len(hashes)))
            return 1
        return run_clients(args, server, link, name, size, digest, work)
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


def run_clients(args, server, link, name, size, digest, work):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    runner = os.path.join(os.path.dirname(os.path.abspath(args.kxm_fetch)), "run_measured")
    out = os.path.join(work, "out")
    target = os.path.join(out, name)
    kxm_env = dict(env)
    # Each client keeps one user hash through all its runs, as an installed client does: amuled bans
    # a client that comes back from the same address under a new hash.
    user_hash = bytearray(os.urandom(16))
    user_hash[5], user_hash[14] = 14, 0x6F
    kxm_env["KXM_FETCH_SETTINGS"] = ("emule.listen_ip=%s\nemule.server_ip=%s\nemule.server_port=%d\n"
                                     "emule.enable_kad=0\nemule.enable_p2sp=0\nemule.udp_socket_port=0\n"
                                     "emule.tcp_socket_port=0\nemule.userid=%s\n"
                                     % (KXM_IP, SERVER_IP, server.port, base64.b64encode(bytes(user_hash)).decode()))
    # The downloader keeps its identity through its runs too: its user hash and the key of the
    # secure identification that goes with it. With the hash alone the sharers, which stored the
    # first run's key for that hash, closed every connection of the next run at once.
    identity = os.path.join(work, "downloader.identity")
    os.makedirs(identity)
    downloader_port = 5662

    def kxm_run():
        return measured(runner, [os.path.abspath(args.kxm_fetch), "--ed2k", link, out, name], kxm_env)

    def part_bytes(home):
        # The bytes the downloader wrote so far: its part file is sparse until complete.
        temp = os.path.join(home, "Temp")
        total = 0
        for entry in os.listdir(temp) if os.path.isdir(temp) else []:
            if entry.endswith(".part"):
                try:
                    total += os.stat(os.path.join(temp, entry)).st_blocks * 512
                except OSError:
                    pass
        return total

    def stall_report():
        dl = amulecmd(AMULED_IP, downloader_port, "show dl").strip().splitlines()
        counts = {"Active Uploads": 0, "Waiting Uploads": 0}
        for i in range(args.sharers):
            for line in amulecmd(sharer_ip(i), 4662, "statistics").splitlines():
                for key in counts:
                    if key + ":" in line:
                        counts[key] += int(line.split(":")[1].split()[0])
        return "downloader %s; the sharers' active uploads %d, waiting %d" % (
            " ".join(dl[-1].strip(" >\t").split()) if dl else "?", counts["Active Uploads"], counts["Waiting Uploads"])

    def amuled_run(run_number):
        """(status, wall, cpu, peak RSS, stall reports): one run, restarted where it stalled."""
        home = os.path.join(work, "downloader%d" % run_number)
        amule_conf(home, AMULED_IP, downloader_port, 1, 0, out)
        for kept in IDENTITY_FILES:
            if os.path.exists(os.path.join(identity, kept)):
                shutil.copy(os.path.join(identity, kept), home)
        if not os.path.exists(os.path.join(home, "preferences.dat")):
            write_identity(home)
        with open(os.path.join(home, "server.met"), "wb") as f:
            f.write(ed2k_server.server_met([(SERVER_IP, server.port, [(b"\x01", emule_codec.STRING,
                                                                         b"stand-in")])]))
        state = {"added": False, "written": -1, "since": time.monotonic(), "stall": None}

        def complete():
            if not state["added"]:
                if wait_port(AMULED_IP, downloader_port + 50, 0.5) and "Succeeded" in \
                        amulecmd(AMULED_IP, downloader_port, "add " + link):
                    state["added"] = True
                    state["since"] = time.monotonic()
                return False
            if os.path.exists(target) and os.path.getsize(target) == size:
                return True
            written = part_bytes(home)
            if written != state["written"]:
                state["written"], state["since"] = written, time.monotonic()
            elif time.monotonic() - state["since"] > STALL_SECONDS:
                state["stall"] = "%.1f of %.1f MiB written, nothing for %d s; %s" % (
                    written / 1048576.0, size / 1048576.0, STALL_SECONDS, stall_report())
                return True
            return False

        wall = cpu = 0.0
        rss = 0
        reports = []
        while True:
            status, seg_wall, seg_cpu, seg_rss = measured(runner, ["amuled", "-c", home, "-o"], env, complete)
            cpu += seg_cpu
            rss = max(rss, seg_rss)
            if state["stall"] is None or len(reports) == STALL_RESTARTS:
                wall += seg_wall
                break
            wall += max(0.0, seg_wall - STALL_SECONDS)
            reports.append(state["stall"])
            state["stall"], state["written"], state["since"] = None, -1, time.monotonic()
        for kept in IDENTITY_FILES:
            if not os.path.exists(os.path.join(identity, kept)) and os.path.exists(os.path.join(home, kept)):
                shutil.copy(os.path.join(home, kept), identity)
        shutil.rmtree(home, ignore_errors=True)
        return status, wall, cpu, rss, reports

    clients = [c for c in ("kxm", "amuled") if c in args.clients.split(",")]
    results = {client: [] for client in clients}
    restarts = 0
    for number in range(args.runs):
        for client in clients:
            os.makedirs(out, exist_ok=True)
            if client == "kxm":
                status, wall, cpu, rss = kxm_run()
            else:
                status, wall, cpu, rss, reports = amuled_run(number)
                restarts += len(reports)
                for report in reports:
                    print("  run %d amuled stalled and was restarted: %s" % (number + 1, report), flush=True)
            ok = os.path.exists(target) and os.path.getsize(target) == size and sha256_of(target) == digest
            if client == "kxm":
                ok = ok and status == 0
            if not ok:
                print("emule bench: %s run %d failed (status %d)" % (client, number + 1, status))
                return 1
            results[client].append((wall, cpu, rss))
            served = []
            for i in range(args.sharers):
                out_i = amulecmd(sharer_ip(i), 4662, "statistics")
                key = "Uploaded Data (Session (Total)): "
                served.append(out_i[out_i.find(key) + len(key):].split("(")[0].strip() if key in out_i else "?")
            print("  run %d %-6s wall %8.3f s  cpu %7.3f s  rss %8.1f MiB  (sharers' uploads so far: %s)"
                  % (number + 1, client, wall, cpu, rss / 1024.0, ", ".join(served)), flush=True)
            shutil.rmtree(out, ignore_errors=True)

    print("\nemule bench: %d MiB from %d amuled sharers (MaxUpload %d kB/s each), %d runs each, amuled"
          " restarted %d times after a stall (load %s)" % (size >> 20, args.sharers, args.max_upload_kb, args.runs,
                                                          restarts,
                                                 open("/proc/loadavg").read().split()[0]))
    print("  %-7s %-24s %-24s %-24s" % ("client", "wall s min/med/max", "cpu s min/med/max",
                                        "peak RSS MiB min/med/max"))
    for client, rows in results.items():
        cells = []
        for i, scale in ((0, 1.0), (1, 1.0), (2, 1024.0)):
            lo, mid, hi = summary([r[i] / scale for r in rows])
            cells.append("%.2f/%.2f/%.2f" % (lo, mid, hi))
        print("  %-7s %-24s %-24s %-24s" % (client, cells[0], cells[1], cells[2]))
    if len(clients) < 2:
        return 0
    line = "  kxm / amuled (medians)"
    for i, key in enumerate(("wall", "cpu", "rss")):
        ratio = statistics.median(r[i] for r in results["kxm"]) / statistics.median(r[i] for r in results["amuled"])
        line += "  %s %.2f (goal <= %.1f %s)" % (key, ratio, GOALS[key], "met" if ratio <= GOALS[key] else "missed")
    print(line)
    # The runs took turns, so each kxm run has the amuled run after it as its pair.
    line = "  kxm / amuled per run pair, min/med/max"
    for i, key in enumerate(("wall", "cpu", "rss")):
        lo, mid, hi = summary([k[i] / a[i] for k, a in zip(results["kxm"], results["amuled"])])
        line += "  %s %.2f/%.2f/%.2f" % (key, lo, mid, hi)
    print(line)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kxm_fetch")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--sharers", type=int, default=8)
    # amuled serves a downloader more slowly with a higher MaxUpload: 3 x 176-KiB blocks in flight
    # came at about 560 kB/s with 1000, 260 kB/s with 2048.
    parser.add_argument("--max-upload-kb", type=int, default=1000, help="each sharer's MaxUpload")
    parser.add_argument("--clients", default="kxm,amuled", help="the clients that run, of kxm and amuled")
    parser.add_argument("--work", default=None, help="folder on the local disk (default: a temporary one)")
    args = parser.parse_args()
    for tool in ("amuled", "amulecmd", "rhash", "unshare", "ip"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            print("emule bench: %s is not installed, skipped (scripts/install-deps)" % tool)
            return 0
    if os.environ.get(MARKER):
        return inside(args)
    env = dict(os.environ)
    env[MARKER] = "1"
    probe = run(["unshare", "-n", "true"])
    if probe.returncode != 0:
        print("emule bench: no network namespace (unshare -n): %s; skipped" % probe.stdout.strip())
        return 0
    child = subprocess.Popen(["unshare", "-n", sys.executable] + sys.argv, env=env)
    signal.signal(signal.SIGTERM, lambda *_: child.terminate())
    return child.wait()


if __name__ == "__main__":
    sys.exit(main())
