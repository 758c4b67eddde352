// Reporter settings: the host and port of each report server kind, the online-state interval and
// the attempts per command, read once at module start from the engine settings store. Engine
// thread only.
#pragma once

#include "engine/hub/reporter_device.h"
#include "platform/types.h"

enum {
    REPORTER_HOST_SIZE = 64,  // a host setting holds at most 63 characters
    REPORTER_DEFAULT_PORT = 80,
    REPORTER_EMBED_DEFAULT_PORT = 83,
    REPORTER_DEFAULT_ONLINE_INTERVAL_S = 600,
    REPORTER_ONLINE_INTERVAL_MIN_S = 60,     // an answer of 0 would report in a tight loop
    REPORTER_ONLINE_INTERVAL_MAX_S = 86400,  // well below where the millisecond timer wraps
    REPORTER_DEFAULT_RETRY_TIMES = 2,        // attempts, not retries
};
// Every report server's host is a setting; the built-in value keeps every report on the box.
#define REPORTER_DEFAULT_HOST "127.0.0.1"

typedef struct REPORTER_ADDRESS {
    char host[REPORTER_HOST_SIZE];
    u32 port;  // used as u16
} REPORTER_ADDRESS;

// REPORTER_SETTING: "reporter_setting.<kind>_addr" / "_port" per kind (the embedded-statistics
// server's keys are "emb_hub_report_host" / "emb_hub_report_port"),
// "reporter_setting._online_peer_report_interval" (seconds, kept within 60-86400) and
// "reporter_setting.cmd_retry_times" (attempts per command on network failure).
typedef struct REPORTER_SETTING {
    REPORTER_ADDRESS server[REPORTER_KIND_COUNT];  // index 0 unused
    u32 online_peer_report_interval;
    u32 cmd_retry_times;
} REPORTER_SETTING;

// Reads the settings (absent keys are added with their defaults; a host is cut to 63 characters).
// 0 or the settings store's error, with the record then unchanged.
int init_reporter_setting(void);
// The record read at module start; the online-state answer replaces its interval in memory.
REPORTER_SETTING* get_reporter_setting(void);
// seconds brought within 60-86400.
u32 reporter_clamp_online_interval(u32 seconds);
