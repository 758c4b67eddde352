// test-labels: integration concurrency
// The FTP pipe against servers that lack a feature or answer otherwise (pyftpdlib handlers, see
// ftp_peers.h): no REST, no ABOR, no FEAT, no SIZE, refused folders and file names, bad passive
// replies, accounts.
#include "engine/connect/ftp_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/connect/ftp_errors.h"
#include "tests/engine/connect/ftp_fetch.h"
#include "tests/support/ftp_peers.h"

namespace kxm_test {
namespace {

// ---- servers without some features ----

TEST_F(FtpPipe, ServerWithoutRestServesOnlyFromTheStart) {
    // Six full units and a tail of 5 bytes make seven units, numbered 0 to 6.
    std::vector<u8> data = serve("f.bin", 6 * kUnit + 5);
    PyftpdOptions options;
    options.answers["REST"] = "502 REST not implemented.";
    Peer peer(Peer::kPyftpd, root_.path(), options);
    ASSERT_TRUE(peer.ok());
    {
        FtpFetch fetch;
        // Units 5 and 6 start at byte 5 * kUnit, which the pipe can reach only through REST.
        fetch.assign({{5, 2}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.head_state, PIPE_STATE_FAILED);
        EXPECT_EQ(v.last_error, FTP_ERR_NO_RESUME);
        EXPECT_EQ(v.resource_error, FTP_ERR_NO_RESUME);
        EXPECT_EQ(v.is_support_range, 0u) << "the dispatcher learns that this source cannot resume";
        // The pipe does not fall back to reading from the start and dropping the first five units.
        EXPECT_TRUE(fetch.side().received().empty());
    }
    {
        FtpFetch fetch;
        // A transfer from byte 0 needs no resume, so the same server can deliver all seven units.
        fetch.assign({{0, 7}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
        EXPECT_EQ(fetch.side().file_bytes(), data) << "the whole file from its start";
    }
}

// A server that reads commands while it sends answers ABOR at once, before it reports the
// transfer's end; one that reads them afterwards answers in the other order.
TEST_F(FtpPipe, ServerWithoutAborEndsTheSessionAndLogsInAgain) {
    std::vector<u8> data = serve("f.bin", 12 * kUnit);
    for (double late : {0.0, 0.3}) {
        SCOPED_TRACE(late != 0 ? "the transfer's end reported after the 502" : "replies as they come");
        PyftpdOptions options;
        options.answers["ABOR"] = "502 ABOR not implemented.";
        // With 0.3 the server holds back its report of the transfer's end, so the 502 to ABOR
        // arrives first. The pipe must cope with both orders.
        options.late_transfer_replies = late;
        Peer peer(Peer::kPyftpd, root_.path(), options);
        ASSERT_TRUE(peer.ok());
        FtpFetch fetch;
        // Both assignments stop short of the 12-unit file's end: after unit 1 the server is still
        // sending, and after unit 7 again. Each time the pipe has to break off the transfer, and
        // without ABOR it can do so only by ending the session.
        fetch.assign({{0, 2}, {6, 2}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        ASSERT_NE(v.head_state, PIPE_STATE_FAILED) << "error " << v.last_error;
        EXPECT_FALSE(v.control_open) << "the session ended after the assignment";
        EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, 2}, {6, 2}})) << describe(fetch.side().received());
        // One QUIT for each of the two broken-off transfers. The log-ins are the first one and the
        // one for the jump from unit 2 to unit 6.
        EXPECT_GE(peer.commands("QUIT").size(), 2u);
        EXPECT_EQ(peer.commands("USER").size(), 2u) << "a new log-in for the jump";
        // The next assignment reaches an idle pipe without a connection: it logs in once more.
        ASSERT_EQ(fetch.change_ranges({10, 1}), SUCCESS);
        // Waiting for the third range first makes wait_settled judge the state after the new
        // transfer, not the idle state left by the previous one. If the wait runs out, the checks
        // below show it.
        FtpFetch::wait_for([&] { return fetch.side().received().size() == 3; }, 10000);
        v = fetch.wait_settled();
        ASSERT_NE(v.head_state, PIPE_STATE_FAILED) << "error " << v.last_error;
        EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, 2}, {6, 2}, {10, 1}}))
            << describe(fetch.side().received());
        EXPECT_EQ(peer.commands("USER").size(), 3u);
        // The file has gaps where nothing was assigned, so just the fetched units are compared.
        std::vector<u8> got = fetch.side().file_bytes();
        EXPECT_EQ(slice(got, 6 * kUnit, 2 * kUnit), slice(data, 6 * kUnit, 2 * kUnit));
        EXPECT_EQ(slice(got, 10 * kUnit, kUnit), slice(data, 10 * kUnit, kUnit));
    }
}

// A session the server ends between transfers (an idle time-out: 421 and the close) is logged in
// again for the next assignment; a server that ends every session before any data comes fails the
// pipe after one more log-in instead of being logged in to for good.
TEST_F(FtpPipe, ASessionTheServerEndsIsLoggedInAgainOnce) {
    std::vector<u8> data = serve("f.bin", 12 * kUnit);
    {
        SCOPED_TRACE("idle session timed out");
        PyftpdOptions options;
        // Half a second without a command ends the session on the server's side, so the test gets
        // an ended session by waiting.
        options.idle_timeout = 0.5;
        Peer peer(Peer::kPyftpd, root_.path(), options);
        ASSERT_TRUE(peer.ok());
        FtpFetch fetch;
        fetch.assign({{0, 2}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        ASSERT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
        for (u32 round = 1; round <= 2; ++round) {
            // The server's log gains one "# idle" entry for each session it times out. Waiting for
            // entry number round makes sure that the next assignment meets an ended session, not a
            // live one.
            ASSERT_TRUE(FtpFetch::wait_for([&] { return peer.commands("# idle").size() == round; }, 20000));
            // Round 1 asks for units 4 and 5, round 2 for units 8 and 9. Neither continues the
            // range before it, so each is recorded as a range of its own, and the count of
            // received ranges is round + 1.
            const RANGE next = {4 * round, 2};
            ASSERT_EQ(fetch.change_ranges(next), SUCCESS);
            ASSERT_TRUE(FtpFetch::wait_for([&] { return fetch.side().received().size() == round + 1; }, 20000))
                << describe(fetch.side().received()) << ", error " << fetch.view().last_error;
            v = fetch.wait_settled();
            // Either settled state will do here, since the server may already have timed out the
            // new session when the pipe is looked at.
            ASSERT_NE(v.head_state, PIPE_STATE_FAILED) << "error " << v.last_error;
            // The first log-in plus one for each round so far: 2 after round 1, 3 after round 2.
            EXPECT_EQ(peer.commands("USER").size(), round + 1u) << "one new log-in per ended session";
        }
        std::vector<u8> got = fetch.side().file_bytes();
        EXPECT_EQ(slice(got, 4 * kUnit, 2 * kUnit), slice(data, 4 * kUnit, 2 * kUnit));
        EXPECT_EQ(slice(got, 8 * kUnit, 2 * kUnit), slice(data, 8 * kUnit, 2 * kUnit));
    }
    {
        SCOPED_TRACE("every session ended before its first transfer");
        PyftpdOptions options;
        // Log-in succeeds and the session ends at the first PASV, so no data can arrive between
        // one log-in and the next.
        options.answers["PASV"] = "421 Service not available, closing control connection.";
        Peer peer(Peer::kPyftpd, root_.path(), options);
        ASSERT_TRUE(peer.ok());
        FtpFetch fetch;
        fetch.assign({{0, 2}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.head_state, PIPE_STATE_FAILED);
        EXPECT_EQ(v.last_error, FTP_ERR_CLOSED_BY_SERVER);
        // The first log-in and a single retry. A higher count would mean that the pipe keeps
        // logging in to a server that gives it nothing.
        EXPECT_EQ(peer.commands("USER").size(), 2u);
    }
}

TEST_F(FtpPipe, RefusedFeaturesListStillLetThePipeWork) {
    std::vector<u8> data = serve("f.bin", 3 * kUnit);
    PyftpdOptions options;
    options.answers["FEAT"] = "500 Command not understood.";
    Peer peer(Peer::kPyftpd, root_.path(), options);
    ASSERT_TRUE(peer.ok());
    FtpFetch fetch;
    // Starting at unit 1 needs a REST although no features list announced it. The range runs to
    // the end of the 3-unit file, so the transfer ends by itself and the connection is kept
    // without an ABOR.
    fetch.assign({{1, 2}});
    ASSERT_EQ(fetch.start(peer.url("/f.bin")), SUCCESS);
    FtpPipeView v = fetch.wait_settled();
    EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
    EXPECT_EQ(fetch.requests() >= 1, true) << "the pipe asked for work once logged in";
    EXPECT_EQ(slice(fetch.side().file_bytes(), kUnit, 2 * kUnit), slice(data, kUnit, 2 * kUnit));
    EXPECT_EQ(peer.commands("REST").size(), 1u);
    // The source is read on the engine thread, which may still be working on it.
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
    // Both folders exist, so a refused CWD comes from the server's set answer and not from the
    // disk. The file lies in "right" alone, so it can arrive only through that folder.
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
    // The first case is refused at /wrong, takes /right from the reply's text, and ends with the
    // URL's path rewritten. In the second the reply names the very directory that was refused, so
    // following it would loop; the pipe gives up instead. The third reply names no directory, and
    // the URL's path stays as it was.
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.why);
        PyftpdOptions options;
        // An empty folder name means that the server refuses no directory.
        if (c.folder[0] != '\0') options.cwd_550[c.folder] = c.text;
        Peer peer(Peer::kPyftpd, root_.path(), options);
        ASSERT_TRUE(peer.ok());
        FtpFetch fetch;
        fetch.assign({{0, 1}});
        ASSERT_EQ(fetch.start(peer.url(c.url_path)), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        // Checked for failures too: a path that was not corrected must stay as the URL gave it.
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
        // The escapes are the two characters' GBK bytes, D6 D0 and CE C4. Sent as they stand they
        // match no name on the disk, so the first RETR is refused and the pipe has to convert the
        // name.
        ASSERT_EQ(fetch.start(peer.url("/%D6%D0%CE%C4.bin")), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
        EXPECT_EQ(fetch.side().file_bytes(), data);
        // Step 0 is the name as the URL gave it and 9 means that every spelling failed, so a value
        // other than these two shows that a converted name was found.
        EXPECT_NE(v.file_step, 0u) << "the spelling that worked is kept";
        EXPECT_NE(v.file_step, 9u);
        EXPECT_GT(peer.commands("RETR").size(), 1u);
    }
    struct MissingCase {
        const char* path;
        // Whether the name has more than one spelling. Bytes outside ASCII can be read in several
        // encodings; a plain ASCII name is the same in all of them.
        bool spellings;
    } missing[] = {{"/%D6%D0%CE%C4%D6%D0.bin", true}, {"/absent.bin", false}};
    for (const MissingCase& c : missing) {
        SCOPED_TRACE(c.path);
        // One server serves all the cases and its log keeps growing, so the tries of a case are
        // the difference between two counts.
        size_t before = peer.commands("RETR").size();
        FtpFetch fetch;
        fetch.assign({{0, 1}});
        ASSERT_EQ(fetch.start(peer.url(c.path)), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.last_error, FTP_ERR_RETR_FAILED);
        // Unlike a refused connect, which leaves the source usable, a missing file condemns the
        // source itself, because another pipe would find the same.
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
    // A good reply carries six numbers, four for the address and two for the port: 4,1 means port
    // 4 * 256 + 1 = 1025. The first case has a 130-digit number and fails on length, the second
    // has 300 where a byte ends at 255, and the third has no numbers at all.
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
        // The address must be accepted before a file is requested, so a bad reply stops the pipe
        // ahead of RETR.
        EXPECT_EQ(peer.commands("RETR").size(), 0u);
    }
}

// ---- sizes ----

TEST_F(FtpPipe, ServerWithoutSizeGivesTheSizeByTheEndOfItsData) {
    // One byte, an exact number of units, and a short tail. The exact multiple is the delicate
    // one: no short unit marks the end, so the pipe learns it from the closing of the data
    // connection.
    const size_t sizes[] = {1, 2 * kUnit, 2 * kUnit + 7};
    // Each size is also the seed, so the files differ in content and a mix-up would show in the
    // hash.
    for (size_t size : sizes) serve("f" + std::to_string(size) + ".bin", size, static_cast<u32>(size));
    PyftpdOptions options;
    options.answers["SIZE"] = "502 SIZE not implemented.";  // and its 150 announces no size
    Peer peer(Peer::kPyftpd, root_.path(), options);
    ASSERT_TRUE(peer.ok());
    for (size_t size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string name = "f" + std::to_string(size) + ".bin";
        FtpFetch fetch;
        // With no size known the assignment is open-ended, and the pipe has to stop where the data
        // does.
        fetch.assign({kWholeFile});
        ASSERT_EQ(fetch.start(peer.url("/" + name)), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        EXPECT_EQ(v.state, FTP_STATE_IDLE_KEPT) << "error " << v.last_error;
        EXPECT_EQ(sha256_of(fetch.side().file_path()), sha256_of(root_.file(name)));
        // The data side was created knowing no size, so this value can only have come from the
        // transfer.
        EXPECT_EQ(fetch.side().file_size(), size) << "the size from the data";
        EXPECT_EQ(v.server_file_size, size);
        // The open-ended range comes back cut to the real length: 1, 2 and 3 units for the three
        // sizes.
        EXPECT_TRUE(same_ranges(fetch.side().received(), {{0, compute_unit_num(size)}}))
            << describe(fetch.side().received());
    }
}

// ---- log-in ----

TEST_F(FtpPipe, LogInWithTheUrlsAccountOrAnonymously) {
    std::vector<u8> data = serve("f.bin", 10);
    PyftpdOptions options;
    options.user = "kx";
    options.password = "p@ss:word";
    Peer peer(Peer::kPyftpd, root_.path(), options);
    ASSERT_TRUE(peer.ok());
    // In a URL, @ and : separate the account from the host and the name from the password, so a
    // password that contains them is written with %40 and %3A and must be decoded before PASS.
    // Without an account the pipe logs in anonymously. A wrong password and an unknown user give
    // the same error.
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
        // The log is shared by all the cases; what was there before this one is cut off below, so
        // that sent[0] and sent[1] are this session's first commands.
        size_t before = peer.commands().size();
        FtpFetch fetch;
        fetch.assign({{0, 1}});
        ASSERT_EQ(fetch.start(peer.url("/f.bin", c.login)), SUCCESS);
        FtpPipeView v = fetch.wait_settled();
        std::vector<std::string> sent = peer.commands();
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
        // Stops the test before the two entries are indexed if the pipe never got as far as PASS.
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
    // The fixture has already started the engine, and the settings file has to be there at
    // start-up. So the engine is stopped, the file written and the engine started again, which
    // also leaves it running for the fixture's stop.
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
    // Comparing the whole list also proves that PASS was sent exactly once, with the configured
    // value in place of the default.
    EXPECT_EQ(peer.commands("PASS"), std::vector<std::string>{"PASS box@example.invalid"});
}


}  // namespace
}  // namespace kxm_test
