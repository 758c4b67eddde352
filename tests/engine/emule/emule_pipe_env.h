// The pipe-device suites' environment: an engine started through kx_init, the client protocol's
// handlers played by the test (they record every packet, error and data unit, take sending-part
// heads as the peer pipe does and hand units to a recording data side), a test pipe over that
// side, and waits. The handlers run on the engine thread; the record is read under its lock.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect/pipe_interface.h"
#include "engine/emule/emule_pipe_device.h"
#include "engine/emule/emule_resource.h"
#include "platform/bytebuffer.h"
#include "platform/memory.h"
#include "platform/range.h"
#include "tests/support/engine_env.h"
#include "tests/support/recording_data_side.h"

namespace kxm_test {

// What the handlers saw.
struct PipeRecord {
    struct Packet {
        u8 protocol;
        u8 opcode;
        u32 length;  // from the opcode on
        std::vector<u8> bytes;
    };
    std::mutex lock;
    std::vector<Packet> packets;
    std::vector<int> errors;
    std::vector<u32> units;  // lengths of the units handed on
    std::vector<void*> resumed;
    std::vector<u32> waits;  // low ids asked for through the server
    u32 connects = 0;

    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        packets.clear();
        errors.clear();
        units.clear();
        resumed.clear();
        waits.clear();
        connects = 0;
    }
    template <typename T>
    T read(const std::function<T(PipeRecord&)>& fn) {
        std::lock_guard<std::mutex> hold(lock);
        return fn(*this);
    }
    size_t packet_count() { return read<size_t>([](PipeRecord& r) { return r.packets.size(); }); }
    std::vector<int> error_list() { return read<std::vector<int>>([](PipeRecord& r) { return r.errors; }); }
    std::vector<u32> unit_list() { return read<std::vector<u32>>([](PipeRecord& r) { return r.units; }); }

    static PipeRecord& get() {
        static PipeRecord record;
        return record;
    }
};

// Polls pred every 10 ms for up to ms.
inline bool wait_until(const std::function<bool()>& pred, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// The peer pipe's part, as the tests play it.
struct TestHandlers {
    // A sending-part head: the block continues the pipe's place when it starts where the unit in
    // the device ends; its data are received as the packet's length says they follow.
    static int take_data_head(EMULE_PIPE_DEVICE* device, const char* packet, u32 length) {
        char* cursor = const_cast<char*>(packet) + 1 + 16;
        i32 remaining = static_cast<i32>(length) - 17;
        u64 start = 0, end = 0;
        if (static_cast<u8>(packet[0]) == EMULE_OP_SENDING_PART_64) {
            i64 s = 0, e = 0;
            if (yb_get_int64_from_lt(&cursor, &remaining, &s) != SUCCESS ||
                yb_get_int64_from_lt(&cursor, &remaining, &e) != SUCCESS)
                return ERR_BUFFER_TOO_SMALL;
            start = static_cast<u64>(s);
            end = static_cast<u64>(e);
        } else {
            i32 s = 0, e = 0;
            if (yb_get_int32_from_lt(&cursor, &remaining, &s) != SUCCESS ||
                yb_get_int32_from_lt(&cursor, &remaining, &e) != SUCCESS)
                return ERR_BUFFER_TOO_SMALL;
            start = static_cast<u32>(s);
            end = static_cast<u32>(e);
        }
        device->contiguous = start == device->expected_offset + device->unit_fill ? 1 : 0;
        const u64 bytes = end >= start ? end - start : 0xFFFFFFFFull;
        return emule_pipe_device_recv_data(device, bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(bytes));
    }
    static int note(u8 protocol, EMULE_PIPE_DEVICE* device, char* packet, u32 length) {
        {
            PipeRecord& r = PipeRecord::get();
            std::lock_guard<std::mutex> hold(r.lock);
            r.packets.push_back({protocol, static_cast<u8>(packet[0]), length,
                                 std::vector<u8>(packet, packet + length)});
        }
        const u8 opcode = static_cast<u8>(packet[0]);
        if (opcode == EMULE_OP_SENDING_PART || opcode == EMULE_OP_SENDING_PART_64)
            return take_data_head(device, packet, length);
        return SUCCESS;
    }
    static int edonkey(EMULE_PIPE_DEVICE* device, char* packet, u32 length) {
        return note(EMULE_PROTOCOL_EDONKEY, device, packet, length);
    }
    static int emule(EMULE_PIPE* pipe, char* packet, u32 length) {
        return note(EMULE_PROTOCOL_EMULE, pipe->device, packet, length);
    }
    static int connected(EMULE_PIPE*) {
        PipeRecord& r = PipeRecord::get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.connects++;
        return SUCCESS;
    }
    // The pipe fails: it records why and closes its device.
    static int error(EMULE_PIPE* pipe, int code) {
        {
            PipeRecord& r = PipeRecord::get();
            std::lock_guard<std::mutex> hold(r.lock);
            r.errors.push_back(code);
        }
        dp_set_state(&pipe->data_pipe, PIPE_STATE_FAILED);
        return emule_pipe_device_close(pipe->device);
    }
    // A whole unit goes to the data side at the pipe's range, which moves on by one unit.
    static int unit(EMULE_PIPE* pipe, u8** buffer, u32 length, u32 buffer_size) {
        {
            PipeRecord& r = PipeRecord::get();
            std::lock_guard<std::mutex> hold(r.lock);
            r.units.push_back(length);
        }
        DATA_PIPE* head = &pipe->data_pipe;
        const RANGE range = {head->download_range.index, 1};
        pi_put_data(head, &range, buffer, length, buffer_size, head->resource);
        head->download_range.index++;
        if (head->download_range.num > 0) head->download_range.num--;
        pipe->device->expected_offset += DATA_UNIT_SIZE;
        return SUCCESS;
    }
    static int resume(EMULE_UPLOAD_DEVICE* upload) {
        PipeRecord& r = PipeRecord::get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.resumed.push_back(upload);
        return SUCCESS;
    }
    static int wait_accept(EMULE_PIPE_DEVICE*, const EMULE_RESOURCE* resource) {
        PipeRecord& r = PipeRecord::get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.waits.push_back(resource->client_id);
        return SUCCESS;
    }
    static const EMULE_PIPE_DEVICE_HANDLERS* table() {
        static const EMULE_PIPE_DEVICE_HANDLERS handlers = {edonkey, emule, connected, error, unit, resume, wait_accept};
        return &handlers;
    }
};

// A pipe of the test over a recording data side, downloading from unit 0.
class TestPipe {
public:
    explicit TestPipe(u64 file_size = 40 * DATA_UNIT_SIZE) : side_(file_size) {
        on_engine([this] {
            void* block = nullptr;
            if (yb_malloc(sizeof(EMULE_PIPE), &block) != SUCCESS) return -1;
            pipe_ = static_cast<EMULE_PIPE*>(block);
            memset(pipe_, 0, sizeof(*pipe_));
            memset(&resource_, 0, sizeof(resource_));
            init_resource_info(&resource_.head, RESOURCE_TYPE_EMULE);
            init_pipe_info(&pipe_->data_pipe, PIPE_TYPE_EMULE, &resource_.head, side_.owner());
            dp_set_pipe_interface(&pipe_->data_pipe, side_.pipe_interface());
            pipe_->data_pipe.download_range = {0, 40};
            return 0;
        });
    }
    ~TestPipe() {
        auto release = [this] {
            if (pipe_ == nullptr) return 0;
            emule_pipe_detach_emule_device(pipe_);
            uninit_pipe_info(&pipe_->data_pipe);
            yb_free(pipe_);
            pipe_ = nullptr;
            return 0;
        };
        // After the engine's stop (its force close took the device) the pipe goes here.
        if (!is_asyn_frame_running()) {
            release();
            return;
        }
        close();
        wait_until([this] { return device_gone(); });
        on_engine(release);
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;

    // A device of the pipe connects to 127.0.0.1:port by the connect choice (a high id).
    int connect(u16 port) {
        return on_engine([this, port] {
            EMULE_PIPE_DEVICE* device = nullptr;
            int ret = emule_pipe_device_create(&device);
            if (ret != SUCCESS) return ret;
            emule_pipe_attach_emule_device(pipe_, device);
            resource_.client_id = inet_addr("127.0.0.1");
            resource_.port = port;
            ret = emule_pipe_device_connect(device, &resource_);
            if (ret != SUCCESS) emule_pipe_device_close(device);
            return ret;
        });
    }
    void close() {
        on_engine([this] {
            if (pipe_ != nullptr && pipe_->device != nullptr) emule_pipe_device_close(pipe_->device);
            return 0;
        });
    }
    bool device_gone() {
        return on_engine([this] { return pipe_ == nullptr || pipe_->device == nullptr ? 1 : 0; }) == 1;
    }
    // Runs fn with the device on the engine thread (0 without one).
    int with_device(const std::function<int(EMULE_PIPE_DEVICE*)>& fn) {
        return on_engine([this, &fn] { return pipe_->device == nullptr ? 0 : fn(pipe_->device); });
    }
    EMULE_PIPE* pipe() { return pipe_; }
    RecordingDataSide& side() { return side_; }

private:
    RecordingDataSide side_;
    EMULE_PIPE* pipe_ = nullptr;
    EMULE_RESOURCE resource_ = {};
};

// The engine started for each test, the test's handlers in place.
class EmuleEngineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        PipeRecord::get().clear();
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        on_engine([] {
            emule_pipe_device_set_handlers(TestHandlers::table());
            return 0;
        });
    }
    void TearDown() override {
        on_engine([] {
            emule_pipe_device_set_handlers(nullptr);
            return 0;
        });
        EngineTest::TearDown();
    }
};

}  // namespace kxm_test
