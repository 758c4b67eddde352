// transmission-daemon and the python3-libtorrent seeder as test peers.

#include "tests/support/bt_peers.h"

#include <ctype.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kxm_test {

namespace {

const int kRemoteTimeoutMs = 10000;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A TCP socket of this machine listens on 127.0.0.2:port. Read from the kernel's table: a test
// connection would count as a peer, and transmission refuses a second peer from the same address
// while it still holds the first.
bool listening_on_peer_address(u16 port) {
    char local[32];
    snprintf(local, sizeof local, "0200007F:%04X", port);
    const std::string table = read_file_text("/proc/net/tcp");
    // The same address and port can stand in several rows, for instance a connection already
    // accepted (state 01) beside the listener, so the search goes on until a row in the listening
    // state turns up.
    for (size_t at = table.find(local); at != std::string::npos; at = table.find(local, at + 1)) {
        // "sl: local remote st": the state follows the remote address; 0A is LISTEN.
        const size_t state = table.find(' ', table.find(' ', at) + 1);
        if (state != std::string::npos && table.compare(state + 1, 2, "0A") == 0) return true;
    }
    return false;
}

}  // namespace

TransmissionSeeder::TransmissionSeeder(const std::string& download_dir, u32 lifetime_seconds) {
    // A port taken between the choice and the daemon's bind ends the daemon; try again with others.
    for (int attempt = 0; attempt < 3 && !ok(); ++attempt) {
        rpc_port_ = free_port_on("127.0.0.1");
        peer_port_ = free_port_on(kPeerAddress);
        // The two ports are looked for on different addresses, so the same number can come back
        // twice. Such a pair, or a 0, uses up one of the three attempts.
        if (rpc_port_ == 0 || peer_port_ == 0 || rpc_port_ == peer_port_) continue;
        // With -f the daemon stays in the foreground, so process_ holds the daemon itself and ok()
        // follows its life. Everything it writes goes to daemon.log, which log() reads.
        const std::vector<std::string> argv = {
            "transmission-daemon", "-f", "-g", config_.path(), "-r", "127.0.0.1", "-i", kPeerAddress, "-I", "::1",
            "-O", "-Y", "--no-utp", "-M", "-et", "-p", std::to_string(rpc_port_), "-P", std::to_string(peer_port_),
            "-w", download_dir};
        const u16 rpc = rpc_port_, peer = peer_port_;
        // Ready means both ports: the RPC port is tried with a connection, the peer port only
        // looked up in the kernel's table.
        process_.start(argv, lifetime_seconds, config_.file("daemon.log"),
                       [rpc, peer] { return accepts_connections("127.0.0.1", rpc) && listening_on_peer_address(peer); },
                       10000);
    }
}

bool TransmissionSeeder::installed() {
    int status = -1;
    // Both programs are needed, since the daemon is driven through transmission-remote. The
    // shell's && makes the status nonzero when either one is absent.
    run_command("command -v transmission-daemon && command -v transmission-remote", &status);
    return status == 0;
}

bool TransmissionSeeder::seed(const std::string& torrent, u32 wait_ms) {
    // The text of the reply decides, not an exit status; a reply without "success" ends the call
    // before any waiting.
    if (!ok() || !contains(remote({"-a", torrent}), "success")) return false;
    // Only the sleeps are counted, not the time the queries take. A wait_ms of 250 gives three
    // queries, at 0, 100 and 200; a wait_ms of 0 gives none and returns false.
    for (int waited = 0; waited < static_cast<int>(wait_ms); waited += 100) {
        const std::string info = torrent_info();
        // The text covers all torrents of the daemon, so one that is still verifying or queued
        // holds back the answer for the others too.
        if (contains(info, "Percent Done: 100%") && !contains(info, "State: Verifying") &&
            !contains(info, "State: Queued"))
            return true;
        usleep(100 * 1000);
    }
    return false;
}

std::string TransmissionSeeder::torrent_info() const { return remote({"-t", "all", "-i"}); }

std::string TransmissionSeeder::peer_info() const { return remote({"-t", "all", "-pi"}); }

std::string TransmissionSeeder::log() const { return read_file_text(config_.file("daemon.log")); }

std::string TransmissionSeeder::remote(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"transmission-remote", "127.0.0.1:" + std::to_string(rpc_port_)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    // The result of the run is not passed on: a daemon that does not answer shows itself only by
    // output that lacks the phrases the callers look for.
    run_bounded(argv, {}, kRemoteTimeoutMs, &output);
    return output;
}

namespace {
const char kOpenTracker[] = "/usr/bin/opentracker";
}  // namespace

OpenTracker::OpenTracker(const std::string& info_hash_hex) {
    if (!installed()) return;
    // The folder needs search permission for other users and the list read permission, or the
    // tracker could not open the list after giving up its rights. The file's mode can be set only
    // once it is written.
    chmod(dir_.path().c_str(), 0755);
    write_file(dir_.file("whitelist.txt"), info_hash_hex + "\n");
    chmod(dir_.file("whitelist.txt").c_str(), 0644);
    // The whitelist path is seen from inside the new root, where dir_ is "/"; the -f option below
    // names the configuration by its full path.
    write_file(dir_.file("opentracker.conf"), "access.whitelist /whitelist.txt\ntracker.rootdir " + dir_.path() + "\n");
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const u16 port = free_port_on("127.0.0.1");
        const std::string text = std::to_string(port);
        // TCP (-p) and UDP (-P) share one number, but only TCP is tried for readiness. port_ is
        // set after a successful start alone, which is what ends the loop and makes ok() true.
        if (process_.start({kOpenTracker, "-f", dir_.file("opentracker.conf"), "-i", "127.0.0.1", "-p", text, "-P", text},
                           120, dir_.file("output.log"), [&] { return accepts_connections("127.0.0.1", port); }, 10000))
            port_ = port;
    }
}

bool OpenTracker::installed() { return access(kOpenTracker, X_OK) == 0; }

LibtorrentSeeder::LibtorrentSeeder(const std::string& torrent, const std::string& save_path, u32 lifetime_seconds)
    : program_(read_file_text(source_path("tests/support/lt_seeder.py"))) {
    // program_ is declared before server_ and so destroyed after it; the text behind c_str() stays
    // valid as long as the server object lives.
    server_ = std::make_unique<Python3Server>(program_.c_str(), lifetime_seconds,
                                              std::vector<std::string>{torrent, save_path}, "/usr/bin/python3");
    unsigned port = 0;
    unsigned long long size = 0;
    // The script's first line must hold both numbers, such as "40000 20480". With anything else,
    // or a port above 65535, the members stay 0 and ok() is false.
    if (sscanf(server_->first_line().c_str(), "%u %llu", &port, &size) == 2 && port < 65536) {
        port_ = static_cast<u16>(port);
        metadata_size_ = size;
    }
}

bool LibtorrentSeeder::installed() {
    int status = -1;
    // The import is tried with the same interpreter that runs the seeder, because another python3
    // on the PATH may have other modules.
    run_command("/usr/bin/python3 -c 'import libtorrent' 2>/dev/null", &status);
    return status == 0;
}

MetadataPeer::MetadataPeer(const std::string& mode, const std::string& torrent, u32 lifetime_seconds)
    : program_(read_file_text(source_path("tests/support/bt_metadata_peer.py"))) {
    std::vector<std::string> arguments{mode, dir_.file("events.log")};
    // The third argument is left out, not passed empty, when the peer is to offer a torrent of its
    // own.
    if (!torrent.empty()) arguments.push_back(torrent);
    server_ = std::make_unique<Python3Server>(program_.c_str(), lifetime_seconds, arguments, "/usr/bin/python3");
    unsigned port = 0, size = 0;
    // Forty hexadecimal digits and the terminator; the width in %40s below must stay one less than
    // this size.
    char hash[41] = {};
    if (sscanf(server_->first_line().c_str(), "port=%u hash=%40s size=%u", &port, hash, &size) == 3 && port < 65536) {
        port_ = static_cast<u16>(port);
        hash_ = hash;
        size_ = size;
    }
}

std::string MetadataPeer::log() const { return read_file_text(dir_.file("events.log")); }

HttpFolderServer::HttpFolderServer(const std::string& folder, u32 lifetime_seconds) {
    for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
        const u16 port = free_port_on("127.0.0.1");
        if (port == 0) continue;
        const std::string text = std::to_string(port);
        // The -u option stops Python from buffering its output, so requests.log is up to date when
        // a test reads it.
        if (process_.start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder,
                            text},
                           lifetime_seconds, dir_.file("requests.log"),
                           [port] { return accepts_connections("127.0.0.1", port); }, 10000))
            port_ = port;
    }
}

std::string HttpFolderServer::log() const { return read_file_text(dir_.file("requests.log")); }

std::string torrent_info_hash_hex(const std::string& torrent) {
    const std::string shown = run_command("transmission-show '" + torrent + "' 2>/dev/null");
    const size_t at = shown.find("Hash: ");
    // 46 is the 6 characters of "Hash: " and the 40 digits after it: with the label at 100 the
    // text must be at least 146 long, or the result is empty.
    if (at == std::string::npos || at + 46 > shown.size()) return "";
    std::string out = shown.substr(at + 6, 40);
    for (char& c : out) c = static_cast<char>(tolower(c));
    return out;
}

}  // namespace kxm_test
