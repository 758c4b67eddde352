// Test bench of the FTP pipe suites: an engine started through its real start-up in a temporary
// folder, and one FTP pipe at a time on the recording data side, made and driven on the engine
// thread through the kind tables as the connect manager does. Assignments are handed out as the
// dispatcher would: one from a queue at each of the pipe's requests for work. Also the test's FTP
// server of either kind and a few byte and range helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/connect/ftp_pipe.h"
#include "engine/connect/pipe_interface.h"
#include "engine/connect/pipe_kind.h"
#include "engine/connect/resource_kind.h"
#include "tests/support/engine_env.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/recording_data_side.h"

namespace kxm_test {

// What a test reads of a pipe, copied on the engine thread.
struct FtpPipeView {
    i32 head_state = 0;
    i32 state = 0;
    i32 data_state = 0;
    i32 last_error = 0;
    u32 connected = 0;
    u32 is_keep_connection = 0;
    u32 is_support_range = 0;
    u32 waiting_for_buffer = 0;
    bool control_open = false;
    i32 resource_error = 0;
    i32 resource_state = 0;
    u64 server_file_size = 0;
    u32 dir_step = 0;
    u32 file_step = 0;
    std::string path;  // the URL's path as the pipe now has it
};

class FtpFetch {
public:
    // known_size: what the data side knows of the file before the pipe starts (0: nothing).
    explicit FtpFetch(u64 known_size = 0) : side_(known_size) {
        side_.on_notify([this](DATA_PIPE* pipe) {
            RANGE next = {0, 0};
            {
                std::lock_guard<std::mutex> hold(lock_);
                ++requests_;
                if (assignments_.empty()) return 0;
                next = assignments_.front();
                assignments_.pop_front();
            }
            return pi_pipe_change_range(pipe, &next, 0);
        });
    }
    ~FtpFetch() { close(); }
    FtpFetch(const FtpFetch&) = delete;
    FtpFetch& operator=(const FtpFetch&) = delete;

    RecordingDataSide& side() { return side_; }

    // Assignments handed out at the pipe's next requests for work, in order.
    void assign(std::initializer_list<RANGE> ranges) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const RANGE& r : ranges) assignments_.push_back(r);
    }
    u32 requests() const {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }

    // Creates the source and the pipe and opens it; the kind's results (0 when all went well).
    int start(const std::string& url, bool origin = true) {
        return on_engine([&] {
            RESOURCE_PARAM param = {};
            param.url = url.c_str();
            param.url_length = static_cast<u32>(url.size());
            param.is_origin = origin ? 1 : 0;
            int ret = rk_resource_create(RESOURCE_TYPE_FTP, &param, &resource_);
            if (ret != SUCCESS) return ret;
            ret = pk_pipe_create(PIPE_TYPE_FTP, side_.owner(), resource_, &pipe_);
            if (ret != SUCCESS) return ret;
            dp_set_pipe_interface(pipe_, side_.pipe_interface());
            return pk_pipe_open(pipe_);
        });
    }

    // A change of ranges as the dispatcher makes it, outside the pipe's requests.
    int change_ranges(RANGE range) {
        return on_engine([&] { return pi_pipe_change_range(pipe_, &range, 0); });
    }

    FtpPipeView view() {
        FtpPipeView v;
        on_engine([&] {
            auto* ftp = reinterpret_cast<FTP_PIPE*>(pipe_);
            v.head_state = ftp->head.state;
            v.state = ftp->state;
            v.data_state = ftp->data_state;
            v.last_error = ftp->last_error;
            v.connected = ftp->connected;
            v.is_keep_connection = ftp->head.is_keep_connection;
            v.is_support_range = ftp->head.is_support_range;
            v.waiting_for_buffer = ftp->waiting_for_buffer;
            v.control_open = ftp->control_socket != static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
            v.resource_error = ftp->resource->head.resource_err_code;
            v.resource_state = ftp->resource->head.resource_state;
            v.server_file_size = ftp->resource->server_file_size;
            v.dir_step = ftp->resource->url.convert_step;
            v.file_step = ftp->resource->url.convert_step_copy;
            v.path = ftp->resource->url.path;
            return 0;
        });
        return v;
    }

    // Waits (up to ms) until the pipe has failed or has nothing left to do: the transfer ended
    // with the connection kept, or the session ended with nothing assigned.
    FtpPipeView wait_settled(u32 ms = 20000) {
        FtpPipeView v;
        wait_for([&] {
            v = view();
            return v.head_state == PIPE_STATE_FAILED || v.state == FTP_STATE_IDLE_KEPT ||
                   (v.state == FTP_STATE_IDLE && !v.control_open && v.head_state != PIPE_STATE_IDLE);
        }, ms);
        return v;
    }

    // Closes the pipe as its owner does and waits until it has freed itself; then the source goes.
    void close() {
        if (pipe_ == nullptr && resource_ == nullptr) return;
        on_engine([&] {
            if (pipe_ != nullptr) pk_pipe_close(pipe_);
            pipe_ = nullptr;
            return 0;
        });
        EXPECT_TRUE(wait_for([] { return live_pipes() == 0; }, 10000)) << "the pipe never freed itself";
        on_engine([&] {
            if (resource_ != nullptr) rk_resource_destroy(&resource_);
            return 0;
        });
        EXPECT_EQ(side_.outstanding_buffers(), 0u) << "a receive buffer was not given back";
        EXPECT_EQ(side_.foreign_buffers(), 0u);
    }

    DATA_PIPE* pipe() { return pipe_; }

    static u32 live_pipes() {
        u32 n = 0;
        on_engine([&] {
            n = ftp_pipe_live_count();
            return 0;
        });
        return n;
    }

    static bool wait_for(const std::function<bool()>& done, u32 ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    RecordingDataSide side_;
    mutable std::mutex lock_;
    std::deque<RANGE> assignments_;
    u32 requests_ = 0;
    RESOURCE* resource_ = nullptr;
    DATA_PIPE* pipe_ = nullptr;
};

// The engine through its real start-up, for the length of each test.
class FtpEngineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }
};

constexpr u32 kUnit = DATA_UNIT_SIZE;
constexpr RANGE kWholeFile = {0, 0xFFFFFFFFu};  // what the dispatcher gives while no size is known

inline std::string sha256_of(const std::string& path) {
    return run_command("sha256sum '" + path + "'").substr(0, 64);
}

// The bytes of a file at offset (a sparse file is never read whole).
inline std::vector<u8> read_at(const std::string& path, u64 offset, u32 length) {
    std::vector<u8> bytes(length);
    int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t got = fd >= 0 ? pread(fd, bytes.data(), length, static_cast<off_t>(offset)) : -1;
    if (fd >= 0) ::close(fd);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

inline std::vector<u8> slice(const std::vector<u8>& data, u64 from, u64 length) {
    return std::vector<u8>(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + length));
}

inline bool same_ranges(const std::vector<RANGE>& got, const std::vector<RANGE>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].index != want[i].index || got[i].num != want[i].num) return false;
    }
    return true;
}

inline std::string describe(const std::vector<RANGE>& ranges) {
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

// The engine, and a folder served by the test's FTP servers.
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

}  // namespace kxm_test
