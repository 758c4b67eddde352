#!/usr/bin/env python3
"""The BitTorrent download bench's libtorrent client (bench/bt_download_bench.py runs it through
run_measured beside kxm_fetch and aria2c): one python3-libtorrent session on 127.0.0.1 with DHT,
local peer discovery, UPnP, NAT-PMP and uTP off downloads one torrent into a folder and ends once
the torrent is finished (every piece verified), without seeding.

Usage (run by Debian's /usr/bin/python3): lt_fetch.py TORRENT SAVE_PATH TIMEOUT_SECONDS
Exit status 0 when finished, 1 on a torrent error or the time-out.
"""

import sys
import time

import libtorrent as lt


def main():
    torrent, save_path, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
    session = lt.session({
        'listen_interfaces': '127.0.0.1:0',
        'enable_dht': False,
        'enable_lsd': False,
        'enable_upnp': False,
        'enable_natpmp': False,
        'enable_outgoing_utp': False,
        'enable_incoming_utp': False,
        # The seeder shares the loopback address range with the other downloaders.
        'allow_multiple_connections_per_ip': True,
        'alert_mask': lt.alert.category_t.status_notification | lt.alert.category_t.error_notification,
    })
    handle = session.add_torrent({'ti': lt.torrent_info(torrent), 'save_path': save_path})
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        session.wait_for_alert(200)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.torrent_finished_alert):
                return 0
            if isinstance(alert, lt.torrent_error_alert):
                sys.stderr.write('lt_fetch: %s\n' % alert.message())
                return 1
        if handle.status().is_finished:
            return 0
    sys.stderr.write('lt_fetch: not finished in %.0f s\n' % timeout)
    return 1


sys.exit(main())
