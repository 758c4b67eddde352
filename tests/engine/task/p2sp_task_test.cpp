// test-labels: integration concurrency
// P2SP tasks through the engine API on the real engine start-up: the creation checks of the
// callers' side and of the creator, each with its code, and a task without data failing after
// 600 s of the injected clock with its detail code; the related-file records and the position
// mapping of relation mirrors.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/task/engine_api.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "platform/base_encoding.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "tests/support/engine_env.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/test_clock.h"

namespace {

using kxm_test::TempDir;

// Runs each test on a freshly started engine with its own settings and download folders. The steps
// nest: the test clock goes in before kx_init and comes out after kx_uninit, so the engine runs
// its whole life on one clock.
class P2spTask : public ::testing::Test {
protected:
    void SetUp() override {
        kxm_test::TestClock::install();
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }
    // GoogleTest calls this even when an assertion in SetUp failed, so it can run after a kx_init
    // that did not succeed.
    void TearDown() override {
        kx_uninit();
        setting_cfg_dir(nullptr);
        kxm_test::TestClock::uninstall();
    }
    // The API calls take the folder with its trailing slash, and the ".." case appends "../x/"
    // straight to it.
    std::string dir() const { return downloads_.path() + "/"; }
    // ASSERT_TRUE leaves only this helper: a failed write marks the test failed, but the caller's
    // next line still runs.
    void touch(const std::string& name) { ASSERT_TRUE(kxm_test::write_file(downloads_.file(name), "x")); }
    bool exists(const std::string& name) const { return yb_file_exist(downloads_.file(name).c_str()) == 1; }

    TempDir cfg_;
    TempDir downloads_;
};

// Creates by URL with the given texts; -2 marks "length of the text".
int by_url(bool resume, const char* url, const char* path, const char* name, const char* cookie = nullptr,
           u32* id = nullptr, int url_len = -2, int name_len = -2, u32 ref_len = 0) {
    // Takes the id when the caller passes none. A null id therefore never reaches the API from
    // here, and the "no out pointer" case has to call it directly.
    static u32 scratch;
    // Null text counts as length 0. Cookie and path are always measured with strlen, so text with
    // a NUL inside cannot be passed whole through this helper.
    auto length = [](const char* text, int given) { return given == -2 ? (text ? strlen(text) : 0) : given; };
    auto call = resume ? kx_create_continue_task_by_url : kx_create_new_task_by_url;
    // The referrer text is fixed at nine characters and only its declared length varies: 0 by
    // default, 2048 in the case that expects a refusal for length.
    return call(url, static_cast<u32>(length(url, url_len)), "http://r/", ref_len, cookie,
                static_cast<u32>(length(cookie, -2)), path, static_cast<u32>(length(path, -2)), name,
                static_cast<u32>(length(name, name_len)), id == nullptr ? &scratch : id);
}

std::string wrapped(const std::string& inner) {
    // Base64 turns 3 bytes into 4 characters, so the buffer holds the encoding of up to 3069 bytes
    // (4092 characters) and its terminator. The zero fill ends the string.
    char text[4096] = {};
    yb_base64_encode(reinterpret_cast<const u8*>(inner.data()), static_cast<int>(inner.size()), text);
    return std::string("quillon://") + text;
}

TEST_F(P2spTask, CreationChecks) {
    const std::string d = dir();
    const std::string long_url = "http://127.0.0.1/" + std::string(2048 - 17, 'a');
    const std::string long_name(1016, 'n');
    u8 cid[20];
    memset(cid, 7, sizeof cid);
    const u8 zero_cid[20] = {};
    // One leftover of each sort: a final file, and two temporary files without a .qd.cfg record.
    // stray.bin meets a new task, lonely.bin a resume.
    touch("done.bin");
    touch("stray.bin.qd");
    touch("lonely.bin.qd");
    // Three characters are fewer than the two leading and two trailing ones that surround the URL
    // in the good link below.
    const std::string wrapped_short = wrapped("abc");
    const std::string wrapped_good = wrapped("--http://127.0.0.1:9/w.bin--");
    struct Case {
        const char* what;
        std::function<int()> create;
        int expected;
    };
    // The lambdas capture the strings above by reference and run only in the loop below, so those
    // locals must outlive the table. Cases that expect 0 really create a task, and each uses a
    // file name of its own so that none meets another's files.
    const std::vector<Case> cases = {
        {"no URL", [&] { return by_url(false, nullptr, d.c_str(), "a.bin"); }, 4200},
        {"URL of 2048 bytes", [&] { return by_url(false, long_url.c_str(), d.c_str(), "a.bin"); }, 4200},
        {"referrer of 2048 bytes",
         [&] { return by_url(false, "http://127.0.0.1/a", d.c_str(), "a.bin", nullptr, nullptr, -2, -2, 2048); },
         4112},
        {"no path", [&] { return by_url(false, "http://127.0.0.1/a", nullptr, "a.bin"); }, 4201},
        {"relative path", [&] { return by_url(false, "http://127.0.0.1/a", "downloads/", "a.bin"); }, 4201},
        {"path with ..", [&] { return by_url(false, "http://127.0.0.1/a", (d + "../x/").c_str(), "a.bin"); }, 4201},
        {"name of 1016 bytes", [&] { return by_url(false, "http://127.0.0.1/a", d.c_str(), long_name.c_str()); },
         4202},
        {"name length not its text's",
         [&] { return by_url(false, "http://127.0.0.1/a", d.c_str(), "a.bin", nullptr, nullptr, -2, 3); }, 4202},
        {"name with a colon", [&] { return by_url(false, "http://127.0.0.1/a", d.c_str(), "a:b.bin"); }, 4202},
        {"no out pointer",
         [&] {
             const char* u = "http://127.0.0.1/a";
             return kx_create_new_task_by_url(u, static_cast<u32>(strlen(u)), nullptr, 0, nullptr, 0, d.c_str(),
                                              static_cast<u32>(d.size()), "a.bin", 5, nullptr);
         },
         4112},
        {"cookie with a line break inside",
         [&] { return by_url(false, "http://127.0.0.1/a", d.c_str(), "a.bin", "Cookie: a=1\r\nX-Evil: 1"); }, 4112},
        {"cookie with a NUL inside",
         [&] {
             // The array size gives 13 bytes: 11 before the NUL, the NUL and the "b". strlen would
             // stop at 11 and pass a harmless cookie, which is why this case does not use by_url.
             const char cookie[] = "Cookie: a=1\0b";
             u32 id = 0;
             const char* u = "http://127.0.0.1/a";
             return kx_create_new_task_by_url(u, static_cast<u32>(strlen(u)), nullptr, 0, cookie, sizeof cookie - 1,
                                              d.c_str(), static_cast<u32>(d.size()), "a.bin", 5, &id);
         },
         4112},
        {"cookie ending its line", [&] { return by_url(false, "http://127.0.0.1/a", d.c_str(), "c.bin", "Cookie: a=1\r\n"); },
         0},
        {"final file exists", [&] { return by_url(false, "http://127.0.0.1/a", d.c_str(), "done.bin"); }, 4222},
        {"resume without old files", [&] { return by_url(true, "http://127.0.0.1/a", d.c_str(), "none.bin"); }, 4199},
        {"resume with the temporary file alone",
         [&] { return by_url(true, "http://127.0.0.1/a", d.c_str(), "lonely.bin"); }, 4199},
        {"new task over a stray temporary file",
         [&] { return by_url(false, "http://127.0.0.1/a", d.c_str(), "stray.bin"); }, 0},
        {"scheme without a pipe", [&] { return by_url(false, "gopher://127.0.0.1/a", d.c_str(), "g.bin"); }, 4200},
        {"wrapped link under four characters",
         [&] { return by_url(false, wrapped_short.c_str(), d.c_str(), "w.bin"); }, 4200},
        {"wrapped link", [&] { return by_url(false, wrapped_good.c_str(), d.c_str(), "w.bin"); }, 0},
        {"content id missing",
         [&] {
             u32 id;
             return kx_create_new_task_by_tcid(nullptr, 0, "t.bin", 5, d.c_str(), static_cast<u32>(d.size()), &id);
         },
         4205},
        {"content id of zeros",
         [&] {
             u32 id;
             return kx_create_new_task_by_tcid(zero_cid, 0, "t.bin", 5, d.c_str(), static_cast<u32>(d.size()), &id);
         },
         4205},
        {"content id, resume without old files",
         [&] {
             u32 id;
             return kx_create_continue_task_by_tcid(cid, "t.bin", 5, d.c_str(), static_cast<u32>(d.size()), &id);
         },
         4199},
        {"content id, size and GCID with size 0",
         [&] {
             // Size 0 and a size of 100 get different codes: 4112 here, 6160 in the next case. The
             // same 20 bytes serve as CID and GCID, since neither case depends on their values.
             u32 id;
             return kx_create_task_by_tcid_file_size_gcid(cid, 0, cid, "t.bin", 5, d.c_str(),
                                                          static_cast<u32>(d.size()), &id);
         },
         4112},
        {"content id, size and GCID under one unit",
         [&] {
             u32 id;
             return kx_create_task_by_tcid_file_size_gcid(cid, 100, cid, "t.bin", 5, d.c_str(),
                                                          static_cast<u32>(d.size()), &id);
         },
         6160},
        {"content id with a size", [&] {
             u32 id;
             return kx_create_new_task_by_tcid(cid, 1048576, "t2.bin", 6, d.c_str(), static_cast<u32>(d.size()), &id);
         },
         0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.create(), c.expected) << c.what;
        // Tasks made here are deleted at once, so the task limit never answers instead.
        u32 count = 16;
        // count goes in as the room in ids and comes back as the number of tasks found: none after
        // a refused creation, one after an accepted one.
        u32 ids[16] = {};
        TM_TASK_IDS_PARAM list{};
        list.count = &count;
        list.ids = ids;
        if (tm_post_function(tm_get_all_task_id, &list.call, &list.call.event, &list.call.result) == SUCCESS) {
            for (u32 i = 0; i < count; i++) {
                // No stop is needed first, because these tasks were never started.
                EXPECT_EQ(kx_delete_task(ids[i]), SUCCESS) << c.what;
            }
        }
    }
    // Fails only if stray.bin.qd is there without its record. It holds when both files exist and
    // also when the temporary file is gone.
    EXPECT_FALSE(exists("stray.bin.qd") && !exists("stray.bin.qd.cfg")) << "the stray temporary file stays";
    // The refused resume removed the temporary file it found: lonely.bin.qd was written at the
    // start, and no other case uses that name.
    EXPECT_FALSE(exists("lonely.bin.qd"));
    // Starts at 1 so that the check below cannot pass unless the count was really read on the
    // engine thread.
    u32 live = 1;
    kxm_test::on_engine([&] {
        live = pt_live_task_count();
        return 0;
    });
    EXPECT_EQ(live, 0u);
}

TEST_F(P2spTask, NoDataFor600SecondsFailsWithTheDetailCode) {
    kxm_test::MisbehavingHttpServer server("{\"/never.bin\": {\"stall\": true}}");
    ASSERT_TRUE(server.ok());
    const std::string u = server.url("/never.bin");
    u32 id = 0;
    ASSERT_EQ(by_url(false, u.c_str(), dir().c_str(), "never.bin", nullptr, &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    // Reads the state and failure code together on the engine thread, so the two belong to the
    // same moment. If the task is gone it returns 0 and leaves *failure as it was.
    auto state = [&](u32* failure) {
        u32 s = 0;
        kxm_test::on_engine([&] {
            TASK* task = nullptr;
            if (tm_get_task_by_id(id, &task) == SUCCESS) {
                s = task->state;
                *failure = task->failure_code;
            }
            return 0;
        });
        return s;
    };
    u32 failure = 0;
    EXPECT_EQ(kx_start_task(id), KX_ERR_TASK_NOT_IDLE);
    EXPECT_EQ(kx_delete_task(id), KX_ERR_TASK_NOT_STOPPED) << "a running task is stopped first";
    yb_sleep(1500);
    EXPECT_EQ(state(&failure), static_cast<u32>(TASK_STATE_RUNNING));
    kxm_test::TestClock::advance(590 * 1000);
    // Moving the clock runs nothing by itself; the real wait gives the engine time to act on the
    // new time before the state is read.
    yb_sleep(1500);
    EXPECT_EQ(state(&failure), static_cast<u32>(TASK_STATE_RUNNING)) << "about 593 s are not yet a stall";
    kxm_test::TestClock::advance(10 * 1000);
    u32 s = 0;
    // Waits at most 3 s (60 polls of 50 ms) for the engine to notice. s is assigned inside the
    // condition, so it holds the last state seen when the loop ends.
    for (int i = 0; i < 60 && (s = state(&failure)) == TASK_STATE_RUNNING; i++) yb_sleep(50);
    EXPECT_EQ(s, static_cast<u32>(TASK_STATE_FAILED));
    // The stall's 130 gives way to the word that explains it: bit 31 always, no mirrors listed.
    EXPECT_NE(failure, static_cast<u32>(P2SP_ERR_STALLED));
    EXPECT_EQ(failure & 0x80000000u, 0x80000000u);
    EXPECT_EQ(failure & 0x4000000u, 0u);
    // A failed task still goes through stop before delete, as a running one does.
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
}

}  // namespace

namespace {

// Related-file records: a CID known already gives its index and leaves the array with the caller;
// the 101st distinct file is refused; records go with the task's arrays.
TEST_F(P2spTask, RelationFileRecords) {
    // A bare zeroed record, not a task created through the API, so the test itself must release
    // what gets attached to it.
    auto task = std::make_unique<P2SP_TASK>();
    memset(task.get(), 0, sizeof(P2SP_TASK));
    task->base.kind = TASK_KIND_P2SP;
    // Each array comes from yb_malloc because a successful add hands it over to the task, and
    // pt_free_relation_files releases it later.
    auto entries = [](u64 position) {
        void* block = nullptr;
        EXPECT_EQ(yb_malloc(sizeof(RES_QUERY_RELATION_BLOCK), &block), SUCCESS);
        auto* e = static_cast<RES_QUERY_RELATION_BLOCK*>(block);
        *e = RES_QUERY_RELATION_BLOCK{0, position, position + 100, 40000};
        return e;
    };
    u8 cid[20] = {1};
    const u8 gcid[20] = {2};
    for (int i = 0; i < P2SP_MAX_RELATION_FILES; ++i) {
        // Only this byte tells the files apart; the GCID is the same for all of them, so a match
        // must come from the CID.
        cid[1] = static_cast<u8>(i);
        RES_QUERY_RELATION_BLOCK* given = entries(static_cast<u64>(i));
        EXPECT_EQ(dt_add_relation_fileinfo(&task->base, cid, gcid, 90000, 1, &given), i);
        EXPECT_EQ(given, nullptr) << "taken";
    }
    cid[1] = 7;
    // Neither of the next two calls takes this array: the first finds the CID at index 7, the
    // second finds the table full. One array therefore serves both and is freed here afterwards.
    RES_QUERY_RELATION_BLOCK* again = entries(7);
    EXPECT_EQ(dt_add_relation_fileinfo(&task->base, cid, gcid, 90000, 1, &again), 7) << "known CID";
    EXPECT_NE(again, nullptr) << "left with the caller";
    cid[1] = 200;
    EXPECT_EQ(dt_add_relation_fileinfo(&task->base, cid, gcid, 90000, 1, &again), -1) << "the 101st";
    yb_free(again);
    CM_RELATION_FILE file{};
    ASSERT_EQ(pt_get_relation_file(&task->base, 7, &file), SUCCESS);
    EXPECT_EQ(file.block_count, 1u);
    EXPECT_EQ(file.file_size, 90000u);
    // File 7 was added with entries(7), so its offsets read back as 7 and 7 + 100 = 107. The
    // repeated add did not replace them.
    EXPECT_EQ(file.blocks[0].task_offset, 7u);
    EXPECT_EQ(file.blocks[0].container_offset, 107u);
    // Indexes run from 0 to 99, so 100 is the first one past the end.
    EXPECT_EQ(pt_get_relation_file(&task->base, 100, &file), -1);
    // The unique_ptr frees only the task structure; the block arrays it took need this call.
    pt_free_relation_files(task.get());
    EXPECT_EQ(task->relation_count, 0u);
}

TEST(P2spRelationPosition, BlocksMapWithBothEndsIncluded) {
    // Each entry is the position in the origin file, the position in the related file, and the
    // length. {0, 1000, 100} maps 0 to 1000 and also 100 to 1100, while 101 falls in the gap
    // before 200. The last entry starts at 2^33, which a 32-bit position could not hold.
    const HTTP_RELATION_BLOCK map[] = {{0, 1000, 100}, {200, 5000, 50}, {1ull << 33, 7, 10}};
    struct Case {
        u64 position;
        int result;
        u64 mapped;
    } cases[] = {
        {0, 0, 1000},  {100, 0, 1100}, {101, -1, 0}, {199, -1, 0},          {200, 0, 5000},
        {250, 0, 5050}, {251, -1, 0},  {(1ull << 33) + 10, 0, 17}, {(1ull << 33) + 11, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        u64 out = 0;
        EXPECT_EQ(pt_origion_pos_to_relation_pos(map, 3, c.position, &out), c.result);
        // The mapped position is compared only on success; the 0 in the failing rows is a filler.
        if (c.result == 0) {
            EXPECT_EQ(out, c.mapped);
        }
    }
}

}  // namespace
