// Test environment of the BitTorrent storage suites (temp file, piece checker, file manager): the
// payload of seeded files and its mktorrent torrents, the engine started through kx_init under the
// test clock, a recording owner that fills the data manager's operations table (and does the
// little of the data manager the storage needs: the received list, the need-check list of opened
// sub-files, the piece bits), and the data manager's put path for padded units. Everything that
// touches the owner or the storage runs on the engine thread (kxm_test::on_engine).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/bt/bt_errors.h"
#include "engine/bt/bt_file_manager.h"
#include "engine/bt/bt_piece_checker.h"
#include "engine/bt/bt_range_switch.h"
#include "engine/bt/bt_sub_file_info.h"
#include "engine/bt/torrent_parser.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_info_data.h"
#include "engine/task/engine_api.h"
#include "platform/settings.h"
#include "tests/engine/bt/torrent_tools.h"
#include "tests/support/engine_env.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_support.h"

namespace bt_storage {

constexpr u32 kUnit = DATA_UNIT_SIZE;

// ---- the payload ----

// The files of the storage suites, in torrent order (mktorrent sorts f0 .. f5).
inline const std::vector<u64>& payload_sizes() {
    static const std::vector<u64> sizes = {16385, 1, 0, 40000, 3 * 1048576 + 5, 70000};
    return sizes;
}

struct Payload {
    std::string folder;   // <work>/payload, the torrent's title folder
    std::string torrent;  // the .torrent
    std::vector<std::vector<u8>> files;
    std::vector<u8> bytes;  // the torrent's byte space: the files back to back
};

// Writes the files from seeded bytes and makes a torrent of 2^log2-byte pieces with mktorrent (which
// makes none below 32 KiB: a 16 KiB torrent is mktorrent's 32 KiB one with its pieces hashed anew
// by tests/support/torrent_repiece.py); "" or what failed.
inline std::string make_payload(const std::string& work, int log2, u32 seed, Payload* out) {
    out->folder = work + "/payload";
    out->torrent = work + "/payload_" + std::to_string(log2) + ".torrent";
    mkdir(out->folder.c_str(), 0755);
    out->files.clear();
    out->bytes.clear();
    const std::vector<u64>& sizes = payload_sizes();
    for (size_t i = 0; i < sizes.size(); ++i) {
        out->files.push_back(kxm_test::random_bytes(sizes[i], seed + static_cast<u32>(i)));
        out->bytes.insert(out->bytes.end(), out->files.back().begin(), out->files.back().end());
        if (!kxm_test::write_file(out->folder + "/f" + std::to_string(i), out->files.back())) return "write failed";
    }
    if (log2 >= 15) return bt_test::make_torrent(out->folder, out->torrent, log2, {{"http://127.0.0.1:1/announce"}});
    const std::string base = work + "/payload_base.torrent";
    std::string failed = bt_test::make_torrent(out->folder, base, 15, {{"http://127.0.0.1:1/announce"}});
    if (!failed.empty()) return failed;
    int status = -1;
    failed = kxm_test::run_command("python3 " + kxm_test::source_path("tests/support/torrent_repiece.py") + " " +
                                       bt_test::shell_quote(base) + " " + bt_test::shell_quote(out->folder) + " " +
                                       bt_test::shell_quote(out->torrent) + " " + std::to_string(1u << log2) + " 2>&1",
                                   &status);
    return status == 0 ? "" : failed;
}

// The padded byte space of a range switch: unit u holds its file's bytes, zeros after a file's end.
inline std::vector<u8> padded_bytes(const BT_RANGE_SWITCH* sw, const std::vector<u8>& bytes) {
    const BT_RANGE_SWITCH_ENTRY& last = sw->entries[sw->file_count - 1];
    std::vector<u8> out(static_cast<size_t>(last.padding_start + last.unit_count) * kUnit, 0);
    for (u32 i = 0; i < sw->file_count; ++i) {
        const BT_RANGE_SWITCH_ENTRY& e = sw->entries[i];
        std::copy(bytes.begin() + static_cast<long>(e.offset), bytes.begin() + static_cast<long>(e.offset + e.size),
                  out.begin() + static_cast<long>(static_cast<u64>(e.padding_start) * kUnit));
    }
    return out;
}

// ---- the owner ----

// What the storage told its owner, and the small part of a data manager it relies on.
struct RecordingOwner {
    BT_FILE_MANAGER* fm = nullptr;
    BT_PIECE_CHECKER* checker = nullptr;
    const BT_RANGE_SWITCH* sw = nullptr;
    RANGE_LIST received{};  // padding space
    std::vector<int> verdicts;                 // per piece: -1 none, else the last verdict
    std::vector<u32> verdict_order;            // pieces in the order their verdicts came
    std::vector<std::pair<u32, int>> reports;  // report_single_file
    std::vector<u32> started, stopped, hub_queries;
    std::map<u32, std::vector<std::pair<bool, RANGE>>> windows;  // add (true) / delete per file
    u32 tmp_writes = 0;
    u32 sub_file_reads = 0;  // the checker's read-backs from sub-files
    u32 task_success = 0, task_reports = 0, task_stops = 0, del_tmp = 0;
    int failed_code = 0;
    u32 piece_tests = 0;
    u64 peer_bytes = 0;
    int vod_mode = 0;
    int vod_index = -1;
    // Pieces pass the piece test without a checker (the file manager's rows).
    bool pieces_ok_without_checker = true;
    // Units a sub-file is made to hold neither in memory nor on disk (file index, file unit).
    std::vector<std::pair<u32, u32>> hidden;
    int (*on_tmp_write)(void* user) = nullptr;  // called after each temp-file write
    void* on_tmp_write_user = nullptr;

    BT_DATA_OWNER owner() { return BT_DATA_OWNER{&kOps, this}; }

    void reset_verdicts() { verdicts.assign(sw != nullptr ? sw->piece_count : 0, -1); }
    u32 verdicts_of(int value) const { return static_cast<u32>(std::count(verdicts.begin(), verdicts.end(), value)); }
    bool is_hidden(u32 file_index, const RANGE* units) const {
        for (const auto& h : hidden)
            if (h.first == file_index && h.second >= units->index && h.second < units->index + units->num) return true;
        return false;
    }
    RANGE padding_of(u32 file_index) const {
        RANGE r{0, 0};
        brs_get_padding_range_from_file_index(sw, file_index, &r);
        return r;
    }

    static RecordingOwner* self(void* dm) { return static_cast<RecordingOwner*>(dm); }

    static int check_finished(void* dm, u32 piece, const RANGE*, int ok) {
        RecordingOwner* o = self(dm);
        if (piece < o->verdicts.size()) o->verdicts[piece] = ok;
        o->verdict_order.push_back(piece);
        return 0;
    }
    static int tmp_write_ok(void* dm, const RANGE*) {
        RecordingOwner* o = self(dm);
        o->tmp_writes++;
        return o->on_tmp_write != nullptr ? o->on_tmp_write(o->on_tmp_write_user) : 0;
    }
    static int is_received(void* dm, const RANGE* units) { return range_list_is_include(&self(dm)->received, units) ? 1 : 0; }
    static int is_cached(void* dm, u32 index, const RANGE* units) {
        RecordingOwner* o = self(dm);
        return o->is_hidden(index, units) ? 0 : bfm_range_is_cached(o->fm, index, units);
    }
    static int is_written(void* dm, u32 index, const RANGE* units) {
        RecordingOwner* o = self(dm);
        return o->is_hidden(index, units) ? 0 : bfm_range_is_write(o->fm, index, units);
    }
    static int cache_buffers(void* dm, u32 index, const RANGE* units, LIST* out) {
        return bfm_get_sub_file_cache_data(self(dm)->fm, index, units, out);
    }
    static int read_sub_file(void* dm, u32 index, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user) {
        self(dm)->sub_file_reads++;
        return bfm_read_data_buffer(self(dm)->fm, index, request, callback, user);
    }
    static int start_file(void* dm, u32 index, const RANGE_LIST* from_record, u32) {
        RecordingOwner* o = self(dm);
        o->started.push_back(index);
        if (o->checker == nullptr) return 0;
        bt_checker_add_need_check_file(o->checker, index);
        for (const RANGE_NODE* n = from_record != nullptr ? from_record->head : nullptr; n != nullptr; n = n->next) {
            RANGE units;
            if (brs_file_range_to_padding_range(o->sw, index, &n->range, &units) != SUCCESS) continue;
            range_list_add_range(&o->received, &units, nullptr, nullptr);
            bt_checker_recv_range(o->checker, &units);
        }
        return 0;
    }
    static int stop_file(void* dm, u32 index, u32) {
        RecordingOwner* o = self(dm);
        o->stopped.push_back(index);
        if (o->checker == nullptr) return 0;
        const RANGE units = o->padding_of(index);
        if (units.num != 0) bt_checker_erase_need_check_range(o->checker, &units);
        return 0;
    }
    static int add_range(void* dm, u32 index, const RANGE* units) {
        self(dm)->windows[index].push_back({true, *units});
        return 0;
    }
    static int delete_range(void* dm, u32 index, const RANGE* units) {
        self(dm)->windows[index].push_back({false, *units});
        return 0;
    }
    static int piece_test(void* dm, u32 index) {
        RecordingOwner* o = self(dm);
        o->piece_tests++;
        if (o->checker == nullptr) return o->pieces_ok_without_checker ? 1 : 0;
        u32 first = 0, last = 0;
        if (brs_get_piece_range_from_file_index(o->sw, index, &first, &last) != SUCCESS) return 1;
        for (u32 p = first; p <= last; ++p)
            if (o->verdicts[p] != 1) return 0;
        return 1;
    }
    static int block_checked(void*, u32, const RANGE*, int) { return 0; }
    static int task_done(void* dm) {
        self(dm)->task_success++;
        return 0;
    }
    static int task_failed(void* dm, int code) {
        self(dm)->failed_code = code;
        return 0;
    }
    static int task_stopped(void* dm) {
        self(dm)->task_stops++;
        return 0;
    }
    static int del_tmp_flag(void* dm) {
        RecordingOwner* o = self(dm);
        o->del_tmp++;
        if (o->checker != nullptr) bt_checker_del_tmp_file(o->checker);
        return 0;
    }
    static int vod(void* dm) { return self(dm)->vod_mode; }
    static int vod_file(void* dm) { return self(dm)->vod_index; }
    static int report_file(void* dm, u32 index, int result) {
        self(dm)->reports.push_back({index, result});
        return 0;
    }
    static int hub_query(void* dm, u32 index) {
        self(dm)->hub_queries.push_back(index);
        return 0;
    }
    static int task_report(void* dm) {
        self(dm)->task_reports++;
        return 0;
    }
    static int task_bytes(void* dm, u32, u32 bytes) {
        self(dm)->peer_bytes += bytes;
        return 0;
    }

    static const BT_DATA_OWNER_OPS kOps;
};

inline const BT_DATA_OWNER_OPS RecordingOwner::kOps = {
    RecordingOwner::check_finished, RecordingOwner::tmp_write_ok,  RecordingOwner::is_received,
    RecordingOwner::is_cached,      RecordingOwner::is_written,    RecordingOwner::cache_buffers,
    RecordingOwner::read_sub_file,  RecordingOwner::start_file,    RecordingOwner::stop_file,
    RecordingOwner::add_range,      RecordingOwner::delete_range,  RecordingOwner::piece_test,
    RecordingOwner::block_checked,  RecordingOwner::task_done,     RecordingOwner::task_failed,
    RecordingOwner::task_stopped,   RecordingOwner::del_tmp_flag,  RecordingOwner::vod,
    RecordingOwner::vod_file,       RecordingOwner::report_file,   RecordingOwner::hub_query,
    RecordingOwner::task_report,    RecordingOwner::task_bytes,
};

// ---- a task's storage on the engine thread ----

// The parts a BT data manager would hold: torrent, switch, checker (optional) and file manager.
struct Storage {
    TORRENT* torrent = nullptr;
    BT_RANGE_SWITCH sw{};
    BT_PIECE_CHECKER checker{};
    BT_FILE_MANAGER fm{};
    RecordingOwner owner;
    bool has_checker = false, has_fm = false;
    bool tmp_closing = false;  // the temp file's close is under way (engine thread)
    std::string data_path;  // ends in "/"
    std::string tmp_dir;    // data path, plus the title for a torrent with folders
    std::string tmp_name;   // <40 HEX>.tmp

    // Engine thread. Parses the torrent, builds the switch and, as asked, the checker and the file
    // manager over the wanted files.
    int open(const std::string& torrent_path, const std::string& data, const std::vector<u32>& wanted, bool checker,
             bool file_manager) {
        data_path = data;
        int ret = tp_create(&torrent, TORRENT_SWITCH_MODE_DEFAULT);
        if (ret == SUCCESS) ret = tp_parse_seed(torrent, torrent_path.c_str());
        if (ret == SUCCESS) ret = brs_init_struct(&sw, torrent, wanted.data(), static_cast<u32>(wanted.size()));
        if (ret != SUCCESS) return ret;
        owner.sw = &sw;
        owner.reset_verdicts();
        range_list_init(&owner.received);
        const u8* hash = nullptr;
        tp_get_file_info_hash(torrent, &hash);
        tmp_name = kxm_test::to_hex(hash, 20);
        std::transform(tmp_name.begin(), tmp_name.end(), tmp_name.begin(), ::toupper);
        tmp_name += ".tmp";
        char* title = nullptr;
        tp_get_seed_title_name(torrent, &title);
        tmp_dir = data_path + (tp_has_dir(torrent) ? std::string(title) + "/" : "");
        if (checker) {
            const u8* hashes = nullptr;
            u32 hashes_len = 0;
            tp_get_piece_hash(torrent, &hashes, &hashes_len);
            const BT_DATA_OWNER o = owner.owner();
            ret = bt_init_piece_checker(&this->checker, &o, &sw, hashes, hashes_len, data_path.c_str(), tmp_dir.c_str(),
                                        tmp_name.c_str());
            if (ret != SUCCESS) return ret;
            has_checker = true;
            owner.checker = &this->checker;
        }
        if (file_manager) {
            const BT_DATA_OWNER o = owner.owner();
            ret = bfm_init_struct(&fm, &o, torrent, wanted.data(), static_cast<u32>(wanted.size()), data_path.c_str(),
                                  static_cast<u32>(data_path.size()));
            if (ret != SUCCESS) return ret;
            has_fm = true;
            owner.fm = &fm;
        }
        return SUCCESS;
    }
    // Engine thread: the file manager's teardown starts (its end comes as task_stops), the checker
    // stops; the rest is freed by finish() once the file manager has ended.
    void close() {
        if (has_fm) bfm_uninit_struct(&fm);
        if (has_checker) {
            bt_tmp_file_set_close_notice(&checker.tmp_file, on_tmp_closed, this);
            tmp_closing = bt_uninit_piece_checker(&checker) == KX_ERR_PENDING;
        }
        has_checker = false;
        owner.checker = nullptr;
    }
    static void on_tmp_closed(void* self) { static_cast<Storage*>(self)->tmp_closing = false; }
    void finish() {
        range_list_clear(&owner.received);
        brs_uninit_struct(&sw);
        tp_destroy(torrent);
        torrent = nullptr;
    }

    // The owner's per-second tick as the data manager makes it.
    void tick() {
        if (!has_fm) return;
        bfm_handle_file_err_code(&fm);
        bfm_dispatch_common_file(&fm);
    }

    // The data manager's BT put: one padded range of the torrent (padded bytes as the peer would
    // send them, optionally with one byte flipped at padded offset `flip`). The file manager's code.
    int feed(const std::vector<u8>& padded, const RANGE& range, u64 flip = ~0ull) {
        u32 file_index = 0;
        RANGE in_file{};
        if (brs_padding_range_to_sub_file_range(&sw, &range, &file_index, &in_file) != SUCCESS) return -1;
        BT_RANGE bytes{};
        brs_padding_range_to_bt_range(&sw, &range, &bytes);
        const u32 length = static_cast<u32>(bytes.length);
        u32 buffer_length = range.num * kUnit;
        u8* buffer = nullptr;
        int ret = dm_get_buffer_from_data_buffer(&buffer_length, &buffer);
        if (ret != SUCCESS) return ret;
        const u64 start = static_cast<u64>(range.index) * kUnit;
        memcpy(buffer, padded.data() + start, length);
        if (flip >= start && flip < start + length) buffer[flip - start] ^= 0x5A;
        const bool tmp = has_checker && bt_checker_put_data(&checker, &range, buffer, length, buffer_length) == SUCCESS;
        const bool streamed = has_checker && bt_checker_stream_data(&checker, &range, buffer, length) == 1;
        range_list_add_range(&owner.received, &range, nullptr, nullptr);
        ret = has_fm ? bfm_put_data(&fm, file_index, &in_file, &buffer, length, buffer_length, nullptr)
                     : static_cast<int>(BFM_ERR_NOT_OPEN);
        if (ret != SUCCESS && streamed && !tmp) bt_checker_drop_streams(&checker, &range);
        if (ret == SUCCESS) {
            if (has_checker) bt_checker_recv_range(&checker, &range);
            return ret;
        }
        dm_free_buffer_to_data_buffer(buffer_length, &buffer);
        if (ret != FILE_INFO_ERR_ALREADY_RECEIVED) range_list_delete_range(&owner.received, &range, nullptr, nullptr);
        if (tmp) bt_checker_recv_range(&checker, &range);
        return ret;
    }

    u32 status(u32 index) {
        u32 s = 99;
        bfm_get_file_status(&fm, index, &s);
        return s;
    }
    u32 err_code(u32 index) {
        u32 e = 0;
        bfm_get_file_err_code(&fm, index, &e);
        return e;
    }
};

// Every unit of every file, in a shuffled order with about one in eight given twice.
inline std::vector<RANGE> shuffled_units(const BT_RANGE_SWITCH* sw, u32 seed) {
    std::vector<RANGE> units;
    std::mt19937 rng(seed);
    for (u32 i = 0; i < sw->file_count; ++i) {
        for (u32 u = 0; u < sw->entries[i].unit_count; ++u) {
            units.push_back(RANGE{sw->entries[i].padding_start + u, 1});
            if (rng() % 8 == 0) units.push_back(units.back());
        }
    }
    std::shuffle(units.begin(), units.end(), rng);
    return units;
}

// ---- the engine ----

// The engine through its real start-up under the test clock, a download folder and a scratch folder.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override { start_engine(""); }
    void TearDown() override { stop_engine(); }

    // settings: lines written to download.cfg before the start.
    void start_engine(const std::string& settings) {
        kxm_test::TestClock::install();
        if (!settings.empty()) {
            ASSERT_TRUE(kxm_test::write_file(cfg_.file("download.cfg"), settings));
        }
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        running_ = true;
    }
    void stop_engine() {
        if (!running_) return;
        running_ = false;
        kx_uninit();
        setting_cfg_dir(nullptr);
        kxm_test::TestClock::uninstall();
    }

    static void engine(std::function<void()> body) {
        ASSERT_EQ(kxm_test::on_engine([&] {
                      body();
                      return 0;
                  }),
                  0);
    }
    template <typename T>
    static T ask(std::function<T()> body) {
        T value{};
        engine([&] { value = body(); });
        return value;
    }
    // Polls pred on the engine thread every 10 ms until it holds, at most about 20 s.
    static bool eventually(std::function<bool()> pred) {
        for (int i = 0; i < 2000; ++i) {
            if (ask<bool>(pred)) return true;
            yb_sleep(10);
        }
        return false;
    }
    // Moves the test clock on by ms in steps of at most one second, each followed by a short
    // pause for the engine's timers and by the owner's tick when `tick` is set.
    void pass(Storage& s, u32 ms, bool tick, u32 pause_ms = 15) {
        while (ms > 0) {
            const u32 step = std::min<u32>(ms, 1000);
            kxm_test::TestClock::advance(step);
            ms -= step;
            if (pause_ms != 0) yb_sleep(pause_ms);
            if (tick) engine([&] { s.tick(); });
        }
    }
    // The storage's teardown and its end: the file manager's close reports, then the rest.
    void close(Storage& s) {
        const bool fm = s.has_fm;
        engine([&] { s.close(); });
        if (fm) {
            EXPECT_TRUE(eventually([&] { return s.owner.task_stops > 0; }));
        }
        // The temp file's own close ends apart from the sub-files'.
        EXPECT_TRUE(eventually([&] { return !s.tmp_closing; }));
        engine([&] { s.finish(); });
    }

    std::string data_path() const { return downloads_.path() + "/"; }

    kxm_test::TempDir cfg_;
    kxm_test::TempDir downloads_;
    kxm_test::TempDir work_;
    bool running_ = false;
};

}  // namespace bt_storage
