// test-labels: integration concurrency
// The FTP pipe against real servers on loopback (vsftpd and pyftpdlib, see ftp_peers.h), each pipe
// on the recording data side of an engine started through its real start-up: whole files, the
// transfers that assignments make, sizes, the owner's buffers and the close.
#include "engine/connect/ftp_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/connect/ftp_errors.h"
#include "engine/connect/ftp_reply.h"
#include "tests/engine/connect/ftp_fetch.h"
#include "tests/support/ftp_peers.h"

namespace kxm_test {
namespace {

// ---- whole files and assignments ----

TEST_F(FtpPipe, EdgeSizesArriveWholeFromBothServers) {
    const size_t sizes[] = {1, kUnit - 1, kUnit, kUnit + 1, (1u << 20) + 1};
    for (size_t size : sizes) serve("f" + std::to_string(size) + ".bin", size, static_cast<u32>(size));
    for (Peer::Kind kind : {Peer::kVsftpd, Peer::kPyftpd}) {
        Peer peer(kind, root_.path());
        ASSERT_TRUE(peer.ok()) << peer.failure();
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(peer.name()) + ", " + std::to_string(size) + " bytes");
            const std::string name = "f" + std::to_string(size) + ".bin";
            FtpFetch fetch;
            u32 units = compute_unit_num(size);
            fetch.assign({{0, units}});
            ASSERT_EQ(fetch.start(peer.url("/" + name)), SUCCESS);
            FtpPipeView v = fetch.wait_settled();
            EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
            EXPECT_EQ(sha256_of(fetch.side().file_path()), sha256_of(root_.file(name)));
            EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, units}})) << describe(fetch.side().received());
            EXPECT_EQ(fetch.side().file_size(), size) << "the origin's SIZE reached the owner";
            EXPECT_EQ(v.server_file_size, size);
        }
        EXPECT_EQ(peer.commands("REST").size(), 0u) << "every transfer started at byte 0";
    }
}

TEST_F(FtpPipe, FollowingAssignmentsShareOneTransferAndAJumpRestartsAtItsUnit) {
    std::vector<u8> data = serve("f.bin", 12 * kUnit + 100);
    for (Peer::Kind kind : {Peer::kVsftpd, Peer::kPyftpd}) {
        Peer peer(kind, root_.path());
        ASSERT_TRUE(peer.ok()) << peer.failure();
        SCOPED_TRACE(peer.name());
        {
            FtpFetch fetch;
            fetch.assign({{0, 4}, {4, 4}});  // the second comes while the first's last unit streams
            ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
            FtpPipeView v = fetch.wait_settled();
            EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
            EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, 8}})) << describe(fetch.side().received());
            EXPECT_EQ(slice(fetch.side().file_bytes(), 0, 8 * kUnit), slice(data, 0, 8 * kUnit));
            EXPECT_EQ(peer.commands("RETR").size(), 1u);
            EXPECT_EQ(peer.commands("REST").size(), 0u);
        }
        {
            FtpFetch fetch;
            fetch.assign({{0, 4}, {10, 2}});
            ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
            FtpPipeView v = fetch.wait_settled();
            EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
            EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, 4}, {10, 2}})) << describe(fetch.side().received());
            std::vector<u8> got = fetch.side().file_bytes();
            EXPECT_EQ(slice(got, 0, 4 * kUnit), slice(data, 0, 4 * kUnit));
            EXPECT_EQ(slice(got, 10 * kUnit, 2 * kUnit), slice(data, 10 * kUnit, 2 * kUnit));
            std::vector<std::string> rest = peer.commands("REST");
            ASSERT_EQ(rest.size(), 1u);
            EXPECT_EQ(rest[0], "REST " + std::to_string(10 * kUnit));
            EXPECT_GE(peer.commands("ABOR").size(), 1u) << "the first transfer was aborted";
            EXPECT_EQ(peer.commands("RETR").size(), 3u) << "one more than the first case";
            EXPECT_EQ(peer.commands("USER").size(), 2u) << "one log-in per pipe";
        }
    }
}

// A range handed out when the last one is done, and that follows it, is served by the same
// transfer: the owner is asked while the stream runs, not after it was aborted. Buffers are of the
// largest size by default.
TEST_F(FtpPipe, ARangeThatFollowsOnKeepsTheStream) {
    std::vector<u8> data = serve("f.bin", 14 * kUnit);
    Peer peer(Peer::kVsftpd, root_.path());
    ASSERT_TRUE(peer.ok()) << peer.failure();
    FtpFetch fetch;
    fetch.assign({{0, FTP_MAX_RECEIVE_UNITS}, {FTP_MAX_RECEIVE_UNITS, 3}, {12, 2}});
    ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
    FtpPipeView v = fetch.wait_settled();
    EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
    EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, FTP_MAX_RECEIVE_UNITS + 3}, {12, 2}}))
        << describe(fetch.side().received());
    std::vector<u8> got = fetch.side().file_bytes();
    EXPECT_EQ(slice(got, 0, 8 * kUnit), slice(data, 0, 8 * kUnit));
    EXPECT_EQ(slice(got, 12 * kUnit, 2 * kUnit), slice(data, 12 * kUnit, 2 * kUnit));
    EXPECT_EQ(peer.commands("RETR").size(), 2u) << "one transfer for the first two, one for the jump";
    EXPECT_EQ(peer.commands("REST"), std::vector<std::string>{"REST " + std::to_string(12 * kUnit)});
    EXPECT_EQ(peer.commands("USER").size(), 1u) << "one session";
    ASSERT_FALSE(fetch.side().puts().empty());
    EXPECT_EQ(fetch.side().puts()[0].data_length, FTP_MAX_RECEIVE_UNITS * kUnit);
}

// Several units per step (ftp_data_pipe.receive_ranges_number): each buffer holds up to that many,
// the short last one only what is left, and a jump still restarts at its unit.
TEST_F(FtpPipe, SeveralUnitsPerStep) {
    ASSERT_EQ(kx_uninit(), SUCCESS);
    ASSERT_TRUE(write_file(dir_.file("download.cfg"), "ftp_data_pipe.receive_ranges_number=3\n"));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    std::vector<u8> data = serve("f.bin", 16 * kUnit + 5);
    Peer peer(Peer::kVsftpd, root_.path());
    ASSERT_TRUE(peer.ok()) << peer.failure();
    FtpFetch fetch;
    fetch.assign({{0, 4}, {9, 8}});
    ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
    FtpPipeView v = fetch.wait_settled();
    EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
    EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, 4}, {9, 8}})) << describe(fetch.side().received());
    std::vector<u8> got = fetch.side().file_bytes();
    EXPECT_EQ(slice(got, 0, 4 * kUnit), slice(data, 0, 4 * kUnit));
    EXPECT_EQ(slice(got, 9 * kUnit, 7 * kUnit + 5), slice(data, 9 * kUnit, 7 * kUnit + 5));
    std::vector<std::string> put_sizes;
    for (const auto& put : fetch.side().puts())
        put_sizes.push_back(std::to_string(put.range.index) + "+" + std::to_string(put.range.num) + ":" +
                            std::to_string(put.data_length));
    const std::vector<std::string> want = {"0+3:49152", "3+1:16384", "9+3:49152", "12+3:49152", "15+2:16389"};
    EXPECT_EQ(put_sizes, want);
    EXPECT_EQ(peer.commands("REST"), std::vector<std::string>{"REST " + std::to_string(9 * kUnit)});
}

// Positions past 4 GiB: the REST offset and the sizes are 64-bit. The file is sparse; only its end
// holds data and only that is read.
TEST_F(FtpPipe, PositionsPastFourGigabytes) {
    const u64 four_gib = 1ull << 32;
    const u64 size = four_gib + 20 * 1024;
    std::vector<u8> tail = random_bytes(static_cast<size_t>(size - four_gib), 3);
    {
        int fd = ::open(root_.file("big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(four_gib)), 0);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(four_gib)), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    Peer peer(Peer::kVsftpd, root_.path());
    ASSERT_TRUE(peer.ok()) << peer.failure();
    const u32 first = static_cast<u32>(four_gib / kUnit);  // 262144: index x 16384 wraps in 32 bits
    FtpFetch fetch;
    fetch.assign({{first, 2}});
    ASSERT_EQ(fetch.start(peer.url("/big.bin")), SUCCESS);
    FtpPipeView v = fetch.wait_settled();
    EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
    EXPECT_EQ(v.server_file_size, size);
    EXPECT_EQ(fetch.side().file_size(), size);
    EXPECT_TRUE(same_ranges(fetch.side().received(), {{first, 2}})) << describe(fetch.side().received());
    EXPECT_EQ(read_at(fetch.side().file_path(), four_gib, static_cast<u32>(tail.size())), tail);
    std::vector<std::string> rest = peer.commands("REST");
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], "REST " + std::to_string(four_gib));
}

TEST_F(FtpPipe, SizesTheOwnerRefusesOrContradicts) {
    serve("f.bin", 3 * kUnit);
    Peer peer(Peer::kVsftpd, root_.path());
    ASSERT_TRUE(peer.ok()) << peer.failure();
    {
        SCOPED_TRACE("refused for a while: offered again every second");
        FtpFetch fetch;
        fetch.side().refuse_file_size_for(1200, 6160);
        fetch.assign({{0, 3}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
        auto calls = fetch.side().file_size_calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.front().result, 6160);
        EXPECT_EQ(calls.back().result, SUCCESS);
        EXPECT_EQ(calls.back().size, 3u * kUnit);
        EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, 3}}));
    }
    struct Case {
        const char* why;
        u64 known;
        bool origin;
        int refusal;
    } cases[] = {
        {"the owner refuses it otherwise", 0, true, 6161},
        {"a mirror of another size", 5000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FtpFetch fetch(c.known);
        if (c.refusal != 0) fetch.side().refuse_file_size(1, c.refusal);
        fetch.assign({{0, 3}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin"), c.origin), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.last_error, FTP_ERR_BAD_FILE_SIZE);
        EXPECT_EQ(v.resource_state, RESOURCE_STATE_ABANDONED);
        EXPECT_TRUE(fetch.side().received().empty());
    }
}

TEST_F(FtpPipe, AnEmptyOriginFileMakesAnEmptyFile) {
    serve("empty.bin", 0);
    Peer peer(Peer::kVsftpd, root_.path());
    ASSERT_TRUE(peer.ok()) << peer.failure();
    FtpFetch fetch;
    fetch.assign({kWholeFile});
    ASSERT_EQ(fetch.start(peer.url("/empty.bin")), SUCCESS);
    FtpPipeView v = fetch.wait_settled();
    EXPECT_EQ(v.last_error, FTP_ERR_BAD_FILE_SIZE) << "nothing to fetch from it";
    auto calls = fetch.side().file_size_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].size, 0u) << "the owner makes the empty file";
}

// ---- the owner's buffers and the close ----

TEST_F(FtpPipe, RefusedBuffersAreAskedForAgain) {
    std::vector<u8> data = serve("f.bin", 4 * kUnit);
    Peer peer(Peer::kVsftpd, root_.path());
    ASSERT_TRUE(peer.ok()) << peer.failure();
    FtpFetch fetch;
    fetch.side().refuse_buffers(5, 6146);
    fetch.assign({{0, 4}});
    ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
    FtpPipeView v = fetch.wait_settled();
    EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
    EXPECT_EQ(fetch.side().file_bytes(), data);
    EXPECT_EQ(fetch.side().buffer_requests(), 5u + 1u) << "five refusals, then one buffer for the four units";
}

TEST_F(FtpPipe, ClosedAtAnyMomentThePipeFreesItselfAndGivesEverythingBack) {
    serve("big.bin", 8u << 20);
    Peer peer(Peer::kVsftpd, root_.path());
    ASSERT_TRUE(peer.ok()) << peer.failure();
    struct Case {
        const char* why;
        std::function<bool(FtpFetch&)> moment;
        bool refuse_buffers;
    } cases[] = {
        {"while connecting", [](FtpFetch&) { return true; }, false},
        {"while data streams", [](FtpFetch& f) { return f.side().puts().size() >= 3; }, false},
        {"while waiting for a buffer", [](FtpFetch& f) { return f.view().waiting_for_buffer != 0; }, true},
        {"after the transfer", [](FtpFetch& f) { return f.view().state == FTP_STATE_IDLE_KEPT; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FtpFetch fetch;
        if (c.refuse_buffers) fetch.side().refuse_buffers(1000000, 6146);
        fetch.assign({{0, c.why[0] == 'a' ? 2u : 512u}});
        ASSERT_EQ(fetch.start(peer.url("/big.bin")), SUCCESS);
        EXPECT_TRUE(FtpFetch::wait_for([&] { return c.moment(fetch); }, 20000));
        fetch.close();  // checks that the pipe freed itself and every buffer came back
        EXPECT_EQ(FtpFetch::live_pipes(), 0u);
    }
}

// Multi-line replies in the forms RFC 959 allows are read whole, however long their lines; a line
// past the bound fails the session.
TEST_F(FtpPipe, MultiLineRepliesAreReadAsTheProtocolDefinesThem) {
    std::vector<u8> data = serve("f.bin", 3 * kUnit);
    struct Case {
        std::string feat;  // the whole answer to FEAT
        int error;         // 0: the file arrives
        const char* why;
    };
    const Case cases[] = {
        {"211-Features:\r\n" + std::string(FTP_REPLY_BUFFER_SIZE + 1000, 'x') +
             "\r\n123 a line like a reply\r\n 211 padded\r\n\r\n211-SIZE\r\n211 End",
         0, "a 5 KiB line, digits, spaces, an empty line and dashed lines inside the reply"},
        {"211-" + std::string(FTP_REPLY_LINE_MAX, 'x'), FTP_ERR_REPLY_TOO_LONG, "a line over 8 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        PyftpdOptions options;
        options.answers["FEAT"] = c.feat;
        Peer peer(Peer::kPyftpd, root_.path(), options);
        ASSERT_TRUE(peer.ok()) << peer.failure();
        FtpFetch fetch;
        fetch.assign({{0, 3}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.last_error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(fetch.side().file_bytes(), data);
        }
    }
}

}  // namespace
}  // namespace kxm_test
