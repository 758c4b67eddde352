// test-labels: unit concurrency
#include "platform/share_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/errors.h"
#include "platform/thread.h"

// Everything runs on one thread, so each refusal comes from the board's own state and not from
// timing. The test holds one side, asks for the other and expects ERR_SHARE_BOARD_BUSY instead of
// a wait, then ends the held side before it tries again.
TEST(ShareBoard, EachSideKeepsTheOtherOut) {
    int data = 0;
    SHARE_BOARD* board = nullptr;
    ASSERT_EQ(init_customed_rw_sharebrd(&data, &board), SUCCESS);
    void* out = nullptr;

    ASSERT_EQ(cus_rws_begin_write_data(board, &out), SUCCESS);
    EXPECT_EQ(out, &data);
    // A non-null junk value goes into out first, so the null check after the refused call shows
    // that the call cleared it.
    out = &out;
    EXPECT_EQ(cus_rws_begin_read_data(board, &out), ERR_SHARE_BOARD_BUSY);
    EXPECT_EQ(out, nullptr);
    cus_rws_end_write_data(board);

    ASSERT_EQ(cus_rws_begin_read_data(board, &out), SUCCESS);
    EXPECT_EQ(out, &data);
    out = &out;
    EXPECT_EQ(cus_rws_begin_write_data(board, &out), ERR_SHARE_BOARD_BUSY);
    EXPECT_EQ(out, nullptr);
    cus_rws_end_read_data(board);
    // This write gets in only if the refused attempt above left no trace and the ended read
    // released the board.
    EXPECT_EQ(cus_rws_begin_write_data(board, &out), SUCCESS);
    cus_rws_end_write_data(board);

    // A null board is reported as busy. The blocking form is held to the same answer, so it has to
    // return instead of waiting.
    EXPECT_EQ(cus_rws_begin_read_data(nullptr, &out), ERR_SHARE_BOARD_BUSY);
    EXPECT_EQ(cus_rws_begin_read_data_block(nullptr, &out), ERR_SHARE_BOARD_BUSY);
    EXPECT_EQ(uninit_customed_rw_sharebrd(board), SUCCESS);
}

// Two readers on different threads may be inside together; the writer stays out until the last
// one has left, not only the first.
TEST(ShareBoard, WriterWaitsForTheLastOfSeveralReaders) {
    int data = 0;
    SHARE_BOARD* board = nullptr;
    ASSERT_EQ(init_customed_rw_sharebrd(&data, &board), SUCCESS);
    void* out = nullptr;
    ASSERT_EQ(cus_rws_begin_read_data(board, &out), SUCCESS);
    // The main thread is still inside its own read here, so success in this thread shows that
    // readers share the board.
    std::thread second([&] {
        void* mine = nullptr;
        EXPECT_EQ(cus_rws_begin_read_data(board, &mine), SUCCESS);
        EXPECT_EQ(mine, &data);
        cus_rws_end_read_data(board);
    });
    // Joining first fixes the order: the second reader has come and gone before the next steps,
    // whatever the scheduler does.
    second.join();
    // The same thread enters again while its first read is open. Readers inside go from 1 to 2,
    // then back to 1, where the write is still refused; the last end brings them to 0 and the
    // write succeeds.
    ASSERT_EQ(cus_rws_begin_read_data(board, &out), SUCCESS);
    cus_rws_end_read_data(board);
    EXPECT_EQ(cus_rws_begin_write_data(board, &out), ERR_SHARE_BOARD_BUSY);
    cus_rws_end_read_data(board);
    EXPECT_EQ(cus_rws_begin_write_data(board, &out), SUCCESS);
    cus_rws_end_write_data(board);
    EXPECT_EQ(uninit_customed_rw_sharebrd(board), SUCCESS);
}

// The same exclusion through the calls that take no board argument. They all work on the one board
// set up by init_default_rw_sharebrd, so both sides are ended before it is torn down.
TEST(ShareBoard, DefaultBoardGuardsItsData) {
    int table = 0;
    ASSERT_EQ(init_default_rw_sharebrd(&table), SUCCESS);
    void* out = nullptr;
    ASSERT_EQ(begin_write_data(&out), SUCCESS);
    EXPECT_EQ(out, &table);
    EXPECT_EQ(begin_read_data(&out), ERR_SHARE_BOARD_BUSY);
    end_write_data();
    // No writer is inside, so the blocking form returns at once; on this single thread nobody else
    // could end a wait.
    ASSERT_EQ(begin_read_data_block(&out), SUCCESS);
    EXPECT_EQ(out, &table);
    EXPECT_EQ(begin_write_data(&out), ERR_SHARE_BOARD_BUSY);
    end_read_data();
    EXPECT_EQ(uninit_default_rw_sharebrd(), SUCCESS);
}

TEST(ShareBoard, BlockingReadGetsInOnceTheWriterLeaves) {
    int data = 0;
    SHARE_BOARD* board = nullptr;
    ASSERT_EQ(init_customed_rw_sharebrd(&data, &board), SUCCESS);
    void* out = nullptr;
    ASSERT_EQ(cus_rws_begin_write_data(board, &out), SUCCESS);
    std::atomic<bool> reader_in{false};
    std::thread reader([&] {
        void* seen = nullptr;
        if (cus_rws_begin_read_data_block(board, &seen) == SUCCESS && seen == &data) reader_in = true;
        cus_rws_end_read_data(board);
    });
    // Gives the reader time to reach its blocking call. A reader that starts late also leaves the
    // flag false, so slow scheduling cannot fail the check below.
    yb_sleep(20);
    EXPECT_FALSE(reader_in.load()) << "the reader waits while the writer is inside";
    data = 42;
    cus_rws_end_write_data(board);
    reader.join();
    EXPECT_TRUE(reader_in.load());
    uninit_customed_rw_sharebrd(board);
}

// The writer rewrites a two-field snapshot, skipping rounds the reader holds; the reader must never
// see the fields disagree. ThreadSanitizer also checks that the board orders the plain accesses.
TEST(ShareBoard, WriterAndReaderNeverOverlap) {
    // The two fields are equal whenever no write is half done. They start equal too, so a read
    // before the first write does not count as torn.
    struct Snapshot {
        u32 round;
        u32 round_again;
    } snapshot{0, 0};
    SHARE_BOARD* board = nullptr;
    ASSERT_EQ(init_customed_rw_sharebrd(&snapshot, &board), SUCCESS);
    constexpr u32 kRounds = 20000;
    std::atomic<u32> skipped{0};
    std::atomic<u32> written{0};
    std::atomic<u32> torn{0};
    std::atomic<bool> done{false};

    std::thread writer([&] {
        // A descheduled writer can find the reader inside on every try of a short run; go on past
        // kRounds (for at most 5 s) until one write got in.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (u32 round = 1; round <= kRounds || (written.load() == 0 && std::chrono::steady_clock::now() < deadline);
             ++round) {
            void* out = nullptr;
            if (cus_rws_begin_write_data(board, &out) != SUCCESS) {
                skipped++;
                // Earlier rounds retry without a pause to keep contention high; from kRounds on,
                // yielding lets a reader that holds the board run and leave.
                if (round >= kRounds) std::this_thread::yield();
                continue;
            }
            auto* s = static_cast<Snapshot*>(out);
            s->round = round;
            s->round_again = round;
            cus_rws_end_write_data(board);
            written++;
        }
        done = true;
    });
    std::thread reader([&] {
        u32 reads = 0;
        // The reads == 0 part makes the reader complete one checked read even if the writer
        // finished before this thread started.
        while (!done.load() || reads == 0) {
            void* out = nullptr;
            // Even counts use the non-blocking form and odd ones the blocking form. A refusal does
            // not raise reads, so the same form is tried again until it gets in.
            int ret = (reads % 2 == 0) ? cus_rws_begin_read_data(board, &out)
                                       : cus_rws_begin_read_data_block(board, &out);
            if (ret != SUCCESS) continue;
            auto* s = static_cast<Snapshot*>(out);
            if (s->round != s->round_again) torn++;
            cus_rws_end_read_data(board);
            ++reads;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(written.load(), 0u);
    uninit_customed_rw_sharebrd(board);
}
