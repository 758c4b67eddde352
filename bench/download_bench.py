#!/usr/bin/env python3
"""Download bench at the user's level: kxm started as `make run` starts it (scripts/run-kxm, in a
folder of its own, command port on a free port of 127.0.0.1), nginx on 127.0.0.1 serving a file,
the task created with JSON command 23 and followed with command 5 until its state is 3, against
`aria2c -x5 -s5` and curl on the same URL (each measured by /usr/bin/time). Every run starts a
fresh kxm; its CPU time and peak RSS (VmHWM) come from /proc when the task has ended.

From nginx's access log (connection, start, end, status, bytes, range of every request) come,
for kxm: the time from the create answer to the first request, from the end of the last request
to state 3 seen in command 5, the bytes served against the file's size, requests and connections.

Scenarios (--scenarios, comma separated; all by default):
  one        1 GiB (--size-mib), kxm against aria2c and curl, --runs runs each
  sources    the same file from two nginx and vsftpd through the engine driver (kxm_fetch, no hub)
             against the one-source driver run
  large      4 GiB + 3 MiB + 123 bytes (a sparse file) against curl
  keepalive  1 GiB with nginx at keepalive_requests 50
  resume     1 GiB, kxm killed at half and started again
  ftp        1 GiB from vsftpd (anonymous, passive ports on 127.0.0.1), kxm against aria2c and curl;
             FTP sessions, data connections and bytes from vsftpd's log
  ftprepeat  ten downloads of the same 1 GiB from vsftpd in a row on one kxm

    download_bench.py --kxm PROGRAM --fetch KXM_FETCH [--work DIR] [--runs N] [--size-mib N]
"""
import argparse
import json
import os
import re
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

RUN_TIMEOUT = 600  # seconds one download may take
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
LARGE_SIZE = (4 << 30) + (3 << 20) + 123
# The goals, as ratios or bounds.
GOALS = {"wall_aria2c": 0.8, "wall_curl": 1.3, "cpu_aria2c": 0.8, "rss_aria2c": 0.6, "first_request_s": 0.1,
         "state3_s": 0.3, "bytes": 1.01, "connections": 16, "sources_bytes": 1.05, "large_wall_curl": 1.3,
         "large_requests": 64, "ftp_sessions": 16, "repeat_runs": 10, "repeat_spread": 1.5}
LOG_FORMAT = '$connection $msec $request_time $status $body_bytes_sent "$http_range" "$request"'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(host, port, proc, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and (proc is None or proc.poll() is None):
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def write_random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(8 * MIB, left)
            f.write(os.urandom(n))
            left -= n


def write_sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def clean_env():
    # No client may go through a proxy from the environment.
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def stats(values):
    return min(values), statistics.median(values), max(values)


def fmt3(values, unit="", digits=2):
    lo, mid, hi = stats(values)
    return "%.*f / %.*f / %.*f%s" % (digits, lo, digits, mid, digits, hi, unit)


def end_process(proc, sig, seconds=10):
    """Ends a child with `sig`, killing it when it does not go within `seconds`."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def truncate_log(path):
    # The server keeps the file open and appends: cutting it to 0 starts the next run's log.
    if os.path.exists(path):
        os.truncate(path, 0)


class Nginx:
    """nginx on 127.0.0.1 (or another loopback address) serving `root`, logging every request."""

    def __init__(self, prefix, root, address="127.0.0.1", keepalive_requests=None, limit_rate=None):
        self.prefix, self.root, self.address = prefix, root, address
        self.keepalive_requests, self.limit_rate = keepalive_requests, limit_rate
        self.port, self.proc = None, None
        self.log = os.path.join(prefix, "access.log")

    def start(self):
        os.makedirs(os.path.join(self.prefix, "tmp"), exist_ok=True)
        for _ in range(5):
            self.port = free_port() if self.address == "127.0.0.1" else self.port or free_port()
            conf = os.path.join(self.prefix, "nginx.conf")
            tmp = os.path.join(self.prefix, "tmp")
            with open(conf, "w") as f:
                if os.geteuid() == 0:
                    f.write("user root;\n")
                f.write("worker_processes 2;\ndaemon off;\n")
                f.write("pid %s/nginx.pid;\nerror_log %s/error.log warn;\n" % (self.prefix, self.prefix))
                f.write("events { worker_connections 512; }\nhttp {\n")
                f.write(" log_format bench '%s';\n access_log %s bench;\n" % (LOG_FORMAT, self.log))
                for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
                    f.write(" %s_temp_path %s/%s;\n" % (kind, tmp, kind))
                f.write(" default_type application/octet-stream;\n sendfile on;\n keepalive_timeout 60;\n")
                if self.keepalive_requests:
                    f.write(" keepalive_requests %d;\n" % self.keepalive_requests)
                if self.limit_rate:
                    f.write(" limit_rate %s;\n" % self.limit_rate)
                f.write(" server {\n  listen %s:%d;\n  root %s;\n }\n}\n" % (self.address, self.port, self.root))
            self.proc = subprocess.Popen(["nginx", "-p", self.prefix + "/", "-c", conf, "-e",
                                          os.path.join(self.prefix, "error.log")], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_port(self.address, self.port, self.proc, 10):
                return True
            self.stop()
        return False

    def stop(self):
        end_process(self.proc, signal.SIGQUIT)
        self.proc = None

    def clear_log(self):
        truncate_log(self.log)

    def settled_requests(self):
        """requests() once nginx has logged the transfers that were still ending (at most 3 s)."""
        last, still_since = None, time.monotonic()
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            now = self.requests()
            if now != last:
                last, still_since = now, time.monotonic()
            elif time.monotonic() - still_since >= 0.3:
                break
            time.sleep(0.05)
        return last

    def requests(self):
        """Every logged request: dicts with connection, start, end, status, bytes, range."""
        out = []
        if not os.path.exists(self.log):
            return out
        pattern = re.compile(r'^(\d+) ([\d.]+) ([\d.]+) (\d+) (\d+) "([^"]*)" "([^"]*)"$')
        with open(self.log) as f:
            for line in f:
                m = pattern.match(line.strip())
                if not m:
                    continue
                end = float(m.group(2))
                out.append({"connection": int(m.group(1)), "start": end - float(m.group(3)), "end": end,
                            "status": int(m.group(4)), "bytes": int(m.group(5)), "range": m.group(6)})
        return out


class Vsftpd:
    """vsftpd on 127.0.0.1 with an anonymous root; its log counts the bytes of every transfer."""

    def __init__(self, prefix, root):
        self.prefix, self.root = prefix, root
        self.port, self.proc = None, None
        self.log = os.path.join(prefix, "vsftpd.log")

    def start(self):
        empty = os.path.join(self.prefix, "empty")
        os.makedirs(empty, exist_ok=True)
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(self.prefix, "vsftpd.conf")
            with open(conf, "w") as f:
                f.write("listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=%d\n" % self.port)
                f.write("background=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\n")
                f.write("anon_root=%s\npasv_enable=YES\npasv_address=127.0.0.1\nconnect_from_port_20=NO\n" % self.root)
                f.write("secure_chroot_dir=%s\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n" % empty)
                f.write("xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=NO\n")
                f.write("vsftpd_log_file=%s\nidle_session_timeout=60\ndata_connection_timeout=30\n" % self.log)
                f.write("max_clients=64\nmax_per_ip=64\n")
            self.proc = subprocess.Popen(["/usr/sbin/vsftpd", conf], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_port("127.0.0.1", self.port, self.proc, 10):
                return True
            self.stop()
        return False

    def stop(self):
        end_process(self.proc, signal.SIGTERM)
        self.proc = None

    def clear_log(self):
        truncate_log(self.log)

    def lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def served_bytes(self):
        total = 0
        for line in self.lines():
            m = re.search(r'DOWNLOAD: Client "[^"]*", "[^"]*", (\d+) bytes', line)
            if m:
                total += int(m.group(1))
        return total

    def figures(self, size):
        """Sessions (control connections), transfers (data connections that carried a RETR, ended or
        broken off) and the bytes sent against the file's size."""
        lines = self.lines()
        sessions = sum(1 for l in lines if "CONNECT: Client" in l)
        transfers = sum(1 for l in lines if re.search(r"(OK|FAIL) DOWNLOAD: ", l))
        return {"sessions": sessions, "transfers": transfers, "connections": sessions + transfers,
                "bytes": self.served_bytes() / size if size else 0.0}


class Kxm:
    """kxm in a folder of its own, started by scripts/run-kxm as `make run` starts it."""

    def __init__(self, program, root):
        self.program, self.root = program, root
        self.port, self.proc = free_port(), None
        self.runtime = os.path.join(root, "runtime")
        self.disk = os.path.join(root, "disk")

    def start(self):
        os.makedirs(self.runtime, exist_ok=True)
        env = clean_env()
        env.update({"KXM_RUN_DIR": self.root, "KXM_LISTEN_PORT": str(self.port), "KXM_RUNTIME_DIR": self.runtime})
        out = open(os.path.join(self.root, "kxm.out"), "ab")
        # run-kxm ends in exec: the child is kxm itself.
        self.proc = subprocess.Popen([os.path.join(REPO, "scripts", "run-kxm"), self.program], cwd=self.root, env=env,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        return wait_port("127.0.0.1", self.port, self.proc, 20)

    def kill(self):
        end_process(self.proc, signal.SIGKILL)
        self.proc = None

    def stop(self):
        # kxm has no stop of its own: the daemon ends it with SIGTERM.
        end_process(self.proc, signal.SIGTERM, 20)
        self.proc = None

    def command(self, value):
        query = urllib.parse.urlencode({"json_value": json.dumps(value, separators=(",", ":")), "callback": "cb"})
        url = "http://127.0.0.1:%d/inner_protocol?%s" % (self.port, query)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(url, timeout=10) as answer:
            text = answer.read().decode("utf-8", "replace")
        m = re.match(r"^cb\((.*)\)\s*$", text, re.S)
        return json.loads(m.group(1)) if m else None

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0


def kxm_task(kxm, url, deadline, stop_at_fraction=None):
    """Creates the task (command 23) and polls command 5 until state 3 (or, with stop_at_fraction,
    until that part is downloaded). (create answer time, time state 3 was seen or None, task id)."""
    # Until its disk is found and loaded a new kxm refuses the task; a user would try again.
    ready_by = time.monotonic() + 20
    while True:
        answer = kxm.command({"23": ["", "", url, "", 0, 0, ""]})
        created = time.time()
        if answer and answer[0] == 0:
            break
        if time.monotonic() > ready_by:
            raise RuntimeError("create answered %r" % answer)
        time.sleep(0.05)
    task_id = answer[1]
    return created, follow_task(kxm, task_id, deadline, stop_at_fraction), task_id


def follow_task(kxm, task_id, deadline, stop_at_fraction=None):
    while time.monotonic() < deadline:
        info = kxm.command({"5": [task_id]})
        if info and info[0] == 0:
            # The 64-bit figures come as text.
            state, size, done = info[2], int(info[6]), int(info[7])
            if state == 3:
                return time.time()
            if state == 4:
                raise RuntimeError("task failed, code %r" % info[10])
            if stop_at_fraction is not None and size and done >= size * stop_at_fraction:
                return time.time()
        time.sleep(0.02)
    raise RuntimeError("task did not end in time")


def downloaded_path(kxm, name):
    return os.path.join(kxm.disk, "QDDOWNLOAD", name)


def log_figures(requests, size, created=None, state3=None):
    ok = [r for r in requests if r["status"] in (200, 206)]
    figures = {"requests": len(ok), "connections": len({r["connection"] for r in requests}),
               "bytes": sum(r["bytes"] for r in requests) / size if size else 0.0}
    if ok and created is not None:
        figures["first_request_s"] = min(r["start"] for r in ok) - created
    if ok and state3 is not None:
        figures["state3_s"] = state3 - max(r["end"] for r in ok)
    return figures


def run_kxm_once(args, nginx, url, name, source, size, keep=False):
    root = tempfile.mkdtemp(prefix="kxm.", dir=args.work)
    kxm = Kxm(args.kxm, root)
    try:
        if not kxm.start():
            raise RuntimeError("kxm did not start")
        nginx.clear_log()
        cpu0 = kxm.cpu_seconds()
        created, state3, _ = kxm_task(kxm, url, time.monotonic() + RUN_TIMEOUT)
        cpu = kxm.cpu_seconds() - cpu0
        rss = kxm.peak_rss_kib()
        if not same_bytes(downloaded_path(kxm, name), source):
            raise RuntimeError("kxm's file differs from the source")
        figures = log_figures(nginx.requests(), size, created, state3)
        figures.update({"wall": state3 - created, "cpu": cpu, "rss": rss / 1024.0})
        return figures
    finally:
        kxm.stop()
        if not (keep or args.keep):
            shutil.rmtree(root, ignore_errors=True)


def run_client(argv, target, source):
    """Runs a client under /usr/bin/time: {wall, cpu, rss}."""
    proc = subprocess.run(["/usr/bin/time", "-f", "TIME %e %U %S %M"] + argv, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=clean_env(), text=True,
                          timeout=RUN_TIMEOUT)
    line = [l for l in proc.stderr.splitlines() if l.startswith("TIME ")]
    if proc.returncode != 0 or not line:
        raise RuntimeError("%s failed: %s" % (argv[0], proc.stderr.strip()[-400:]))
    wall, user, system, rss = line[-1].split()[1:]
    if not same_bytes(target, source):
        raise RuntimeError("%s's file differs from the source" % argv[0])
    os.unlink(target)
    return {"wall": float(wall), "cpu": float(user) + float(system), "rss": int(rss) / 1024.0}


def client_argv(client, url, out, name):
    if client == "aria2c":
        return ["aria2c", "--no-conf", "-x5", "-s5", "-q", "--allow-overwrite=true", "--auto-file-renaming=false",
                "-d", out, "-o", name, url]
    return ["curl", "-s", "-S", "--noproxy", "*", "-o", os.path.join(out, name), url]


class Report:
    def __init__(self):
        self.lines, self.missed = [], []

    def say(self, text):
        print(text, flush=True)
        self.lines.append(text)

    def goal(self, what, values, bound, lower_is_better=True, strict=False):
        # A goal holds for a run; reported as met when it holds for the median. Strict: the bound
        # itself misses it ("every source serves a part" is more than nothing).
        lo, mid, hi = stats(values)
        if lower_is_better:
            met = mid < bound if strict else mid <= bound
            sign = "<" if strict else "<="
        else:
            met = mid > bound if strict else mid >= bound
            sign = ">" if strict else ">="
        if not met:
            self.missed.append(what)
        self.say("    %-34s %s   goal %s %s: %s" % (what, fmt3(values), sign, bound, "met" if met else "MISSED"))


def scenario_one(args, work, report, label="one", keepalive_requests=None):
    root = os.path.join(work, "root_" + label)
    os.makedirs(root)
    name = "random.bin"
    source = os.path.join(root, name)
    size = args.size_mib * MIB
    write_random_file(source, size)
    nginx = Nginx(os.path.join(work, "nginx_" + label), root, keepalive_requests=keepalive_requests)
    os.makedirs(nginx.prefix)
    if not nginx.start():
        raise RuntimeError("nginx did not start")
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    url = "http://127.0.0.1:%d/%s" % (nginx.port, name)
    results = {"kxm": [], "aria2c": [], "curl": []}
    try:
        for run in range(args.runs):
            r = run_kxm_once(args, nginx, url, name, source, size)
            results["kxm"].append(r)
            report.say("  run %d kxm    wall %6.2f s  cpu %6.2f s  rss %5.1f MiB  first request %.3f s  state 3 %.3f s"
                       "  bytes %.4fx  requests %d  connections %d" % (
                           run + 1, r["wall"], r["cpu"], r["rss"], r.get("first_request_s", -1),
                           r.get("state3_s", -1), r["bytes"], r["requests"], r["connections"]))
            if keepalive_requests:
                continue
            for client in ("aria2c", "curl"):
                c = run_client(client_argv(client, url, out, name), os.path.join(out, name), source)
                results[client].append(c)
                report.say("  run %d %-6s wall %6.2f s  cpu %6.2f s  rss %5.1f MiB" % (run + 1, client, c["wall"],
                                                                                     c["cpu"], c["rss"]))
    finally:
        nginx.stop()
        shutil.rmtree(root, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(nginx.prefix, ignore_errors=True)
    kx = results["kxm"]
    report.say("  %s, %d MiB, min / median / max of %d runs:" % (label, args.size_mib, args.runs))
    if keepalive_requests:
        report.say("    requests %s, connections %s" % (fmt3([r["requests"] for r in kx], digits=0),
                                                      fmt3([r["connections"] for r in kx], digits=0)))
        report.goal("connections - requests / %d" % keepalive_requests,
                    [r["connections"] - r["requests"] / keepalive_requests for r in kx], 5)
        return results
    for client in ("kxm", "aria2c", "curl"):
        rs = results[client]
        report.say("    %-7s wall %s s  cpu %s s  rss %s MiB" % (client, fmt3([r["wall"] for r in rs]),
                                                              fmt3([r["cpu"] for r in rs]),
                                                              fmt3([r["rss"] for r in rs], digits=1)))
    # Ratios run by run: kxm's run i against the client's run i.
    for client, keys in (("aria2c", ("wall", "cpu", "rss")), ("curl", ("wall",))):
        for key in keys:
            ratios = [k[key] / c[key] for k, c in zip(kx, results[client])]
            report.goal("kxm / %s %s" % (client, key), ratios, GOALS["%s_%s" % (key, client)])
    report.goal("first request after create (s)", [r["first_request_s"] for r in kx], GOALS["first_request_s"])
    report.goal("state 3 after last request (s)", [r["state3_s"] for r in kx], GOALS["state3_s"])
    report.goal("bytes served / file", [r["bytes"] for r in kx], GOALS["bytes"])
    report.goal("connections", [r["connections"] for r in kx], GOALS["connections"])
    return results


def ftp_source(work, label, size):
    root = os.path.join(work, "root_" + label)
    os.makedirs(root)
    os.chmod(root, 0o755)  # vsftpd serves anonymous users as an unprivileged user
    source = os.path.join(root, "random.bin")
    write_random_file(source, size)
    os.chmod(source, 0o644)
    ftp = Vsftpd(os.path.join(work, "vsftpd_" + label), root)
    os.makedirs(ftp.prefix)
    if not ftp.start():
        raise RuntimeError("vsftpd did not start")
    return root, source, ftp


def kxm_ftp_download(kxm, ftp, url, name, source, size):
    """One download on a running kxm: its figures, the file checked, task and file removed."""
    ftp.clear_log()
    cpu0 = kxm.cpu_seconds()
    created, state3, task_id = kxm_task(kxm, url, time.monotonic() + RUN_TIMEOUT)
    cpu = kxm.cpu_seconds() - cpu0
    if not same_bytes(downloaded_path(kxm, name), source):
        raise RuntimeError("kxm's file differs from the source")
    time.sleep(0.3)  # vsftpd logs a transfer broken off as its process notices it
    figures = ftp.figures(size)
    figures.update({"wall": state3 - created, "cpu": cpu, "rss": kxm.peak_rss_kib() / 1024.0})
    answer = kxm.command({"4": [[task_id, 1]]})
    if not answer or answer[0] != 0:
        raise RuntimeError("delete answered %r" % answer)
    path = downloaded_path(kxm, name)
    deadline = time.monotonic() + 10
    while os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    return figures


def say_ftp_run(report, run, r):
    report.say("  run %d kxm    wall %6.2f s  cpu %6.2f s  rss %5.1f MiB  bytes %.4fx  sessions %d  data connections %d"
               % (run, r["wall"], r["cpu"], r["rss"], r["bytes"], r["sessions"], r["transfers"]))


def scenario_ftp(args, work, report):
    size = args.size_mib * MIB
    name = "random.bin"
    root, source, ftp = ftp_source(work, "ftp", size)
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    url = "ftp://127.0.0.1:%d/%s" % (ftp.port, name)
    results = {"kxm": [], "aria2c": [], "curl": []}
    try:
        for run in range(args.runs):
            home = tempfile.mkdtemp(prefix="kxm.", dir=args.work)
            kxm = Kxm(args.kxm, home)
            try:
                if not kxm.start():
                    raise RuntimeError("kxm did not start")
                r = kxm_ftp_download(kxm, ftp, url, name, source, size)
            finally:
                kxm.stop()
                shutil.rmtree(home, ignore_errors=True)
            results["kxm"].append(r)
            say_ftp_run(report, run + 1, r)
            for client in ("aria2c", "curl"):
                ftp.clear_log()
                c = run_client(client_argv(client, url, out, name), os.path.join(out, name), source)
                c.update(ftp.figures(size))
                results[client].append(c)
                report.say("  run %d %-6s wall %6.2f s  cpu %6.2f s  rss %5.1f MiB  sessions %d" % (
                    run + 1, client, c["wall"], c["cpu"], c["rss"], c["sessions"]))
    finally:
        ftp.stop()
        shutil.rmtree(root, ignore_errors=True)
    kx = results["kxm"]
    report.say("  ftp, %d MiB, min / median / max of %d runs:" % (args.size_mib, args.runs))
    for client in ("kxm", "aria2c", "curl"):
        rs = results[client]
        report.say("    %-7s wall %s s  cpu %s s  rss %s MiB  connections %s" % (
            client, fmt3([r["wall"] for r in rs]), fmt3([r["cpu"] for r in rs]),
            fmt3([r["rss"] for r in rs], digits=1), fmt3([r["connections"] for r in rs], digits=0)))
    for client, keys in (("aria2c", ("wall", "cpu")), ("curl", ("wall",))):
        for key in keys:
            ratios = [k[key] / c[key] for k, c in zip(kx, results[client])]
            report.goal("kxm / %s %s" % (client, key), ratios, GOALS["%s_%s" % (key, client)])
    report.goal("FTP sessions", [r["sessions"] for r in kx], GOALS["ftp_sessions"])
    report.goal("bytes served / file", [r["bytes"] for r in kx], GOALS["bytes"])


def scenario_ftp_repeat(args, work, report):
    size = args.size_mib * MIB
    name = "random.bin"
    root, source, ftp = ftp_source(work, "ftprepeat", size)
    url = "ftp://127.0.0.1:%d/%s" % (ftp.port, name)
    home = tempfile.mkdtemp(prefix="kxm.", dir=args.work)
    kxm = Kxm(args.kxm, home)
    walls = []
    try:
        if not kxm.start():
            raise RuntimeError("kxm did not start")
        for run in range(GOALS["repeat_runs"]):
            r = kxm_ftp_download(kxm, ftp, url, name, source, size)
            walls.append(r["wall"])
            say_ftp_run(report, run + 1, r)
    finally:
        kxm.stop()
        shutil.rmtree(home, ignore_errors=True)
        ftp.stop()
        shutil.rmtree(root, ignore_errors=True)
    middle = statistics.median(walls)
    report.say("  ftprepeat, %d MiB, %d downloads on one kxm: wall %s s" % (args.size_mib, len(walls), fmt3(walls)))
    report.goal("slowest wall / median", [max(walls) / middle], GOALS["repeat_spread"])
    report.goal("median / fastest wall", [middle / min(walls)], GOALS["repeat_spread"])


def run_fetch(args, urls, out, name, source):
    argv = [args.fetch, urls[0], out, name, "5"] + urls[1:]
    return run_client(argv, os.path.join(out, name), source)


def scenario_sources(args, work, report):
    root = os.path.join(work, "root_sources")
    os.makedirs(root)
    name = "random.bin"
    source = os.path.join(root, name)
    size = args.size_mib * MIB
    write_random_file(source, size)
    servers = [Nginx(os.path.join(work, "nginx_origin"), root), Nginx(os.path.join(work, "nginx_mirror"), root)]
    ftp = Vsftpd(os.path.join(work, "vsftpd"), root)
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    try:
        for s in servers + [ftp]:
            os.makedirs(s.prefix)
            if not s.start():
                raise RuntimeError("%s did not start" % type(s).__name__)
        urls = ["http://127.0.0.1:%d/%s" % (servers[0].port, name), "http://127.0.0.1:%d/%s" % (servers[1].port, name),
                "ftp://127.0.0.1:%d/%s" % (ftp.port, name)]
        one, three, served, parts = [], [], [], []
        for run in range(args.runs):
            servers[0].clear_log()
            one.append(run_fetch(args, urls[:1], out, name, source))
            for s in servers + [ftp]:
                s.clear_log()
            three.append(run_fetch(args, urls, out, name, source))
            by_source = [sum(r["bytes"] for r in s.requests()) for s in servers] + [ftp.served_bytes()]
            served.append(sum(by_source) / size)
            parts.append(min(by_source))
            report.say("  run %d one source %6.2f s, three sources %6.2f s, served %.4fx (%s)" % (
                run + 1, one[-1]["wall"], three[-1]["wall"], served[-1],
                ", ".join("%.1f MiB" % (b / MIB) for b in by_source)))
    finally:
        for s in servers + [ftp]:
            s.stop()
        shutil.rmtree(root, ignore_errors=True)
    report.say("  sources (engine driver, no hub), min / median / max of %d runs:" % args.runs)
    report.goal("bytes served / file", served, GOALS["sources_bytes"])
    report.goal("three-source wall / one-source wall", [t["wall"] / o["wall"] for t, o in zip(three, one)], 1.0)
    report.goal("least bytes of one source (MiB)", [p / MIB for p in parts], 0.0, lower_is_better=False,
                strict=True)


def scenario_large(args, work, report):
    root = os.path.join(work, "root_large")
    os.makedirs(root)
    name = "large.bin"
    source = os.path.join(root, name)
    write_sparse_file(source, LARGE_SIZE)
    nginx = Nginx(os.path.join(work, "nginx_large"), root)
    os.makedirs(nginx.prefix)
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    kx, cu = [], []
    try:
        if not nginx.start():
            raise RuntimeError("nginx did not start")
        url = "http://127.0.0.1:%d/%s" % (nginx.port, name)
        for run in range(args.runs):
            kx.append(run_kxm_once(args, nginx, url, name, source, LARGE_SIZE))
            cu.append(run_client(client_argv("curl", url, out, name), os.path.join(out, name), source))
            report.say("  run %d kxm %6.2f s (%d requests, %d connections, %.4fx bytes), curl %6.2f s" % (
                run + 1, kx[-1]["wall"], kx[-1]["requests"], kx[-1]["connections"], kx[-1]["bytes"], cu[-1]["wall"]))
    finally:
        nginx.stop()
        shutil.rmtree(root, ignore_errors=True)
    report.say("  large, 4 GiB + 3 MiB + 123 bytes, min / median / max of %d runs:" % args.runs)
    report.goal("kxm / curl wall", [k["wall"] / c["wall"] for k, c in zip(kx, cu)], GOALS["large_wall_curl"])
    report.goal("requests", [k["requests"] for k in kx], GOALS["large_requests"])
    report.goal("bytes served / file", [k["bytes"] for k in kx], GOALS["bytes"])


def scenario_resume(args, work, report):
    root = os.path.join(work, "root_resume")
    os.makedirs(root)
    name = "random.bin"
    source = os.path.join(root, name)
    size = args.size_mib * MIB
    write_random_file(source, size)
    # Slowed per connection, so that the kill comes while half of the file is still to fetch.
    nginx = Nginx(os.path.join(work, "nginx_resume"), root, limit_rate="40m")
    os.makedirs(nginx.prefix)
    smallest = []
    try:
        if not nginx.start():
            raise RuntimeError("nginx did not start")
        url = "http://127.0.0.1:%d/%s" % (nginx.port, name)
        for run in range(args.runs):
            home = tempfile.mkdtemp(prefix="kxm.", dir=args.work)
            kxm = Kxm(args.kxm, home)
            try:
                if not kxm.start():
                    raise RuntimeError("kxm did not start")
                _, _, task_id = kxm_task(kxm, url, time.monotonic() + RUN_TIMEOUT, stop_at_fraction=0.5)
                kxm.kill()
                nginx.clear_log()
                if not kxm.start():
                    raise RuntimeError("kxm did not start again")
                follow_task(kxm, task_id, time.monotonic() + RUN_TIMEOUT)
                if not same_bytes(downloaded_path(kxm, name), source):
                    raise RuntimeError("the resumed file differs from the source")
                requests = sorted((r for r in nginx.settled_requests() if r["status"] in (200, 206)),
                                  key=lambda r: r["start"])
                sizes = [r["bytes"] for r in requests]
                smallest.append(min(sizes[:-1]) / MIB if len(sizes) > 1 else float("inf"))
                report.say("  run %d resumed with %d requests, %.4fx of the file, smallest but the last %.2f MiB" % (
                    run + 1, len(sizes), sum(sizes) / size, smallest[-1]))
            finally:
                kxm.stop()
                shutil.rmtree(home, ignore_errors=True)
    finally:
        nginx.stop()
        shutil.rmtree(root, ignore_errors=True)
    report.say("  resume, %d MiB killed at half, min / median / max of %d runs:" % (args.size_mib, args.runs))
    report.goal("smallest request but the last (MiB)", smallest, 1.0, lower_is_better=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kxm", required=True, help="the kxm program")
    parser.add_argument("--fetch", required=True, help="the engine driver kxm_fetch")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--work", default=None, help="folder on the local disk (default: a temporary one)")
    parser.add_argument("--scenarios", default="one,sources,large,keepalive,resume,ftp,ftprepeat")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs) for a look afterwards")
    args = parser.parse_args()
    args.kxm = os.path.abspath(args.kxm)
    args.fetch = os.path.abspath(args.fetch)

    for tool in ("nginx", "aria2c", "curl", "vsftpd", "cmp"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            print("download bench: %s is not installed, skipped (scripts/install-deps)" % tool)
            return 0
    if not os.path.exists("/usr/bin/time"):
        print("download bench: /usr/bin/time is not installed, skipped (scripts/install-deps)")
        return 0
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        args.work = os.path.abspath(args.work)
    work = tempfile.mkdtemp(prefix="kxm_download_bench.", dir=args.work)
    args.work = work
    report = Report()
    try:
        for scenario in args.scenarios.split(","):
            report.say("download bench: %s (load %s)" % (scenario, open("/proc/loadavg").read().split()[0]))
            if scenario == "one":
                scenario_one(args, work, report)
            elif scenario == "keepalive":
                scenario_one(args, work, report, "keepalive", keepalive_requests=50)
            elif scenario == "sources":
                scenario_sources(args, work, report)
            elif scenario == "large":
                scenario_large(args, work, report)
            elif scenario == "resume":
                scenario_resume(args, work, report)
            elif scenario == "ftp":
                scenario_ftp(args, work, report)
            elif scenario == "ftprepeat":
                scenario_ftp_repeat(args, work, report)
            else:
                raise RuntimeError("unknown scenario %s" % scenario)
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        print("download bench: %s" % e)
        return 1
    finally:
        if args.keep:
            print("download bench: work folder kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("download bench: goals missed: %s" % (", ".join(report.missed) if report.missed else "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
