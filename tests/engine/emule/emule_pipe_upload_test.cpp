// test-labels: integration
// test-timeout: 480
// An eMule client downloading from the box (the scripted client tests/support/ed2k_leecher.py) in
// an engine started through kx_init with uploading enabled by settings only. The box runs an eMule
// task made from the file's link whose one source (tests/support/ed2k_peer.py) has parts 0 and 1
// only: part 0 is downloaded and verified, part 1 all but the unit it shares with part 2 (so
// written, not verified), part 2 missing. The client connects to the box's eMule port
// and names the file. Counted on the client's side: nothing served before its slot request, one
// accept (0x55) from the upload manager's unchoke, the requested ranges as 16-KiB sending-part
// blocks carrying the file's bytes, nothing of the part the box lacks, and once the upload manager
// let the pipe go, an out-of-parts (0x57) and no more data. Then amuled as the downloading client.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "engine/emule/emule_local_peer.h"
#include "engine/p2p/upload_manager.h"
#include "engine/p2p/upload_pipe_manager.h"
#include "engine/task/emule_task.h"
#include "engine/task/task_manager.h"
#include "tests/engine/emule/emule_task_env.h"
#include "tests/engine/emule/emule_test_env.h"
#include "tests/support/ed2k_server.h"
#include "tests/support/scripted_peer.h"

namespace {

using kxm_test::on_engine;
using kxm_test::ScriptedPeer;
using kxm_test::wait_until;

constexpr u64 kFileSize = 2ull * EMULE_PART_SIZE + 50000;  // three parts

struct Block {
    u64 start;
    u64 end;
    bool operator==(const Block& o) const { return start == o.start && end == o.end; }
};

class EmulePipeUpload : public kxm_test::EngineTest {
protected:
    // The engine with uploading on (the choking pass waits for the test; uploads are not slowed
    // while a task runs) and the task holding parts 0 and 1 of its source.
    void start_box(const std::string& more_settings = "") {
        port_ = kxm_test::free_port_on("127.0.0.1");
        ASSERT_TRUE(kxm_test::write_file(
            dir_.file("download.cfg"),
            "system.system_path=" + dir_.path() +
                "\nupload_manager.enable_upload_embed_quillon=1\nupload_manager.lower_limit_charge=-1"
                "\nupload_manager.scheduler_time=3600000\nupload_manager.speed_limit_in_download=1000000"
                "\nupload_manager.rc_list_file_path=" + dir_.path() +
                "/\nemule.tcp_socket_port=" + std::to_string(port_) + "\n" + more_settings));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        data_ = kxm_test::random_bytes(kFileSize, 81);
        const std::string src = files_.file("src.bin");
        ASSERT_TRUE(kxm_test::write_file(src, data_));
        hashes_ = kxm_test::ed2k_hashes_of(src);
        source_ = std::make_unique<ScriptedPeer>(
            "tests/support/ed2k_peer.py",
            "{\"file\": \"" + src + "\", \"hash\": \"" + kxm_test::to_hex(hashes_.file_hash) + "\", \"parts\": \"" +
                kxm_test::to_hex(hashes_.part_hashes) + "\", \"held_parts\": [0, 1]}",
            files_.file("source.log"), std::vector<std::string>{}, 200);
        ASSERT_NE(source_->port(), 0);
        const std::string link = kxm_test::ed2k_link_of("up.bin", kFileSize, hashes_.file_hash,
                                                        {"127.0.0.1:" + std::to_string(source_->port())});
        ASSERT_EQ(kxm_test::create_emule_task(link, downloads_.path(), "", &id_), SUCCESS);
        ASSERT_EQ(kx_start_task(id_), SUCCESS);
        ASSERT_TRUE(wait_until([&] { return part_verified(0) == 1; }, 120000))
            << "part 0 verified\n" << kxm_test::read_file_text(files_.file("source.log"));
        ASSERT_TRUE(wait_until([&] { return received_units() >= static_cast<int>(kUnitsOfParts01); }, 60000));
        ASSERT_EQ(part_verified(1), 0);
        ASSERT_EQ(on_engine([] {
                      ulc_handle_timeout();
                      return ulc_enable_upload() == 1 ? 0 : -1;
                  }),
                  SUCCESS);
        ASSERT_EQ(on_engine([] { return static_cast<int>(emule_get_local_peer()->tcp_port); }), port_);
    }
    void TearDown() override {
        if (id_ != 0) {
            kx_stop_task(id_);
            kx_delete_task(id_);
        }
        kxm_test::EngineTest::TearDown();
        source_.reset();
    }
    // Units of parts 0 and 1 wholly inside them: what the source gives.
    static constexpr u32 kUnitsOfParts01 = static_cast<u32>(2ull * EMULE_PART_SIZE / DATA_UNIT_SIZE);
    int received_units() {
        return on_engine([&] {
            TASK* task = nullptr;
            if (tm_get_task_by_id(id_, &task) != SUCCESS) return -1;
            RANGE_LIST* got = emule_get_recved_range_list(reinterpret_cast<EMULE_TASK*>(task)->data_manager);
            return static_cast<int>(range_list_get_total_num(got));
        });
    }
    int part_verified(u32 part) {
        return on_engine([&] {
            TASK* task = nullptr;
            if (tm_get_task_by_id(id_, &task) != SUCCESS) return -1;
            return emule_is_part_verified(reinterpret_cast<EMULE_TASK*>(task)->data_manager, part);
        });
    }

    std::string client_config(const std::string& steps) const {
        return "{\"port\": " + std::to_string(port_) + ", \"hash\": \"" + kxm_test::to_hex(hashes_.file_hash) +
               "\", \"size\": " + std::to_string(kFileSize) + ", \"out\": \"" + files_.file("got.bin") + "\", \"steps\": [" +
               steps + "]}";
    }
    static std::vector<Block> blocks_of(const std::vector<std::string>& lines, size_t from, size_t to) {
        std::vector<Block> out;
        for (size_t i = from; i < to && i < lines.size(); ++i) {
            unsigned long long start = 0, end = 0;
            if (sscanf(lines[i].c_str(), "got %llu %llu", &start, &end) == 2) out.push_back(Block{start, end});
        }
        return out;
    }
    static size_t index_of(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i] == line) return i;
        return lines.size();
    }

    u16 port_ = 0;
    u32 id_ = 0;
    std::vector<u8> data_;
    kxm_test::Ed2kHashes hashes_;
    kxm_test::TempDir files_;
    kxm_test::TempDir downloads_;
    std::unique_ptr<ScriptedPeer> source_;
};

TEST_F(EmulePipeUpload, VerifiedPartsOnlyWhileUnchoked) {
    ASSERT_NO_FATAL_FAILURE(start_box());
    const std::string phase2 = files_.file("phase2");
    // Asked before its slot, the client gets nothing; granted, it asks three ranges, the last in
    // part 1 (written, not verified); after the upload manager let it go, one more.
    const std::string steps =
        "{\"hello\": 1}, {\"ask_file\": 1}, {\"request\": [[0, 16384]]}, {\"listen\": 1}, {\"start\": 1},"
        " {\"expect\": [85, 20]}, {\"request\": [[0, 40000], [100000, 150000], [10000000, 10016384]]},"
        " {\"await_bytes\": [90000, 30]}, {\"listen\": 1}, {\"wait_file\": \"" + phase2 + "\"},"
        " {\"request\": [[200000, 216384]]}, {\"expect\": [87, 20]}, {\"listen\": 1}, {\"close\": 1}";
    kxm_test::TempDir logs;
    ScriptedPeer client("tests/support/ed2k_leecher.py", client_config(steps), logs.file("client.log"), {}, 120);
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::string> lines = client.lines(0);
        return index_of(lines, "timeout bytes") < lines.size() || blocks_of(lines, 0, lines.size()).size() >= 7;
    }, 60000)) << "the blocks never came\n" << kxm_test::read_file_text(logs.file("client.log"));
    EXPECT_EQ(on_engine([] { return static_cast<int>(upm_pipe_count()); }), 1) << "the client's pipe registered";
    EXPECT_EQ(on_engine([&] {
                  // The one eMule pipe the upload manager holds is unchoked.
                  UPLOAD_PIPE_INFO_ARRAY info = {};
                  ulm_scheduler();
                  return ulm_get_pipe_info_array(&info) == SUCCESS ? static_cast<int>(info.count) : -1;
              }),
              1);
    // Uploading ends for the run: the pipe leaves the upload manager and is served no more.
    on_engine([] { return ulm_close_upload_pipes(nullptr); });
    EXPECT_EQ(on_engine([] { return static_cast<int>(upm_pipe_count()); }), 0);
    ASSERT_TRUE(kxm_test::write_file(phase2, std::string("go")));
    ASSERT_TRUE(wait_until([&] { return index_of(client.lines(0), "done") < client.lines(0).size(); }, 60000));

    const std::vector<std::string> lines = client.lines(0);
    std::string log;
    for (const std::string& l : lines) log += l + "\n";
    const size_t accept = index_of(lines, "packet e3 55");
    ASSERT_LT(accept, lines.size()) << log;
    EXPECT_EQ(index_of(lines, "packet e3 55", accept + 1), lines.size()) << "one accept\n" << log;
    EXPECT_TRUE(blocks_of(lines, 0, accept).empty()) << "nothing before the slot\n" << log;
    const size_t out_of_parts = index_of(lines, "packet e3 57");
    ASSERT_LT(out_of_parts, lines.size()) << log;
    const std::vector<Block> served = blocks_of(lines, accept, out_of_parts);
    const std::vector<Block> expected = {{0, 16384},       {16384, 32768},   {32768, 40000},   {100000, 116384},
                                         {116384, 132768}, {132768, 149152}, {149152, 150000}};
    EXPECT_EQ(served, expected) << log;
    EXPECT_TRUE(blocks_of(lines, out_of_parts, lines.size()).empty()) << "nothing once let go\n" << log;
    EXPECT_EQ(kxm_test::task_info_of(id_).state, static_cast<u32>(TASK_STATE_RUNNING)) << "served by a running task";
    const std::vector<u8> got = kxm_test::read_file_bytes(files_.file("got.bin"));
    for (const Block& b : expected) {
        ASSERT_GE(got.size(), b.end);
        EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(b.start), got.begin() + static_cast<long>(b.end),
                               data_.begin() + static_cast<long>(b.start)))
            << "bytes of " << b.start << " to " << b.end;
    }
}

constexpr char kMarker[] = "EMULE_PIPE_UPLOAD_AMULED_IN_NAMESPACE";
constexpr char kServerAddress[] = "203.0.113.1";
constexpr char kBoxAddress[] = "203.0.113.2";
constexpr char kAmuledAddress[] = "203.0.113.3";

// A real eD2k client downloading from the box: amuled (Debian's amule-daemon, in a network namespace
// of the test, logged in to the server stand-in, which names the box as the file's one source) is
// given the file's link. It gets part 0, the one part the box has verified, byte-equal, and
// nothing of the others; what it downloaded (its statistics) is about one part: blocks it asks for
// again while they are due are not sent twice.
TEST_F(EmulePipeUpload, AmuledGetsTheVerifiedPartFromTheBox) {
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-n"}, kMarker, 420000);
    kxm_test::bring_loopback_up();
    int status = 0;
    // As in the eMule task suites: the server stand-in, the box and amuled on documentation
    // addresses of lo; amuled logs in and gets the box from the server as well as from the link.
    for (const char* address : {kServerAddress, kBoxAddress, kAmuledAddress}) {
        kxm_test::run_command(std::string("ip addr add ") + address + "/32 dev lo 2>&1", &status);
        ASSERT_EQ(status, 0) << "ip addr add " << address;
    }
    kxm_test::run_command("command -v amuled", &status);
    ASSERT_EQ(status, 0) << "amuled comes with scripts/install-deps (amule-daemon)";
    ASSERT_NO_FATAL_FAILURE(start_box(std::string("emule.listen_ip=") + kBoxAddress + "\n"));
    kxm_test::Ed2kServer::Options options;
    options.ip = kServerAddress;
    options.lifetime_seconds = 250;
    kxm_test::Ed2kServer server(options);
    ASSERT_TRUE(server.ok());
    kxm_test::TempDir home;
    kxm_test::AmuledConfig conf;
    conf.home = home.file("amule");
    conf.lifetime_seconds = 250;
    conf.address = kAmuledAddress;
    conf.ed2k = true;
    const std::string met = kxm_test::ed2k_python("print(s.server_met([('" + std::string(kServerAddress) + "', " +
                                                  std::to_string(server.port()) +
                                                  ", [(b'\\x01', c.STRING, b'stand-in')])]).hex())");
    ASSERT_FALSE(met.empty());
    ASSERT_TRUE(kxm_test::write_file(home.file("server.met"), kxm_test::from_hex(met)));
    conf.server_met = home.file("server.met");
    kxm_test::ServerProcess amuled;
    ASSERT_TRUE(kxm_test::start_amuled(conf, &amuled)) << kxm_test::read_file_text(conf.home + "/amuled.out");
    ASSERT_TRUE(server.wait("login", 1, 60)) << kxm_test::read_file_text(conf.home + "/amuled.out");
    // The server names the box as the file's source too (amuled asks it for sources).
    ASSERT_TRUE(server.add_source(kxm_test::to_hex(hashes_.file_hash), inet_addr(kBoxAddress), port_));
    const std::string link = kxm_test::ed2k_link_of("up.bin", kFileSize, hashes_.file_hash,
                                                    {std::string(kBoxAddress) + ":" + std::to_string(port_)});
    const std::string added = kxm_test::amulecmd(conf, "add " + link);
    // amuled writes what it downloads at its place in the part file of its temporary folder.
    const std::vector<u8> part0(data_.begin(), data_.begin() + static_cast<long>(EMULE_PART_SIZE));
    std::vector<u8> got;
    // amuled 2.3.3 now and then stops taking a source's data under load (its receive window stays
    // shut) and asks again only after many minutes: a downloader that has made no progress for a
    // while is restarted once with the same home, and resumes its part file.
    double earlier_sessions = 0;
    size_t best = 0;
    int restarts = 0;
    auto last_progress = std::chrono::steady_clock::now();
    const auto deadline = last_progress + std::chrono::seconds(170);
    bool complete = false;
    while (!complete && std::chrono::steady_clock::now() < deadline) {
        got = kxm_test::read_file_bytes(conf.home + "/Temp/001.part");
        size_t same = 0;
        for (size_t i = 0; i < std::min(got.size(), part0.size()); ++i) same += got[i] == part0[i] && got[i] != 0;
        complete = got.size() >= EMULE_PART_SIZE && std::equal(part0.begin(), part0.end(), got.begin());
        const auto now = std::chrono::steady_clock::now();
        if (same > best) {
            best = same;
            last_progress = now;
        } else if (restarts == 0 && now - last_progress > std::chrono::seconds(45)) {
            ++restarts;
            earlier_sessions = std::max(0.0, kxm_test::amuled_session_bytes(conf, "Downloaded Data"));
            amuled.stop();
            ASSERT_TRUE(kxm_test::start_amuled(conf, &amuled)) << "amuled restarted after a stall";
            last_progress = std::chrono::steady_clock::now();
        }
        if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(complete) << "amuled has " << got.size() << " bytes, restarts " << restarts << "\n" << added << "\n"
                          << kxm_test::amulecmd(conf, "show dl") << kxm_test::amulecmd(conf, "show log");
    for (size_t i = EMULE_PART_SIZE; i < got.size(); ++i)
        ASSERT_EQ(got[i], 0) << "amuled got byte " << i << " beyond the verified part";
    const double downloaded = earlier_sessions + kxm_test::amuled_session_bytes(conf, "Downloaded Data");
    if (restarts == 0) {
        EXPECT_GE(downloaded, 0.95 * EMULE_PART_SIZE);  // a killed session's last bytes go uncounted
    }
    EXPECT_LE(downloaded, 1.1 * EMULE_PART_SIZE) << "the part came more than once";
    amuled.stop();
}

}  // namespace
