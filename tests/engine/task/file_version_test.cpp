// test-labels: integration slow
// test-timeout: 300
// One download, one version: P2SP tasks made through the real engine start-up against the
// misbehaving HTTP server, whose file changes while it is fetched (a new ETag, a new Last-Modified,
// another size, a new version on every answer) or while the engine is stopped. For every row the
// finished file is one whole version, the requests stay within the row's bound, and a file that
// never holds still ends the task with its own code.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/task/data_manager.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/test_support.h"
#include "tests/support/url_task_env.h"

namespace {

using kxm_test::MisbehavingHttpServer;
using kxm_test::TempDir;
using kxm_test::VsftpdServer;
using kxm_test::wait_task;
using kxm_test::wait_task_end;

constexpr u64 kMiB = 1048576;

class FileVersion : public kxm_test::UrlTaskTest {
protected:
    std::string version_file(const std::string& name, u64 size, u32 seed) {
        const std::string path = files_.file(name);
        EXPECT_TRUE(kxm_test::write_file(path, kxm_test::random_bytes(size, seed)));
        return path;
    }
};

struct Row {
    const char* name;
    std::string old_headers;  // the validators the first version is served with
    std::string new_headers;
    u64 new_size;             // of the second version
    size_t max_requests;
    bool if_range_sent;       // the ranges of the first version carried If-Range with its validator
    const char* why;
};

// The file is replaced after the first few answers: the task ends with the new version whole.
TEST_F(FileVersion, AFileReplacedMidDownloadEndsAsTheNewVersionWhole) {
    const std::string etag_a = "[[\"ETag\", \"\\\"a-1\\\"\"]]";
    const std::string etag_b = "[[\"ETag\", \"\\\"b-2\\\"\"]]";
    const std::string date_a = "[[\"Last-Modified\", \"Sun, 27 Dec 2026 20:00:00 GMT\"]]";
    const std::string date_b = "[[\"Last-Modified\", \"Sun, 27 Dec 2026 21:00:00 GMT\"]]";
    const Row rows[] = {
        {"etag", etag_a, etag_b, 4 * kMiB, 40, true, "a new ETag; the old one in If-Range gets the whole new file"},
        {"date", date_a, date_b, 4 * kMiB, 40, true, "no ETag: Last-Modified names the version"},
        {"weak-etag", "[[\"ETag\", \"W/\\\"a\\\"\"]]", "[[\"ETag\", \"W/\\\"b\\\"\"]]", 4 * kMiB, 40, false,
         "a weak ETag is compared but never sent as If-Range"},
        {"size", "[]", "[]", 3 * kMiB + 5000, 40, false, "no validators, but another size"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ": " + row.why);
        const std::string old_file = version_file(std::string(row.name) + ".a", 4 * kMiB, 70);
        const std::string new_file = version_file(std::string(row.name) + ".b", row.new_size, 71);
        const std::string cut = std::to_string(kMiB);
        const std::string a = "{\"body_file\": \"" + old_file + "\", \"ranges\": true, \"honour_if_range\": true, "
                              "\"headers\": " + row.old_headers;
        const std::string b = "{\"body_file\": \"" + new_file + "\", \"ranges\": true, \"honour_if_range\": true, "
                              "\"headers\": " + row.new_headers + "}";
        // The first answer stops after 1 MiB, two ranges come from the old version, then the new one.
        const std::string rules = "{\"/file.bin\": [" + a + ", \"body_bytes\": " + cut + "}, " + a + ", \"range_cap\": " +
                                  cut + "}, " + a + ", \"range_cap\": " + cut + "}, " + b + "]}";
        MisbehavingHttpServer server(rules, 120);
        ASSERT_TRUE(server.ok());

        const std::string name = std::string(row.name) + ".bin";
        const u32 id = start(server.url("/file.bin"), name);
        const TASK_INFO info = wait_task_end(id, 90);
        EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << "failure " << info.failure_code;
        EXPECT_EQ(kxm_test::file_sha256(downloads_.path() + "/" + name), kxm_test::file_sha256(new_file))
            << "the finished file is not the new version";
        const auto requests = server.requests();
        EXPECT_LE(requests.size(), row.max_requests);
        size_t with_if_range = 0;
        for (const auto& r : requests) with_if_range += r.if_range.empty() ? 0 : 1;
        if (row.if_range_sent) {
            EXPECT_GT(with_if_range, 0u) << "the ranges never named the version they continue";
        } else {
            EXPECT_EQ(with_if_range, 0u);
        }
        EXPECT_EQ(kx_stop_task(id), SUCCESS);
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
    }
}

// A file that is another version on every answer is started afresh twice, then the task fails
// with its own code instead of fetching for ever or mixing versions.
TEST_F(FileVersion, AFileThatNeverHoldsStillFailsAfterTwoFreshStarts) {
    const std::string file = version_file("moving.src", 2 * kMiB, 72);
    const std::string rule = "{\"body_file\": \"" + file + "\", \"ranges\": true, \"new_version_each_answer\": true";
    const std::string rules = "{\"/file.bin\": [" + rule + ", \"body_bytes\": 262144}, " + rule + ", \"range_cap\": 262144}]}";
    MisbehavingHttpServer server(rules, 120);
    ASSERT_TRUE(server.ok());
    const u32 id = start(server.url("/file.bin"), "moving.bin");
    const TASK_INFO info = wait_task_end(id, 60);
    EXPECT_EQ(info.state, TASK_STATE_FAILED);
    EXPECT_EQ(info.failure_code, static_cast<u32>(DM_STATUS_FILE_CHANGED));
    // The first answer, then one answer per version: a few more at most for pipes running side by side.
    EXPECT_LE(server.requests().size(), 12u);
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
}

// The validator outlives the engine in the resume record: a file replaced while the engine was
// stopped is recognised on the first range after the restart, and the download starts again from
// zero. The server's validators follow its file (time and size, as nginx makes them).
TEST_F(FileVersion, AFileReplacedWhileStoppedIsFetchedAgainWhole) {
    const std::string served = version_file("resume.src", 8 * kMiB, 73);
    const std::vector<u8> new_bytes = kxm_test::random_bytes(8 * kMiB, 74);
    struct stat st {};
    ASSERT_EQ(stat(served.c_str(), &st), 0);
    char old_etag[64];
    snprintf(old_etag, sizeof old_etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtime),
             static_cast<unsigned long long>(st.st_size));
    MisbehavingHttpServer server("{\"/file.bin\": {\"body_file\": \"" + served +
                                     "\", \"ranges\": true, \"rate\": 1048576, \"honour_if_range\": true, "
                                     "\"validators_of_file\": true}}",
                                 180);
    ASSERT_TRUE(server.ok());
    const std::string name = "resume.bin";
    const u32 first = start(server.url("/file.bin"), name);
    const TASK_INFO early = wait_task(first, 60, [](const TASK_INFO& i) { return i.downloaded_bytes >= 2 * kMiB; });
    ASSERT_EQ(early.state, TASK_STATE_RUNNING);
    EXPECT_EQ(kx_stop_task(first), SUCCESS);
    kx_uninit();

    // Another file in its place while nothing runs, a minute newer.
    ASSERT_TRUE(kxm_test::write_file(served, new_bytes));
    const utimbuf later = {st.st_mtime + 60, st.st_mtime + 60};
    ASSERT_EQ(utime(served.c_str(), &later), 0);
    const size_t before_restart = server.requests().size();

    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    const u32 id = start(server.url("/file.bin"), name, true);
    const TASK_INFO info = wait_task_end(id, 90);
    EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << "failure " << info.failure_code;
    EXPECT_EQ(kxm_test::file_sha256(downloads_.path() + "/" + name), kxm_test::file_sha256(served))
        << "the resumed file mixes the version on disk with the new one";
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), before_restart);
    EXPECT_EQ(requests[before_restart].if_range, old_etag) << "the first range after the restart names the kept version";
    EXPECT_LE(requests.size() - before_restart, 20u);
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
}

// FTP: the modification time (MDTM) names the version. The file replaced under a slow download
// (a new inode, so a transfer under way goes on with the old bytes): the finished file is one of
// the two whole, and a new session that sees the new time starts the download again.
TEST_F(FileVersion, AnFtpFileReplacedMidDownloadEndsAsOneVersionWhole) {
    TempDir root;
    const std::string old_file = version_file("ftp.a", 4 * kMiB, 75);
    const std::string new_file = version_file("ftp.b", 4 * kMiB, 76);
    const std::string served = root.file("file.bin");
    ASSERT_TRUE(kxm_test::write_file(served, kxm_test::read_file_bytes(old_file)));
    kxm_test::make_world_readable(root.path());
    VsftpdServer server(root.path(), 120, 512 * 1024);
    ASSERT_TRUE(server.ok()) << server.failure();

    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/file.bin";
    const u32 id = start(url, "ftp.bin");
    const TASK_INFO early = wait_task(id, 60, [](const TASK_INFO& i) { return i.downloaded_bytes >= kMiB; });
    ASSERT_EQ(early.state, TASK_STATE_RUNNING);
    // Another file in its place, with a time a minute later.
    const std::string next = root.file("next.bin");
    ASSERT_TRUE(kxm_test::write_file(next, kxm_test::read_file_bytes(new_file)));
    struct stat st {};
    ASSERT_EQ(stat(served.c_str(), &st), 0);
    const utimbuf later = {st.st_mtime + 60, st.st_mtime + 60};
    ASSERT_EQ(utime(next.c_str(), &later), 0);
    kxm_test::make_world_readable(root.path());
    ASSERT_EQ(rename(next.c_str(), served.c_str()), 0);

    const TASK_INFO info = wait_task_end(id, 120);
    EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << "failure " << info.failure_code;
    const std::string got = kxm_test::file_sha256(downloads_.path() + "/ftp.bin");
    EXPECT_TRUE(got == kxm_test::file_sha256(old_file) || got == kxm_test::file_sha256(new_file))
        << "the finished file mixes the two versions";
    const auto commands = server.commands();
    const auto sessions = std::count_if(commands.begin(), commands.end(),
                                        [](const std::string& c) { return c.rfind("USER", 0) == 0; });
    EXPECT_LE(sessions, 20);
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
}

}  // namespace
