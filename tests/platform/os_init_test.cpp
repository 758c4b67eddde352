/*
 * Exercises process start-up and shut-down, the urgent error file, the embedder's interface slots,
 * decompression through a slot, and a few device values. Much of this is process-wide state, so
 * the order of calls inside a test matters. The last test ties the containers to start-up: their
 * nodes can be had between kx_os_init and kx_os_uninit and are refused afterwards.
 */
#include "platform/os_init.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/map.h"
#include "platform/memory.h"
#include "platform/queue.h"
#include "platform/set.h"
#include "tests/support/test_support.h"

using kxm_test::ScopedEmbedder;
using kxm_test::TempDir;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(OsInit, SecondInitKeepsTheFirstUrgentPathAndUninitIsIdempotent) {
    EXPECT_EQ(kx_os_uninit(), SUCCESS);  // never initialised: still 0
    ASSERT_EQ(kx_os_init("../cfg/log.conf"), SUCCESS);
    EXPECT_EQ(kx_os_is_initialized(), 1);
    EXPECT_STREQ(yb_urgent_file_path(), "../cfg/de_urgent_file.txt");
    EXPECT_EQ(kx_os_init("/elsewhere/log.conf"), SUCCESS);
    EXPECT_STREQ(yb_urgent_file_path(), "../cfg/de_urgent_file.txt");
    // One shut-down undoes both initialisations: calls are not counted, and the flag is 0 straight
    // after it.
    EXPECT_EQ(kx_os_uninit(), SUCCESS);
    EXPECT_EQ(kx_os_is_initialized(), 0);
    EXPECT_EQ(kx_os_uninit(), SUCCESS);
}

// Everything after the last slash is dropped and the fixed file name put in its place; with no
// slash the directory becomes "./". Unlike a second kx_os_init, each call here replaces the path.
TEST(OsInit, UrgentPathComesFromTheDirectoryOfTheStartPath) {
    struct Case {
        const char* start_path;
        const char* urgent_path;
    } cases[] = {
        {"../cfg/log.conf", "../cfg/de_urgent_file.txt"},
        {"/data/cfg/", "/data/cfg/de_urgent_file.txt"},  // ends in '/': used whole
        {"log.conf", "./de_urgent_file.txt"},            // no directory
        {"", "./de_urgent_file.txt"},
    };
    for (const Case& c : cases) {
        set_urgent_file_path(c.start_path);
        EXPECT_STREQ(yb_urgent_file_path(), c.urgent_path) << c.start_path;
    }
}

// The directory part is 1201 characters with its slash. The result must stay below
// URGENT_LOG_PATH_SIZE, which leaves room for the terminator, and a cut has to fall on the
// directory, not on the file name.
TEST(OsInit, OverlongStartPathStillEndsInTheUrgentFileName) {
    std::string path(1200, 'd');
    path += "/log.conf";
    set_urgent_file_path(path.c_str());
    std::string urgent = yb_urgent_file_path();
    EXPECT_LT(urgent.size(), static_cast<size_t>(URGENT_LOG_PATH_SIZE));
    EXPECT_EQ(urgent.substr(urgent.size() - strlen("de_urgent_file.txt")), "de_urgent_file.txt");
}

TEST(CriticalError, NonZeroCodeWritesOneUrgentLine) {
    TempDir dir;
    set_urgent_file_path((dir.path() + "/log.conf").c_str());
    const std::string urgent = dir.file("de_urgent_file.txt");

    // Comes before the non-zero code, because once a line is written the file exists and its
    // absence can no longer be checked.
    set_critical_error(0);
    EXPECT_EQ(access(urgent.c_str(), F_OK), -1);  // no line for 0
    set_critical_error(5);
    EXPECT_EQ(get_critical_error(), 5);
    std::string text = read_file(urgent);
    // On Linux the main thread's id equals the process id, so getpid() gives the tid expected in
    // the line.
    EXPECT_NE(text.find(",tid:" + std::to_string(getpid()) + "]: set_critical_error:5\n"), std::string::npos) << text;
    EXPECT_EQ(text[0], '[');
    set_critical_error(0);
    EXPECT_EQ(get_critical_error(), 0);
}

namespace {
void* dummy_slot = reinterpret_cast<void*>(+[](u32) { return 0; });
}

// Index 24 is accepted and 25 refused. A null is refused for an empty slot and a filled one alike,
// so slot 24 still holds dummy_slot afterwards; asking about index 99 simply answers 0.
TEST(CustomedInterface, RefusesBadIndexAndNullAndNeverEmpties) {
    ScopedEmbedder embedder;
    EXPECT_EQ(set_customed_interface(25, dummy_slot), KX_ERR_BAD_INTERFACE_ID);
    EXPECT_EQ(set_customed_interface(3, nullptr), KX_ERR_NULL_INTERFACE);
    EXPECT_EQ(is_available_ci(3), 0);
    EXPECT_EQ(set_customed_interface(24, dummy_slot), SUCCESS);
    EXPECT_EQ(is_available_ci(24), 1);
    EXPECT_EQ(ci_ptr(24), dummy_slot);
    EXPECT_EQ(set_customed_interface(24, nullptr), KX_ERR_NULL_INTERFACE);
    EXPECT_EQ(ci_ptr(24), dummy_slot);
    EXPECT_EQ(is_available_ci(99), 0);
}

namespace {

u32 g_offered_capacity = 0;

int fake_inflate(void* dest, u32* in_out_length, const void* source, u32 source_length) {
    // Read before the length is overwritten below: the same variable brings the capacity in and
    // takes the produced length out.
    g_offered_capacity = *in_out_length;
    memcpy(dest, source, source_length);
    *in_out_length = source_length;
    return 0;
}

int failing_inflate(void*, u32*, const void*, u32) { return -3; }

}  // namespace

TEST(Uncompress, WithoutInflaterIsRefusedAndHandsOutNothing) {
    ScopedEmbedder embedder;
    void* out = nullptr;
    u32 length = 7;
    EXPECT_EQ(yb_zlib_uncompress("abc", 3, &out, &length), ERR_NO_INFLATER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(length, 7u);
}

// 100 * 16 = 1600 is raised to 184320, 11520 * 16 hits 184320 exactly, and 20000 * 16 = 320000
// passes it.
TEST(Uncompress, CapacityIsSixteenTimesTheSourceButAtLeast184320) {
    ScopedEmbedder embedder;
    embedder.fill(CI_INFLATE, fake_inflate);
    struct Case {
        u32 source_length;
        u32 capacity;
    } cases[] = {{100, 184320}, {11520, 184320}, {20000, 320000}};
    for (const Case& c : cases) {
        std::string source(c.source_length, 'x');
        void* out = nullptr;
        u32 length = 0;
        ASSERT_EQ(yb_zlib_uncompress(source.data(), c.source_length, &out, &length), SUCCESS);
        EXPECT_EQ(g_offered_capacity, c.capacity) << c.source_length;
        EXPECT_EQ(length, c.source_length);
        EXPECT_EQ(memcmp(out, source.data(), length), 0);
        yb_free(out);
    }
}

TEST(Uncompress, InflaterFailureIsReturnedAndTheBlockFreed) {
    ScopedEmbedder embedder;
    kxm_test::CountingAllocator::install(embedder);
    embedder.fill(CI_INFLATE, failing_inflate);
    void* out = nullptr;
    u32 length = 0;
    EXPECT_EQ(yb_zlib_uncompress("abc", 3, &out, &length), -3);
    EXPECT_EQ(out, nullptr);
    // The caller got null and has nothing to free, so the counts match only if the call itself
    // gave back what it took.
    EXPECT_EQ(kxm_test::CountingAllocator::allocations.load(), kxm_test::CountingAllocator::releases.load());
}

TEST(DeviceValues, StartAtZeroAndKeepWhatIsSet) {
    EXPECT_EQ(yb_get_now_charge(), 0u);
    EXPECT_EQ(yb_get_charge_status(), 0u);
    EXPECT_EQ(yb_get_lock_status(), 0u);
    EXPECT_EQ(get_imei(), nullptr);
    yb_set_now_charge(80);
    yb_set_charge_status(1);
    yb_set_lock_status(1);
    EXPECT_EQ(yb_get_now_charge(), 80u);
    EXPECT_EQ(yb_get_charge_status(), 1u);
    EXPECT_EQ(yb_get_lock_status(), 1u);
    // 18 characters come in and 15 are kept, leaving the last byte for the terminator.
    EXPECT_EQ(set_imei("356938035643809123", 18), SUCCESS);
    ASSERT_NE(get_imei(), nullptr);
    EXPECT_STREQ(get_imei(), "356938035643809");  // cut to fit its 16-byte store
    // The length argument, not the string's own end, decides how much is taken, and nothing of the
    // longer earlier value shows.
    set_imei("12345", 3);
    EXPECT_STREQ(get_imei(), "123");
}

TEST(OsInit, ContainerNodePoolsLiveFromInitToUninit) {
    ASSERT_EQ(kx_os_init("log.conf"), SUCCESS);
    LIST list;
    list_init(&list);
    int element = 0;
    EXPECT_EQ(list_push(&list, &element), SUCCESS);
    EXPECT_EQ(list_clear(&list), SUCCESS);
    QUEUE queue;
    EXPECT_EQ(queue_init(&queue, 16), SUCCESS);
    EXPECT_EQ(queue_uninit(&queue), SUCCESS);
    SET set;
    set_init(&set, [](void* a, void* b) { return a < b ? -1 : a > b ? 1 : 0; });
    EXPECT_EQ(set_insert_node(&set, &element), SUCCESS);
    EXPECT_EQ(set_clear(&set), SUCCESS);
    MAP map;
    map_init(&map, [](void* a, void* b) { return a < b ? -1 : a > b ? 1 : 0; });
    PAIR pair = {&element, &element};
    EXPECT_EQ(map_insert_node(&map, &pair), SUCCESS);
    EXPECT_EQ(map_clear(&map), SUCCESS);

    // The containers were emptied first, while their nodes could still go back to the pools; the
    // calls below fail for want of a pool.
    EXPECT_EQ(kx_os_uninit(), SUCCESS);
    EXPECT_EQ(list_push(&list, &element), ERR_INVALID_ARGUMENT) << "no pool after shut-down";
    EXPECT_EQ(set_insert_node(&set, &element), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(map_insert_node(&map, &pair), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(queue_init(&queue, 16), ERR_INVALID_ARGUMENT);
}
