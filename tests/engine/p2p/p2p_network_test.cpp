// test-labels: slow integration
// test-timeout: 1500
// Two engine processes of the engine driver (bench/kxm_fetch.cpp) make a peer network of their own
// inside a user and network namespace of the test: box A downloads a file from nginx, stops the
// task and so shares it; box B, created by content id, size and GCID, learns of A from the peer
// hub (hubsim) alone and downloads the file from A over TCP, over reliable UDP, and over reliable
// UDP after A's announced TCP port refused, each with nftables dropping 0, 1 and 5% of the packets
// to and from A's two ports. Then the kills: B killed mid-download and continued, A killed and
// started again from its shareable-file list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/connect/ptl_types.h"
#include "engine/hub/reporter_rc.h"
#include "platform/peer_id.h"
#include "tests/engine/hub/hub_engine_env.h"
#include "tests/engine/hub/reporter_env.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/hubsim.h"
#include "tests/support/nginx_server.h"
#include "tests/support/ptlsim.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

constexpr char kMarker[] = "P2P_NETWORK_IN_NAMESPACE";
constexpr u64 kFileSize = 16ull << 20;
constexpr char kPeerA[] = "0000000000A1215Z";
constexpr char kPeerB[] = "0000000000B2215Z";
// A's upload limit on its charger (KB/s): a few seconds for the file, so that the progress lines of
// both boxes show the pipe at work.
constexpr u32 kChargeLimitKb = 4096;
constexpr int kRowMs = 240000;

// Looks every 100 ms until pred holds or timeout_ms passed; whether it held.
bool eventually(const std::function<bool()>& pred, int timeout_ms) {
    for (const int end = monotonic_ms() + timeout_ms; monotonic_ms() < end; usleep(100000)) {
        if (pred()) return true;
    }
    return pred();
}

// One line "word key=value ..." of a box's output.
struct Line {
    std::string word;
    std::map<std::string, unsigned long long> values;
    unsigned long long operator[](const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? 0 : it->second;
    }
};

Line parse_line(const std::string& text) {
    Line line;
    std::istringstream words(text);
    words >> line.word;
    for (std::string w; words >> w;) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos) line.values[w.substr(0, eq)] = strtoull(w.c_str() + eq + 1, nullptr, 10);
    }
    return line;
}

// One engine driver process; its output lines land in a file of the test.
class Box {
public:
    Box(const std::string& out_path, const std::vector<std::string>& args) : out_path_(out_path) {
        const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv = {KXM_FETCH_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = spawn(argv, {}, fd);
        close(fd);
    }
    ~Box() { stop(SIGTERM); }
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    std::vector<Line> lines() const {
        std::vector<Line> out;
        std::istringstream text(read_file_text(out_path_));
        for (std::string l; std::getline(text, l);) out.push_back(parse_line(l));
        return out;
    }
    // The first line of `word`, waited for (bounded); its word is empty when none came.
    Line wait_line(const std::string& word, int timeout_ms = 30000) {
        Line found;
        eventually(
            [&] {
                for (const Line& l : lines()) {
                    if (l.word == word) {
                        found = l;
                        return true;
                    }
                }
                return !running();
            },
            timeout_ms);
        return found;
    }
    bool running() {
        reap();
        return pid_ > 0;
    }
    // The exit status once the process ended by itself within timeout_ms, else -1 (it is killed).
    int wait_exit(int timeout_ms) {
        for (int waited = 0; running() && waited < timeout_ms; waited += 50) usleep(50000);
        if (pid_ > 0) stop(SIGKILL);
        return exit_status_;
    }
    // Sends sig and reaps the process (SIGKILL after 20 s).
    void stop(int sig) {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        for (int i = 0; i < 400; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(50000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    void reap() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    std::string out_path_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

std::string nft(const std::string& commands) {
    int status = 0;
    const std::string out = run_command("nft -f - 2>&1 <<'EOF'\n" + commands + "\nEOF\n", &status);
    return status == 0 ? std::string() : "nft: " + out;
}

// Drops percent % of the packets to or from A's two ports on the input hook (every packet on the
// loopback passes it once), and counts the bytes A's UDP port sends.
std::string set_loss(u16 tcp, u16 udp, u32 percent) {
    std::string rules = "table inet loss\ndelete table inet loss\ntable inet loss {\n chain input {\n"
                        "  type filter hook input priority 0; policy accept;\n"
                        "  udp sport " + std::to_string(udp) + " counter\n";
    if (percent > 0) {
        const std::string drop = " numgen random mod 100 < " + std::to_string(percent) + " drop\n";
        rules += "  tcp dport " + std::to_string(tcp) + drop + "  tcp sport " + std::to_string(tcp) + drop +
                 "  udp dport " + std::to_string(udp) + drop + "  udp sport " + std::to_string(udp) + drop;
    }
    return nft(rules + " }\n}");
}

// The bytes counted from A's UDP port since the rules were set.
unsigned long long udp_bytes_sent() {
    const std::string out = run_command("nft list chain inet loss input");
    const size_t at = out.find("bytes ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 6));
}

class P2pNetwork : public ::testing::Test {
protected:
    // The file at nginx, its ids, the stand-ins and A sharing the file; false with a failure.
    void SetUp() override {
        if (getenv(kMarker) == nullptr) return;
        bring_loopback_up();
        ASSERT_TRUE(write_file(web_.file("file.bin"), random_bytes(kFileSize, 82)));
        ids_ = cid_oracle::reference_ids(web_.file("file.bin"), false);
        for (std::string* id : {&ids_.cid, &ids_.gcid}) {
            for (char& c : *id) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        ASSERT_FALSE(ids_.gcid.empty());
        hub_sim_ = std::make_unique<HubSim>(1500);
        report_sim_ = std::make_unique<HubSim>(1500, "--report");
        ptl_sim_ = std::make_unique<PtlSim>(1500);
        ASSERT_TRUE(hub_sim_->ok());
        ASSERT_TRUE(report_sim_->ok());
        ASSERT_TRUE(ptl_sim_->ok());
        // The peer hub names nobody until A shares; the server hub knows the file.
        std::string bcids;
        for (const std::string& b : ids_.bcids) bcids += b;
        const std::string known =
            "\"cid\":\"" + ids_.cid + "\",\"gcid\":\"" + ids_.gcid + "\",\"size\":" + std::to_string(kFileSize);
        ASSERT_TRUE(hub_sim_->set_default(HUB_KIND_PHUB, "{\"code\":60,\"fields\":{" + known + ",\"peers\":[]}}"));
        ASSERT_TRUE(hub_sim_->set_default(HUB_KIND_SHUB, "{\"code\":2022,\"result\":1,\"fields\":{" + known +
                                                         ",\"block_size\":" + std::to_string(ids_.part_size) +
                                                         ",\"bcids\":\"" + bcids + "\"}}"));
        // The resource centre is online (52 with value 2); the list reports get their default answers.
        ASSERT_TRUE(report_sim_->set_default(REPORTER_KIND_PHUB, "{\"value\":2}"));
        known_ = known;
    }

    // download.cfg of a box: hubs and layer servers at the stand-ins, ports chosen by the system.
    // The first of two lines of one key wins: `first` goes before everything.
    std::string settings(const std::string& peer_id, const std::string& folder, const std::string& extra,
                         const std::string& first = "") const {
        const u16 closed = closed_loopback_port();
        std::string text = first + "system.peerid=" + peer_id + "\n" + loopback_engine_settings_text() +
                           ptl_sim_->settings_text();
        for (u32 kind = 0; kind < HUB_KIND_COUNT; ++kind) {
            if (kKeyStems[kind] == nullptr) continue;
            const u16 port = kind == HUB_KIND_SHUB || kind == HUB_KIND_PHUB ? hub_sim_->port(kind) : closed;
            text += std::string("res_query_setting.") + kKeyStems[kind] + "_addr=127.0.0.1\n";
            text += std::string("res_query_setting.") + kKeyStems[kind] + "_port=" + std::to_string(port) + "\n";
        }
        for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind) {
            const u16 port = kind == REPORTER_KIND_PHUB ? report_sim_->port(kind) : closed;
            text += std::string("reporter_setting.") + kReporterHostKeys[kind] + "=127.0.0.1\n";
            text += std::string("reporter_setting.") + kReporterPortKeys[kind] + "=" + std::to_string(port) + "\n";
        }
        text += "upload_manager.rc_list_file_path=" + folder + "/\n";
        write_file(folder + "/download.cfg", text + extra);
        return folder;
    }
    std::string a_settings(const std::string& first = "") const {
        return settings(kPeerA, a_home_.path(),
                        "upload_manager.enable_upload_embed_quillon=1\nupload_manager.speed_limit_in_charge=" +
                            std::to_string(kChargeLimitKb) + "\n",
                        first);
    }

    // A fetches the file from nginx by URL, stops the task and shares it; nginx then goes.
    void a_shares() {
        {
            NginxServer nginx({NginxServer::Site{}}, "", 300);
            ASSERT_TRUE(nginx.ok());
            ASSERT_TRUE(write_file(nginx.file("file.bin"), read_file_text(web_.file("file.bin"))));
            a_ = std::make_unique<Box>(a_home_.file("a.out"),
                                       std::vector<std::string>{"--settings", a_settings(), "--share",
                                                                nginx.url(0, "/file.bin"), a_files_.path(), "a.bin"});
            ASSERT_EQ(a_->wait_line("shared", 120000).word, "shared") << read_file_text(a_home_.file("a.out"));
        }
        EXPECT_EQ(file_sha256(a_files_.file("a.bin")), file_sha256(web_.file("file.bin")));
        read_a_ports();
    }
    void read_a_ports() {
        const Line ports = a_->wait_line("ports");
        a_tcp_ = static_cast<u16>(ports["tcp"]);
        a_udp_ = static_cast<u16>(ports["udp"]);
        ASSERT_NE(a_tcp_, 0);
        ASSERT_NE(a_udp_, 0);
    }
    // The hubs' and the resource centre's logs, for a failure.
    std::string hub_log() {
        std::string text;
        for (HubSim* sim : {hub_sim_.get(), report_sim_.get()}) {
            JsonValue log = sim->command("{\"op\":\"log\"}");
            text += std::string(json_object_to_json_string(log.get())) + "\n";
        }
        return text.substr(0, 4000);
    }
    // The peer hub names A alone, with its ports as given and the capability byte.
    void announce_a(u8 capability, u16 tcp, u16 udp) {
        const std::string peer = "{\"peer_id\":\"" + std::string(kPeerA) + "\",\"ip\":\"127.0.0.1\",\"tcp_port\":" +
                                 std::to_string(tcp) + ",\"udp_port\":" + std::to_string(udp) +
                                 ",\"capability\":" + std::to_string(capability) + "}";
        ASSERT_TRUE(hub_sim_->set_default(HUB_KIND_PHUB, "{\"code\":60,\"fields\":{" + known_ + ",\"peers\":[" + peer + "]}}"));
    }
    // B's driver for the file by its ids (or continuing it), in its own settings folder.
    std::unique_ptr<Box> start_b(const TempDir& home, const TempDir& files, bool continued) {
        std::vector<std::string> args = {"--settings", settings(kPeerB, home.path(), ""), "--status"};
        if (continued) {
            args.push_back("--continue");
        } else {
            args.insert(args.end(), {"--gcid", ids_.gcid, "--size", std::to_string(kFileSize)});
        }
        args.insert(args.end(), {ids_.cid, files.path(), "b.bin"});
        return std::make_unique<Box>(home.file("b.out"), args);
    }

    TempDir web_;
    TempDir a_home_;
    TempDir a_files_;
    cid_oracle::Ids ids_;
    std::string known_;
    // The stand-ins run inside the namespace only.
    std::unique_ptr<HubSim> hub_sim_;
    std::unique_ptr<HubSim> report_sim_;
    std::unique_ptr<PtlSim> ptl_sim_;
    std::unique_ptr<Box> a_;
    u16 a_tcp_ = 0;
    u16 a_udp_ = 0;
};

// Waits until B's progress lines show at least `bytes` downloaded over one reliable-UDP pipe.
bool b_reaches(Box& b, u64 bytes) {
    return eventually(
        [&] {
            for (const Line& l : b.lines()) {
                if (l.word == "task" && l["udp"] == 1 && l["downloaded"] >= bytes) return true;
            }
            return !b.running();
        },
        kRowMs) && b.running();
}

// What one row saw: B's progress lines and A's upload lines while B ran.
struct RowSeen {
    int exit_status = -1;
    u32 max_tcp = 0, max_udp = 0, max_servers = 0;
    std::vector<u32> b_types;  // the connect types B's peer pipe showed
    bool a_listed = false;     // A's upload list named a pipe of the expected type with a speed
};

TEST_F(P2pNetwork, FileFromThePeerOverTcpAndReliableUdpUnderLoss) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-Urn"}, kMarker, 1400000);
    ASSERT_EQ(nft("table inet probe\ndelete table inet probe"), "") << "nftables comes with scripts/install-deps";
    a_shares();
    ASSERT_FALSE(HasFatalFailure());

    // A's shareable-file list holds the file, and the resource centre heard of it.
    const std::string list = run_command("/usr/bin/python3 '" + source_path("tests/support/cid_store.py") + "' read '" +
                                         a_home_.file("cid_store.dat") + "'");
    EXPECT_NE(list.find("\"valid\": true"), std::string::npos) << list;
    EXPECT_NE(list.find(ids_.gcid), std::string::npos) << list;
    EXPECT_NE(list.find(a_files_.file("a.bin")), std::string::npos) << list;
    EXPECT_TRUE(eventually(
        [&] {
            for (JsonValue& r : report_sim_->records("request", REPORTER_KIND_PHUB)) {
                const std::string report = json_object_to_json_string(json_field(r.get(), "report"));
                const long long cmd = json_int(r.get(), "command");
                if ((cmd == REPORTER_RC_LIST || cmd == REPORTER_RC_INSERT) && report.find(ids_.gcid) != std::string::npos)
                    return true;
            }
            return false;
        },
        30000))
        << "no list report named the file" << hub_log();

    const struct {
        const char* name;
        u8 capability;
        bool udt;
        bool tcp_closed;
    } kinds[] = {{"tcp", 0, false, false}, {"udt", PEER_CAP_NEW_UDT, true, false}, {"fallback", 0, true, true}};
    for (const auto& kind : kinds) {
        for (u32 loss : {0u, 1u, 5u}) {
            SCOPED_TRACE(std::string(kind.name) + " at " + std::to_string(loss) + "%");
            ASSERT_EQ(set_loss(a_tcp_, a_udp_, loss), "");
            announce_a(kind.capability, kind.tcp_closed ? closed_loopback_port() : a_tcp_, a_udp_);
            const size_t a_before = a_->lines().size();
            TempDir b_home, b_files;
            auto b = start_b(b_home, b_files, false);
            RowSeen seen;
            const u32 a_type = kind.udt ? PTL_CONNECT_PASSIVE_UDT_PUBLIC : PTL_CONNECT_PASSIVE_TCP;
            eventually(
                [&] {
                    for (const Line& l : b->lines()) {
                        if (l.word != "task") continue;
                        seen.max_tcp = std::max<u32>(seen.max_tcp, static_cast<u32>(l["tcp"]));
                        seen.max_udp = std::max<u32>(seen.max_udp, static_cast<u32>(l["udp"]));
                        seen.max_servers = std::max<u32>(seen.max_servers, static_cast<u32>(l["servers"]));
                        if (l["type"] != 0) seen.b_types.push_back(static_cast<u32>(l["type"]));
                    }
                    const std::vector<Line> a_lines = a_->lines();
                    for (size_t i = a_before; i < a_lines.size(); ++i) {
                        const Line& l = a_lines[i];
                        if (l.word == "upload" && l["count"] >= 1 && l["type"] == a_type && l["speed"] > 0)
                            seen.a_listed = true;
                    }
                    return !b->running();
                },
                kRowMs);
            seen.exit_status = b->wait_exit(1000);
            ASSERT_EQ(seen.exit_status, 0) << read_file_text(b_home.file("b.out")) << hub_log();
            EXPECT_EQ(file_sha256(b_files.file("b.bin")), file_sha256(web_.file("file.bin")));
            EXPECT_EQ(seen.max_tcp, kind.udt ? 0u : 1u);
            EXPECT_EQ(seen.max_udp, kind.udt ? 1u : 0u);
            EXPECT_EQ(seen.max_servers, 0u) << "no server pipe: the hubs named no mirror";
            ASSERT_FALSE(seen.b_types.empty());
            for (u32 t : seen.b_types) EXPECT_EQ(t, kind.udt ? PTL_CONNECT_UDT : PTL_CONNECT_TCP);
            EXPECT_TRUE(seen.a_listed) << "A's upload list never showed B's pipe at work";
        }
    }
}

// B killed mid-download over reliable UDP at 5% loss continues the file by its content id and
// fetches only what it lacked: A's UDP port sends less than the file after the restart. Then A,
// killed while B downloads, starts again on the same ports with no task, shares the file from the
// list it loads at start, and B completes.
TEST_F(P2pNetwork, KilledBoxesCarryOn) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-Urn"}, kMarker, 1000000);
    ASSERT_EQ(nft("table inet probe\ndelete table inet probe"), "") << "nftables comes with scripts/install-deps";
    a_shares();
    ASSERT_FALSE(HasFatalFailure());
    announce_a(PEER_CAP_NEW_UDT, a_tcp_, a_udp_);
    {
        SCOPED_TRACE("B killed");
        ASSERT_EQ(set_loss(a_tcp_, a_udp_, 5), "");
        TempDir b_home, b_files;
        auto b = start_b(b_home, b_files, false);
        ASSERT_TRUE(b_reaches(*b, kFileSize / 2)) << read_file_text(b_home.file("b.out"));
        b->stop(SIGKILL);
        ASSERT_EQ(set_loss(a_tcp_, a_udp_, 5), "");  // the byte counter starts again
        b = start_b(b_home, b_files, true);
        ASSERT_EQ(b->wait_exit(kRowMs), 0) << read_file_text(b_home.file("b.out"));
        EXPECT_EQ(file_sha256(b_files.file("b.bin")), file_sha256(web_.file("file.bin")));
        // The continued task starts from its record: its first count is what the killed one kept
        // (all but the units still in memory at the kill), not a first unit.
        unsigned long long resumed_from = 0;
        for (const Line& l : b->lines()) {
            if (l.word == "task" && l["downloaded"] > 0) {
                resumed_from = l["downloaded"];
                break;
            }
        }
        EXPECT_GE(resumed_from, kFileSize / 4) << "the continued task started again from zero";
        // What A's UDP port sent after the restart, headers and resends at 5% loss included (about
        // twice the payload under load), stays well under what the whole file again would cost.
        const unsigned long long sent = udp_bytes_sent();
        EXPECT_GT(sent, 0u);
        EXPECT_LT(sent, kFileSize + kFileSize / 2) << "the continued task fetched the whole file again";
    }
    {
        SCOPED_TRACE("A killed");
        ASSERT_EQ(set_loss(a_tcp_, a_udp_, 0), "");
        TempDir b_home, b_files;
        auto b = start_b(b_home, b_files, false);
        ASSERT_TRUE(b_reaches(*b, kFileSize / 4)) << read_file_text(b_home.file("b.out"));
        a_->stop(SIGKILL);
        const std::string ports = "ptl_setting.tcp_port=" + std::to_string(a_tcp_) +
                                  "\nptl_setting.udp_port=" + std::to_string(a_udp_) + "\n";
        a_ = std::make_unique<Box>(a_home_.file("a2.out"), std::vector<std::string>{"--settings", a_settings(ports), "--serve"});
        const Line again = a_->wait_line("ports");
        ASSERT_EQ(again["tcp"], a_tcp_);
        ASSERT_EQ(again["udp"], a_udp_);
        ASSERT_EQ(b->wait_exit(kRowMs), 0) << read_file_text(b_home.file("b.out"));
        EXPECT_EQ(file_sha256(b_files.file("b.bin")), file_sha256(web_.file("file.bin")));
        bool uploaded = false;
        for (const Line& l : a_->lines()) uploaded = uploaded || (l.word == "upload" && l["speed"] > 0);
        EXPECT_TRUE(uploaded) << "B completed without the restarted A";
    }
}

}  // namespace
}  // namespace kxm_test
