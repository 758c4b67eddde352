// test-labels: integration concurrency
// test-timeout: 120
// The VOD data manager's module life through a running engine: every entry point answers 18545
// before the module start; the pool's memory is taken by the first streamed task and given back by
// vdm_vod_free_vod_buffer once no record holds a task; the 30-ms dispatch runs only while a record
// is attached; the engine's stop releases the module. The task's data is put into its data manager
// by the test (its origin never answers), so nothing but the test moves it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "engine/connect/connect_manager_query.h"
#include "engine/connect/global_connect_manager.h"
#include "platform/customed_interface.h"
#include "platform/net_info.h"
#include "tests/support/misbehaving_http.h"
#include "vod_env.h"

namespace {

using namespace kxm_test;

// Slots 12/13 that count the blocks of a mebibyte or more and their release.
struct LargeBlocks {
    // Guards live alone. The counters are atomics, so the test thread can read and reset them
    // while engine threads allocate.
    static std::mutex lock;
    static std::set<void*> live;
    static std::atomic<u32> taken;
    static std::atomic<u32> given_back;
    static std::atomic<u32> largest;
    // Returns 0 on success and 1025 when malloc fails, with *out null in that case. A size of 0
    // still asks for one byte, so a null result always means failure. Only blocks of 1,048,576
    // bytes or more enter live and the counters; smaller ones pass through uncounted.
    static int alloc(u32 size, void** out, int) {
        *out = malloc(size == 0 ? 1 : size);
        if (*out != nullptr && size >= 1048576) {
            std::lock_guard<std::mutex> hold(lock);
            live.insert(*out);
            taken++;
            if (size > largest) largest = size;
        }
        return *out == nullptr ? 1025 : 0;
    }
    // The size argument is ignored: a block counts as given back only if alloc() put its address
    // into live. Small blocks, and blocks taken before the slots were filled, are freed without
    // being counted.
    static int release(void* block, u32) {
        {
            std::lock_guard<std::mutex> hold(lock);
            // The address must leave live before free(). Once freed, another thread could be
            // handed the same address and insert it, and a late erase would then drop that new
            // block's entry.
            if (live.erase(block) != 0) given_back++;
        }
        free(block);
        return 0;
    }
};
std::mutex LargeBlocks::lock;
std::set<void*> LargeBlocks::live;
std::atomic<u32> LargeBlocks::taken{0};
std::atomic<u32> LargeBlocks::given_back{0};
std::atomic<u32> LargeBlocks::largest{0};

// Fixture whose tasks all stay without data from the network, so a test decides which units exist.
// It starts the engine but not the VOD module; a test calls start_vod() itself at the point where
// it needs the module.
class VodModuleLife : public VodEngineTest {
protected:
    void SetUp() override {
        VodEngineTest::SetUp();
        stalled_ = std::make_unique<MisbehavingHttpServer>("{\"/stall.bin\":{\"stall\":true}}");
        ASSERT_TRUE(stalled_->ok());
        start_vod_engine();
    }
    // Tasks go first, while both their server and the engine still exist; the base class comes
    // last. A test that deletes its tasks itself must clear tasks_, or their ids would be stopped
    // and deleted a second time here.
    void TearDown() override {
        for (u32 id : tasks_) {
            kx_stop_task(id);
            kx_delete_task(id);
        }
        stalled_.reset();
        VodEngineTest::TearDown();
    }
    // Every task made here points at the same URL and differs only in its file name. The id is
    // noted for TearDown.
    u32 stalled_task(const std::string& name) {
        const u32 id = url_task(stalled_->url("/stall.bin"), name);
        tasks_.push_back(id);
        return id;
    }
    std::unique_ptr<MisbehavingHttpServer> stalled_;
    std::vector<u32> tasks_;
};

// start_vod() is left out on purpose. The task exists and holds data, so a refusal cannot be put
// down to an unknown id or an empty task.
TEST_F(VodModuleLife, EveryEntryPointAnswers18545BeforeTheModuleStart) {
    const u32 id = stalled_task("before.bin");
    // The last two arguments are the first unit and the number of units, each unit 16,384 bytes:
    // this puts the first 64 KiB of the 1 MiB content.
    put_units(id, random_bytes(1 << 20, 3), 0, 4);
    VDM_READ_PARAM read{};
    std::vector<u8> buffer(65536);
    read.task_id = id;
    read.length = buffer.size();
    read.buffer = buffer.data();
    VDM_TASK_PARAM stop{};
    stop.task_id = id;
    VDM_U64_PARAM position{};
    position.task_id = id;
    VDM_U32_PARAM percent{}, bitrate{}, finished{}, allocated{}, size_get{}, size_set{};
    // The three pool requests (allocated, size_get, size_set) get no task id, because they concern
    // the pool as a whole and not one task.
    percent.task_id = bitrate.task_id = finished.task_id = id;
    size_set.value = 4 << 20;
    VDM_REPORT_PARAM report{};
    report.task_id = id;
    VDM_DATA_CHANGE_PARAM change{};
    change.task_id = id;
    // Each row points at the call header inside its own parameter block. The blocks are locals
    // declared above, so they outlive the posts made in the loop.
    struct Posted {
        const char* what;
        SYNC_CALL_HANDLER handler;
        SYNC_CALL_PARAM* call;
    } posted[] = {
        {"read", vdm_vod_read_file_handle, &read.call},
        {"stop", vdm_stop_vod_handle, &stop.call},
        {"download position", vdm_get_vod_download_position_handle, &position.call},
        {"buffer percent", vdm_get_vod_buffer_percent_handle, &percent.call},
        {"bitrate", vdm_get_vod_bitrate_handle, &bitrate.call},
        {"finished", vdm_vod_is_download_finished_handle, &finished.call},
        {"buffer allocated", vdm_is_vod_buffer_allocated_handle, &allocated.call},
        {"buffer size", vdm_get_vod_buffer_size_handle, &size_get.call},
        {"set buffer size", vdm_set_vod_buffer_size_handle, &size_set.call},
        {"report", vdm_vod_report_handle, &report.call},
        {"data change", vdm_set_data_change_notify, &change.call},
    };
    for (const Posted& p : posted) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(tm_post_function(p.handler, p.call, &p.call->event, &p.call->result), VOD_ERR_NO_RECORD);
    }
    // The functions behind the handlers, and the hooks the data manager calls, are entered
    // directly on the engine thread, without a posted request in between.
    on_engine([&] {
        u64 u64v = 0;
        u32 u32v = 0;
        u32 words[VOD_PLAY_STATS_COUNT] = {};
        TASK* task = nullptr;
        EXPECT_EQ(tm_get_task_by_id(id, &task), SUCCESS);
        auto* p2sp = reinterpret_cast<P2SP_TASK*>(task);
        const RANGE range = {0, 1};
        LIST list;
        list_init(&list);
        RANGE_DATA_BUFFER held = {range, 16384, 16384, buffer.data()};
        const int answers[] = {
            vdm_vod_async_read_file(id, 0, 0, 16384, buffer.data(), 0, ReadLog::record, nullptr),
            vdm_vod_stop_task(id, 0),
            vdm_vod_get_download_position(id, &u64v),
            vdm_vod_get_buffer_percent(id, &u32v),
            vdm_vod_get_bitrate(id, &u32v),
            vdm_vod_is_download_finished(id, &u32v),
            vdm_vod_report(id, words),
            vdm_set_data_change_callback(id, 0, nullptr, nullptr),
            vdm_vod_malloc_vod_buffer(),
            vdm_vod_free_vod_buffer(),
            vdm_dm_notify_flush_finished(id),
            pt_dm_get_data_buffer_by_range(p2sp, &range, &list),
            pt_dm_notify_buffer_recved(p2sp, &held),
            pt_dm_notify_check_error_by_range(p2sp, &range),
        };
        // The index printed on failure is the position in the answers list, counted from 0: 8 is
        // vdm_vod_malloc_vod_buffer.
        for (size_t i = 0; i < sizeof answers / sizeof answers[0]; i++) EXPECT_EQ(answers[i], VOD_ERR_NO_RECORD) << i;
        // These two return a plain value and have no error channel, so before the module start
        // they answer 0.
        EXPECT_EQ(vdm_get_vod_task_num(), 0u);
        EXPECT_EQ(vdm_get_current_vod_task_id(), 0u);
        return 0;
    });
    // The direct read above passed ReadLog::record. A read refused by its return value must not be
    // answered a second time through the callback.
    EXPECT_TRUE(ReadLog::get().answers().empty()) << "no callback ran";
}

// Follows the pool through a whole cycle: no memory, one extent on the first read, refusal to free
// while in use, release after the stop, and a new extent on the next read.
TEST_F(VodModuleLife, PoolMemoryComesWithTheFirstStreamedTaskAndGoesOnRequest) {
    ScopedEmbedder embedder;
    // The counters are static and outlive a single test, so they start from zero here.
    LargeBlocks::taken = LargeBlocks::given_back = LargeBlocks::largest = 0;
    embedder.fill(CI_MEM_ALLOC, LargeBlocks::alloc);
    embedder.fill(CI_MEM_FREE, LargeBlocks::release);
    const u32 id = stalled_task("memory.bin");
    // Half of the file is put: a finished download would leave its temporary file.
    const std::vector<u8> content = random_bytes(16 << 20, 4);
    // 64 units are 1 MiB. With the 448 units put further down, 512 units or 8 MiB of the 16 MiB
    // are there in the end.
    put_units(id, content, 0, 64);
    ASSERT_EQ(start_vod(), SUCCESS);
    auto allocated = [] {
        VDM_U32_PARAM p{};
        EXPECT_EQ(tm_post_function(vdm_is_vod_buffer_allocated_handle, &p.call, &p.call.event, &p.call.result), SUCCESS);
        return p.value;
    };
    EXPECT_EQ(allocated(), 0u) << "the module start takes no memory";
    EXPECT_EQ(LargeBlocks::taken.load(), 0u);

    // With no record nothing dispatches.
    const u32 before = figures().dispatches;
    // 300 ms would hold about ten periods of a 30-ms timer, so one that was running would show in
    // the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(figures().dispatches, before) << "no 30-ms timer without a record";

    std::vector<u8> got;
    ASSERT_EQ(read_until_answered(id, 0, 65536, &got), SUCCESS);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
    EXPECT_EQ(allocated(), 1u);
    EXPECT_EQ(LargeBlocks::taken.load(), 1u) << "one extent, nothing else of a mebibyte or more";
    // 10,485,760 bytes are 640 units of 16,384 bytes, the same 640 that bounds range_buffers in
    // the loop below.
    EXPECT_EQ(LargeBlocks::largest.load(), 10485760u);
    EXPECT_EQ(on_engine(vdm_vod_free_vod_buffer), VOD_ERR_BUFFER_IN_USE) << "while the record holds the task";
    VDM_U32_PARAM resize{};
    resize.value = 4 << 20;
    // The same request is posted again after the memory has been freed and then succeeds, so the
    // refusal comes from the pool's state and not from the value asked for.
    EXPECT_EQ(tm_post_function(vdm_set_vod_buffer_size_handle, &resize.call, &resize.call.event, &resize.call.result),
              VOD_ERR_BUFFER_IN_USE);

    // More of the file streams through the same memory: the cache stays within the pool.
    put_units(id, content, 64, 448);
    // Gives five reads, at 64 KiB plus 0 to 4 MiB. The condition keeps at least 3 MiB of put data
    // from each read position on: the next step, 5 MiB + 64 KiB, would need data beyond the 8 MiB.
    for (u64 at = 65536; at + (3 << 20) <= (8 << 20); at += 1 << 20) {
        ASSERT_EQ(read_until_answered(id, at, 65536, &got), SUCCESS) << at;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + static_cast<std::ptrdiff_t>(at))) << at;
        const VDM_MODULE_FIGURES f = figures();
        EXPECT_LE(f.range_buffers, 640u);
        EXPECT_LE(f.reads_in_flight, 11u);
        EXPECT_LE(record_of(id).waiting_units, 11u);
        EXPECT_LE(on_engine([] { return static_cast<int>(vdm_buffer_pool()->carved_bytes); }), 10485760);
    }
    // Still the first extent: streaming on reused its units and took no second large block.
    EXPECT_EQ(LargeBlocks::taken.load(), 1u);
    EXPECT_GT(figures().dispatches, before);

    VDM_TASK_PARAM stop{};
    stop.task_id = id;
    ASSERT_EQ(tm_post_function(vdm_stop_vod_handle, &stop.call, &stop.call.event, &stop.call.result), SUCCESS);
    // A stop detaches the record but does not remove it, and its timer id goes back to 0.
    const RecordView kept = record_of(id);
    EXPECT_TRUE(kept.found) << "kept for the same content";
    EXPECT_FALSE(kept.attached);
    EXPECT_EQ(kept.timer_id, 0u);
    const u32 stopped = figures().dispatches;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(figures().dispatches, stopped) << "the stop ended the dispatch";
    // A read in flight would make the free below fail even though the record is detached.
    EXPECT_EQ(figures().reads_in_flight, 0u);

    EXPECT_EQ(on_engine(vdm_vod_free_vod_buffer), SUCCESS);
    EXPECT_EQ(allocated(), 0u);
    EXPECT_EQ(LargeBlocks::given_back.load(), 1u) << "the extent went back to the system";
    EXPECT_EQ(tm_post_function(vdm_set_vod_buffer_size_handle, &resize.call, &resize.call.event, &resize.call.result),
              SUCCESS);
    // The 4 MiB request just succeeded, so the default size is put back before the next read takes
    // memory again.
    EXPECT_EQ(on_engine([] { return vdm_set_vod_buffer_size(VOD_POOL_DEFAULT_UNITS * VOD_POOL_UNIT_SIZE); }), SUCCESS);

    // The kept record lost its cache with the memory: reading again attaches it, takes new memory
    // and reads the bytes afresh.
    EXPECT_EQ(record_of(id).cached_units, 0u);
    // 3 MiB is unit 192, inside the 512 units put, so the task itself can supply the bytes
    // although the cache is empty.
    ASSERT_EQ(read_until_answered(id, 3 << 20, 65536, &got), SUCCESS);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + (3 << 20)));
    EXPECT_TRUE(record_of(id).attached);
    EXPECT_EQ(LargeBlocks::taken.load(), 2u);
}

// Covers the second reason to refuse the free: no record holds a task any more, but file reads are
// still going to write into pool units.
TEST_F(VodModuleLife, ThePoolsMemoryStaysWhileFileReadsStillWriteIntoIt) {
    const u32 id = stalled_task("reads.bin");
    const std::vector<u8> content = random_bytes(4 << 20, 9);
    put_units(id, content, 0, 64);
    ASSERT_EQ(start_vod(), SUCCESS);
    // Written out and no longer in the data manager's memory: the cache fills from the file.
    ASSERT_TRUE(eventually([&] {
        bool written = false;
        with_task(id, [&](P2SP_TASK* t) {
            const RANGE all = {0, 64};
            LIST held;
            list_init(&held);
            // Both halves are needed. If the data manager still held the units in memory, the
            // cache would not have to read the file, and no read would be in flight for this test
            // to look at.
            written = dm_range_is_write(&t->data_manager, &all) == 1 &&
                      dm_get_range_data_buffer(&t->data_manager, &all, &held) == -1;
            list_clear(&held);
        });
        return written;
    }));
    std::vector<u8> buffer(65536);
    u32 in_flight = 0;
    // Read, stop and free run in one function on the engine thread, so no other work of that
    // thread can come between them and finish off the reads first.
    const int refused = on_engine([&] {
        EXPECT_EQ(vdm_vod_async_read_file(id, 0, 0, 65536, buffer.data(), 0, ReadLog::record, nullptr), SUCCESS);
        in_flight = vdm_reads_in_flight();
        // The record lets go of its task; the reads it started still write into the pool.
        EXPECT_EQ(vdm_vod_stop_task(id, 1), SUCCESS);
        return vdm_vod_free_vod_buffer();
    });
    // Without a read in flight the refusal checked next would prove nothing about the reads.
    ASSERT_GT(in_flight, 0u) << "the first dispatch reads the cached units from the file";
    EXPECT_EQ(refused, VOD_ERR_BUFFER_IN_USE);
    EXPECT_EQ(on_engine(vdm_is_buffer_alloced), 1);
    // Once the reads have drained, the same free succeeds with nothing else changed.
    ASSERT_TRUE(eventually([&] { return figures().reads_in_flight == 0; }));
    EXPECT_EQ(on_engine(vdm_vod_free_vod_buffer), SUCCESS);
    EXPECT_EQ(on_engine(vdm_is_buffer_alloced), 0);
}

TEST_F(VodModuleLife, QueriesAnswerFromTheRecordAndThePlayPositionSlots) {
    const u32 id = stalled_task("queries.bin");
    const std::vector<u8> content = random_bytes(16 << 20, 6);
    put_units(id, content, 0, 320);  // 5 MiB of 16
    ASSERT_EQ(start_vod(), SUCCESS);
    // Posts one u32 query for this task. The value is copied out whatever the result, so callers
    // check the returned code first.
    auto u32_query = [&](SYNC_CALL_HANDLER handler, u32* value) {
        VDM_U32_PARAM p{};
        p.task_id = id;
        const int ret = tm_post_function(handler, &p.call, &p.call.event, &p.call.result);
        *value = p.value;
        return ret;
    };
    u32 value = 0;
    EXPECT_EQ(u32_query(vdm_get_vod_buffer_percent_handle, &value), SUCCESS);
    EXPECT_EQ(value, 0u) << "no record yet";
    std::vector<u8> got;
    // The first read starts at 1 MiB and not at 0, which the report further down counts as its one
    // seek.
    ASSERT_EQ(read_until_answered(id, 1 << 20, 65536, &got), SUCCESS);
    EXPECT_EQ(on_engine([] { return static_cast<int>(vdm_get_vod_task_num()); }), 0) << "no slot taken yet";
    ASSERT_TRUE(eventually([&] { return record_of(id).bitrate != 0; }));
    EXPECT_EQ(u32_query(vdm_get_vod_bitrate_handle, &value), SUCCESS);
    // In bits: 2,097,152 a second are 262,144 bytes a second, so ten seconds make 2,621,440 bytes.
    // Received data reaches from the read at 1 MiB to 5 MiB, about 4 MiB ahead, so a percent of
    // 100 can be reached.
    EXPECT_EQ(value, 2097152u);
    EXPECT_EQ(u32_query(vdm_vod_is_download_finished_handle, &value), SUCCESS);
    EXPECT_EQ(value, 0u);
    // 10 s of media are 2,621,440 bytes: at least that lies cached ahead of the play position.
    ASSERT_TRUE(eventually([&] { return u32_query(vdm_get_vod_buffer_percent_handle, &value) == SUCCESS && value >= 100; }));

    // A download-position query (also the one behind a percent over 100) takes a slot: the
    // connect manager then keeps its pipes.
    VDM_U64_PARAM position{};
    position.task_id = id;
    ASSERT_EQ(tm_post_function(vdm_get_vod_download_position_handle, &position.call, &position.call.event,
                               &position.call.result),
              SUCCESS);
    EXPECT_EQ(position.value, 5u << 20) << "the received data runs on to 5 MiB";
    // Saved because the net type is changed below and must be put back at the end of the test.
    const u32 net_type = yb_get_net_type();
    on_engine([&] {
        EXPECT_EQ(vdm_get_vod_task_num(), 1u);
        EXPECT_EQ(vdm_get_current_vod_task_id(), id);
        yb_set_net_type(0x80000);
        cm_pause_global_pipes();
        EXPECT_EQ(is_pause_global_pipes(), 0) << "a streamed task keeps the pipes going";
        return 0;
    });

    VDM_REPORT_PARAM report{};
    report.task_id = id;
    ASSERT_EQ(tm_post_function(vdm_vod_report_handle, &report.call, &report.call.event, &report.call.result), SUCCESS);
    // The streaming start as the wall clock gives it, not as the engine's millisecond counter.
    const double wall = static_cast<double>(time(nullptr));
    // The start lies before the wall time read here by as long as streaming has run, hence the
    // wide tolerance.
    EXPECT_NEAR(static_cast<double>(report.report[1]), wall, 120.0) << "the streaming start, seconds since 1970";
    EXPECT_EQ(report.report[3], 1u) << "one seek (to 1 MiB)";

    VDM_TASK_PARAM stop{};
    stop.task_id = id;
    ASSERT_EQ(tm_post_function(vdm_stop_vod_handle, &stop.call, &stop.call.event, &stop.call.result), SUCCESS);
    on_engine([&] {
        EXPECT_EQ(vdm_get_vod_task_num(), 0u) << "the stop freed the slot";
        // The net type is still the one set above, so the freed slot is what lets this second
        // pause take effect.
        cm_pause_global_pipes();
        EXPECT_EQ(is_pause_global_pipes(), 1);
        // The pause is undone and the net type restored, so neither outlasts this test.
        cm_resume_global_pipes();
        yb_set_net_type(net_type);
        return 0;
    });
}

TEST_F(VodModuleLife, ReadsAtTheEndAndPostedReadsWithoutTimeoutAreBounded) {
    // 1000 bytes short of 4 MiB: 4,193,304 bytes in 256 units, the last one holding only 15,384.
    // Units 16 to 239 are left out on purpose.
    const u32 id = stalled_task("ends.bin");
    const std::vector<u8> content = random_bytes((4 << 20) - 1000, 7);
    put_units(id, content, 0, 16);
    put_units(id, content, 240, 16);  // the last units
    ASSERT_EQ(start_vod(), SUCCESS);
    std::vector<u8> got;
    ASSERT_EQ(read_until_answered(id, 0, 65536, &got), SUCCESS);
    EXPECT_EQ(posted_read(id, content.size(), 65536, &got), VOD_ERR_NOTHING_TO_READ) << "at the end";
    EXPECT_EQ(posted_read(id, content.size() + 5, 1, &got), VOD_ERR_NOTHING_TO_READ) << "past the end";
    // A read reaching past the end is cut to it, and says so.
    ASSERT_EQ(read_until_answered(id, content.size() - 1000, 65536, &got), SUCCESS);
    // The read began at 4,192,304, so only 1000 of the 65,536 bytes asked for exist.
    EXPECT_EQ(got.size(), 1000u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.end() - 1000));
    // A posted read without a timeout must not hold the engine API's lock: it waits 50 ms at most.
    const auto before = std::chrono::steady_clock::now();
    // 2 MiB is unit 128, inside the gap, so the data cannot arrive and the read can only time out.
    EXPECT_EQ(posted_read(id, 2 << 20, 65536, &got, 0), VOD_ERR_READ_TIMEOUT);
    // The bound is far above 50 ms to leave room for a slow machine; it only has to tell a short
    // wait from an endless one.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// The cache belongs to the record and not to the task, so it outlives the task's deletion and is
// found again by content.
TEST_F(VodModuleLife, ADeletedTasksCacheServesTheSameContentUnderANewTask) {
    const std::vector<u8> content = random_bytes(4 << 20, 8);
    const u32 first = stalled_task("same.bin");
    put_units(first, content, 0, 128);
    ASSERT_EQ(start_vod(), SUCCESS);
    std::vector<u8> got;
    ASSERT_EQ(read_until_answered(first, 0, 65536, &got), SUCCESS);
    // Waits for far more than the 4 units just read, so that units 4 to 7, which the second task
    // reads, are in the cache before the first task goes.
    ASSERT_TRUE(eventually([&] { return record_of(first).cached_units >= 100; }));
    EXPECT_EQ(kx_stop_task(first), SUCCESS);
    EXPECT_EQ(kx_delete_task(first), SUCCESS);
    tasks_.clear();
    const RecordView kept = record_of(first);
    EXPECT_TRUE(kept.found);
    EXPECT_FALSE(kept.attached);
    EXPECT_GE(kept.cached_units, 100u) << "the cache is kept with the record";

    // The same URL again: a new task of the same size, with no data of its own yet.
    const u32 second = stalled_task("same2.bin");
    // The origin does not answer, so the size is set by hand; the kept record cannot be matched to
    // the new task without it.
    with_task(second, [&](P2SP_TASK* t) { ASSERT_EQ(dm_set_file_size(&t->data_manager, 0, content.size(), 1), SUCCESS); });
    ASSERT_EQ(read_until_answered(second, 65536, 65536, &got), SUCCESS);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + 65536)) << "from the kept cache";
    EXPECT_TRUE(record_of(second).attached);
    // The second task received nothing itself, so the bytes can only have come from the kept
    // cache.
    EXPECT_EQ(downloaded_of(second), 0u);
}

TEST_F(VodModuleLife, TasksWithoutAUrlShareNoKeptCache) {
    // Made from a content id, a task has no URL: its identity digest is that of nothing, the same
    // for every such task. Another content of the same size must not be read from the kept cache.
    const std::vector<u8> content = random_bytes(4 << 20, 10);
    const std::string folder = downloads_.path() + "/";
    // Makes and starts a task from a 20-byte content id filled with one value. Different seeds
    // give different contents, while the size stays the same for all.
    auto cid_task = [&](u8 seed, const std::string& name) {
        u8 cid[20];
        memset(cid, seed, sizeof cid);
        u32 id = 0;
        EXPECT_EQ(kx_create_new_task_by_tcid(cid, content.size(), name.c_str(), static_cast<u32>(name.size()),
                                             folder.c_str(), static_cast<u32>(folder.size()), &id),
                  SUCCESS);
        EXPECT_EQ(kx_start_task(id), SUCCESS);
        tasks_.push_back(id);
        return id;
    };
    const u32 first = cid_task(0x11, "first.bin");
    put_units(first, content, 0, 128);
    ASSERT_EQ(start_vod(), SUCCESS);
    std::vector<u8> got;
    ASSERT_EQ(read_until_answered(first, 0, 65536, &got), SUCCESS);
    ASSERT_TRUE(eventually([&] { return record_of(first).cached_units >= 100; }));
    EXPECT_EQ(kx_stop_task(first), SUCCESS);
    EXPECT_EQ(kx_delete_task(first), SUCCESS);
    tasks_.clear();
    ASSERT_TRUE(record_of(first).found) << "kept for its content";

    const u32 second = cid_task(0x22, "second.bin");
    // Units 4 to 7 lie in the first task's kept cache and the second task has no data, so a
    // timeout is the right answer and a success would hand over foreign bytes.
    EXPECT_EQ(read_until_answered(second, 65536, 65536, &got, 500), VOD_ERR_READ_TIMEOUT)
        << "answered from another content's cache";
    // The second task did get a record, so the timeout is not a refusal to stream it.
    EXPECT_TRUE(record_of(second).attached);
}

TEST_F(VodModuleLife, TheEnginesStopReleasesTheModule) {
    const u32 id = stalled_task("stop.bin");
    put_units(id, random_bytes(1 << 20, 5), 0, 8);
    ASSERT_EQ(start_vod(), SUCCESS);
    std::vector<u8> got;
    ASSERT_EQ(read_until_answered(id, 0, 65536, &got), SUCCESS);
    // A pending read on the engine thread is answered by the release.
    std::vector<u8> buffer(65536);
    // Offset 500,000 falls in unit 30 and only units 0 to 7 were put, so this read stays pending.
    // The 7 is the reader number looked for in the answer.
    ASSERT_EQ(engine_read(id, 500000, 65536, buffer.data(), 7), SUCCESS);
    EXPECT_TRUE(ReadLog::get().answers().empty());
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
    // The ids are gone and the engine is about to stop, so TearDown must not touch them.
    tasks_.clear();
    EXPECT_EQ(kx_uninit(), SUCCESS);
    // Asked straight from the test thread, since the engine has been shut down by now.
    EXPECT_EQ(vdm_module_is_started(), 0);
    EXPECT_EQ(vdm_is_buffer_alloced(), 0);
    const std::vector<ReadAnswer> answers = ReadLog::get().answers();
    // Exactly one answer: the pending read is neither lost nor answered twice, and it reports no
    // bytes.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].reader, 7);
    EXPECT_EQ(answers[0].result, VOD_ERR_READ_REPLACED);
    EXPECT_EQ(answers[0].length, 0u);
}

}  // namespace
