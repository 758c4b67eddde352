// Start and stop of the BitTorrent module in the engine's start-up order: the torrent reader and the
// bencode pools, which the tracker announces and the DHT use too, the range switch's record pools
// and the file manager's settings. Engine thread.
#pragma once

// 0 or the first failing step's error, with the steps done so far undone.
int init_bt_download_module(void);
// Always 0.
int uninit_bt_download_module(void);
