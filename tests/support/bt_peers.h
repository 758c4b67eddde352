// Real BitTorrent peers for the tests, on loopback and bounded in time: transmission-daemon
// seeding a torrent from a folder of the test's, and a python3-libtorrent seeder
// (tests/support/lt_seeder.py) that presents a "-UT" peer id and serves metadata. Both stop when
// the object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class TransmissionSeeder {
public:
    // Starts transmission-daemon with a configuration folder of its own, its RPC port on 127.0.0.1
    // and its peer port on 127.0.0.2 (free ports; a peer address apart from ours, which is what a
    // tracker lists it at), DHT, local peer discovery, uTP and port mapping off and plain
    // connections allowed, saving into download_dir. ok() tells whether it listens.
    explicit TransmissionSeeder(const std::string& download_dir, u32 lifetime_seconds = 120);
    TransmissionSeeder(const TransmissionSeeder&) = delete;
    TransmissionSeeder& operator=(const TransmissionSeeder&) = delete;

    // The address its peer socket listens on.
    static constexpr const char* kPeerAddress = "127.0.0.2";

    static bool installed();
    bool ok() const { return process_.running(); }
    u16 peer_port() const { return peer_port_; }
    // Adds the torrent (its payload already in download_dir) with transmission-remote and waits up to
    // wait_ms until it is verified whole; false otherwise.
    bool seed(const std::string& torrent, u32 wait_ms);
    // What transmission-remote tells of the torrents ("-t all -i"), and the daemon's log.
    std::string torrent_info() const;
    // Its peers of every torrent ("-t all -pi"): address, flags (choked, interested) and rates.
    std::string peer_info() const;
    std::string log() const;

private:
    std::string remote(const std::vector<std::string>& arguments) const;

    TempDir config_;
    ServerProcess process_;
    u16 rpc_port_ = 0;
    u16 peer_port_ = 0;
};

// opentracker on 127.0.0.1 with a whitelist of info-hashes (Debian builds it with one), at a free
// port. It chroots into its folder and drops to nobody, who must be able to read the list.
class OpenTracker {
public:
    explicit OpenTracker(const std::string& info_hash_hex);
    OpenTracker(const OpenTracker&) = delete;
    OpenTracker& operator=(const OpenTracker&) = delete;

    static bool installed();
    bool ok() const { return port_ != 0; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    TempDir dir_;
    ServerProcess process_;
    u16 port_ = 0;
};

class LibtorrentSeeder {
public:
    // Seeds torrent from save_path; ok() once it seeds and listens.
    LibtorrentSeeder(const std::string& torrent, const std::string& save_path, u32 lifetime_seconds = 120);
    LibtorrentSeeder(const LibtorrentSeeder&) = delete;
    LibtorrentSeeder& operator=(const LibtorrentSeeder&) = delete;

    static bool installed();
    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }
    // The length of the torrent's info dictionary as libtorrent holds it.
    u64 metadata_size() const { return metadata_size_; }

private:
    std::string program_;
    std::unique_ptr<Python3Server> server_;
    u16 port_ = 0;
    u64 metadata_size_ = 0;
};

// The scripted metadata peer (tests/support/bt_metadata_peer.py) in one of its modes ("good",
// "wrong_hash", "wrong_size", "size_zero", "size_huge", "past_bitmap"), offering the metadata of
// a torrent of its own or of a given one: info_hash_hex() and metadata_size() tell which.
class MetadataPeer {
public:
    // With a torrent file it offers that torrent's info dictionary.
    explicit MetadataPeer(const std::string& mode, const std::string& torrent = "", u32 lifetime_seconds = 120);
    MetadataPeer(const MetadataPeer&) = delete;
    MetadataPeer& operator=(const MetadataPeer&) = delete;

    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }
    const std::string& info_hash_hex() const { return hash_; }
    u32 metadata_size() const { return size_; }
    // Its event lines: "conn", "hs", "req N", "sent N", "closed".
    std::string log() const;

private:
    TempDir dir_;
    std::string program_;
    std::unique_ptr<Python3Server> server_;
    u16 port_ = 0;
    std::string hash_;
    u32 size_ = 0;
};

// python3 -m http.server on 127.0.0.1 at a free port, serving a folder of the test's (the torrent
// cache a magnet task asks). Its log holds one line per request.
class HttpFolderServer {
public:
    explicit HttpFolderServer(const std::string& folder, u32 lifetime_seconds = 120);
    HttpFolderServer(const HttpFolderServer&) = delete;
    HttpFolderServer& operator=(const HttpFolderServer&) = delete;

    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }
    std::string log() const;

private:
    TempDir dir_;
    ServerProcess process_;
    u16 port_ = 0;
};

// A torrent file's info-hash as transmission-show prints it, in lower case; empty on failure.
std::string torrent_info_hash_hex(const std::string& torrent);

}  // namespace kxm_test
