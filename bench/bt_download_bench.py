#!/usr/bin/env python3
"""BitTorrent download bench: one random single-file torrent (mktorrent, 1 MiB pieces) seeded by
aria2c bound to 127.0.0.2 (-V --seed-ratio=0.0; it serves a loopback client several times faster
than transmission-daemon, so the seeder does not set every client's pace) and announced through
opentracker on 127.0.0.1. The downloaders take turns, each run into an empty folder: kxm's engine
(kxm_fetch --torrent, at the default bt.pipe_request_units and at 1), aria2c (--seed-time=0, DHT,
LPD and peer exchange off) and a python3-libtorrent client (bench/lt_fetch.py). The file is checked
equal after every run. Wall time, CPU time (user + system) and peak RSS come from each ended
child's rusage through run_measured, the same way for every client. Prints min/median/max of each
and of kxm's ratios to aria2c and to the libtorrent client against the goals, then kxm's peak RSS
with four such tasks (four torrents of the same bytes under four names) running at once.

    bt_download_bench.py <kxm_fetch program> [--runs N] [--size-mib N] [--four-runs N]
                         [--clients kxm,kxm_units1,aria2c,libtorrent] [--work DIR]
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
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import bt_wire  # noqa: E402

RUN_TIMEOUT = 900  # seconds a client may take for one run
GOALS = {"wall": 0.8, "cpu": 0.8, "rss": 0.6}  # kxm / aria2c at most
SEEDER_IP = "127.0.0.2"
LT_PYTHON = "/usr/bin/python3"  # Debian's python3, which python3-libtorrent is built for
CLIENTS = ("kxm", "kxm_units1", "aria2c", "libtorrent")
# aria2c's BitTorrent options shared by the seeder and the aria2c downloader.
ARIA2C_BT = ["aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--summary-interval=0", "--console-log-level=warn", "-q",
             "--allow-overwrite=true", "--auto-file-renaming=false"]


def run(argv, **kw):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kw)


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def write_random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(8 << 20, left)
            f.write(os.urandom(n))
            left -= n


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(8 << 20), b""):
            h.update(block)
    return h.hexdigest()


def make_torrent(source, torrent):
    """mktorrent with 1 MiB pieces and a placeholder tracker; returns the info-hash (bytes)."""
    out = run(["mktorrent", "-l", "20", "-a", "http://127.0.0.1:1/announce", "-o", torrent, source])
    if out.returncode != 0:
        raise RuntimeError("mktorrent: " + out.stdout)
    with open(torrent, "rb") as f:
        meta = bt_wire.bdecode(f.read())[0]
    return hashlib.sha1(bt_wire.bencode(meta[b"info"])).digest()


def retarget(torrent, announce, name=None, out=None):
    """Writes the torrent with another announce URL (not part of the info-hash) and, given a name,
    under another file name (a new info-hash over the same pieces). Returns the info-hash."""
    with open(torrent, "rb") as f:
        meta = bt_wire.bdecode(f.read())[0]
    meta[b"announce"] = announce.encode()
    if name is not None:
        meta[b"info"][b"name"] = name.encode()
    with open(out or torrent, "wb") as f:
        f.write(bt_wire.bencode(meta))
    return hashlib.sha1(bt_wire.bencode(meta[b"info"])).digest()


class Tracker:
    """opentracker on 127.0.0.1 with a whitelist; it chroots into its folder and drops to nobody."""

    def __init__(self, folder, info_hashes):
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        with open(os.path.join(folder, "whitelist.txt"), "w") as f:
            f.write("".join(h.hex() + "\n" for h in info_hashes))
        os.chmod(os.path.join(folder, "whitelist.txt"), 0o644)
        conf = os.path.join(folder, "opentracker.conf")
        with open(conf, "w") as f:
            f.write("access.whitelist /whitelist.txt\ntracker.rootdir %s\n" % folder)
        self.port = free_port("127.0.0.1")
        self.proc = subprocess.Popen(["opentracker", "-f", conf, "-i", "127.0.0.1", "-p", str(self.port), "-P",
                                      str(self.port)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.accepts():
            time.sleep(0.1)

    def accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def url(self):
        return "http://127.0.0.1:%d/announce" % self.port

    def seeders(self, info_hash):
        """The complete count of the torrent in the tracker's scrape (0 when unknown)."""
        url = "http://127.0.0.1:%d/scrape?info_hash=%s" % (self.port, urllib.parse.quote(info_hash))
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            files = bt_wire.bdecode(opener.open(url, timeout=5).read())[0].get(b"files", {})
        except OSError:
            return 0
        return files.get(info_hash, {}).get(b"complete", 0)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def measured(runner, argv, env):
    """Runs argv through run_measured: (exit status, wall s, cpu s, peak RSS KiB)."""
    proc = subprocess.run([runner, str(RUN_TIMEOUT)] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=env, text=True)
    lines = proc.stderr.strip().splitlines()
    try:
        wall, cpu, rss, status = lines[-1].split()
        return int(status), float(wall), float(cpu), int(rss)
    except (IndexError, ValueError):
        sys.stderr.write(proc.stderr)
        return -1, 0.0, 0.0, 0


def summary(values):
    return min(values), statistics.median(values), max(values)


def cells(values, scale=1.0):
    return "%.2f/%.2f/%.2f" % tuple(v / scale for v in summary(values))


def client_argv(client, args, torrents, out):
    """The downloader's command line for the torrents (pairs of torrent path and file name)."""
    if client.startswith("kxm"):
        argv = [os.path.abspath(args.kxm_fetch), "--torrent", out]
        for torrent, name in torrents:
            argv += [torrent, name]
        return argv
    torrent = torrents[0][0]
    if client == "aria2c":
        return ARIA2C_BT + ["--seed-time=0", "--listen-port=%d" % free_port("127.0.0.1"), "-d", out, torrent]
    return [LT_PYTHON, os.path.join(HERE, "lt_fetch.py"), torrent, out, str(RUN_TIMEOUT)]


def client_env(client, env):
    out = dict(env)
    if client == "kxm_units1":
        out["KXM_FETCH_SETTINGS"] = "bt.pipe_request_units=1\n"
    return out


def download(client, args, torrents, files, runner, env, out):
    """One run into an empty folder; (wall, cpu, rss KiB) or None when a file is not equal."""
    os.makedirs(out, exist_ok=True)
    status, wall, cpu, rss = measured(runner, client_argv(client, args, torrents, out), client_env(client, env))
    ok = status == 0
    for (_, name), (size, digest) in zip(torrents, files):
        target = os.path.join(out, name)
        ok = ok and os.path.exists(target) and os.path.getsize(target) == size and sha256_of(target) == digest
    shutil.rmtree(out, ignore_errors=True)
    if not ok:
        print("bt bench: %s failed (status %d)" % (client, status), flush=True)
        return None
    return wall, cpu, rss


def ratio_line(results, other):
    line = "  kxm / %-10s" % other
    for i, key in enumerate(("wall", "cpu", "rss")):
        ratios = [k[i] / o[i] for k, o in zip(results["kxm"], results[other])]
        lo, mid, hi = summary(ratios)
        verdict = ""
        if other == "aria2c":
            verdict = " (goal <= %.1f %s)" % (GOALS[key], "met" if mid <= GOALS[key] else "missed")
        line += "  %s %.2f/%.2f/%.2f%s" % (key, lo, mid, hi, verdict)
    return line


def bench(args, work):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    runner = os.path.join(os.path.dirname(os.path.abspath(args.kxm_fetch)), "run_measured")
    seed_dir = os.path.join(work, "seed")
    os.makedirs(seed_dir)
    size = args.size_mib << 20
    source = os.path.join(seed_dir, "bench.bin")
    write_random_file(source, size)
    digest = sha256_of(source)
    probe = os.path.join(work, "probe.torrent")
    make_torrent(source, probe)
    # Four names of the same bytes for the four-task run, each its own torrent over the same pieces.
    names = ["bench.bin"] + ["bench%d.bin" % i for i in range(1, 4 if args.four_runs else 1)]
    for name in names[1:]:
        os.link(source, os.path.join(seed_dir, name))
    torrents = [(os.path.join(work, name + ".torrent"), name) for name in names]
    hashes = [retarget(probe, "http://127.0.0.1:1/announce", name, path) for path, name in torrents]
    tracker = Tracker(os.path.join(work, "tracker"), hashes)
    seeder = None
    try:
        if not tracker.accepts():
            print("bt bench: opentracker did not start")
            return 1
        for (path, name), info_hash in zip(torrents, hashes):
            retarget(path, tracker.url(), name)
        seeder_log = os.path.join(work, "seeder.log")
        seeder = subprocess.Popen(ARIA2C_BT + ["-V", "--seed-ratio=0.0", "--interface=" + SEEDER_IP,
                                               "--listen-port=%d" % free_port(SEEDER_IP), "--bt-max-peers=0",
                                               "-j", str(len(torrents)), "-d", seed_dir, "--log=" + seeder_log,
                                               "--log-level=notice"] + [t for t, _ in torrents],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=env)
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline and seeder.poll() is None and \
                not all(tracker.seeders(h) >= 1 for h in hashes):
            time.sleep(0.5)
        if not all(tracker.seeders(h) >= 1 for h in hashes):
            print("bt bench: the aria2c seeder did not announce every torrent (see %s)" % seeder_log)
            return 1
        return run_clients(args, torrents, size, digest, runner, env, work)
    finally:
        if seeder is not None:
            seeder.terminate()
            try:
                seeder.wait(20)
            except subprocess.TimeoutExpired:
                seeder.kill()
        tracker.stop()


def run_clients(args, torrents, size, digest, runner, env, work):
    out = os.path.join(work, "out")
    clients = [c for c in CLIENTS if c in args.clients.split(",")]
    results = {c: [] for c in clients}
    loads = []
    for number in range(args.runs):
        for client in clients:
            loads.append(float(load()))
            row = download(client, args, torrents[:1], [(size, digest)], runner, env, out)
            if row is None:
                return 1
            results[client].append(row)
            print("  run %d %-10s wall %7.2f s  cpu %7.2f s  peak RSS %7.1f MiB  (load %.1f)"
                  % (number + 1, client, row[0], row[1], row[2] / 1024.0, loads[-1]), flush=True)
    four = []
    for number in range(args.four_runs):
        loads.append(float(load()))
        row = download("kxm", args, torrents, [(size, digest)] * len(torrents), runner, env, out)
        if row is None:
            return 1
        four.append(row)
        print("  run %d kxm, %d tasks at once: wall %7.2f s  cpu %7.2f s  peak RSS %7.1f MiB  (load %.1f)"
              % (number + 1, len(torrents), row[0], row[1], row[2] / 1024.0, loads[-1]), flush=True)

    print("\nbt bench: %d MiB single-file torrent (1 MiB pieces) from one aria2c seeder on %s through "
          "opentracker, %d runs each taking turns (load %.1f-%.1f)"
          % (size >> 20, SEEDER_IP, args.runs, min(loads), max(loads)))
    print("  %-11s %-20s %-20s %-24s" % ("client", "wall s min/med/max", "cpu s min/med/max",
                                         "peak RSS MiB min/med/max"))
    for client, rows in results.items():
        print("  %-11s %-20s %-20s %-24s" % (client, cells([r[0] for r in rows]), cells([r[1] for r in rows]),
                                             cells([r[2] for r in rows], 1024.0)))
    if four:
        print("  %-11s %-20s %-20s %-24s  (%d tasks of %d MiB at once)"
              % ("kxm x%d" % len(torrents), cells([r[0] for r in four]), cells([r[1] for r in four]),
                 cells([r[2] for r in four], 1024.0), len(torrents), size >> 20))
    if "kxm" in results:
        print("  ratios of each run's pair, min/med/max:")
        for other in ("aria2c", "libtorrent", "kxm_units1"):
            if other in results:
                print(ratio_line(results, other))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kxm_fetch")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--four-runs", type=int, default=1, help="runs of kxm with four tasks at once (0: none)")
    parser.add_argument("--clients", default=",".join(CLIENTS), help="the clients that run, of " + ",".join(CLIENTS))
    parser.add_argument("--work", default=None, help="folder on the local disk (default: a temporary one)")
    args = parser.parse_args()
    for tool in ("aria2c", "mktorrent", "opentracker"):
        if shutil.which(tool) is None:
            print("bt bench: %s is not installed, skipped (scripts/install-deps)" % tool)
            return 0
    if "libtorrent" in args.clients and run([LT_PYTHON, "-c", "import libtorrent"]).returncode != 0:
        print("bt bench: python3-libtorrent is not installed, skipped (scripts/install-deps)")
        return 0
    work = tempfile.mkdtemp(prefix="kxm_bt_bench.", dir=os.path.abspath(args.work) if args.work else None)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return bench(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
