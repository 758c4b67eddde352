#!/usr/bin/env python3
"""A BitTorrent leecher made of python3-libtorrent for the tests: one session listening and
connecting from ADDRESS (a loopback address of its own, 127.0.0.3 in the tests) at a port the
system picks, with DHT, local peer discovery, UPnP, NAT-PMP and uTP off, and an ip_filter that
refuses the addresses given with --refuse, so that every piece it gets comes from the other peers.
It downloads one torrent into SAVE and keeps a record of every peer it has seen (peer id, address,
the most bytes it received from it), the hash failures and the pieces it holds.

Usage (run by Debian's /usr/bin/python3):
  lt_leecher.py --lifetime SECONDS --torrent FILE --save FOLDER --address ADDRESS [--refuse ADDRESS]...
Prints "control=PORT port=PORT" once its first announce was answered ("control=0" when that does
not happen within 30 s). Ends when its standard input closes or the lifetime has passed.

Control: one JSON object per line on the control port (127.0.0.1), one JSON line back.
  {"op": "status"} -> {"peers": [{"id": "-UT3000-" (the first 8 bytes of the peer id, latin-1),
                        "address": "A.B.C.D", "received": BYTES}, ...] (every peer seen),
                       "hash_failures": N,
                       "failed_bytes": N, "payload": payload bytes received,
                       "pieces": [index, ...] (the pieces it holds)}
"""

import argparse
import json
import socketserver
import sys
import threading
import time

import libtorrent as lt

ALERTS = (lt.alert.category_t.status_notification | lt.alert.category_t.error_notification |
          lt.alert.category_t.peer_notification |
          lt.alert.category_t.tracker_notification)
LOCK = threading.Lock()
SEEN = {}  # (address, port) -> {"id", "address", "received"}
COUNTS = {'hash_failures': 0, 'announced': 0}


def watch(session, handle, stop):
    """Records the peers and the alerts until stop is set."""
    while not stop.is_set():
        session.wait_for_alert(100)
        with LOCK:
            for alert in session.pop_alerts():
                if isinstance(alert, lt.hash_failed_alert):
                    COUNTS['hash_failures'] += 1
                elif isinstance(alert, lt.tracker_reply_alert):
                    COUNTS['announced'] += 1
            for peer in handle.get_peer_info():
                key = tuple(peer.ip)
                record = SEEN.setdefault(key, {'id': '', 'address': peer.ip[0], 'received': 0})
                prefix = peer.pid.to_bytes()[:8]
                if any(prefix):
                    record['id'] = prefix.decode('latin-1')
                record['received'] = max(record['received'], peer.total_download)


def status(handle):
    st = handle.status()
    with LOCK:
        return {
            'peers': list(SEEN.values()),
            'hash_failures': COUNTS['hash_failures'],
            'failed_bytes': st.total_failed_bytes,
            'payload': st.total_payload_download,
            'pieces': [i for i, have in enumerate(st.pieces) if have],
        }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=120)
    parser.add_argument('--torrent', required=True)
    parser.add_argument('--save', required=True)
    parser.add_argument('--address', required=True)
    parser.add_argument('--refuse', action='append', default=[])
    args = parser.parse_args()
    session = lt.session({
        'listen_interfaces': '%s:0' % args.address,
        'outgoing_interfaces': args.address,
        'allow_multiple_connections_per_ip': True,
        'enable_dht': False,
        'enable_lsd': False,
        'enable_upnp': False,
        'enable_natpmp': False,
        'enable_outgoing_utp': False,
        'enable_incoming_utp': False,
        'announce_to_all_trackers': True,
        'alert_mask': ALERTS,
    })
    refused = lt.ip_filter()
    for address in args.refuse:
        refused.add_rule(address, address, 1)
    session.set_ip_filter(refused)
    handle = session.add_torrent({'ti': lt.torrent_info(args.torrent), 'save_path': args.save})
    stop = threading.Event()
    threading.Thread(target=watch, args=(session, handle, stop), daemon=True).start()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with LOCK:
            if COUNTS['announced'] > 0:
                break
        time.sleep(0.05)
    with LOCK:
        announced = COUNTS['announced'] > 0
    if not announced:
        print('control=0', flush=True)
        return

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            for line in self.rfile:
                try:
                    command = json.loads(line)
                    answer = status(handle) if command.get('op') == 'status' else {'error': 'unknown op'}
                except Exception as e:  # noqa: BLE001 - the test reads the error
                    answer = {'error': repr(e)}
                self.wfile.write((json.dumps(answer) + '\n').encode())
                self.wfile.flush()

    server = socketserver.ThreadingTCPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print('control=%d port=%d' % (server.server_address[1], session.listen_port()), flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(args.lifetime)
    stop.set()


main()
