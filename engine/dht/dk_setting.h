// DK_SETTINGS: the tunables of the DHT and KAD node, read once from the engine settings ("dk_setting.*")
// by dk_init_module and kept until dk_uninit_module. Every module of the node reads them here.
// Engine thread only.
#pragma once

#include "platform/types.h"

enum {
    DK_PATH_SIZE = 4096,       // a node-file path with its terminator
    DK_BOOTSTRAP_SIZE = 2048,  // the bootstrap list: at most 2047 characters
    DK_DEFAULT_DHT_UDP_PORT = 666,
    DK_DEFAULT_KAD_UDP_PORT = 888,
};

// The bootstrap routers of the DHT: "host:port;" entries. The built-in value keeps a box that has
// none configured on itself; a real box needs real DHT routers here.
#define DK_DEFAULT_DHT_BOOTSTRAP_HOSTS "127.0.0.1:6881;"
#define DK_DEFAULT_DHT_CFG_PATH "../cfg/dht.cfg"
#define DK_DEFAULT_KAD_CFG_PATH "../cfg/kad.cfg"

// One field per key "dk_setting.<name>", in the order of the keys.
typedef struct DK_SETTINGS {
    u32 time_out_interval;                // ms between two ticks of an instance (5000)
    u32 ping_tick_cycle;                  // ticks between old-node scans; 0: never (12)
    u32 find_empty_bucket_cycle;          // ticks between empty-bucket refreshes; 0: never (5)
    u32 empty_bucket_find_node_max_num;   // routing-table lookups at once (3)
    u32 node_max_old_time;                // found old more often than this: dropped (3)
    u32 once_ping_num;                    // the old-node scan runs only when not 0 (20)
    u32 max_wait_ping_num;                // pings waiting beyond this are dropped (150)
    u32 can_split_max_distance;           // largest prefix value of a deep bucket that splits (1)
    u32 ping_inited_node_num;             // more nodes than this start the self lookup (2)
    u32 res_query_interval;               // ticks before a finished search runs again (360)
    u32 once_find_node_num;               // queries of a lookup per tick (30)
    u32 find_node_from_rt_low_limit;      // answers after which a lookup stops refilling (16)
    u32 find_node_idle_count;             // idle ticks that end a lookup (12)
    u32 find_node_retry_times;            // queries to one candidate (4)
    u32 manager_idle_count;               // ticks without searches before the instance goes (60)
    u32 root_node_interval;               // ticks between node-file saves or reloads (24)
    u32 ping_root_node_max_times;         // node-file reloads with bootstrap pings (6)
    u32 avg_node_num;                     // entries that make a routing table ready (128)
    u32 socket_packet_max_num;            // datagrams waiting in a send queue (50)
    u32 find_node_max_num;                // visited nodes after which a lookup takes none (600)
    u32 filter_cycle;                     // closer nodes per period of the distance filter (40)
    u32 dht_bucket_k;                     // 8
    u32 dht_bucket_max_level;             // 160
    u32 dht_bucket_min_level;             // 4
    char dht_cfg_path[DK_PATH_SIZE];      // "../cfg/dht.cfg"
    u32 dht_peer_save_num;                // 512
    u32 dht_udp_port;                     // 666
    u32 dht_get_nearest_node_max_num;     // 8
    u32 dht_node_filter_low_limit;        // 16
    u32 kad_bucket_k;                     // 20
    u32 kad_bucket_max_level;             // 128
    u32 kad_bucket_min_level;             // 4
    char kad_cfg_path[DK_PATH_SIZE];      // "../cfg/kad.cfg"
    u32 kad_peer_save_num;                // 512
    u32 kad_udp_port;                     // 888
    u32 kad_get_nearest_node_max_num;     // 50
    u32 kad_node_filter_low_limit;        // 40
    char dht_bootstrap_hosts[DK_BOOTSTRAP_SIZE];  // DK_DEFAULT_DHT_BOOTSTRAP_HOSTS
} DK_SETTINGS;

// Reads every key over its built-in default (absent keys are added to the store). 0; the
// allocator's or the settings store's error, with nothing kept. 0 at once when already read.
int dk_setting_init(void);
// Frees the record. 0.
int dk_setting_uninit(void);
// The record, null while the module is stopped.
const DK_SETTINGS* dk_get_settings(void);
// The record, or the built-in defaults while the module is stopped.
const DK_SETTINGS& dk_settings(void);
// Seconds after which a routing-table entry counts as old: 2 x interval x ping cycle / 1000.
u32 dk_node_old_time(void);

// The node file of instance 0 or 1 becomes `directory` + "/dht.cfg" or "/kad.cfg", stored under
// "dk_setting._dht_cfg_path" / "_kad_cfg_path" and used from the instance's next save or load.
// -1 while the settings do not exist, for a null directory, or when the path does not fit its
// 4096-byte buffer or a settings value (255 characters) whole; the old path stays then. The store's
// error (a path holding CR or LF) likewise.
int dk_setting_set_cfg_path(u32 instance, const char* directory);
