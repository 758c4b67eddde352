#!/usr/bin/env python3
"""Own-P2P transport bench: box B fetches one random file from box A over P2P-TCP and over the
reliable UDP (P2P-UDT), from nginx by URL (HTTP, one connection) and, as a comparison client, with
curl, on a link of its own: the script runs itself again in a user and network namespace whose
loopback (MTU 1500) is shaped to 100 Mbit/s by tc tbf, with 0% and then 1% of every packet on it
dropped by nftables, then once without the shaper. A and B are the engine driver (kxm_fetch); the
hubs and the layer servers are the test stand-ins (tests/support/hubsim.py, ptlsim.py): the
server hub answers the file's true ids, the peer hub names A with the capability of the run.

Every fetching process runs under run_measured (wall time, CPU time user + system, peak RSS from
its rusage); A serves all runs, and its CPU time per run and peak RSS come from /proc. Prints
min/median/max of three runs of each client in turn and the ratios UDT/curl, UDT/P2P-TCP and
P2P-TCP/curl against the goals.

Usage: p2p_bench.py <kxm_fetch> [--size-mib 64] [--runs 3] [--work DIR]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
from download_bench import Nginx, write_random_file, same_bytes, stats, fmt3, end_process  # noqa: E402

MARK = "KXM_P2P_BENCH_IN_NAMESPACE"
MIB = 1 << 20
RUN_TIMEOUT = 600
PEER_A = "0000000000A1215Z"
PEER_B = "0000000000B2215Z"
CAP_NEW_UDT = 0x40
# Hub kinds with a server (the engine's settings keys); 0 server hub, 1 peer hub.
HUB_KEYS = {0: "shub", 1: "phub", 2: "partner_cdn", 3: "tracker", 4: "bt_hub", 5: "emule_hub", 9: "cdn_manager",
            10: "vip_hub", 12: "config_hub", 13: "dphub_root", 15: "emule_tracker"}
REPORT_KEYS = {1: "shub", 2: "stat_hub", 3: "bt_hub", 4: "emule_hub", 5: "phub"}
GOALS = {"tcp_curl": 0.8, "udt_curl": 0.5, "rss_extra_kib": 2048}
CLIENTS = ("p2p-tcp", "p2p-udt", "http", "curl")


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


class StandIn:
    """A python stand-in of tests/support: its ports from its first line, JSON lines on its control port."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(REPO, "tests/support", script), "--lifetime",
                                      "7200"] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = {}
        for word in self.proc.stdout.readline().split():
            name, _, port = word.partition("=")
            self.ports[name] = int(port)
        self.control = socket.create_connection(("127.0.0.1", self.ports["control"]))
        self.reader = self.control.makefile("r")

    def command(self, value):
        self.control.sendall((json.dumps(value) + "\n").encode())
        return json.loads(self.reader.readline())

    def stop(self):
        self.proc.stdin.close()
        end_process(self.proc, 15)


def reference_ids(path):
    out = subprocess.run([sys.executable, os.path.join(REPO, "tests/platform/cid_reference.py"), path],
                         check=True, capture_output=True, text=True).stdout
    ids = {"bcids": []}
    for line in out.splitlines():
        words = line.split()
        if words and words[0] == "bcid":
            ids["bcids"].append(words[2].lower())
        elif len(words) == 2:
            ids[words[0]] = words[1].lower()
    return ids


def settings(folder, peer_id, hubs, reports, ptl, extra=""):
    os.makedirs(folder, exist_ok=True)
    closed = 9  # the discard port: nobody listens in the namespace
    lines = ["system.peerid=" + peer_id, "emule.listen_ip=127.0.0.1", "emule.udp_socket_port=0",
             "emule.tcp_socket_port=0", "ptl_setting.tcp_port=0", "ptl_setting.udp_port=0",
             "p2p_setting.net_server_addr=127.0.0.1", "p2p_setting.net_server_port=%d" % ptl.ports["directory"],
             "ptl_setting.ping_server_addr=127.0.0.1", "ptl_setting.ping_server_port=%d" % ptl.ports["ping"],
             "upload_manager.rc_list_file_path=" + folder + "/"]
    for kind, stem in HUB_KEYS.items():
        port = hubs.ports[str(kind)] if kind in (0, 1) else closed
        lines += ["res_query_setting.%s_addr=127.0.0.1" % stem, "res_query_setting.%s_port=%d" % (stem, port)]
    for kind, stem in REPORT_KEYS.items():
        port = reports.ports[str(kind)] if kind == 5 else closed
        lines += ["reporter_setting.%s_addr=127.0.0.1" % stem, "reporter_setting.%s_port=%d" % (stem, port)]
    lines += ["reporter_setting.emb_hub_report_host=127.0.0.1", "reporter_setting.emb_hub_report_port=%d" % closed]
    # KXM_P2P_BENCH_SETTINGS: lines for both boxes to try ("ptl_setting.max_udp_buffer_num=400\n").
    with open(os.path.join(folder, "download.cfg"), "w") as f:
        f.write(os.environ.get("KXM_P2P_BENCH_SETTINGS", "") + "\n".join(lines) + "\n" + extra)
    return folder


def measured(runner, argv):
    proc = subprocess.run([runner, str(RUN_TIMEOUT)] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    try:
        wall, cpu, rss, status = proc.stderr.strip().splitlines()[-1].split()
        if int(status) != 0:
            sys.stderr.write(proc.stderr)
        return int(status), float(wall), float(cpu), int(rss)
    except (IndexError, ValueError):
        sys.stderr.write(proc.stderr)
        return -1, 0.0, 0.0, 0


def proc_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Bench:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.fetch = os.path.abspath(args.kxm_fetch)
        self.runner = os.path.join(os.path.dirname(self.fetch), "run_measured")
        self.size = args.size_mib * MIB

    def start(self):
        web = os.path.join(self.work, "web")
        os.makedirs(web)
        self.source = os.path.join(web, "file.bin")
        write_random_file(self.source, self.size)
        self.ids = reference_ids(self.source)
        self.nginx = Nginx(os.path.join(self.work, "nginx"), web)
        os.makedirs(self.nginx.prefix)
        if not self.nginx.start():
            raise SystemExit("nginx did not start")
        self.url = "http://127.0.0.1:%d/file.bin" % self.nginx.port
        self.hubs = StandIn("hubsim.py")
        self.reports = StandIn("hubsim.py", "--report")
        self.ptl = StandIn("ptlsim.py")
        self.known = {"cid": self.ids["cid"], "gcid": self.ids["gcid"], "size": self.size}
        shub = dict(self.known, block_size=int(self.ids["part_size"]), bcids="".join(self.ids["bcids"]))
        self.hubs.command({"op": "default", "kind": 0, "answer": {"code": 2022, "result": 1, "fields": shub}})
        self.reports.command({"op": "default", "kind": 5, "answer": {"value": 2}})
        self.announce(None)
        # A fetches the file by URL and shares it; its driver prints its ports and upload lines.
        a_home = settings(os.path.join(self.work, "a"), PEER_A, self.hubs, self.reports, self.ptl,
                          "upload_manager.enable_upload_embed_quillon=1\n"
                          "upload_manager.speed_limit_in_charge=1000000\n")
        self.a_out = open(os.path.join(a_home, "a.out"), "w")
        self.a = subprocess.Popen([self.runner, "7200", self.fetch, "--settings", a_home, "--share", self.url,
                                   a_home, "a.bin"], stdin=subprocess.DEVNULL, stdout=self.a_out,
                                  stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline and "shared" not in self.a_lines():
            if self.a.poll() is not None:
                raise SystemExit("A ended: " + self.a.stderr.read())
            time.sleep(0.2)
        for line in self.a_lines().splitlines():
            if line.startswith("ports "):
                words = dict(w.split("=") for w in line.split()[1:])
                self.a_tcp, self.a_udp = int(words["tcp"]), int(words["udp"])
        # The upload policy allows uploading from its first round, 5 s after A's start.
        time.sleep(6)
        self.a_pid = int(subprocess.run(["pgrep", "-P", str(self.a.pid)], capture_output=True,
                                        text=True).stdout.split()[0])

    def a_lines(self):
        with open(self.a_out.name) as f:
            return f.read()

    def announce(self, capability):
        peers = [] if capability is None else [{"peer_id": PEER_A, "ip": "127.0.0.1", "tcp_port": self.a_tcp,
                                                "udp_port": self.a_udp, "capability": capability}]
        self.hubs.command({"op": "default", "kind": 1, "answer": {"code": 60, "fields": dict(self.known, peers=peers)}})

    def stop(self):
        if getattr(self, "a", None) is not None and self.a.poll() is None:
            os.kill(getattr(self, "a_pid", self.a.pid), 15)
            _, err = self.a.communicate(60)
            wall, cpu, rss, _ = err.strip().splitlines()[-1].split()
            self.a_total = (float(cpu), int(rss))
        for s in ("hubs", "reports", "ptl"):
            if hasattr(self, s):
                getattr(self, s).stop()
        self.nginx.stop()

    def run_client(self, client, n):
        """One fetch: (wall s, cpu s, peak RSS KiB, A's cpu s)."""
        folder = os.path.join(self.work, "b%d" % n)
        shutil.rmtree(folder, ignore_errors=True)
        home = settings(folder, PEER_B, self.hubs, self.reports, self.ptl)
        out = os.path.join(folder, "b.bin")
        if client == "curl":
            argv = ["curl", "-s", "--noproxy", "*", "-o", out, self.url]
        elif client == "http":
            self.announce(None)
            argv = [self.fetch, "--settings", home, self.url, folder, "b.bin", "1"]
        else:
            self.announce(CAP_NEW_UDT if client == "p2p-udt" else 0)
            argv = [self.fetch, "--settings", home, "--gcid", self.ids["gcid"], "--size", str(self.size),
                    self.ids["cid"], folder, "b.bin"]
        a_cpu = proc_cpu(self.a_pid)
        status, wall, cpu, rss = measured(self.runner, argv)
        a_cpu = proc_cpu(self.a_pid) - a_cpu
        if status != 0 or not same_bytes(out, self.source):
            raise SystemExit("%s run %d failed (status %d)" % (client, n, status))
        shutil.rmtree(folder, ignore_errors=True)
        return wall, cpu, rss, a_cpu


def shape(rate):
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
    if rate:
        sh("tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "64kb", "latency", "50ms")


def loss(percent):
    rules = "table inet loss\ndelete table inet loss\ntable inet loss {\n chain input {\n" \
            "  type filter hook input priority 0; policy accept;\n"
    if percent:
        rules += "  numgen random mod 100 < %d drop\n" % percent
    subprocess.run(["nft", "-f", "-"], input=rules + " }\n}\n", text=True, check=True)


def scenario(bench, title, runs):
    figures = {c: [] for c in CLIENTS}
    n = 0
    for _ in range(runs):
        for client in CLIENTS:
            n += 1
            figures[client].append(bench.run_client(client, n))
    mib = bench.size / MIB
    print("\n%s (%d MiB, %d runs each in turn; min / median / max)" % (title, mib, runs))
    print("%-8s %-30s %-26s %-30s %s" % ("client", "throughput MiB/s", "CPU s", "peak RSS MiB", "A's CPU s"))
    through = {}
    for client in CLIENTS:
        rows = figures[client]
        through[client] = [mib / r[0] for r in rows]
        a_cpu = fmt3([r[3] for r in rows]) if client.startswith("p2p") else "-"
        print("%-8s %-30s %-26s %-30s %s" % (client, fmt3(through[client]), fmt3([r[1] for r in rows]),
                                             fmt3([r[2] / 1024 for r in rows]), a_cpu))
    ratio = lambda a, b: [x / y for x, y in zip(through[a], through[b])]
    print("ratios (run by run): UDT/curl %s, UDT/P2P-TCP %s, P2P-TCP/curl %s" %
          (fmt3(ratio("p2p-udt", "curl")), fmt3(ratio("p2p-udt", "p2p-tcp")), fmt3(ratio("p2p-tcp", "curl"))))
    rss_http = statistics.median([r[2] for r in figures["http"]])
    rss_p2p = max(statistics.median([r[2] for r in figures[c]]) for c in ("p2p-tcp", "p2p-udt"))
    return {"tcp_curl": statistics.median(ratio("p2p-tcp", "curl")),
            "udt_curl": statistics.median(ratio("p2p-udt", "curl")), "rss_extra_kib": rss_p2p - rss_http}


def inside(args):
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "link", "set", "lo", "mtu", "1500")
    work = tempfile.mkdtemp(prefix="p2p_bench.", dir=args.work)
    bench = Bench(args, work)
    try:
        bench.start()
        results = {}
        for title, rate, percent, runs in (("shaped 100 Mbit/s, 0% loss", "100mbit", 0, args.runs),
                                           ("shaped 100 Mbit/s, 1% loss", "100mbit", 1, args.runs),
                                           ("unshaped loopback, 0% loss", None, 0, 1)):
            shape(rate)
            loss(percent)
            results[title] = scenario(bench, title, runs)
        goal = results["shaped 100 Mbit/s, 0% loss"]
        print("\ngoals on the shaped link at 0%% loss: P2P-TCP/curl %.2f (goal >= %.1f), UDT/curl %.2f (goal >= %.1f),"
              " B's peak RSS over P2P - over HTTP %+.0f KiB (goal <= %d)" %
              (goal["tcp_curl"], GOALS["tcp_curl"], goal["udt_curl"], GOALS["udt_curl"], goal["rss_extra_kib"],
               GOALS["rss_extra_kib"]))
    finally:
        shape(None)
        bench.stop()
        if hasattr(bench, "a_total"):
            print("A over all runs: CPU %.2f s, peak RSS %.1f MiB" % (bench.a_total[0], bench.a_total[1] / 1024))
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kxm_fetch")
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    if os.environ.get(MARK):
        return inside(args)
    for tool in ("unshare", "tc", "nft", "nginx", "curl"):
        if shutil.which(tool) is None:
            print("p2p_bench: skipped, %s is missing (scripts/install-deps)" % tool)
            return 0
    env = dict(os.environ, **{MARK: "1"})
    argv = ["unshare", "-Urn", sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
    probe = subprocess.run(["unshare", "-Urn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("p2p_bench: skipped, unshare -Urn refused: " + probe.stderr.strip())
        return 0
    return subprocess.run(argv, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
