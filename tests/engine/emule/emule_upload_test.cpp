// test-labels: unit
// The eMule upload device over a fake file and gate (the device's IO seam): how asked ranges are
// cut and queued, the two sending-part forms and the bytes they carry, reads that complete later,
// the gate's refusal and resume, and a close while a read is queued.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "engine/data/file_info_query.h"
#include "engine/emule/emule_errors.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_pipe.h"
#include "engine/emule/emule_upload.h"
#include "platform/memory.h"
#include "platform/os_init.h"

namespace {

u8 file_byte(u64 offset) { return static_cast<u8>((offset * 131 + 7) % 251); }

// The fake side: a file of `size` bytes, reads answered at once or queued, a gate that may refuse.
struct Fake {
    u64 size = 1 << 20;
    bool queue_reads = false;
    bool gate_full = false;
    int buffers_out = 0;
    std::vector<std::vector<u8>> sent;
    std::deque<std::pair<RANGE_DATA_BUFFER*, void*>> queued;
    std::vector<u32> units_read;

    static Fake& get() {
        static Fake f;
        return f;
    }
    static int get_buffer(EMULE_PIPE*, u8** buffer, u32* length) {
        void* block = nullptr;
        yb_malloc(16384, &block);
        *buffer = static_cast<u8*>(block);
        *length = 16384;
        get().buffers_out++;
        return SUCCESS;
    }
    static int free_buffer(EMULE_PIPE*, u8** buffer, u32) {
        yb_free(*buffer);
        *buffer = nullptr;
        get().buffers_out--;
        return SUCCESS;
    }
    static void fill(RANGE_DATA_BUFFER* request) {
        const u64 start = static_cast<u64>(request->range.index) * 16384;
        for (u32 i = 0; i < request->data_length; ++i) request->buffer[i] = file_byte(start + i);
    }
    static int read(EMULE_PIPE*, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK, void* user) {
        get().units_read.push_back(request->range.index);
        if (get().queue_reads) {
            get().queued.push_back({request, user});
            return FILE_INFO_READ_QUEUED;
        }
        fill(request);
        return SUCCESS;
    }
    static int flush(EMULE_PIPE*) { return SUCCESS; }
    static int send(EMULE_PIPE*, char* buffer, u32 length, EMULE_UPLOAD_DEVICE*) {
        if (get().gate_full) return ERR_EMULE_SEND_BUSY;
        get().sent.emplace_back(buffer, buffer + length);
        yb_free(buffer);
        return SUCCESS;
    }
    static u64 file_size(EMULE_PIPE*) { return get().size; }
    static int file_hash(EMULE_PIPE*, u8 out[16]) {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<u8>(0xA0 + i);
        return SUCCESS;
    }
    // Completes the oldest queued read.
    static void complete_one() {
        auto [request, user] = get().queued.front();
        get().queued.pop_front();
        fill(request);
        emule_upload_read_data_callback(nullptr, user, request, SUCCESS, request->data_length);
    }
};

const EMULE_UPLOAD_IO kFakeIo = {Fake::get_buffer, Fake::free_buffer, Fake::read,      Fake::flush,
                                 Fake::send,       Fake::file_size,   Fake::file_hash};

u64 le(const std::vector<u8>& b, size_t at, int n) {
    u64 v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

class EmuleUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    void SetUp() override {
        ASSERT_EQ(emule_init_memory_slab(), SUCCESS);
        Fake::get() = Fake();
        emule_upload_set_io_for_test(&kFakeIo);
        ASSERT_EQ(emule_upload_device_create(&device_, &pipe_), SUCCESS);
    }
    void TearDown() override {
        emule_upload_device_close(&device_);
        EXPECT_EQ(emule_pool_live_count(EMULE_POOL_UPLOAD_REQUEST), 0u);
        emule_upload_set_io_for_test(nullptr);
        emule_uninit_memory_slab();
    }
    // Lengths of the pending requests in order.
    std::vector<u32> pending() {
        std::vector<u32> out;
        for (LIST_NODE* n = device_->requests.next; n != &device_->requests; n = n->next)
            out.push_back(static_cast<EMULE_UPLOAD_REQUEST*>(n->element)->length);
        return out;
    }
    // A sent packet's range and whether its data is the file's.
    void expect_packet(const std::vector<u8>& p, u64 start, u32 length) {
        const bool wide = start + length >= (1ull << 32);
        const u32 head = wide ? 38 : 30;
        ASSERT_EQ(p.size(), head + length);
        EXPECT_EQ(p[0], wide ? 0xC5 : 0xE3);
        EXPECT_EQ(le(p, 1, 4), length + head - 5);
        EXPECT_EQ(p[5], wide ? 0xA2 : 0x46);
        EXPECT_EQ(p[6], 0xA0);
        EXPECT_EQ(le(p, 22, wide ? 8 : 4), start);
        EXPECT_EQ(le(p, wide ? 30 : 26, wide ? 8 : 4), start + length);
        u32 wrong = 0;
        for (u32 i = 0; i < length; ++i) wrong += p[head + i] != file_byte(start + i) ? 1 : 0;
        EXPECT_EQ(wrong, 0u) << "data of the packet at " << start;
    }

    EMULE_PIPE pipe_ = {};
    EMULE_UPLOAD_DEVICE* device_ = nullptr;
};

TEST_F(EmuleUpload, RangesAreCutIntoBlocks) {
    struct Row {
        u64 start, end;
        std::vector<u32> lengths;
    };
    const std::vector<Row> rows = {
        {0, 40000, {16384, 16384, 7232}},
        {0, 184321, {}},
        {0, 184320, {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 4096}},
        {100, 100, {}},
        {200, 100, {}},
        {5, 6, {1}},
    };
    for (const Row& row : rows) {
        LIST requests;
        list_init(&requests);
        ASSERT_EQ(emule_pipe_add_upload_req(&requests, row.start, row.end), SUCCESS);
        std::vector<u32> got;
        void* element = nullptr;
        while (list_pop(&requests, &element) == SUCCESS && element != nullptr) {
            got.push_back(static_cast<EMULE_UPLOAD_REQUEST*>(element)->length);
            emule_free_upload_request_slip(static_cast<EMULE_UPLOAD_REQUEST*>(element));
        }
        EXPECT_EQ(got, row.lengths) << row.start << "-" << row.end;
    }
}

// The first piece goes out at once (reads answered at once); the same range asked again is not
// queued twice; every packet carries the file's bytes.
TEST_F(EmuleUpload, RequestsAreSentOnceWithTheFilesBytes) {
    Fake::get().gate_full = true;  // hold the first packet so the rest stay queued
    ASSERT_EQ(emule_upload_recv_request(device_, 1000, 41000, 0, 0, 0, 0), SUCCESS);
    ASSERT_EQ(emule_upload_recv_request(device_, 1000, 41000, 0, 0, 0, 0), SUCCESS);
    EXPECT_EQ(pending(), (std::vector<u32>{16384, 7232}));
    Fake::get().gate_full = false;
    ASSERT_EQ(emule_upload_process_call_back(device_), SUCCESS);
    ASSERT_EQ(Fake::get().sent.size(), 3u);
    expect_packet(Fake::get().sent[0], 1000, 16384);
    expect_packet(Fake::get().sent[1], 17384, 16384);
    expect_packet(Fake::get().sent[2], 33768, 7232);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(device_->sending, 0u);
}

// Peers ask again for the blocks still due: a piece already sent is not sent twice, a new one
// beside it is.
TEST_F(EmuleUpload, APieceSentIsNotSentAgainWhenAskedAgain) {
    ASSERT_EQ(emule_upload_recv_request(device_, 0, 32768, 0, 0, 0, 0), SUCCESS);
    ASSERT_EQ(Fake::get().sent.size(), 2u);
    ASSERT_EQ(emule_upload_recv_request(device_, 0, 32768, 32768, 40000, 0, 0), SUCCESS);
    ASSERT_EQ(Fake::get().sent.size(), 3u);
    expect_packet(Fake::get().sent[2], 32768, 7232);
    EXPECT_TRUE(pending().empty());
}

// Start 4,294,950,912 with 16,384 bytes ends at 2^32: the 64-bit form.
TEST_F(EmuleUpload, PieceEndingAtFourGibUsesTheWideForm) {
    Fake::get().size = 5ull << 30;
    ASSERT_EQ(emule_upload_recv_request(device_, 4294950912ull, 4294967296ull, 4294967296ull - 32768, 4294967296ull - 16384,
                                        0, 0),
              SUCCESS);
    ASSERT_EQ(Fake::get().sent.size(), 2u);
    expect_packet(Fake::get().sent[0], 4294950912ull, 16384);
    EXPECT_EQ(Fake::get().sent[0][0], 0xC5);
    expect_packet(Fake::get().sent[1], 4294967296ull - 32768, 16384);
    EXPECT_EQ(Fake::get().sent[1][0], 0xE3);
}

// A piece across two units is read from both; reads queued complete it later; the file's last
// partial unit is read with its own length.
TEST_F(EmuleUpload, QueuedReadsFillThePacket) {
    Fake::get().size = 40000;
    Fake::get().queue_reads = true;
    ASSERT_EQ(emule_upload_recv_request(device_, 30000, 40000, 0, 0, 0, 0), SUCCESS);
    ASSERT_EQ(Fake::get().queued.size(), 1u);
    EXPECT_EQ(Fake::get().queued.front().first->data_length, 16384u);
    Fake::complete_one();
    ASSERT_EQ(Fake::get().queued.size(), 1u);
    EXPECT_EQ(Fake::get().queued.front().first->data_length, 40000u - 32768);
    Fake::complete_one();
    ASSERT_EQ(Fake::get().sent.size(), 1u);
    expect_packet(Fake::get().sent[0], 30000, 10000);
    EXPECT_EQ(Fake::get().units_read, (std::vector<u32>{1, 2}));
}

// Closing while a read is queued: the device stays until the read completes, then it and its
// buffer are freed and nothing is sent.
TEST_F(EmuleUpload, CloseDuringAQueuedReadFreesOnCompletion) {
    Fake::get().queue_reads = true;
    ASSERT_EQ(emule_upload_recv_request(device_, 0, 50000, 0, 0, 0, 0), SUCCESS);
    ASSERT_EQ(Fake::get().queued.size(), 1u);
    ASSERT_EQ(emule_upload_device_close(&device_), SUCCESS);
    EXPECT_EQ(device_, nullptr);
    EXPECT_EQ(pipe_.upload_device, nullptr);
    EXPECT_EQ(emule_pool_live_count(EMULE_POOL_UPLOAD_REQUEST), 0u);
    // The pipe may be gone by then: the buffer goes back as an orphan (to the heap here, as no
    // shared pool runs), which ASan checks.
    auto [request, user] = Fake::get().queued.front();
    Fake::get().queued.pop_front();
    emule_upload_read_data_callback(nullptr, user, request, SUCCESS, request->data_length);
    EXPECT_TRUE(Fake::get().sent.empty());
}

}  // namespace
