#!/usr/bin/env python3
"""A BitTorrent seeder made of python3-libtorrent for the tests: one session on 127.0.0.1 at a port
the system picks, with the peer id prefix "-UT3550-" and DHT, local peer discovery, UPnP, NAT-PMP
and uTP off, seeding one torrent from the folder that holds its payload.

Usage (run by Debian's /usr/bin/python3): lt_seeder.py LIFETIME TORRENT SAVE_PATH
Prints "<port> <metadata size>" once the torrent seeds ("0 0" when it does not within 20 s), then
ends when its standard input closes or LIFETIME seconds have passed.
"""

import sys
import threading
import time

import libtorrent as lt


def main():
    lifetime, torrent, save_path = float(sys.argv[1]), sys.argv[2], sys.argv[3]
    session = lt.session({
        'listen_interfaces': '127.0.0.1:0',
        'peer_fingerprint': '-UT3550-',
        # Every peer of a test is on 127.0.0.1.
        'allow_multiple_connections_per_ip': True,
        'enable_dht': False,
        'enable_lsd': False,
        'enable_upnp': False,
        'enable_natpmp': False,
        'enable_outgoing_utp': False,
        'enable_incoming_utp': False,
        'alert_mask': 0,
    })
    info = lt.torrent_info(torrent)
    handle = session.add_torrent({'ti': info, 'save_path': save_path})
    deadline = time.monotonic() + 20
    while not handle.status().is_seeding and time.monotonic() < deadline:
        time.sleep(0.05)
    if not handle.status().is_seeding:
        print('0 0', flush=True)
        return
    print(session.listen_port(), len(info.info_section()), flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(lifetime)


main()
