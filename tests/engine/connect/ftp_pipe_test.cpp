// test-labels: integration concurrency
// test-timeout: 300
// The FTP pipe against real servers on loopback (vsftpd and pyftpdlib, see ftp_peers.h), each pipe
// on the recording data side of an engine started through its real start-up.
#include "engine/connect/ftp_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "engine/connect/ftp_errors.h"
#include "tests/engine/connect/ftp_fetch.h"
#include "tests/support/ftp_peers.h"

namespace kxm_test {
namespace {

constexpr u32 kUnit = DATA_UNIT_SIZE;
constexpr RANGE kWholeFile = {0, 0xFFFFFFFFu};  // what the dispatcher gives while no size is known

std::string sha256_of(const std::string& path) { return run_command("sha256sum '" + path + "'").substr(0, 64); }

// The bytes of a file at offset (a sparse file is never read whole).
std::vector<u8> read_at(const std::string& path, u64 offset, u32 length) {
    std::vector<u8> bytes(length);
    int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t got = fd >= 0 ? pread(fd, bytes.data(), length, static_cast<off_t>(offset)) : -1;
    if (fd >= 0) ::close(fd);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

std::vector<u8> slice(const std::vector<u8>& data, u64 from, u64 length) {
    return std::vector<u8>(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + length));
}

bool same_ranges(const std::vector<RANGE>& got, const std::vector<RANGE>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].index != want[i].index || got[i].num != want[i].num) return false;
    }
    return true;
}

std::string describe(const std::vector<RANGE>& ranges) {
    std::string text;
    for (const RANGE& r : ranges) text += "{" + std::to_string(r.index) + "," + std::to_string(r.num) + "}";
    return text;
}

// One FTP server of either kind over one folder, and the URL of a file on it.
class Peer {
public:
    enum Kind { kVsftpd, kPyftpd };
    Peer(Kind kind, const std::string& root, const PyftpdOptions& options = {}) : kind_(kind) {
        if (kind == kVsftpd) vsftpd_ = std::make_unique<VsftpdServer>(root);
        else pyftpd_ = std::make_unique<PyftpdServer>(root, options);
    }
    bool ok() const { return port() != 0; }
    u16 port() const { return vsftpd_ ? vsftpd_->port() : pyftpd_->port(); }
    std::string url(const std::string& path, const std::string& login = "") const {
        return "ftp://" + login + "127.0.0.1:" + std::to_string(port()) + path;
    }
    std::vector<std::string> commands() const { return vsftpd_ ? vsftpd_->commands() : pyftpd_->commands(); }
    std::vector<std::string> commands(const std::string& verb) const { return commands_with(commands(), verb); }
    const char* name() const { return kind_ == kVsftpd ? "vsftpd" : "pyftpdlib"; }
    std::string failure() const { return vsftpd_ ? vsftpd_->failure() : "pyftpdlib did not start"; }

private:
    Kind kind_;
    std::unique_ptr<VsftpdServer> vsftpd_;
    std::unique_ptr<PyftpdServer> pyftpd_;
};

class FtpPipe : public FtpEngineTest {
protected:
    // A file of reproducible bytes in the served folder.
    std::vector<u8> serve(const std::string& name, size_t size, u32 seed = 7) {
        std::vector<u8> data = random_bytes(size, seed);
        EXPECT_TRUE(write_file(root_.file(name), data));
        return data;
    }
    TempDir root_;
};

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

// ---- servers without some features ----

TEST_F(FtpPipe, ServerWithoutRestServesOnlyFromTheStart) {
    std::vector<u8> data = serve("f.bin", 6 * kUnit + 5);
    PyftpdOptions options;
    options.answers["REST"] = "502 REST not implemented.";
    Peer peer(Peer::kPyftpd, root_.path(), options);
    ASSERT_TRUE(peer.ok());
    {
        FtpFetch fetch;
        fetch.assign({{5, 2}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.head_state, PIPE_STATE_FAILED);
        EXPECT_EQ(v.last_error, FTP_ERR_NO_RESUME);
        EXPECT_EQ(v.resource_error, FTP_ERR_NO_RESUME);
        EXPECT_EQ(v.is_support_range, 0u) << "the dispatcher learns that this source cannot resume";
        EXPECT_TRUE(fetch.side().received().empty());
    }
    {
        FtpFetch fetch;
        fetch.assign({{0, 7}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
        EXPECT_EQ(fetch.side().file_bytes(), data) << "the whole file from its start";
    }
}

TEST_F(FtpPipe, ServerWithoutAborEndsTheSessionAndLogsInAgain) {
    std::vector<u8> data = serve("f.bin", 12 * kUnit);
    PyftpdOptions options;
    options.answers["ABOR"] = "502 ABOR not implemented.";
    Peer peer(Peer::kPyftpd, root_.path(), options);
    ASSERT_TRUE(peer.ok());
    FtpFetch fetch;
    fetch.assign({{0, 2}, {6, 2}});
    ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
    FtpPipeView v = fetch.wait_settled();
    ASSERT_NE(v.head_state, PIPE_STATE_FAILED) << "error " << v.last_error;
    EXPECT_FALSE(v.control_open) << "the session ended after the assignment";
    EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, 2}, {6, 2}})) << describe(fetch.side().received());
    EXPECT_GE(peer.commands("QUIT").size(), 2u);
    EXPECT_EQ(peer.commands("USER").size(), 2u) << "a new log-in for the jump";
    // The next assignment reaches an idle pipe without a connection: it logs in once more.
    ASSERT_EQ(fetch.change_ranges({10, 1}), SUCCESS);
    FtpFetch::wait_for([&] { return fetch.side().received().size() == 3; }, 10000);
    v = fetch.wait_settled();
    ASSERT_NE(v.head_state, PIPE_STATE_FAILED) << "error " << v.last_error;
    EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, 2}, {6, 2}, {10, 1}})) << describe(fetch.side().received());
    EXPECT_EQ(peer.commands("USER").size(), 3u);
    std::vector<u8> got = fetch.side().file_bytes();
    EXPECT_EQ(slice(got, 6 * kUnit, 2 * kUnit), slice(data, 6 * kUnit, 2 * kUnit));
    EXPECT_EQ(slice(got, 10 * kUnit, kUnit), slice(data, 10 * kUnit, kUnit));
}

TEST_F(FtpPipe, RefusedFeaturesListStillLetThePipeWork) {
    std::vector<u8> data = serve("f.bin", 3 * kUnit);
    PyftpdOptions options;
    options.answers["FEAT"] = "500 Command not understood.";
    Peer peer(Peer::kPyftpd, root_.path(), options);
    ASSERT_TRUE(peer.ok());
    FtpFetch fetch;
    fetch.assign({{1, 2}});
    ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
    FtpPipeView v = fetch.wait_settled();
    EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
    EXPECT_EQ(fetch.requests() >= 1, true) << "the pipe asked for work once logged in";
    EXPECT_EQ(slice(fetch.side().file_bytes(), kUnit, 2 * kUnit), slice(data, kUnit, 2 * kUnit));
    EXPECT_EQ(peer.commands("REST").size(), 1u);
    on_engine([&] {
        EXPECT_EQ(ftp_resource_is_support_range(reinterpret_cast<FTP_PIPE*>(fetch.pipe())->resource), 1u)
            << "the REST answer taught it";
        return 0;
    });
}

// ---- paths ----

struct DirectoryCase {
    const char* url_path;
    const char* folder;  // the folder whose CWD the server refuses
    const char* text;    // the text of its 550
    int error;           // 0: the file arrives
    const char* path;    // the URL's path afterwards
    const char* why;
};

TEST_F(FtpPipe, DirectoryNamedInARefusalIsTriedOnce) {
    std::vector<u8> data = serve("f.bin", 100);
    ASSERT_EQ(mkdir(root_.file("right").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(root_.file("right/f.bin"), data));
    ASSERT_EQ(mkdir(root_.file("wrong").c_str(), 0755), 0);
    const DirectoryCase cases[] = {
        {"/wrong/f.bin", "wrong", "/right: No such file or directory.", 0, "/right/f.bin", "corrected once"},
        {"/right/f.bin", "right", "/right: No such file or directory.", FTP_ERR_CWD_FAILED, "/right/f.bin",
         "the same directory again"},
        {"/wrong/f.bin", "wrong", "No such file or directory.", FTP_ERR_CWD_FAILED, "/wrong/f.bin", "no path named"},
        {"/right/f.bin", "", "", 0, "/right/f.bin", "nothing refused"},
    };
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.why);
        PyftpdOptions options;
        if (c.folder[0] != '\0') options.cwd_550[c.folder] = c.text;
        Peer peer(Peer::kPyftpd, root_.path(), options);
        ASSERT_TRUE(peer.ok());
        FtpFetch fetch;
        fetch.assign({{0, 1}});
        ASSERT_EQ(fetch.start(peer.url(c.url_path)), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.path, c.path);
        if (c.error != 0) {
            EXPECT_EQ(v.last_error, c.error);
            EXPECT_EQ(v.dir_step, 9u) << "no spelling of the directory works";
            continue;
        }
        EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
        EXPECT_EQ(fetch.side().file_bytes(), data);
    }
}

TEST_F(FtpPipe, FileNameSpellingsAreTriedBeforeTheFileCountsAsMissing) {
    // "中文.bin" is on disk in UTF-8; the URL names it in GBK.
    std::vector<u8> data = serve("\xE4\xB8\xAD\xE6\x96\x87.bin", 2 * kUnit + 3);
    Peer peer(Peer::kPyftpd, root_.path());
    ASSERT_TRUE(peer.ok());
    {
        FtpFetch fetch;
        fetch.assign({{0, 3}});
        ASSERT_EQ(fetch.start(peer.url("/%D6%D0%CE%C4.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
        EXPECT_EQ(fetch.side().file_bytes(), data);
        EXPECT_NE(v.file_step, 0u) << "the spelling that worked is kept";
        EXPECT_NE(v.file_step, 9u);
        EXPECT_GT(peer.commands("RETR").size(), 1u);
    }
    struct MissingCase {
        const char* path;
        bool spellings;
    } missing[] = {{"/%D6%D0%CE%C4%D6%D0.bin", true}, {"/absent.bin", false}};
    for (const MissingCase& c : missing) {
        SCOPED_TRACE(c.path);
        size_t before = peer.commands("RETR").size();
        FtpFetch fetch;
        fetch.assign({{0, 1}});
        ASSERT_EQ(fetch.start(peer.url(c.path)), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.last_error, FTP_ERR_RETR_FAILED);
        EXPECT_EQ(v.resource_state, RESOURCE_STATE_ABANDONED) << "a file the server does not have: the source is dead";
        EXPECT_EQ(v.file_step, 9u);
        size_t tries = peer.commands("RETR").size() - before;
        if (c.spellings) EXPECT_GT(tries, 2u);
        else EXPECT_EQ(tries, 1u) << "a plain name has one spelling";
    }
}

// ---- passive replies ----

TEST_F(FtpPipe, PassiveRepliesAreChecked) {
    serve("f.bin", 100);
    struct Case {
        std::string reply;
        int error;
    } cases[] = {
        {"227 Entering Passive Mode (" + std::string(130, '1') + ",0,0,1,4,1).", FTP_ERR_PASV_TOO_LONG},
        {"227 Entering Passive Mode (127,0,0,1,300,1).", FTP_ERR_BAD_PASV},
        {"227 Entering Passive Mode.", FTP_ERR_BAD_PASV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        PyftpdOptions options;
        options.pasv_text = c.reply;
        Peer peer(Peer::kPyftpd, root_.path(), options);
        ASSERT_TRUE(peer.ok());
        FtpFetch fetch;
        fetch.assign({{0, 1}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.head_state, PIPE_STATE_FAILED);
        EXPECT_EQ(v.last_error, c.error);
        EXPECT_EQ(peer.commands("RETR").size(), 0u);
    }
}

// ---- sizes ----

TEST_F(FtpPipe, ServerWithoutSizeGivesTheSizeByTheEndOfItsData) {
    const size_t sizes[] = {1, 2 * kUnit, 2 * kUnit + 7};
    for (size_t size : sizes) serve("f" + std::to_string(size) + ".bin", size, static_cast<u32>(size));
    PyftpdOptions options;
    options.answers["SIZE"] = "502 SIZE not implemented.";  // and its 150 announces no size
    Peer peer(Peer::kPyftpd, root_.path(), options);
    ASSERT_TRUE(peer.ok());
    for (size_t size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string name = "f" + std::to_string(size) + ".bin";
        FtpFetch fetch;
        fetch.assign({kWholeFile});
        ASSERT_EQ(fetch.start(peer.url("/" + name)), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
        EXPECT_EQ(sha256_of(fetch.side().file_path()), sha256_of(root_.file(name)));
        EXPECT_EQ(fetch.side().file_size(), size) << "the size from the data";
        EXPECT_EQ(v.server_file_size, size);
        EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, compute_unit_num(size)}}))
            << describe(fetch.side().received());
    }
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

// ---- log-in ----

TEST_F(FtpPipe, LogInWithTheUrlsAccountOrAnonymously) {
    std::vector<u8> data = serve("f.bin", 10);
    PyftpdOptions options;
    options.user = "kx";
    options.password = "p@ss:word";
    Peer peer(Peer::kPyftpd, root_.path(), options);
    ASSERT_TRUE(peer.ok());
    struct Case {
        const char* login;
        int error;
        const char* user;
        const char* pass;
    } cases[] = {
        {"kx:p%40ss%3Aword@", 0, "USER kx", "PASS p@ss:word"},
        {"", 0, "USER anonymous", "PASS " FTP_ANONYMOUS_PASSWORD_DEFAULT},
        {"kx:wrong@", FTP_ERR_LOGIN_REFUSED, "USER kx", "PASS wrong"},
        {"nobody:x@", FTP_ERR_LOGIN_REFUSED, "USER nobody", "PASS x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        size_t before = peer.commands().size();
        FtpFetch fetch;
        fetch.assign({{0, 1}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin", c.login)), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        std::vector<std::string> sent = peer.commands();
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0], c.user);
        EXPECT_EQ(sent[1], c.pass);
        if (c.error != 0) {
            EXPECT_EQ(v.last_error, c.error);
            continue;
        }
        EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
        EXPECT_EQ(fetch.side().file_bytes(), data);
    }
}

TEST_F(FtpPipe, AnonymousPasswordIsASetting) {
    ASSERT_EQ(kx_uninit(), SUCCESS);
    ASSERT_TRUE(write_file(dir_.file("download.cfg"), "ftp_data_pipe.anonymous_password=box@example.invalid\n"));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    serve("f.bin", 10);
    Peer peer(Peer::kPyftpd, root_.path());
    ASSERT_TRUE(peer.ok());
    FtpFetch fetch;
    fetch.assign({{0, 1}});
    ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
    FtpPipeView v = fetch.wait_settled();
    EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
    EXPECT_EQ(peer.commands("PASS"), std::vector<std::string>{"PASS box@example.invalid"});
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
    EXPECT_EQ(fetch.side().buffer_requests(), 5u + 4u);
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

TEST_F(FtpPipe, AReplyLongerThanItsBufferFails) {
    serve("f.bin", 10);
    PyftpdOptions options;
    options.answers["FEAT"] = "211-" + std::string(FTP_REPLY_BUFFER_SIZE, 'x');
    Peer peer(Peer::kPyftpd, root_.path(), options);
    ASSERT_TRUE(peer.ok());
    FtpFetch fetch;
    ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
    FtpPipeView v = fetch.wait_settled();
    EXPECT_EQ(v.last_error, FTP_ERR_BUFFER_FULL);
}

}  // namespace
}  // namespace kxm_test
