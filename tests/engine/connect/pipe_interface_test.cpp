// The pipe interface: the neutral result of every call without interface, table or slot (and the
// buffers that must not leak there), calls reaching a table's slots, the common table's change of
// ranges by pipe type, and the registry of the shared tables.
#include "engine/connect/pipe_interface.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/connect/pipe_kind.h"
#include "engine/data/data_buffer.h"
#include "engine/task/task.h"
#include "tests/engine/connect/range_print.h"
#include "tests/engine/data/data_side_env.h"
#include "tests/support/recording_data_side.h"

namespace {

using kxm_test::RecordingDataSide;

// Shared fixture: a started data-side environment and one HTTP pipe, initialised without resource
// or owner. Tests swap the pipe's interface through dp_set_pipe_interface and, in one case,
// overwrite its type.
class PipeInterface : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment runs before the pipe exists and is stopped only after the pipe is
        // uninitialised, so TearDown mirrors this order.
        env_.start();
        memset(&pipe_, 0, sizeof pipe_);
        ASSERT_EQ(init_pipe_info(&pipe_, PIPE_TYPE_HTTP, nullptr, nullptr), SUCCESS);
    }
    void TearDown() override {
        // The handler is global to the process. Resetting it here keeps a test that left early
        // through an ASSERT from passing its handler on to the next test.
        pi_set_upload_file_size_handler(nullptr);
        uninit_pipe_info(&pipe_);
        env_.stop();
    }

    kxm_test::DataSideEnv env_;
    DATA_PIPE pipe_;
};

// Answers through the out parameter and returns 0. The value 777 differs from the neutral 0, so a
// result of 777 can only have come from here.
int upload_side_size(DATA_PIPE*, u64* out) {
    *out = 777;
    return 0;
}
int done_reading(TMP_FILE*, void*, RANGE_DATA_BUFFER*, int, u32) { return 0; }

// Every call of the layer with nothing to call: no interface, an interface without table, and a
// table whose slots are all empty (as after the shared tables are cleared).
TEST_F(PipeInterface, NeutralResults) {
    PIPE_FUNCTION_TABLE empty = {};
    PIPE_INTERFACE tableless, cleared;
    pi_init_pipe_interface(&tableless, PIPE_INTERFACE_SPEEDUP, 2, nullptr, nullptr);
    pi_init_pipe_interface(&cleared, PIPE_INTERFACE_BT, -1, nullptr, &empty);
    // Installed for all three situations on purpose: the 0 expected in the second and third rows
    // shows that the upload side is asked only when the pipe has no interface at all.
    pi_set_upload_file_size_handler(upload_side_size);

    // type and file_size are the expected answers for a situation; the other results in the loop
    // are the same for all three.
    struct Situation {
        PIPE_INTERFACE* pipe_interface;
        i32 type;
        u64 file_size;
        const char* name;
    };
    const Situation situations[] = {
        {nullptr, PIPE_INTERFACE_NONE, 777, "no interface: the upload side knows the size"},
        {&tableless, PIPE_INTERFACE_SPEEDUP, 0, "interface without table"},
        {&cleared, PIPE_INTERFACE_BT, 0, "empty table"},
    };
    for (const Situation& s : situations) {
        SCOPED_TRACE(s.name);
        dp_set_pipe_interface(&pipe_, s.pipe_interface);
        const RANGE r = {3, 4};
        // {9, 9} differs from the input {3, 4} and from zero, so a call that copied the range or
        // cleared the output would be noticed.
        RANGE out = {9, 9};
        EXPECT_EQ(pi_pipe_change_range(&pipe_, &r, 1), 0);
        EXPECT_EQ(pi_pipe_get_dispatcher_range(&pipe_, &r, &out), 0);
        EXPECT_EQ(out, (RANGE{9, 9})) << "out untouched";
        EXPECT_EQ(pi_pipe_set_dispatcher_range(&pipe_, &r, &out), 0);
        EXPECT_EQ(out, (RANGE{9, 9}));
        EXPECT_EQ(pi_get_file_size(&pipe_), s.file_size);
        EXPECT_EQ(pi_set_file_size(&pipe_, 5), 0);
        RANGE_DATA_BUFFER read = {};
        EXPECT_EQ(pi_pipe_read_data_buffer(&pipe_, &read, done_reading, nullptr), 0);
        EXPECT_EQ(pi_notify_dispatch_data_finish(&pipe_), 0);
        EXPECT_EQ(pi_get_file_type(&pipe_), 0);
        EXPECT_EQ(pi_get_checked_range_list(&pipe_, 0, 0), nullptr);
        EXPECT_EQ(pi_get_pipe_interface_type(&pipe_), s.type);
    }
    // The index comes from the third argument of pi_init_pipe_interface, 2 for tableless; a null
    // interface answers -1, the same value other tests pass when they have no file index.
    EXPECT_EQ(pi_get_file_index(nullptr), -1);
    EXPECT_EQ(pi_get_file_index(&tableless), 2);
    EXPECT_EQ(pi_get_pipe_interface_type(nullptr), PIPE_INTERFACE_NONE);
    // With the handler gone and no interface set, the same call that gave 777 in the first
    // situation now falls back to 0.
    pi_set_upload_file_size_handler(nullptr);
    dp_set_pipe_interface(&pipe_, nullptr);
    EXPECT_EQ(pi_get_file_size(&pipe_), 0u) << "no upload side either";
}

// Receive buffers: without interface they come from and go back to the shared pool; where no slot
// takes them they must still go back (a put without a slot used to drop the buffer).
TEST_F(PipeInterface, BuffersNeverLeakWithoutASlot) {
    PIPE_FUNCTION_TABLE empty = {};
    PIPE_INTERFACE tableless, cleared;
    pi_init_pipe_interface(&tableless, PIPE_INTERFACE_COMMON, -1, nullptr, nullptr);
    pi_init_pipe_interface(&cleared, PIPE_INTERFACE_COMMON, -1, nullptr, &empty);

    // Any non-null address will do as a start value, and it is never dereferenced. It makes the
    // nullptr check below prove that the call itself cleared the pointer.
    u8* buffer = reinterpret_cast<u8*>(&empty);
    u32 length = 100;
    dp_set_pipe_interface(&pipe_, &tableless);
    // The call returns 0 although no buffer was given, so a caller has to look at the pointer and
    // not just at the return value.
    EXPECT_EQ(pi_get_data_buffer(&pipe_, &buffer, &length), 0);
    EXPECT_EQ(buffer, nullptr) << "nothing given, and the caller can tell";

    // by_put chooses the way back: pi_put_data when true, pi_free_data_buffer when false.
    struct Case {
        PIPE_INTERFACE* pipe_interface;
        bool by_put;
        const char* why;
    };
    const Case cases[] = {
        {nullptr, false, "free without interface"},
        {nullptr, true, "put without interface"},
        {&tableless, true, "put through an interface without table"},
        {&cleared, true, "put through an empty table"},
        {&cleared, false, "free through an empty table"},
    };
    const RANGE unit = {0, 1};
    for (const Case& c : cases) {
        // Each case takes its buffer with no interface set, hence from the shared pool, and only
        // then switches to the interface under test for giving it back.
        dp_set_pipe_interface(&pipe_, nullptr);
        length = 100;
        ASSERT_EQ(pi_get_data_buffer(&pipe_, &buffer, &length), SUCCESS) << c.why;
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(length, static_cast<u32>(DATA_UNIT_SIZE)) << "a whole unit from the pool";
        // Keeps the address, because the give-back call sets buffer to nullptr.
        u8* taken = buffer;
        dp_set_pipe_interface(&pipe_, c.pipe_interface);
        // The put passes both the 100 bytes asked for and length, which by now is the whole unit
        // the pool handed out. The free gets that updated length as well.
        int ret = c.by_put ? pi_put_data(&pipe_, &unit, &buffer, 100, length, nullptr)
                           : pi_free_data_buffer(&pipe_, &buffer, length);
        EXPECT_EQ(ret, 0) << c.why;
        EXPECT_EQ(buffer, nullptr) << c.why;
        // The pool caches what comes back: the next buffer of the class is the same one.
        u8* again = nullptr;
        // Asks for 100 again so that the request falls into the same size class as the buffer just
        // returned; another class would not yield the same address.
        length = 100;
        ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &again), SUCCESS);
        EXPECT_EQ(again, taken) << c.why << ": the buffer went back to the pool";
        // Returned at once, so the check holds no buffer itself and the next case starts with the
        // pool in the same state.
        dm_free_buffer_to_data_buffer(length, &again);
    }
}

// A table's slots get the call's arguments and their results come back unchanged.
TEST_F(PipeInterface, CallsReachTheTable) {
    // Three full units of 16384 bytes and a tail of 10, 49162 bytes in all, so a size rounded to
    // units would not match.
    RecordingDataSide side(3 * 16384 + 10);
    RESOURCE source = {};
    init_resource_info(&source, RESOURCE_TYPE_HTTP);
    DATA_PIPE p;
    memset(&p, 0, sizeof p);
    ASSERT_EQ(init_pipe_info(&p, PIPE_TYPE_FTP, &source, side.owner()), SUCCESS);
    dp_set_pipe_interface(&p, side.pipe_interface());

    EXPECT_EQ(pi_get_file_size(&p), 3u * 16384 + 10);
    // Refuses one call only: the first pi_set_file_size gets 6160, the second succeeds and changes
    // the size. Both are recorded, which is why two calls are expected below.
    side.refuse_file_size(1, 6160);
    EXPECT_EQ(pi_set_file_size(&p, 16000), 6160) << "the data side's refusal passes through";
    EXPECT_EQ(pi_set_file_size(&p, 16000), 0);
    EXPECT_EQ(pi_get_file_size(&p), 16000u);
    ASSERT_EQ(side.file_size_calls().size(), 2u);
    EXPECT_EQ(side.file_size_calls()[0].pipe_type, PIPE_TYPE_FTP);

    u8* buffer = nullptr;
    // One byte more than a unit, so the granted length must round up to two units, 32768 bytes.
    // The first request uses up the single refusal.
    u32 length = 16384 + 1;
    side.refuse_buffers(1, DATA_BUFFER_ERR_FULL);
    EXPECT_EQ(pi_get_data_buffer(&p, &buffer, &length), DATA_BUFFER_ERR_FULL);
    EXPECT_EQ(pi_get_data_buffer(&p, &buffer, &length), 0);
    EXPECT_EQ(length, 2u * 16384);
    memset(buffer, 'a', length);
    // A range is a start unit and a count: {1, 2} covers units 1 and 2, bytes 16384 up to 49152,
    // and matches the two-unit buffer.
    const RANGE two = {1, 2};
    EXPECT_EQ(pi_put_data(&p, &two, &buffer, length, length, &source), 0);
    EXPECT_EQ(buffer, nullptr) << "the data side took the buffer";
    side.set_put_result(6176);
    length = 16384;
    pi_get_data_buffer(&p, &buffer, &length);
    // Unit 2 already lies inside {1, 2}, so this put is recorded as overlapped and the received
    // list stays {1, 2}. The put hands over the buffer even though it returns 6176, so the caller
    // must not free it afterwards.
    const RANGE again = {2, 1};
    EXPECT_EQ(pi_put_data(&p, &again, &buffer, length, length, &source), 6176);
    EXPECT_EQ(side.outstanding_buffers(), 0u) << "a refused put takes the buffer too";
    EXPECT_EQ(side.foreign_buffers(), 0u);

    ASSERT_EQ(side.puts().size(), 2u);
    EXPECT_EQ(side.puts()[0].range, two);
    EXPECT_EQ(side.puts()[0].resource, &source);
    EXPECT_EQ(side.puts()[0].pipe, &p);
    EXPECT_TRUE(side.puts()[1].overlapped);
    EXPECT_EQ(side.received(), (std::vector<RANGE>{{1, 2}}));
    // Expected content: unit 0 was never put and stays zero, units 1 and 2 hold 'a', which makes
    // 49152 bytes.
    std::vector<u8> written(16384, 0);
    written.resize(3 * 16384, 'a');
    EXPECT_EQ(side.file_bytes(), written) << "written at the range's unit";

    u8 back[16384];
    RANGE_DATA_BUFFER read = {{2, 1}, 0, sizeof back, back};
    // Static so that the lambda can write to it without a capture; a capturing lambda would not
    // convert to the plain callback pointer. Being static it keeps its value between runs, hence
    // the separate reset.
    static u32 read_length;
    read_length = 0;
    auto note_length = [](TMP_FILE*, void*, RANGE_DATA_BUFFER*, int, u32 n) { read_length = n; return 0; };
    EXPECT_EQ(pi_pipe_read_data_buffer(&p, &read, note_length, nullptr), 0);
    EXPECT_EQ(read_length, 16384u);
    EXPECT_EQ(back[0], 'a');
    // Unit 3 is just past the received units 1 and 2, so the read fails with -1.
    read.range = {3, 1};
    EXPECT_EQ(pi_pipe_read_data_buffer(&p, &read, note_length, nullptr), -1) << "nothing received there";
    side.set_file_type(1);
    EXPECT_EQ(pi_get_file_type(&p), 1);
    EXPECT_EQ(pi_get_checked_range_list(&p, 1, 2), side.table()->get_checked_range_list(&p, 0, 0));
    side.on_notify([](DATA_PIPE*) { return 42; });
    EXPECT_EQ(pi_notify_dispatch_data_finish(&p), 42);
    EXPECT_EQ(side.notifications(), 1u);
    // TearDown looks after pipe_ only, so this local pipe has to be uninitialised here.
    uninit_pipe_info(&p);
}

// One recorded call of take_url. The URL is copied by its given length, so the record does not
// depend on the caller's memory or on a terminating zero.
struct TaskCall {
    TASK* task;
    std::string url;
    i32 file_index;
    u32 is_origin;
};
std::vector<TaskCall> g_task_calls;
// Answers 0, the opposite of the default 1, so the result tells whether the registered ops or the
// fallback replied.
int hub_pending(TASK*) { return 0; }
int take_url(TASK* task, i32 file_index, const char* url, u32 length, const char*, u32, u32 is_origin, i32) {
    g_task_calls.push_back({task, std::string(url, length), file_index, is_origin});
    return 7172;
}

TEST_F(PipeInterface, TaskAnswers) {
    TASK task = {};
    const char url[] = "ftp://127.0.0.1/a.iso";
    EXPECT_EQ(pi_task_is_shub_ok(&task), 1) << "no task module: nothing to wait for";
    EXPECT_EQ(pi_task_get_file_size_after_data(&task), 0);
    // sizeof counts the terminating zero of the literal, so one is subtracted to pass the text
    // length.
    EXPECT_EQ(pi_task_add_server_resource(&task, -1, url, sizeof url - 1, nullptr, 0, 0, 0), -1)
        << "nobody takes the URL";

    PIPE_TASK_OPS ops = {};
    ops.is_shub_ok = hub_pending;
    ops.add_server_resource = take_url;
    pi_set_task_ops(&ops);
    EXPECT_EQ(pi_task_is_shub_ok(&task), 0);
    // hub_pending is registered at this point and would answer 0, so the 1 shows that a null task
    // is settled before the ops are asked.
    EXPECT_EQ(pi_task_is_shub_ok(nullptr), 1) << "a pipe without task never waits for its hub";
    EXPECT_EQ(pi_task_add_server_resource(&task, 2, url, sizeof url - 1, nullptr, 0, 1, 0), 7172);
    ASSERT_EQ(g_task_calls.size(), 1u);
    EXPECT_EQ(g_task_calls[0].task, &task);
    EXPECT_EQ(g_task_calls[0].url, url);
    EXPECT_EQ(g_task_calls[0].file_index, 2);
    EXPECT_EQ(g_task_calls[0].is_origin, 1u);
    // The ops are shared state and this struct is local to the test. Unregistering it brings back
    // the default answer, which the next line checks.
    pi_set_task_ops(nullptr);
    EXPECT_EQ(pi_task_is_shub_ok(&task), 1);
}

// Pipe kinds that record the ranges the common table hands them.
struct KindCall {
    i32 pipe_type;
    RANGE range;
    u32 cancel;
};
std::vector<KindCall> g_kind_calls;
// Only HTTP answers with a non-zero code, so the table of cases can tell a passed-on result from a
// plain 0.
int record_change(DATA_PIPE* pipe, const RANGE* range, u32 cancel) {
    g_kind_calls.push_back({pipe->pipe_type, *range, cancel});
    return pipe->pipe_type == PIPE_TYPE_HTTP ? 9228 : 0;
}

TEST_F(PipeInterface, CommonChangeRangeByPipeType) {
    PIPE_KIND_OPS kind = {};
    kind.change_ranges = record_change;
    // The handler is registered for BitTorrent and eMule too. When no call arrives for those
    // types, the common table held it back, not a missing kind.
    for (i32 type = PIPE_TYPE_P2P; type <= PIPE_TYPE_EMULE; ++type) ASSERT_EQ(pk_register_pipe_kind(type, &kind), 0);
    ASSERT_EQ(build_globla_pipe_function_table(), 0);
    PIPE_INTERFACE common;
    pi_init_pipe_interface(&common, PIPE_INTERFACE_COMMON, -1, nullptr, pft_get_common_pipe_function_table());
    dp_set_pipe_interface(&pipe_, &common);

    struct Case {
        i32 pipe_type;
        bool reaches_kind;
        int result;
    };
    const Case cases[] = {
        {PIPE_TYPE_P2P, true, 0},
        {PIPE_TYPE_HTTP, true, 9228},  // the pipe's own refusal comes back unchanged
        {PIPE_TYPE_FTP, true, 0},
        {PIPE_TYPE_BT, false, 0},
        {PIPE_TYPE_EMULE, false, 0},
    };
    const RANGE r = {8, 2};
    for (const Case& c : cases) {
        g_kind_calls.clear();
        // Only the type field changes; the pipe stays the one SetUp initialised, since the common
        // table picks the kind by this field.
        pipe_.pipe_type = c.pipe_type;
        EXPECT_EQ(pi_pipe_change_range(&pipe_, &r, 1), c.result) << c.pipe_type;
        ASSERT_EQ(g_kind_calls.size(), c.reaches_kind ? 1u : 0u) << c.pipe_type;
        if (c.reaches_kind) {
            EXPECT_EQ(g_kind_calls[0].range, r);
            EXPECT_EQ(g_kind_calls[0].cancel, 1u);
        }
    }
    pk_register_pipe_kind(PIPE_TYPE_HTTP, nullptr);
    g_kind_calls.clear();
    // The loop above left the type at eMule, which would return 0 without a call anyway. Going
    // back to HTTP makes the missing kind the reason for the 0.
    pipe_.pipe_type = PIPE_TYPE_HTTP;
    EXPECT_EQ(pi_pipe_change_range(&pipe_, &r, 0), 0) << "no HTTP kind yet: nothing taken, nothing failed";
    EXPECT_TRUE(g_kind_calls.empty());

    RANGE out = {0, 0};
    EXPECT_EQ(pi_pipe_get_dispatcher_range(&pipe_, &r, &out), 0);
    EXPECT_EQ(out, r) << "one space for a P2SP task";
    out = {0, 0};
    EXPECT_EQ(pi_pipe_set_dispatcher_range(&pipe_, &r, &out), 0);
    EXPECT_EQ(out, r);
    // Kinds and shared tables outlive the test. Both are emptied so that later tests do not reach
    // record_change or find slots already filled.
    for (i32 type = PIPE_TYPE_P2P; type <= PIPE_TYPE_EMULE; ++type) pk_register_pipe_kind(type, nullptr);
    clear_globla_pipe_function_table();
}

// The table as its twelve slots, in order.
constexpr size_t kSlots = 12;
// filled() copies the table as an array of function pointers, which works only if the table holds
// exactly that many and nothing else. A slot added to the table stops the build here until kSlots
// and the registrars follow.
static_assert(sizeof(PIPE_FUNCTION_TABLE) == kSlots * sizeof(void (*)()), "twelve pointer slots");
std::vector<bool> filled(const PIPE_FUNCTION_TABLE& table) {
    void (*slots[kSlots])();
    // Copying the bytes lets the slots be walked by index despite their different signatures; they
    // are only compared with null, never called.
    memcpy(slots, &table, sizeof slots);
    std::vector<bool> out;
    for (auto slot : slots) out.push_back(slot != nullptr);
    return out;
}
// Builds the expected pattern for filled(): only({0, 1, 2}) is true in the first three places and
// false in the other nine. Indexes must stay below kSlots, as operator[] does not check them.
std::vector<bool> only(std::initializer_list<size_t> set) {
    std::vector<bool> out(kSlots, false);
    for (size_t i : set) out[i] = true;
    return out;
}

u64 some_size(DATA_PIPE*) { return 1; }
int some_pipe_op(DATA_PIPE*) { return 0; }

TEST_F(PipeInterface, RegistryFillsSlotsInOrder) {
    using Register = std::function<int(PIPE_FUNCTION_TABLE*)>;
    auto no_file = [](DATA_PIPE*, RANGE_DATA_BUFFER*, FM_READ_CALLBACK, void*) { return 0; };
    // The return type is spelled out because a bare nullptr would be deduced as nullptr_t, and the
    // lambda would not match the slot's signature.
    auto no_list = [](DATA_PIPE*, u32, u32) -> RANGE_LIST* { return nullptr; };
    // The position in this array is the slot number the test expects, so the entries must keep the
    // table's order. Further down, 3 stands for the file size getter and 7 for the put handler.
    const Register registrars[kSlots] = {
        [](PIPE_FUNCTION_TABLE* t) { return pft_register_change_range_handler(t, common_pipe_change_range_handler); },
        [](PIPE_FUNCTION_TABLE* t) {
            return pft_register_get_dispatcher_range_handler(t, common_pipe_get_dispatcher_range_handler);
        },
        [](PIPE_FUNCTION_TABLE* t) {
            return pft_register_set_dispatcher_range_handler(t, common_pipe_set_dispatcher_range_handler);
        },
        [](PIPE_FUNCTION_TABLE* t) { return pft_register_get_file_size_handler(t, some_size); },
        [](PIPE_FUNCTION_TABLE* t) {
            return pft_register_set_file_size_handler(t, [](DATA_PIPE*, u64) { return 0; });
        },
        [](PIPE_FUNCTION_TABLE* t) {
            return pft_register_get_data_buffer_handler(t, [](DATA_PIPE*, u8**, u32*) { return 0; });
        },
        [](PIPE_FUNCTION_TABLE* t) {
            return pft_register_free_data_buffer_handler(t, [](DATA_PIPE*, u8**, u32) { return 0; });
        },
        [](PIPE_FUNCTION_TABLE* t) {
            return pft_register_put_data_handler(
                t, [](DATA_PIPE*, const RANGE*, u8**, u32, u32, RESOURCE*) { return 0; });
        },
        [no_file](PIPE_FUNCTION_TABLE* t) { return pft_register_read_data_handler(t, no_file); },
        [](PIPE_FUNCTION_TABLE* t) { return pft_register_notify_dispatch_data_finish_handler(t, some_pipe_op); },
        [](PIPE_FUNCTION_TABLE* t) { return pft_register_get_file_type_handler(t, some_pipe_op); },
        [no_list](PIPE_FUNCTION_TABLE* t) { return pft_register_get_checked_range_list_handler(t, no_list); },
    };
    PIPE_FUNCTION_TABLE all = {};
    for (size_t i = 0; i < kSlots; ++i) {
        // A fresh table for each registrar shows a write to a wrong or second slot, which the
        // shared table all would hide.
        PIPE_FUNCTION_TABLE one = {};
        ASSERT_EQ(registrars[i](&one), 0);
        EXPECT_EQ(filled(one), only({i})) << "registrar " << i << " fills slot " << i << " alone";
        EXPECT_EQ(registrars[i](nullptr), ERR_INVALID_ARGUMENT);
        // Gathers all twelve handlers in one table, so the clear after the loop has every slot to
        // empty.
        registrars[i](&all);
    }
    EXPECT_EQ(pft_clear_func_table(&all), 0);
    EXPECT_EQ(filled(all), only({}));

    // The shared tables: the module start fills the common table's range slots only; the data side
    // and BitTorrent add theirs later, and the module stop empties everything.
    ASSERT_EQ(build_globla_pipe_function_table(), 0);
    EXPECT_EQ(filled(*pft_get_common_pipe_function_table()), only({0, 1, 2}));
    EXPECT_EQ(filled(*pft_get_speedup_pipe_function_table()), only({}));
    EXPECT_EQ(filled(*pft_get_bt_pipe_function_table()), only({}));
    // After the build the speedup and BitTorrent tables are still empty, so each shared table gets
    // a handler here; otherwise the check after the clear would prove nothing for those two.
    registrars[7](pft_get_common_pipe_function_table());
    registrars[3](pft_get_speedup_pipe_function_table());
    registrars[3](pft_get_bt_pipe_function_table());
    ASSERT_EQ(clear_globla_pipe_function_table(), 0);
    for (PIPE_FUNCTION_TABLE* t : {pft_get_common_pipe_function_table(), pft_get_speedup_pipe_function_table(),
                                   pft_get_bt_pipe_function_table()})
        EXPECT_EQ(filled(*t), only({}));
}

}  // namespace
