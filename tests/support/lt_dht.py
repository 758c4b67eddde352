#!/usr/bin/env python3
"""Real DHT nodes for the tests: python3-libtorrent sessions on 127.0.0.1, each at a port the
system picks, with LSD, UPnP and NAT-PMP off, DHT bootstrap nodes naming only 127.0.0.1 ports, and
the DHT's restrictions lifted (dht_restrict_routing_ips, dht_restrict_search_ips,
dht_enforce_node_id, dht_prefer_verified_node_ids and dht_ignore_dark_internet all false), so
that nodes on one address may meet.

  N  a node that holds no torrent and has no bootstrap node;
  S  a seeder bootstrapped from N, with a torrent of a small payload made in WORK (its torrent
     file, without trackers, is WORK/dht.torrent, the payload WORK/payload/dht_payload.bin),
     which it announces to N;
  L  (on command) a node whose only bootstrap node is the one the test names.

Usage (run by Debian's /usr/bin/python3): lt_dht.py --lifetime SECONDS --work WORK
Prints "control=PORT n=PORT s=PORT hash=HEX" once N lists S among the peers of the torrent (a
get_peers this script sends N says so), "control=0" when that does not happen within 30 s. Ends
when its standard input closes or the lifetime has passed.

Control: one JSON object per line on the control port, one JSON line back.
  {"op": "get_peers"}                  -> {"values": [["ADDRESS", PORT], ...]}: N's answer to a
                                          get_peers for the torrent, sent from this script
  {"op": "start_l", "bootstrap": PORT} -> {"port": L's port}
  {"op": "table", "session": "n"|"l"}  -> {"nodes": [["ADDRESS", PORT], ...] (dht_live_nodes),
                                          "live": the node count of its dht_stats_alert}
"""

import argparse
import json
import os
import socket
import socketserver
import sys
import threading
import time

import libtorrent as lt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import krpc  # noqa: E402

ALERTS = lt.alert.category_t.dht_notification | lt.alert.category_t.status_notification
SESSIONS = {}
LOCK = threading.Lock()
QUERY_ID = b'lt_dht.py query node.'[:20]


def dht_session(bootstrap_ports):
    return lt.session({
        'listen_interfaces': '127.0.0.1:0',
        # The id of the client family whose peers a magnet fetch takes metadata from.
        'peer_fingerprint': '-UT3550-',
        'enable_dht': True,
        'enable_lsd': False,
        'enable_upnp': False,
        'enable_natpmp': False,
        'dht_bootstrap_nodes': ','.join('127.0.0.1:%d' % p for p in bootstrap_ports),
        'dht_restrict_routing_ips': False,
        'dht_restrict_search_ips': False,
        'dht_enforce_node_id': False,
        'dht_prefer_verified_node_ids': False,
        'dht_ignore_dark_internet': False,
        'alert_mask': ALERTS,
    })


def ask(port, message, timeout=1.0):
    """One KRPC query to 127.0.0.1:port from a fresh socket; the reply's message or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(('127.0.0.1', 0))
        s.settimeout(timeout)
        s.sendto(krpc.encode(message), ('127.0.0.1', port))
        try:
            return krpc.decode(s.recvfrom(65536)[0])
        except socket.timeout:
            return None


def peers_at_n(info_hash):
    reply = ask(SESSIONS['n'].listen_port(), krpc.get_peers(b'gp', QUERY_ID, info_hash))
    values = (reply or {}).get(b'r', {}).get(b'values', [])
    return [list(peer) for value in values for peer in krpc.parse_peers(value)]


def table_of(session):
    """The live nodes (dht_live_nodes) and the node count of a dht_stats_alert."""
    reply = ask(session.listen_port(), krpc.ping(b'pi', QUERY_ID))
    if reply is None:
        return {'nodes': [], 'live': -1}
    session.dht_live_nodes(lt.sha1_hash(reply[b'r'][b'id']))
    session.post_dht_stats()
    nodes, live = None, None
    deadline = time.monotonic() + 5
    while (nodes is None or live is None) and time.monotonic() < deadline:
        session.wait_for_alert(200)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.dht_live_nodes_alert):
                nodes = [list(n['endpoint']) for n in alert.nodes]
            elif isinstance(alert, lt.dht_stats_alert):
                live = sum(bucket['num_nodes'] for bucket in alert.routing_table)
    return {'nodes': nodes or [], 'live': live if live is not None else -1}


def control(command, info_hash):
    op = command.get('op')
    with LOCK:
        if op == 'get_peers':
            return {'values': peers_at_n(info_hash)}
        if op == 'start_l':
            if 'l' not in SESSIONS:
                SESSIONS['l'] = dht_session([command['bootstrap']])
            return {'port': SESSIONS['l'].listen_port()}
        if op == 'table':
            session = SESSIONS.get(command.get('session'))
            return table_of(session) if session is not None else {'error': 'no such session'}
    return {'error': 'unknown op'}


def make_torrent(work):
    payload = os.path.join(work, 'payload')
    os.makedirs(payload, exist_ok=True)
    with open(os.path.join(payload, 'dht_payload.bin'), 'wb') as f:
        f.write(bytes(range(256)) * 400)
    files = lt.file_storage()
    lt.add_files(files, os.path.join(payload, 'dht_payload.bin'))
    creator = lt.create_torrent(files, 16384)
    lt.set_piece_hashes(creator, payload)
    entry = creator.generate()
    # The torrent as a file too, without trackers: a box can find S only through the DHT.
    with open(os.path.join(work, 'dht.torrent'), 'wb') as f:
        f.write(lt.bencode(entry))
    return lt.torrent_info(entry), payload


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=120)
    parser.add_argument('--work', required=True)
    args = parser.parse_args()
    SESSIONS['n'] = dht_session([])
    SESSIONS['s'] = dht_session([SESSIONS['n'].listen_port()])
    info, save_path = make_torrent(args.work)
    SESSIONS['s'].add_torrent({'ti': info, 'save_path': save_path})
    info_hash = info.info_hashes().v1.to_bytes()
    seeder = ['127.0.0.1', SESSIONS['s'].listen_port()]
    deadline = time.monotonic() + 30
    while seeder not in peers_at_n(info_hash) and time.monotonic() < deadline:
        time.sleep(0.2)
    if seeder not in peers_at_n(info_hash):
        print('control=0', flush=True)
        return

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            for line in self.rfile:
                try:
                    answer = control(json.loads(line), info_hash)
                except Exception as e:  # noqa: BLE001 - the test reads the error
                    answer = {'error': repr(e)}
                self.wfile.write((json.dumps(answer) + '\n').encode())
                self.wfile.flush()

    server = socketserver.ThreadingTCPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print('control=%d n=%d s=%d hash=%s' % (server.server_address[1], SESSIONS['n'].listen_port(), seeder[1],
                                             info_hash.hex()), flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(args.lifetime)


main()
