// test-labels: slow integration
// The wire messages against real peers over a plain TCP socket, with only our builders and
// parsers: transmission-daemon seeding a mktorrent torrent answers our handshake with its own and
// its bitfield, and our interested and requests with an unchoke and the file's bytes; a
// python3-libtorrent seeder answers our magnet handshake and extension handshake, and serves the
// info dictionary in metadata pieces whose SHA-1 is the info-hash. Slow: transmission unchokes a
// new peer only at its next 10-s choke round.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bt_test_env.h"
#include "engine/bt/bt_message.h"
#include "platform/memory.h"
#include "platform/sha1.h"
#include "tests/support/bt_peers.h"
#include "torrent_tools.h"

namespace {

using Bytes = std::vector<u8>;
const int kWaitMs = 30000;  // longer than transmission's choke round on a loaded machine

// A blocking connection to a peer on 127.0.0.1 that speaks in whole messages.
class PeerLink {
public:
    PeerLink(const char* address, u16 port) : fd_(kxm_test::connect_loopback_at(address, port)) {}
    ~PeerLink() {
        if (fd_ >= 0) close(fd_);
    }
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Sends what the builder makes; false when it failed or the send did.
    template <typename Build>
    bool send(Build build) {
        char* buffer = nullptr;
        u32 length = 0;
        bool sent = build(&buffer, &length) == SUCCESS;
        for (u32 done = 0; sent && done < length;) {
            const ssize_t n = write(fd_, buffer + done, length - done);
            sent = n > 0;
            if (sent) done += static_cast<u32>(n);
        }
        yb_free(buffer);
        return sent;
    }

    bool read_exactly(u8* out, u32 count) {
        for (u32 done = 0; done < count;) {
            pollfd ready = {fd_, POLLIN, 0};
            if (poll(&ready, 1, kWaitMs) <= 0) return false;
            const ssize_t n = read(fd_, out + done, count - done);
            if (n <= 0) return false;
            done += static_cast<u32>(n);
        }
        return true;
    }

    // The next message from its id byte on (empty for a keep-alive); false when none came whole.
    bool read_message(Bytes* body) {
        u8 head[4];
        u32 length = 0;
        if (!read_exactly(head, 4) || bt_extract_message_length(head, 4, &length) != SUCCESS) return false;
        body->assign(length, 0);
        return length == 0 || read_exactly(body->data(), length);
    }

    // Reads messages until one with the id (and, for extended messages, the extended id) comes;
    // at most `limit` others are passed over, each handed to `seen`.
    template <typename Seen>
    bool read_until(u8 id, int extended_id, Bytes* body, Seen seen, int limit = 50) {
        for (int i = 0; i < limit; ++i) {
            if (!read_message(body)) return false;
            if (!body->empty() && (*body)[0] == id &&
                (extended_id < 0 || (body->size() > 1 && (*body)[1] == extended_id)))
                return true;
            seen(*body);
        }
        return false;
    }

private:
    int fd_;
};

Bytes info_hash_of(const std::string& torrent) { return kxm_test::from_hex(bt_test::transmission_show(torrent).hash); }

using BtPeers = bt_test::BtModuleTest;

TEST_F(BtPeers, TransmissionSeedsToOurMessages) {
    if (!kxm_test::TransmissionSeeder::installed() || !bt_test::torrent_tools_present())
        GTEST_SKIP() << "transmission-daemon, transmission-remote or mktorrent missing";
    kxm_test::TempDir dir;
    const std::string seed_dir = dir.file("seed");
    const std::string payload = seed_dir + "/payload";
    ASSERT_EQ(system(("mkdir -p " + bt_test::shell_quote(payload)).c_str()), 0);
    // Piece 1 (bytes 32,768-65,535) runs across the end of the first file.
    const std::vector<std::pair<std::string, size_t>> files = {{"a.bin", 40000}, {"b.bin", 16385}, {"c.bin", 70000}};
    Bytes torrent_bytes;
    for (size_t i = 0; i < files.size(); ++i) {
        const Bytes data = kxm_test::random_bytes(files[i].second, static_cast<u32>(11 + i));
        ASSERT_TRUE(kxm_test::write_file(payload + "/" + files[i].first, data));
        torrent_bytes.insert(torrent_bytes.end(), data.begin(), data.end());
    }
    const std::string torrent = dir.file("p.torrent");
    ASSERT_EQ(bt_test::make_torrent(payload, torrent, 15, {}), "");
    const Bytes hash = info_hash_of(torrent);
    ASSERT_EQ(hash.size(), 20u);
    const u32 piece_count = static_cast<u32>((torrent_bytes.size() + 32767) / 32768);

    kxm_test::TransmissionSeeder seeder(seed_dir);
    ASSERT_TRUE(seeder.ok()) << seeder.log();
    ASSERT_TRUE(seeder.seed(torrent, kWaitMs)) << seeder.torrent_info() << seeder.log();

    PeerLink link(kxm_test::TransmissionSeeder::kPeerAddress, seeder.peer_port());
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(link.send([&](char** o, u32* l) { return bt_build_handshake_cmd(o, l, hash.data(), 0); }));
    u8 answer[BT_HANDSHAKE_SIZE];
    ASSERT_TRUE(link.read_exactly(answer, sizeof answer)) << seeder.log();
    u8 their_hash[20], peer_id[20];
    ASSERT_EQ(bt_extract_handshake_cmd(answer, sizeof answer, their_hash, peer_id, nullptr), SUCCESS);
    EXPECT_EQ(kxm_test::to_hex(their_hash, 20), kxm_test::to_hex(hash));
    EXPECT_EQ(bt_check_peer_handshake(answer, sizeof answer, hash.data(), 0, nullptr), SUCCESS);

    bool unchoked = false;
    auto note_unchoke = [&](const Bytes& body) { unchoked = unchoked || (body.size() == 1 && body[0] == BT_MSG_UNCHOKE); };
    Bytes body;
    ASSERT_TRUE(link.read_until(BT_MSG_BITFIELD, -1, &body, note_unchoke));
    const u8* bits = nullptr;
    u32 bit_bytes = 0;
    ASSERT_EQ(bt_extract_bitfield_cmd(body.data(), static_cast<u32>(body.size()), &bits, &bit_bytes), SUCCESS);
    ASSERT_EQ(bit_bytes, (piece_count + 7) / 8);
    BITMAP have;
    bitmap_init(&have);
    ASSERT_EQ(bitmap_from_bits(&have, bits, bit_bytes, piece_count), SUCCESS);
    EXPECT_TRUE(bitmap_range_is_all_set(&have, 0, piece_count - 1)) << kxm_test::to_hex(bits, bit_bytes);
    bitmap_uninit(&have);

    ASSERT_TRUE(link.send([&](char** o, u32* l) { return bt_build_interested_cmd(o, l, 1); }));
    if (!unchoked) {
        ASSERT_TRUE(link.read_until(BT_MSG_UNCHOKE, -1, &body, [](const Bytes&) {}));
    }
    // {index, length, begin}: the first block, one across a file boundary, the end of the short last piece.
    const BT_PIECE_REQUEST requests[] = {{0, 16384, 0}, {1, 16384, 0}, {3, 16384, 11697}};
    for (const BT_PIECE_REQUEST& r : requests) ASSERT_TRUE(link.send([&](char** o, u32* l) { return bt_build_request_cmd(o, l, &r); }));
    for (const BT_PIECE_REQUEST& r : requests) {
        ASSERT_TRUE(link.read_until(BT_MSG_PIECE, -1, &body, [](const Bytes&) {})) << r.index;
        ASSERT_GE(body.size(), static_cast<size_t>(BT_PIECE_HEAD_SIZE));
        u32 index = 0, begin = 0;
        ASSERT_EQ(bt_extract_piece_cmd(body.data(), BT_PIECE_HEAD_SIZE, &index, &begin), SUCCESS);
        EXPECT_EQ(index, r.index);
        EXPECT_EQ(begin, r.begin);
        const size_t start = static_cast<size_t>(index) * 32768 + begin;
        ASSERT_EQ(body.size() - BT_PIECE_HEAD_SIZE, r.length);
        EXPECT_TRUE(std::equal(body.begin() + BT_PIECE_HEAD_SIZE, body.end(), torrent_bytes.begin() + start))
            << "piece " << index;
    }
}

TEST_F(BtPeers, LibtorrentServesMetadata) {
    if (!kxm_test::LibtorrentSeeder::installed() || !bt_test::torrent_tools_present())
        GTEST_SKIP() << "python3-libtorrent or mktorrent missing";
    bt_test::MemoryFolder memory;
    kxm_test::TempDir disk;
    const std::string folder = memory.path().empty() ? disk.path() : memory.path();
    const std::string payload = folder + "/meta";
    ASSERT_EQ(system(("mkdir -p " + bt_test::shell_quote(payload)).c_str()), 0);
    // 40 MiB in pieces of 32 KiB: 1,281 piece hashes make an info dictionary of two metadata pieces.
    ASSERT_TRUE(kxm_test::write_file(payload + "/small.bin", kxm_test::random_bytes(1000, 5)));
    ASSERT_TRUE(kxm_test::write_file(payload + "/big.bin", std::string("x")));
    ASSERT_EQ(truncate((payload + "/big.bin").c_str(), 40 << 20), 0);
    const std::string torrent = disk.file("meta.torrent");
    ASSERT_EQ(bt_test::make_torrent(payload, torrent, 15, {}), "");
    const Bytes hash = info_hash_of(torrent);
    ASSERT_EQ(hash.size(), 20u);

    kxm_test::LibtorrentSeeder seeder(torrent, folder);
    ASSERT_TRUE(seeder.ok());
    PeerLink link("127.0.0.1", seeder.port());
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(link.send([&](char** o, u32* l) { return bt_build_handshake_cmd(o, l, hash.data(), 1); }));
    u8 answer[BT_HANDSHAKE_SIZE];
    ASSERT_TRUE(link.read_exactly(answer, sizeof answer));
    u8 peer_id[20];
    ASSERT_EQ(bt_check_peer_handshake(answer, sizeof answer, hash.data(), 1, peer_id), SUCCESS);
    EXPECT_EQ(std::string(peer_id, peer_id + 8), "-UT3550-");

    ASSERT_TRUE(link.send([&](char** o, u32* l) { return bt_build_ex_handshake_cmd(o, l); }));
    Bytes body;
    ASSERT_TRUE(link.read_until(BT_MSG_EXTENDED, BT_EXTENDED_HANDSHAKE_ID, &body, [](const Bytes&) {}));
    u8 ut_metadata = 0;
    u64 metadata_size = 0;
    ASSERT_EQ(bt_extract_ex_handshake_cmd(body.data(), static_cast<u32>(body.size()), &ut_metadata, &metadata_size),
              SUCCESS);
    EXPECT_NE(ut_metadata, 0);
    EXPECT_EQ(metadata_size, seeder.metadata_size());
    u32 pieces = 0;
    ASSERT_EQ(bt_check_ex_handshake(ut_metadata, metadata_size, &pieces), SUCCESS);
    ASSERT_EQ(pieces, 2u);

    for (u32 p = 0; p < pieces; ++p)
        ASSERT_TRUE(link.send([&](char** o, u32* l) { return bt_build_metadata_request_cmd(o, l, ut_metadata, p); }));
    std::vector<Bytes> metadata(pieces);
    for (u32 received = 0; received < pieces; ++received) {
        // Data comes under the id we asked peers to use.
        ASSERT_TRUE(link.read_until(BT_MSG_EXTENDED, BT_UT_METADATA_ID, &body, [](const Bytes&) {}));
        u32 piece = 0, raw_len = 0;
        const u8* raw = nullptr;
        ASSERT_EQ(bt_extract_metadata(body.data(), static_cast<u32>(body.size()), &piece, &raw, &raw_len), SUCCESS);
        ASSERT_LT(piece, pieces);
        EXPECT_TRUE(metadata[piece].empty()) << "piece " << piece << " twice";
        metadata[piece].assign(raw, raw + raw_len);
    }
    Bytes joined;
    for (const Bytes& piece : metadata) joined.insert(joined.end(), piece.begin(), piece.end());
    EXPECT_EQ(metadata[0].size(), static_cast<size_t>(BT_METADATA_PIECE_SIZE));
    EXPECT_EQ(joined.size(), metadata_size);
    u8 digest[SHA1_DIGEST_SIZE];
    sha1_digest(joined.data(), static_cast<u32>(joined.size()), digest);
    EXPECT_EQ(kxm_test::to_hex(digest, sizeof digest), kxm_test::to_hex(hash));
}

}  // namespace
