// test-labels: unit concurrency
// The FTP pipe's life without a server: what create, open, change of ranges and close refuse, and
// that a pipe frees itself however far it got.
#include "engine/connect/ftp_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include "engine/connect/ftp_errors.h"
#include "tests/engine/connect/ftp_fetch.h"

namespace kxm_test {
namespace {

// Drives the pipe functions directly against a source whose URL names a loopback port with no
// listener, so a connect from here is refused. Pipes and sources belong to the engine thread, so
// calls on them go through on_engine.
class FtpPipeLife : public FtpEngineTest {
protected:
    void SetUp() override {
        FtpEngineTest::SetUp();
        url_ = "ftp://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/f.bin";
        ASSERT_EQ(on_engine([&] {
                      return ftp_resource_create(url_.data(), static_cast<u32>(url_.size()), 1, &resource_);
                  }),
                  SUCCESS);
    }
    void TearDown() override {
        // The source goes while the engine still runs, because destroying it needs the engine
        // thread.
        on_engine([&] { return ftp_resource_destroy(&resource_); });
        FtpEngineTest::TearDown();
    }
    std::string url_;
    FTP_RESOURCE* resource_ = nullptr;
    RecordingDataSide side_;
};

TEST_F(FtpPipeLife, CreateRefusesWhatItCannotUse) {
    on_engine([&] {
        FTP_PIPE* pipe = nullptr;
        // A pointer that is already set is enough for the refusal. It points at no pipe, so create
        // must not follow it.
        FTP_PIPE* taken = reinterpret_cast<FTP_PIPE*>(&side_);
        EXPECT_EQ(ftp_pipe_create(side_.owner(), resource_, &taken), FTP_ERR_PIPE_EXISTS);
        EXPECT_EQ(ftp_pipe_create(side_.owner(), nullptr, &pipe), FTP_ERR_NOT_FTP_RESOURCE);
        // This is a bare RESOURCE, smaller than the type it is cast to, so create must judge the
        // type in the head before it reads any FTP field.
        RESOURCE http = {};
        init_resource_info(&http, RESOURCE_TYPE_HTTP);
        EXPECT_EQ(ftp_pipe_create(side_.owner(), reinterpret_cast<FTP_RESOURCE*>(&http), &pipe),
                  FTP_ERR_NOT_FTP_RESOURCE);
        EXPECT_EQ(ftp_pipe_create(nullptr, resource_, &pipe), FTP_ERR_NO_OWNER);
        // The refused calls left the output pointer as it was.
        EXPECT_EQ(pipe, nullptr);
        // The same holds for pipes: open, change of ranges and close check pipe_type first, and
        // close reports a null pointer with the same error.
        DATA_PIPE other = {};
        other.pipe_type = PIPE_TYPE_HTTP;
        auto* not_ftp = reinterpret_cast<FTP_PIPE*>(&other);
        RANGE range = {0, 1};
        EXPECT_EQ(ftp_pipe_open(not_ftp), FTP_ERR_NOT_FTP_PIPE);
        EXPECT_EQ(ftp_pipe_change_ranges(not_ftp, &range), FTP_ERR_NOT_FTP_PIPE);
        EXPECT_EQ(ftp_pipe_close(not_ftp), FTP_ERR_NOT_FTP_PIPE);
        EXPECT_EQ(ftp_pipe_close(nullptr), FTP_ERR_NOT_FTP_PIPE);
        return 0;
    });
}

TEST_F(FtpPipeLife, ANewPipeClosesAtOnce) {
    on_engine([&] {
        FTP_PIPE* pipe = nullptr;
        EXPECT_EQ(ftp_pipe_create(side_.owner(), resource_, &pipe), SUCCESS);
        EXPECT_EQ(pipe->head.pipe_type, PIPE_TYPE_FTP);
        EXPECT_EQ(pipe->head.is_support_range, 1u);
        EXPECT_EQ(pipe->head.is_keep_connection, 1u);
        EXPECT_EQ(pipe->receive_units, static_cast<u32>(FTP_MAX_RECEIVE_UNITS)) << "the largest buffer by default";
        EXPECT_EQ(ftp_pipe_live_count(), 1u);
        // A range of zero units assigns no work, so it is refused even at a valid index.
        RANGE empty = {3, 0};
        EXPECT_EQ(ftp_pipe_change_ranges(pipe, &empty), FTP_ERR_NO_RANGE);
        // With no socket operation outstanding, close frees the record inside the call, and pipe
        // must not be used afterwards.
        EXPECT_EQ(ftp_pipe_close(pipe), SUCCESS);
        EXPECT_EQ(ftp_pipe_live_count(), 0u) << "nothing was outstanding";
        return 0;
    });
}

// A close still waiting for the callbacks of its socket operations when the engine loop ends (they
// never come) does not keep the record: the engine's stop frees it and closes its socket.
TEST_F(FtpPipeLife, ACloseLeftWaitingAtTheStopIsFreed) {
    // A real descriptor, so that the kernel can be asked below whether the stop closed it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    on_engine([&] {
        FTP_PIPE* pipe = nullptr;
        EXPECT_EQ(ftp_pipe_create(side_.owner(), resource_, &pipe), SUCCESS);
        pipe->control_socket = static_cast<SOCKET_PROXY_SOCKET>(fd);
        pipe->control_ops = 1;  // a reply read whose callback the loop will never deliver
        EXPECT_EQ(ftp_pipe_close(pipe), SUCCESS);
        EXPECT_EQ(ftp_pipe_live_count(), 1u) << "the close waits for the read";
        // The source goes now, because the engine thread ends with the stop below. The closed
        // pipe's record outlives it until then.
        return ftp_resource_destroy(&resource_);
    });
    kx_uninit();
    EXPECT_EQ(ftp_pipe_live_count(), 0u);
    // Checked before the engine starts again, which could open something else under the same
    // number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket was closed";
    ASSERT_EQ(kx_init(nullptr), SUCCESS);  // for the fixture's stop
}

TEST_F(FtpPipeLife, ReceiveUnitsSettingStaysWithinTheOwnersBuffers) {
    // The setting is clamped to 1..FTP_MAX_RECEIVE_UNITS: 3 stays 3, 0 and -4 become 1, and 64 is
    // cut to the maximum. It is read at create, so each case makes a new pipe.
    const struct {
        int setting;
        u32 units;
    } cases[] = {{3, 3}, {0, 1}, {-4, 1}, {64, FTP_MAX_RECEIVE_UNITS}};
    for (const auto& c : cases) {
        on_engine([&] {
            settings_set_int_item("ftp_data_pipe.receive_ranges_number", c.setting);
            FTP_PIPE* pipe = nullptr;
            EXPECT_EQ(ftp_pipe_create(side_.owner(), resource_, &pipe), SUCCESS);
            EXPECT_EQ(pipe->receive_units, c.units) << c.setting;
            ftp_pipe_close(pipe);
            return 0;
        });
    }
}

TEST_F(FtpPipeLife, AFailedConnectFailsThePipeWithItsError) {
    FtpFetch fetch;
    // FtpFetch makes its own source from the URL, apart from the fixture's.
    ASSERT_EQ(fetch.start(url_), SUCCESS);
    // The answer is the same if the refusal has already arrived, as the second open further down
    // shows.
    EXPECT_EQ(on_engine([&] { return ftp_pipe_open(reinterpret_cast<FTP_PIPE*>(fetch.pipe())); }),
              FTP_ERR_WRONG_STATE)
        << "already connecting";
    FtpPipeView v = fetch.wait_settled();
    EXPECT_EQ(v.head_state, PIPE_STATE_FAILED);
    EXPECT_EQ(v.last_error, ECONNREFUSED);
    EXPECT_EQ(v.resource_error, ECONNREFUSED);
    EXPECT_EQ(v.resource_state, RESOURCE_STATE_NOT_CONNECTED) << "a refused connect does not kill the source";
    // Failure is final for a pipe: new ranges get the failed-pipe error, and another open gets the
    // wrong-state error.
    RANGE range = {0, 1};
    EXPECT_EQ(fetch.change_ranges(range), FTP_ERR_FAILED_PIPE);
    EXPECT_EQ(on_engine([&] { return ftp_pipe_open(reinterpret_cast<FTP_PIPE*>(fetch.pipe())); }),
              FTP_ERR_WRONG_STATE);
    fetch.close();
}

}  // namespace
}  // namespace kxm_test
