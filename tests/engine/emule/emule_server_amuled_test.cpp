// test-labels: slow integration
// test-timeout: 540
// Real eMule clients check the eD2k server stand-in, and the box reads what one of them writes.
// amuled (Debian's amule-daemon) drops servers on loopback and on 198.18.0.0/15 from its list, so
// the test runs in a network namespace of its own whose loopback carries documentation addresses:
// the stand-in on 203.0.113.1, a sharing amuled on 203.0.113.2 and a downloading one on
// 203.0.113.3 (each bound there with Address=, ED2K on, KAD off, no server or node lists fetched).
// The sharer logs in, gets its high id and offers the file of its Incoming folder; the other,
// given the file's ed2k link, asks the stand-in for sources and downloads the file from the first.
// At its stop amuled rewrites its server.met; the box's reader loads it with amuled's addresses,
// ports and names.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_server_list.h"
#include "platform/os_init.h"
#include "tests/engine/emule/emule_server_env.h"
#include "tests/engine/emule/emule_test_env.h"

namespace {

using kxm_test::Ed2kServer;
using kxm_test::ed2k_python;
using kxm_test::json_int;
using kxm_test::json_text;
using kxm_test::kBoxIp;
using kxm_test::kOtherIp;
using kxm_test::kServerIp;

constexpr char kMarker[] = "EMULE_SERVER_AMULED_IN_NAMESPACE";
constexpr char kPassword[] = "kxm test password";
constexpr u16 kServerPort = 4242;
// Small enough for one upload session of the sharer even on a slow machine: a downloader sent back
// to the queue would ask again only after many minutes.
constexpr size_t kFileSize = 250000;

// One amuled: its folder (amule.conf, server.met, Incoming, Temp) and its process.
class Amuled {
public:
    // Ports of its own for each: two amuleds on one port pair have lost their sources and stalled.
    Amuled(const std::string& name, const char* address, u16 tcp_port, u16 ec_port)
        : address_(address), tcp_port_(tcp_port), ec_port_(ec_port) {
        folder_ = home_.file(name);
        run("mkdir -p '" + folder_ + "/Incoming' '" + folder_ + "/Temp'");
    }
    const std::string& folder() const { return folder_; }
    std::string incoming(const std::string& file) const { return folder_ + "/Incoming/" + file; }

    // server.met from the stand-in's writer: python list items ('address', port, [tags]).
    bool write_server_met(const std::string& servers) {
        const std::string hex = ed2k_python("print(s.server_met([" + servers + "]).hex())");
        return !hex.empty() && kxm_test::write_file(folder_ + "/server.met", kxm_test::from_hex(hex));
    }
    bool start() {
        const std::string md5 = run("printf '%s' '" + std::string(kPassword) + "' | md5sum").substr(0, 32);
        const std::string conf =
            "[eMule]\nNick=amuled-" + std::string(address_) + "\nAddress=" + address_ +
            "\nPort=" + std::to_string(tcp_port_) + "\nUDPPort=" + std::to_string(tcp_port_ + 10) +
            "\nUDPEnable=1\nConnectToKad=0\nConnectToED2K=1\nAutoconnect=1\n"
            "Reconnect=1\nFilterLanIPs=0\nEd2kServersUrl=\nKadNodesUrl=\nMaxUpload=0\nMaxDownload=0\n"
            "IncomingDir=" + folder_ + "/Incoming\nTempDir=" + folder_ + "/Temp\n"
            "[ExternalConnect]\nAcceptExternalConnections=1\nECAddress=127.0.0.1\nECPassword=" + md5 +
            "\nECPort=" + std::to_string(ec_port_) + "\n"
            "[Obfuscation]\nIsClientCryptLayerSupported=0\nIsCryptLayerRequested=0\nIsClientCryptLayerRequired=0\n";
        if (!kxm_test::write_file(folder_ + "/amule.conf", conf)) return false;
        const std::string address = address_;
        const u16 port = tcp_port_;
        return process_.start({"amuled", "-c", folder_, "-o"}, 400, folder_ + "/amuled.out",
                              [address, port] { return kxm_test::accepts_connections(address, port); }, 60000);
    }
    // amuled has been seen to drop an external connection ("EC connection failed"), mostly one
    // made while it logs in: the command is given again.
    std::string command(const std::string& line) {
        std::string out;
        for (int tries = 0; tries < 10; ++tries) {
            if (tries > 0) usleep(1000000);
            out = run("amulecmd -h 127.0.0.1 -p " + std::to_string(ec_port_) + " -P '" + kPassword + "' -c '" + line +
                      "' 2>&1");
            if (out.find("Connection established") != std::string::npos) break;
        }
        return out;
    }
    // The download of an ed2k link, listed by "show dl" under its upper-case hash.
    bool add_download(const std::string& link, const std::string& upper_hash) {
        for (int tries = 0; tries < 5; ++tries) {
            if (tries > 0) usleep(1000000);
            if (command("add " + link).find("Operation was successful") != std::string::npos) return true;
            if (command("show dl").find(upper_hash) != std::string::npos) return true;
        }
        return false;
    }
    void stop() { process_.stop(); }
    std::string output() const {
        return kxm_test::read_file_text(folder_ + "/amuled.out") + kxm_test::read_file_text(folder_ + "/logfile");
    }

private:
    static std::string run(const std::string& command) { return kxm_test::run_command(command); }

    kxm_test::TempDir home_;
    std::string folder_;
    const char* address_;
    u16 tcp_port_;
    u16 ec_port_;
    kxm_test::ServerProcess process_;
};

// The stand-in's wait for longer than its control client waits for an answer (30 s), in steps.
bool wait_long(Ed2kServer& server, const std::string& event, int count, int seconds) {
    for (int waited = 0; waited < seconds; waited += 20)
        if (server.wait(event, count, 20)) return true;
    return false;
}

class ServerAmuled : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }

    // The sharer logs in, gets its high id and offers the file of its Incoming folder; the
    // downloader, given the file's ed2k link, asks the stand-in (0x19, answered with the sharer by
    // 0x42) and downloads the file from the sharer. *done when the file came within 90 s.
    static void play_round(Ed2kServer& server, Amuled& sharer, Amuled& downloader, const std::vector<u8>& content,
                           bool* done) {
        // The sharer's list names more servers than the stand-in, all on documentation addresses
        // and none reachable, for its rewritten server.met.
        const std::string servers =
            "('203.0.113.1', 4242, [(b'\\x01', c.STRING, b'stand-in')]), "
            "('203.0.113.77', 4661, [(b'\\x01', c.STRING, b'seventy-seven'), (b'\\x92', c.U32, 0x21)]), "
            "('198.51.100.5', 5000, [(b'\\x01', c.STRING, b'another one')])";
        ASSERT_TRUE(sharer.write_server_met(servers));
        ASSERT_TRUE(downloader.write_server_met("('203.0.113.1', 4242, [(b'\\x01', c.STRING, b'stand-in')])"));
        ASSERT_TRUE(kxm_test::write_file(sharer.incoming("shared.bin"), content));
        const std::string link = kxm_test::run_command("rhash --ed2k-link '" + sharer.incoming("shared.bin") +
                                                       "' | awk '{print $NF}'");
        const std::string size_field = "|" + std::to_string(content.size()) + "|";
        const size_t at = link.find(size_field);
        ASSERT_NE(at, std::string::npos) << link;
        const std::string hash = link.substr(at + size_field.size(), 32);
        ASSERT_EQ(hash.size(), 32u) << link;

        ASSERT_TRUE(sharer.start()) << sharer.output();
        ASSERT_TRUE(wait_long(server, "offer", 1, 90)) << sharer.output();
        std::vector<kxm_test::JsonValue> logins = server.records("login");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(json_int(logins[0].get(), "given_id"), static_cast<long long>(kxm_test::address_of(kBoxIp)))
            << "a high id: the sharer's address";
        EXPECT_NE(sharer.command("status").find("HighID"), std::string::npos) << sharer.command("status");
        bool offered = false;
        for (const kxm_test::JsonValue& offer : server.records("offer")) {
            json_object* files = kxm_test::json_field(offer.get(), "files");
            for (size_t i = 0; files != nullptr && i < json_object_array_length(files); ++i)
                offered = offered || json_text(json_object_array_get_idx(files, i), "hash") == hash;
        }
        EXPECT_TRUE(offered) << "the file of its Incoming folder";

        ASSERT_TRUE(downloader.start()) << downloader.output();
        ASSERT_TRUE(wait_long(server, "login", 2, 60));
        std::string upper_hash = hash;
        std::transform(upper_hash.begin(), upper_hash.end(), upper_hash.begin(), ::toupper);
        ASSERT_TRUE(downloader.add_download(link.substr(0, link.size() - 1), upper_hash)) << downloader.output();
        ASSERT_TRUE(wait_long(server, "sources", 1, 90));
        kxm_test::JsonValue query = std::move(server.records("sources")[0]);
        EXPECT_EQ(json_int(query.get(), "opcode"), 0x19);
        EXPECT_EQ(json_text(query.get(), "hash"), hash);
        EXPECT_EQ(json_int(query.get(), "answered"), 1) << "the sharer, through 0x42";
        for (int waited = 0; waited < 90000 && !*done; waited += 500) {
            usleep(500000);
            *done = kxm_test::read_file_bytes(downloader.incoming("shared.bin")).size() == content.size();
        }
    }
};

TEST_F(ServerAmuled, AmuledLogsInOffersAndASecondDownloadsThroughTheStandIn) {
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-n"}, kMarker, 480000);
    ASSERT_NO_FATAL_FAILURE(kxm_test::documentation_addresses_on_loopback());
    int status = 0;
    kxm_test::run_command("command -v amuled amulecmd rhash", &status);
    ASSERT_EQ(status, 0) << "amuled, amulecmd and rhash come with scripts/install-deps";

    Ed2kServer server({kServerIp, kServerPort});
    ASSERT_TRUE(server.ok());
    const std::vector<u8> content = kxm_test::random_bytes(kFileSize, 85);
    // amuled has been seen, about one run in ten, to drop the source the server gave it, to stop
    // asking it halfway (its next ask many minutes away) or to leave a finished file "Completing",
    // while the stand-in did its part: a pair whose file has not come within 90 s is stopped and a
    // fresh pair (new folders, user hashes and ports) plays the round again, at most three rounds.
    std::unique_ptr<Amuled> sharer;
    std::unique_ptr<Amuled> downloader;
    bool done = false;
    for (int round = 0; round < 3 && !done; ++round) {
        if (round > 0) {
            fprintf(stderr, "amuled's download stalled; round %d with a fresh pair\n%s\n%s\n", round + 1,
                    downloader->command("show dl").c_str(), sharer->command("show ul").c_str());
            downloader->stop();
            sharer->stop();
            ASSERT_TRUE(server.clear());
        }
        const u16 shift = static_cast<u16>(1000 * round);
        sharer = std::make_unique<Amuled>("sharer", kBoxIp, 14662 + shift, 14712 + shift);
        downloader = std::make_unique<Amuled>("downloader", kOtherIp, 24662 + shift, 24712 + shift);
        ASSERT_NO_FATAL_FAILURE(play_round(server, *sharer, *downloader, content, &done));
    }
    EXPECT_EQ(kxm_test::run_command("cmp '" + sharer->incoming("shared.bin") + "' '" +
                                    downloader->incoming("shared.bin") + "' && echo same"),
              "same\n")
        << downloader->command("show dl") << sharer->command("show ul") << "\nsharer:\n" << sharer->output()
        << "\ndownloader:\n" << downloader->output();
    downloader->stop();
    sharer->stop();

    // The sharer's own server.met, read by the box and by the stand-in's reader of the layout.
    const std::vector<u8> written = kxm_test::read_file_bytes(sharer->folder() + "/server.met");
    ASSERT_FALSE(written.empty());
    const std::string expected = ed2k_python("for r in s.read_server_met(bytes.fromhex('" + kxm_test::to_hex(written) +
                                        "')): print('%s:%d %s' % (r['ip'], r['port'], r['name'][:32]))");
    ASSERT_EQ(emule_init_memory_slab(), SUCCESS);
    SET set;
    emule_server_set_init(&set);
    EXPECT_EQ(emule_server_met_read(&set, written.data(), static_cast<u32>(written.size())), SUCCESS);
    std::vector<std::string> lines;
    for (SET_NODE* n = set.end.left; n != &set.end; n = successor(&set, n)) {
        const auto* s = static_cast<EMULE_SERVER*>(n->element);
        in_addr a = {};
        a.s_addr = s->ip;
        lines.push_back(std::string(inet_ntoa(a)) + ":" + std::to_string(s->port) + " " + s->name);
    }
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> wanted;
    std::istringstream rows(expected);
    for (std::string row; std::getline(rows, row);) wanted.push_back(row);
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(lines, wanted) << "written by amuled: " << kxm_test::to_hex(written);
    EXPECT_EQ(lines.size(), 3u);
    emule_server_set_clear(&set);
    emule_uninit_memory_slab();
}

}  // namespace
