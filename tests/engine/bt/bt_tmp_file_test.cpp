// test-labels: unit
// The BT temp file and its index on the real engine: a child process filling the boundary units of
// the wanted subset {1, 3} is killed with SIGKILL in the middle, and a new checker on the same
// folder loads the index and reads the units back from their old slots without asking for them
// again (the python3 reader of the index layout sees the same slots). Indexes with one fault each,
// written by the python3 writer, are refused whole and their units asked for again, also one cut
// at every byte and one whose counts no file of its size could hold (nothing large allocated). Every
// index save comes after a data sync of the temp file. A temp folder that would lead out of the
// data path makes nothing there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/customed_interface.h"
#include "tests/engine/bt/bt_storage_env.h"

namespace {

using bt_storage::Payload;
using bt_storage::Storage;
using bt_storage::StorageTest;

const u32 kSeed = 1072;
const std::vector<u32> kSubset = {1, 3};

std::string index_tool() { return "python3 " + kxm_test::source_path("tests/support/bt_tmp_index.py"); }

// The padding units of a range list, one by one.
std::vector<u32> units_of(const RANGE_LIST* list) {
    std::vector<u32> out;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next)
        for (u32 i = 0; i < n->range.num; ++i) out.push_back(n->range.index + i);
    return out;
}

// What python3 reads from an index: the node triples as "unit:slot" words, and next_slot.
struct ReadIndex {
    std::vector<std::string> nodes;
    long next_slot = -1;
};
ReadIndex read_index(const std::string& path) {
    const std::string json = kxm_test::run_command(index_tool() + " read '" + path + "'");
    ReadIndex out;
    const size_t at = json.find("\"next_slot\": ");
    if (at != std::string::npos) out.next_slot = std::stol(json.substr(at + 13));
    const size_t nodes = json.find("\"nodes\": [");
    if (nodes == std::string::npos) return out;
    std::istringstream in(json.substr(nodes + 10, json.find("]]", nodes) - nodes - 9));
    char c;
    long unit, count, slot;
    while (in >> c && c == '[' && in >> unit >> c >> count >> c >> slot >> c) {
        out.nodes.push_back(std::to_string(unit) + ":" + std::to_string(slot));
        in >> c;  // ',' between triples
        if (c != ',') break;
    }
    return out;
}

class TmpFile : public StorageTest {
protected:
    // Engine thread, on an opened checker: the wanted sub-files opened as the data manager does.
    static void open_subset(Storage& s) {
        for (u32 i : kSubset) bt_checker_add_need_check_file(&s.checker, i);
    }
    static std::vector<u32> need_download(Storage& s) {
        RANGE_LIST need;
        range_list_init(&need);
        bt_checker_get_need_download_range(&s.checker, &need);
        std::vector<u32> out = units_of(&need);
        range_list_clear(&need);
        return out;
    }
    static std::vector<u32> valid_units(Storage& s) {
        RANGE_LIST valid;
        range_list_init(&valid);
        bt_checker_get_tmp_file_valid_range(&s.checker, &valid);
        std::vector<u32> out = units_of(&valid);
        range_list_clear(&valid);
        return out;
    }
    // The unit read back from the temp file, its callback waited for.
    std::vector<u8> read_back(Storage& s, u32 unit) {
        struct Read {
            RANGE_DATA_BUFFER request{};
            std::vector<u8> buffer = std::vector<u8>(bt_storage::kUnit);
            int result = 1;
        } read;
        read.request = RANGE_DATA_BUFFER{{unit, 1}, bt_storage::kUnit, bt_storage::kUnit, read.buffer.data()};
        int queued = -9;
        engine([&] {
            queued = bt_checker_read_tmp_file(
                &s.checker, &read.request,
                [](void* user, RANGE_DATA_BUFFER*, int result) {
                    static_cast<Read*>(user)->result = result;
                    return 0;
                },
                &read);
        });
        if (queued != SUCCESS) return {};
        EXPECT_TRUE(eventually([&] { return read.result != 1; }));
        return read.result == SUCCESS ? read.buffer : std::vector<u8>{};
    }
    std::vector<u8> padded_unit(const std::vector<u8>& padded, u32 unit) {
        return std::vector<u8>(padded.begin() + static_cast<long>(unit) * bt_storage::kUnit,
                               padded.begin() + static_cast<long>(unit + 1) * bt_storage::kUnit);
    }
};

// ---- kill and restart ----

int write_progress(void* user) {
    const int fd = *static_cast<int*>(user);
    return write(fd, "x", 1) == 1 ? 0 : -1;
}

// The child: fills the temp file unit by unit, paced so that the kill lands between writes, and
// reports each completed write on the pipe. Exit codes only (no gtest in here).
[[noreturn]] void fill_until_killed(const std::string& cfg, const std::string& torrent, const std::string& data,
                                    const std::vector<u8>& bytes, int progress_fd) {
    if (setting_cfg_dir(cfg.c_str()) != SUCCESS || kx_set_log_conf_path((cfg + "/log.conf").c_str()) != SUCCESS ||
        kx_init(nullptr) != SUCCESS)
        _exit(10);
    auto* s = new Storage;
    int ret = -1;
    std::vector<u32> units;
    std::vector<u8> padded;
    kxm_test::on_engine([&] {
        ret = s->open(torrent, data, kSubset, true, false);
        if (ret != SUCCESS) return 0;
        for (u32 i : kSubset) bt_checker_add_need_check_file(&s->checker, i);
        units = units_of(&s->checker.need_download);
        padded = bt_storage::padded_bytes(&s->sw, bytes);
        s->owner.on_tmp_write = write_progress;
        s->owner.on_tmp_write_user = &progress_fd;
        return 0;
    });
    if (ret != SUCCESS || units.empty()) _exit(11);
    std::mt19937 rng(kSeed);
    std::shuffle(units.begin(), units.end(), rng);
    for (u32 unit : units) {
        kxm_test::on_engine([&] { return s->feed(padded, RANGE{unit, 1}); });
        usleep(20000);
    }
    for (;;) pause();
}

TEST_F(TmpFile, AfterAKillANewCheckerReadsTheUnitsBackFromTheirOldSlots) {
    Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 15, kSeed, &p), "");
    u32 total = 0;
    {
        Storage probe;
        engine([&] {
            ASSERT_EQ(probe.open(p.torrent, data_path(), kSubset, true, false), SUCCESS);
            open_subset(probe);
            total = static_cast<u32>(need_download(probe).size());
            bt_checker_del_tmp_file(&probe.checker);
        });
        close(probe);
    }
    ASSERT_GE(total, 2u);
    const u32 half = total / 2;
    // The child runs its own engine; this process's stops first so that nothing runs at the fork.
    stop_engine();
    kxm_test::TempDir child_cfg;
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(progress[0]);
        fill_until_killed(child_cfg.path(), p.torrent, data_path(), p.bytes, progress[1]);
    }
    ::close(progress[1]);
    // Half of the boundary units are in.
    u32 written = 0;
    char byte;
    while (written < half && read(progress[0], &byte, 1) == 1) ++written;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_EQ(written, half) << "the child stopped writing early";

    start_engine("");
    Storage s;
    engine([&] {
        ASSERT_EQ(s.open(p.torrent, data_path(), kSubset, true, false), SUCCESS);
        open_subset(s);
    });
    const std::string index = data_path() + "payload/" + s.tmp_name + ".cfg";
    const ReadIndex before = read_index(index);
    const std::vector<u32> valid = ask<std::vector<u32>>([&] { return valid_units(s); });
    const std::vector<u32> need = ask<std::vector<u32>>([&] { return need_download(s); });
    EXPECT_GE(valid.size(), written) << "every write the child saw completed is claimed";
    EXPECT_FALSE(need.empty()) << "the kill came after the last write";
    EXPECT_EQ(valid.size() + need.size(), total);
    for (u32 unit : need) EXPECT_EQ(std::count(valid.begin(), valid.end(), unit), 0) << unit << " asked for again";
    std::vector<std::string> slots;
    engine([&] {
        for (SET_NODE* n = s.checker.tmp_file.slots.end.left; n != &s.checker.tmp_file.slots.end;
             n = successor(&s.checker.tmp_file.slots, n)) {
            const auto* node = static_cast<const RANGE_CHANGE_NODE*>(n->element);
            slots.push_back(std::to_string(node->index) + ":" + std::to_string(node->slot));
        }
    });
    EXPECT_EQ(slots, before.nodes);
    EXPECT_EQ(before.next_slot, static_cast<long>(valid.size()));
    const std::vector<u8> padded = ask<std::vector<u8>>([&] { return bt_storage::padded_bytes(&s.sw, p.bytes); });
    for (u32 unit : valid) EXPECT_EQ(read_back(s, unit), padded_unit(padded, unit)) << "unit " << unit;
    // Stopped before its end: the temp file and its index stay for the next run.
    close(s);
    EXPECT_EQ(access(index.c_str(), F_OK), 0);
    EXPECT_EQ(access((data_path() + "payload/" + s.tmp_name).c_str(), F_OK), 0);
    EXPECT_EQ(read_index(index).nodes, before.nodes);
}

// ---- refused indexes ----

std::atomic<u32> g_largest_allocation{0};
int watch_allocation(u32 size, void** out, int) {
    u32 seen = g_largest_allocation.load();
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
    *out = malloc(size == 0 ? 1 : size);
    return *out != nullptr ? SUCCESS : ERR_OUT_OF_MEMORY;
}

TEST_F(TmpFile, AnIndexWithAnyFaultIsRefusedWholeAndItsUnitsAskedForAgain) {
    Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 15, kSeed, &p), "");
    std::string index, temp;
    std::vector<u32> all_units;
    {
        Storage s;
        engine([&] {
            ASSERT_EQ(s.open(p.torrent, data_path(), kSubset, true, false), SUCCESS);
            open_subset(s);
            const std::vector<u8> padded = bt_storage::padded_bytes(&s.sw, p.bytes);
            all_units = need_download(s);
            for (u32 unit : all_units) s.feed(padded, RANGE{unit, 1});
        });
        ASSERT_TRUE(eventually([&] { return s.checker.tmp_file.next_slot == all_units.size(); }));
        index = data_path() + "payload/" + s.tmp_name + ".cfg";
        temp = data_path() + "payload/" + s.tmp_name;
        close(s);
    }
    const std::string variants = work_.path() + "/variants";
    ASSERT_EQ(mkdir(variants.c_str(), 0755), 0);
    kxm_test::run_command(index_tool() + " variants '" + index + "' '" + variants + "'");
    const std::vector<u8> good = kxm_test::read_file_bytes(index);
    ASSERT_GT(good.size(), 40u);

    struct Row {
        std::string variant;  // "" the index as saved
        bool loads;
    };
    std::vector<Row> rows = {{"", true},         {"count_mismatch", false}, {"version", false},
                             {"unit_size", false}, {"node_outside", false},   {"slot_twice", false},
                             {"uncovered", false}, {"huge_count", false}};
    for (size_t n = 0; n < good.size(); ++n) rows.push_back({"cut_" + std::to_string(n), false});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variant.empty() ? "as saved" : row.variant);
        const std::vector<u8> bytes = row.variant.empty() ? good : kxm_test::read_file_bytes(variants + "/" + row.variant);
        ASSERT_TRUE(row.variant.empty() || !bytes.empty() || row.variant == "cut_0");
        ASSERT_TRUE(kxm_test::write_file(index, bytes));
        Storage s;
        g_largest_allocation = 0;
        {
            kxm_test::ScopedEmbedder embedder;
            embedder.fill(CI_MEM_ALLOC, watch_allocation);
            engine([&] {
                ASSERT_EQ(s.open(p.torrent, data_path(), kSubset, true, false), SUCCESS);
                open_subset(s);
            });
        }
        const std::vector<u32> valid = ask<std::vector<u32>>([&] { return valid_units(s); });
        const std::vector<u32> need = ask<std::vector<u32>>([&] { return need_download(s); });
        if (row.loads) {
            EXPECT_EQ(valid, all_units);
            EXPECT_TRUE(need.empty());
        } else {
            EXPECT_TRUE(valid.empty());
            EXPECT_EQ(need, all_units) << "the units are asked for again";
            EXPECT_EQ(ask<u32>([&] { return s.checker.tmp_file.next_slot; }), 0u);
        }
        // The counts are checked against the file's size before anything is made of them.
        EXPECT_LT(g_largest_allocation.load(), 1u << 20);
        close(s);
        EXPECT_EQ(kxm_test::read_file_bytes(index), bytes) << "a refused index is left as it was";
    }
    EXPECT_EQ(access(temp.c_str(), F_OK), 0);
}

// ---- durability ----

// The data syncs made, by the path of the file synced.
std::mutex g_syncs_lock;
std::vector<std::string> g_synced_paths;
int recording_data_sync(u32 fd) {
    char path[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
    {
        std::lock_guard<std::mutex> hold(g_syncs_lock);
        g_synced_paths.push_back(length > 0 ? std::string(path, static_cast<size_t>(length)) : "");
    }
    return fdatasync(static_cast<int>(fd)) == 0 || errno == EINVAL ? 0 : errno;
}

// Writes do not sync: every save of the index, which claims the units written so far, comes after
// a data sync of the temp file.
TEST_F(TmpFile, EveryIndexSaveFollowsADataSyncOfTheTempFile) {
    kxm_test::ScopedEmbedder embedder;
    embedder.fill(CI_FILE_DATA_SYNC, recording_data_sync);
    Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 15, kSeed, &p), "");
    Storage s;
    engine([&] {
        ASSERT_EQ(s.open(p.torrent, data_path(), kSubset, true, false), SUCCESS);
        open_subset(s);
        const std::vector<u8> padded = bt_storage::padded_bytes(&s.sw, p.bytes);
        for (u32 unit : need_download(s)) s.feed(padded, RANGE{unit, 1});
    });
    EXPECT_TRUE(eventually([&] {
        const BT_TMP_FILE* tmp = &s.checker.tmp_file;
        return tmp->current_write == nullptr && list_size(&tmp->write_queue) == 0 && tmp->index_saves != 0;
    }));
    const u32 saves = ask<u32>([&] { return s.checker.tmp_file.index_saves; });
    const std::string tmp_path = ask<std::string>([&] {
        char path[FM_PATH_SIZE] = {};
        bt_get_tmp_file_path_name(&s.checker.tmp_file, path, sizeof path);
        return std::string(path);
    });
    u32 tmp_syncs = 0;
    {
        std::lock_guard<std::mutex> hold(g_syncs_lock);
        for (const std::string& path : g_synced_paths) tmp_syncs += path == tmp_path ? 1 : 0;
    }
    EXPECT_GT(saves, 0u);
    EXPECT_GE(tmp_syncs, saves) << tmp_path;
    close(s);
}

// ---- paths ----

TEST_F(TmpFile, ATempFolderLeadingOutOfTheDataPathMakesNothingThere) {
    Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 15, kSeed, &p), "");
    kxm_test::TempDir outside;
    // The title folder of the torrent is a link out of the data path.
    ASSERT_EQ(symlink(outside.path().c_str(), (data_path() + "payload").c_str()), 0);
    Storage s;
    std::vector<int> results;
    engine([&] {
        ASSERT_EQ(s.open(p.torrent, data_path(), kSubset, true, false), SUCCESS);
        open_subset(s);
        const std::vector<u8> padded = bt_storage::padded_bytes(&s.sw, p.bytes);
        for (u32 unit : need_download(s)) s.feed(padded, RANGE{unit, 1});
    });
    EXPECT_TRUE(eventually([&] { return s.checker.tmp_file.current_write == nullptr; }));
    EXPECT_EQ(ask<u32>([&] { return static_cast<u32>(valid_units(s).size()); }), 0u);
    EXPECT_EQ(ask<u32>([&] { return s.owner.tmp_writes; }), 0u);
    EXPECT_FALSE(ask<bool>([&] { return need_download(s).empty(); })) << "refused writes stay wanted";
    close(s);
    EXPECT_EQ(kxm_test::run_command("ls -A '" + outside.path() + "'"), "");
}

}  // namespace
