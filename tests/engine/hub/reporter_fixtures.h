// Fixture records of the report suites: a P2SP task, a BitTorrent task and one of its sub-files,
// and an eMule task, each with every value the embedded and the hub statistics reports read, set
// to values that show where they land (counter runs 1001.. for the file report, 201.. for the
// connect manager, 301.. for the hub statistics; ids of repeated bytes). Tests change a copy.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/connect/connect_manager.h"
#include "engine/data/file_info.h"
#include "engine/hub/reporter_records.h"
#include "engine/task/task.h"

namespace kxm_test {

constexpr u64 kGiB = 1024ull * 1024 * 1024;

inline std::string repeat(const std::string& text, u32 times) {
    std::string out;
    for (u32 i = 0; i < times; ++i) out += text;
    return out;
}
// "first,first+1,..." of count numbers, as hubsim's arrays read.
inline std::string run(u32 first, u32 count) {
    std::string text;
    for (u32 i = 0; i < count; ++i) text += (i > 0 ? "," : "") + std::to_string(first + i);
    return text;
}
inline std::string zeros(u32 count) {
    std::string text;
    for (u32 i = 0; i < count; ++i) text += i > 0 ? ",0" : "0";
    return text;
}

// Decoded fields by name, and a list with more of them.
using Fields = std::vector<std::pair<const char*, std::string>>;
inline Fields with(Fields base, const Fields& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

inline const FILE_REPORT_PARA& file_report() {
    static FILE_REPORT_PARA report = [] {
        FILE_REPORT_PARA r;
        u64 words[18];
        for (u32 i = 0; i < 18; ++i) words[i] = 1001 + i;
        memcpy(&r, words, sizeof(words));
        return r;
    }();
    return report;
}
inline const CM_REPORT_COUNTERS* cm_report() {
    static CM_REPORT_COUNTERS counters = [] {
        CM_REPORT_COUNTERS c;
        u32 words[EMB_CM_REPORT_COUNT];
        for (u32 i = 0; i < EMB_CM_REPORT_COUNT; ++i) words[i] = 201 + i;
        memcpy(&c, words, sizeof(words));
        return c;
    }();
    return &counters;
}
inline void fill_hub_stats(u32* stats) {
    for (u32 i = 0; i < EMB_HUB_STATS_COUNT; ++i) stats[i] = 301 + i;
}

inline const std::string kCidHex(40, '1');
inline const std::string kCalcGcidHex(40, '2');
inline const std::string kShubGcidHex(40, '3');
inline void set_ids(EMB_CONTENT_IDS* ids, bool cid, bool calc, bool shub) {
    ids->cid_valid = cid;
    memset(ids->cid, 0x11, EMB_ID_SIZE);
    ids->calc_gcid_valid = calc;
    memset(ids->calc_gcid, 0x22, EMB_ID_SIZE);
    ids->shub_gcid_valid = shub;
    memset(ids->shub_gcid, 0x33, EMB_ID_SIZE);
}

// Three block hashes: a0 a0 ..., a1 a1 ..., a2 a2 ...
inline const u8* block_hashes() {
    static u8 hashes[3 * EMB_ID_SIZE];
    for (u32 i = 0; i < sizeof(hashes); ++i) hashes[i] = static_cast<u8>(0xa0 + i / EMB_ID_SIZE);
    return hashes;
}
inline const std::string kHashesHex = repeat("a0", 20) + repeat("a1", 20) + repeat("a2", 20);

inline int g_task_marker;  // the address that stands for the engine task in the records

// p2sp()'s URL and referrer as the reports send them.
inline const std::string kUrl = "http://127.0.0.1:8080/files/movie.mkv?x=1";
inline const std::string kReferrer = "http://127.0.0.1/index.html";

constexpr u32 kStart = 1000;
// A P2SP task made from a URL with credentials, ended in `state` after `duration` seconds.
inline EMB_P2SP_TASK p2sp(u32 state, i32 duration) {
    EMB_P2SP_TASK t = {};
    t.task = &g_task_marker;
    t.task_kind = TASK_KIND_P2SP;
    t.state = state;
    t.failure_code = state == TASK_STATE_FAILED ? 130 : 0;
    t.percent = 42;
    t.start_time = kStart;
    t.last_running_time = static_cast<u32>(static_cast<i32>(kStart) + duration);
    t.task_url = "http://alice:secret@127.0.0.1:8080/files/movie.mkv?x=1";
    t.referrer = "http://bob:pw@127.0.0.1/index.html";
    set_ids(&t.ids, true, true, true);
    t.file_size = 5 * kGiB + 7;
    t.block_size = 2 * 1024 * 1024;
    t.final_file_name = "movie.mkv";
    t.server_bytes = 3000;
    t.peer_bytes = 2000;
    t.cdn_peer_bytes = 1000;
    t.small_transfer_bytes = 77;
    t.file_report = &file_report();
    t.cm_report = cm_report();
    fill_hub_stats(t.hub_stats);
    t.blocks = REPORT_BLOCK_HASHES{block_hashes(), 3};
    t.file_suffix = "mkv";
    t.end_mark = 1;
    return t;
}

inline const u8 kInfoHash[EMB_INFO_HASH_SIZE] = {0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab,
                                                 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0x01};
inline const std::string kInfoHashHex = repeat("ab", 19) + "01";
inline const char kTitle[] = "Disc set";
inline EMB_BT_TASK bt_task() {
    EMB_BT_TASK t = {};
    t.task = &g_task_marker;
    t.task_kind = TASK_KIND_BT;
    t.state = TASK_STATE_SUCCESS;
    t.percent = 100;
    t.start_time = 500;
    t.last_running_time = 520;
    t.info_hash = kInfoHash;
    t.title = kTitle;
    t.title_length = sizeof(kTitle) - 1;
    t.file_count = 3;
    t.total_size = 6 * kGiB;
    t.piece_size = 256 * 1024;
    t.server_bytes = 400;
    t.p2p_peer_bytes = 300;
    t.vip_peer_bytes = 200;
    t.bt_peer_bytes = 100;
    t.streaming_mode = 1;
    fill_hub_stats(t.hub_stats);
    return t;
}
inline const char kSubName[] = "disc2.iso";
// Sub-file 2; only a share of it came through this engine.
inline EMB_BT_FILE bt_file() {
    EMB_BT_FILE f = {};
    f.file_index = 2;
    f.offset = 4 * kGiB + 5;
    f.size = kGiB + 3;
    f.name = kSubName;
    f.name_length = sizeof(kSubName) - 1;
    set_ids(&f.ids, true, true, true);
    f.download_time = 10;
    f.server_bytes = 40;
    f.p2p_peer_bytes = 30;
    f.vip_peer_bytes = 20;
    f.bt_peer_bytes = 10;
    f.percent = 100;
    f.file_status = 2;
    f.file_report = &file_report();
    f.cm_report = cm_report();
    f.block_size = 512 * 1024;
    f.blocks = REPORT_BLOCK_HASHES{block_hashes(), 3};
    return f;
}

inline const u8 kFileId[EMB_EMULE_FILE_ID_SIZE] = {0xed, 0xed, 0xed, 0xed, 0xed, 0xed, 0xed, 0xed,
                                                   0xed, 0xed, 0xed, 0xed, 0xed, 0xed, 0xed, 0x02};
inline const u8 kPartHashes[32] = {0x51, 0x52, 0x53};
inline const u8 kAich[20] = {0xa1, 0xa2};
inline EMB_EMULE_TASK emule_task() {
    EMB_EMULE_TASK t = {};
    t.task = &g_task_marker;
    t.task_kind = TASK_KIND_EMULE;
    t.percent = 100;
    t.start_time = 100;
    t.last_running_time = 112;
    t.file_id = kFileId;
    t.part_hashes = kPartHashes;
    t.part_hashes_length = sizeof(kPartHashes);
    t.aich_hash = kAich;
    t.aich_hash_length = sizeof(kAich);
    t.cid_valid = 1;
    memset(t.cid, 0x11, EMB_ID_SIZE);
    t.stored_gcid_valid = 1;
    memset(t.stored_gcid, 0x44, EMB_ID_SIZE);
    t.calc_gcid_valid = 1;
    memset(t.calc_gcid, 0x22, EMB_ID_SIZE);
    t.file_size = 700 * 1024 * 1024;
    t.file_name = "film.avi";
    t.server_bytes = 1200;
    t.p2p_peer_bytes = 600;
    t.emule_source_bytes = 300;
    t.vip_peer_bytes = 100;
    t.file_report = &file_report();
    t.cm_report = cm_report();
    fill_hub_stats(t.hub_stats);
    t.block_size = 256 * 1024;
    t.blocks = REPORT_BLOCK_HASHES{block_hashes(), 3};
    t.hub_info_ok = 1;
    return t;
}

inline VOD_PLAY_STATS counting_play() {
    VOD_PLAY_STATS play;
    for (u32 i = 0; i < VOD_PLAY_STATS_COUNT; ++i) play.values[i] = i + 1;
    return play;
}

}  // namespace kxm_test
