// Start and stop of the BitTorrent module in the engine's start-up order: the torrent reader and the
// bencode pools, which the tracker announces and the DHT use too, then the data manager's module
// (range switch and reader pools, FILE_INFO pool, file manager settings, pipe tables). Engine thread.
#pragma once

// 0 or the first failing step's error, with the steps done so far undone.
int init_bt_download_module(void);
// Always 0.
int uninit_bt_download_module(void);
