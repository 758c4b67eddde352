// test-labels: slow integration
// test-timeout: 1500
// ed2k downloads of the kxm program from a real eMule peer. amuled (Debian's amule-daemon) refuses
// servers and contacts on loopback, so the test runs in a network namespace of its own whose
// loopback carries documentation addresses: the eD2k server stand-in on 203.0.113.1, an amuled
// sharer on 203.0.113.2 (logged in to the stand-in, offering its file), the box's eMule sockets on
// 203.0.113.3; kxm's command port stays on 127.0.0.1. Command 30 creates the task from the file's
// link (rhash --ed2k-link), the program starts it, command 42 lists it while it runs, and it ends
// in the disk's download folder equal to amuled's file: amuled found through the server from a
// link without sources, or named by the link beside a stand-in peer that spoils part 1; and a
// download that survives three SIGKILLs of the program, each run fetching only what was missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/emule/emule_task_env.h"
#include "tests/engine/emule/emule_test_env.h"
#include "tests/support/ed2k_server.h"
#include "tests/support/kxm_process.h"
#include "tests/support/manager_driver.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

constexpr char kMarker[] = "KXM_EMULE_IN_NAMESPACE";
constexpr char kStartLine[] = "=================kxm_init success======================";
constexpr char kServerAddress[] = "203.0.113.1";
constexpr char kSharerAddress[] = "203.0.113.2";
constexpr char kBoxAddress[] = "203.0.113.3";
constexpr u64 kFileSize = 2ull * 9728000 + 1;  // three parts, the last of one byte

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class KxmEmule : public ::testing::Test {
protected:
    // Inside the namespace only: the addresses go on its loopback.
    void enter_namespace() {
        bring_loopback_up();
        for (const char* address : {kServerAddress, kSharerAddress, kBoxAddress}) {
            int status = 0;
            run_command(std::string("ip addr add ") + address + "/32 dev lo 2>&1", &status);
            ASSERT_EQ(status, 0) << address;
        }
        int status = 0;
        run_command("command -v amuled amulecmd rhash", &status);
        ASSERT_EQ(status, 0) << "amuled, amulecmd and rhash come with scripts/install-deps";
    }
    void TearDown() override {
        if (kxm_) kxm_->kill_with(SIGKILL);
    }

    // The stand-in, then amuled sharing `data`, logged in and offering it (max_upload_kb paces it).
    void start_peers(const std::vector<u8>& data, u32 max_upload_kb) {
        Ed2kServer::Options options;
        options.ip = kServerAddress;
        options.lifetime_seconds = 850;
        server_ = std::make_unique<Ed2kServer>(options);
        ASSERT_TRUE(server_->ok());
        amule_.home = dir_.file("amule");
        amule_.address = kSharerAddress;
        amule_.ed2k = true;
        amule_.max_upload_kb = max_upload_kb;
        amule_.lifetime_seconds = 850;
        ASSERT_EQ(system(("mkdir -p " + quote(amule_.home + "/Incoming")).c_str()), 0);
        shared_ = amule_.home + "/Incoming/shared.bin";
        ASSERT_TRUE(write_file(shared_, data));
        const std::string met = ed2k_python("print(s.server_met([('" + std::string(kServerAddress) + "', " +
                                            std::to_string(server_->port()) +
                                            ", [(b'\\x01', c.STRING, b'stand-in')])]).hex())");
        ASSERT_FALSE(met.empty());
        ASSERT_TRUE(write_file(dir_.file("server.met"), from_hex(met)));
        amule_.server_met = dir_.file("server.met");
        ASSERT_TRUE(start_amuled(amule_, &amuled_)) << read_file_text(amule_.home + "/amuled.out");
        for (int waited = 0; waited < 120 && !server_->wait("offer", 1, 20); waited += 20) {
        }
        ASSERT_GE(server_->count("offer"), 1u) << read_file_text(amule_.home + "/amuled.out");
        link_ = run_command("rhash --ed2k-link " + quote(shared_) + " | awk '{print $NF}'");
        while (!link_.empty() && (link_.back() == '\n' || link_.back() == '\r')) link_.pop_back();
        ASSERT_EQ(link_.rfind("ed2k://|file|shared.bin|", 0), 0u) << link_;
    }
    void start_kxm() {
        if (!kxm_) {
            std::filesystem::create_directories(dir_.file("disk"));
            std::filesystem::create_directories(dir_.file("cfg"));
            std::filesystem::create_directories(dir_.file("bin"));
            ASSERT_TRUE(write_file(dir_.file("cfg/quillon_mounts.cfg"), mount_filter_text({dir_.file("disk")})));
            ASSERT_TRUE(write_file(dir_.file("cfg/download.cfg"),
                                   std::string("emule.listen_ip=") + kBoxAddress +
                                       "\nemule.udp_socket_port=0\nemule.tcp_socket_port=0\nptl_setting.tcp_port=0\n"
                                       "ptl_setting.udp_port=0\nemule.enable_kad=0\nemule.server_ip=" + kServerAddress +
                                       "\nemule.server_port=" + std::to_string(server_->port()) + "\n"));
        }
        kxm_ = std::make_unique<KxmProcess>(kxm_program(), std::vector<std::string>{kxm_program()}, dir_.file("bin"),
                                            dir_.file("runtime"), dir_.path());
        ASSERT_TRUE(kxm_->wait_for_output(kStartLine, 30000)) << kxm_->errors();
        port_ = command_port_from_log(dir_.file("runtime/running.log"));
        ASSERT_NE(port_, 0u);
        bool ready = false;
        for (int i = 0; i < 300 && !ready; ++i) {
            ready = json(R"({"7":[]})") == R"([ 0, "C:\/QDDOWNLOAD\/" ])";
            if (!ready) usleep(100000);
        }
        ASSERT_TRUE(ready) << kxm_->output();
    }
    std::string json(const std::string& request) {
        const std::string body =
            run_command("curl -s -G --max-time 5 --data-urlencode " + quote("json_value=" + request) +
                        " --data-urlencode callback=cb http://127.0.0.1:" + std::to_string(port_) + "/inner_protocol");
        if (body.size() < 4 || body.rfind("cb(", 0) != 0 || body.back() != ')') return "<" + body + ">";
        return body.substr(3, body.size() - 4);
    }
    std::string row(const std::string& query) {
        return run_command("sqlite3 " + quote(dir_.file("disk/QuillonDB/quillon.db")) + " " + quote(query));
    }
    std::string downloaded() const { return dir_.file("disk/QDDOWNLOAD/shared.bin"); }
    // The link naming amuled and the further "ip:port" sources.
    std::string link_with_sources(const std::vector<std::string>& more) const {
        std::string sources = std::string("|sources,") + kSharerAddress + ":" + std::to_string(amule_.port);
        for (const std::string& source : more) sources += "," + source;
        return link_ + sources + "|/";
    }
    bool finished() { return row("select state from task_info where task_id=1;") == "3\n"; }
    bool equal() { return run_command("cmp " + quote(shared_) + " " + quote(downloaded()) + " && echo same") == "same\n"; }

    // Command 30 with the link; the task is 1 and runs.
    void create(const std::string& link) {
        ASSERT_EQ(json(R"({"30":["C:/QDDOWNLOAD/","",")" + link + R"(","",0,0,""]})"), "[ 0, 1 ]");
    }
    void wait_finished(int seconds) {
        bool listed_running = false;
        for (int i = 0; i < seconds * 2 && !finished(); ++i) {
            const std::string page = json(R"({"42":[0,1,0]})");
            listed_running = listed_running || page.rfind("[ 0, 1, [ 1, ", 0) == 0;
            usleep(500000);
        }
        EXPECT_TRUE(listed_running) << "command 42 lists the task";
        ASSERT_TRUE(finished()) << row("select task_id, state, fail_code from task_info;") << kxm_->errors();
    }

    TempDir dir_;
    std::unique_ptr<Ed2kServer> server_;
    AmuledConfig amule_;
    ServerProcess amuled_;
    std::string shared_;
    std::string link_;
    std::unique_ptr<KxmProcess> kxm_;
    unsigned port_ = 0;
};

TEST_F(KxmEmule, DownloadsFromTheLinkSourceAndThroughTheServer) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-n"}, kMarker, 800000);
    ASSERT_NO_FATAL_FAILURE(enter_namespace());
    const std::vector<u8> data = random_bytes(kFileSize, 871);
    ASSERT_NO_FATAL_FAILURE(start_peers(data, 20000));
    ASSERT_NO_FATAL_FAILURE(start_kxm());
    // Through the server: the link names no source; the box logs in, asks 0x19 and gets amuled.
    ASSERT_NO_FATAL_FAILURE(create(link_));
    ASSERT_NO_FATAL_FAILURE(wait_finished(300));
    EXPECT_TRUE(equal());
    bool asked = false;
    for (const JsonValue& query : server_->records("sources"))
        asked = asked || (json_int(query.get(), "opcode") == 0x19 && json_int(query.get(), "answered") == 1);
    EXPECT_TRUE(asked) << "0x19 answered with amuled through 0x42";
    // The box leaves from its own address, not from the one routing picks (the server's own).
    size_t from_box = 0;
    for (const JsonValue& connect : server_->records("connect")) {
        const std::string ip = json_text(connect.get(), "ip");
        from_box += ip == kBoxAddress ? 1 : 0;
        EXPECT_NE(ip, kServerAddress) << "a connection left from the server's address";
    }
    EXPECT_GE(from_box, 1u);
}

// amuled named by the link, and a second link source that serves part 1 spoiled: the part fails
// its check, the spoiler's pipe ends, the part comes again from amuled and the task goes on.
TEST_F(KxmEmule, LinkSourcesWithASpoilerBeside) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-n"}, kMarker, 800000);
    ASSERT_NO_FATAL_FAILURE(enter_namespace());
    const std::vector<u8> data = random_bytes(kFileSize, 873);
    ASSERT_NO_FATAL_FAILURE(start_peers(data, 300));
    const Ed2kHashes& hashes = ed2k_hashes_of(shared_);
    ScriptedPeer spoiler("tests/support/ed2k_peer.py",
                         "{\"file\": \"" + shared_ + "\", \"hash\": \"" + to_hex(hashes.file_hash) +
                             "\", \"parts\": \"" + to_hex(hashes.part_hashes) + "\", \"flip_part\": 1}",
                         dir_.file("spoiler.log"), {}, 800);
    ASSERT_NE(spoiler.port(), 0);
    ASSERT_NO_FATAL_FAILURE(start_kxm());
    ASSERT_NO_FATAL_FAILURE(create(link_with_sources({"127.0.0.1:" + std::to_string(spoiler.port())})));
    ASSERT_NO_FATAL_FAILURE(wait_finished(400));
    EXPECT_TRUE(equal());
    // The spoiler served inside part 1 and its connection ended; the task did not.
    bool spoiled = false, closed = false;
    for (const std::string& line : spoiler.lines(0)) {
        unsigned long long start = 0, end = 0;
        if (sscanf(line.c_str(), "served %llu %llu", &start, &end) == 2)
            spoiled = spoiled || (end > 9728000ull && start < 2ull * 9728000);
        closed = closed || line == "closed";
    }
    EXPECT_TRUE(spoiled) << "the spoiler served none of part 1";
    EXPECT_TRUE(closed) << "the spoiler's pipe stayed";
    EXPECT_EQ(row("select fail_code from task_info where task_id=1;"), "0\n");
}

// Killed with SIGKILL three times mid-download and started again: the task resumes from its
// files each time and ends equal; amuled, the only source, serves little more than the file in
// all (a run that started over would have served each run's share again). amuled still holds the
// killed run's upload session when the next run connects, and it bans a client whose fifth slot
// request comes within minutes of the first: each run gets its data from its one request, and
// no client is banned.
TEST_F(KxmEmule, ResumesAfterThreeKills) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-n"}, kMarker, 800000);
    ASSERT_NO_FATAL_FAILURE(enter_namespace());
    const std::vector<u8> data = random_bytes(kFileSize, 874);
    ASSERT_NO_FATAL_FAILURE(start_peers(data, 300));
    ASSERT_NO_FATAL_FAILURE(start_kxm());
    ASSERT_NO_FATAL_FAILURE(create(link_with_sources({})));
    double served = 0;
    std::vector<double> runs;
    for (int kill = 0; kill < 3; ++kill) {
        // A fifth of the file more from amuled in this run, then the kill.
        const double before = amuled_uploaded_bytes(amule_);
        ASSERT_GE(before, 0.0);
        bool moved = false;
        for (int i = 0; i < 480 && !moved; ++i) {
            moved = amuled_uploaded_bytes(amule_) - before >= kFileSize / 5.0 || finished();
            if (!moved) usleep(500000);
        }
        ASSERT_TRUE(moved)
            << "run " << kill << " fetched nothing; " << row("select state, download_data_size from task_info;");
        ASSERT_FALSE(finished()) << "ended before kill " << kill;
        kxm_->kill_with(SIGKILL);
        served = amuled_uploaded_bytes(amule_);
        runs.push_back(served - before);
        ASSERT_NO_FATAL_FAILURE(start_kxm());
    }
    const double before_last = amuled_uploaded_bytes(amule_);
    ASSERT_NO_FATAL_FAILURE(wait_finished(400));
    EXPECT_TRUE(equal());
    const double total = amuled_uploaded_bytes(amule_);
    EXPECT_LT(total - before_last, kFileSize * 0.6) << "the last run fetched what was there";
    EXPECT_LT(total, kFileSize * 1.4) << "runs fetched again what earlier runs had";
    EXPECT_EQ(amuled_banned_clients(amule_), 0);
}

}  // namespace
}  // namespace kxm_test
