// test-labels: unit concurrency integration
// The socket reactor driven directly: the test thread plays the engine thread (registers,
// withdraws, pops completions) on 127.0.0.1 sockets.
#include "async/socket_reactor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "async/async_errors.h"
#include "async/op_handlers.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/os_init.h"
#include "platform/queue.h"
#include "platform/set.h"
#include "tests/async/reactor_driver.h"
#include "tests/support/test_support.h"

namespace {

// Everything one operation needs, kept at one address: msg.info points at stream or address,
// stream points into buffer, and wait_finished gets back from a popped message to its Op by the
// offset of msg. An Op must therefore neither move nor go away while its message is registered.
struct Op {
    MSG msg{};
    MSG_STREAM_PARAM stream{};
    MSG_ACCEPT_PARAM accept{};
    SOCKET_ADDRESS address{};
    std::vector<u8> buffer;
    // Counts each pop of the message, also those that leave a hold count. A plain receive ends at
    // 1, one withdrawn while queued at 2.
    int completions = 0;
    // Copied from the message at the last completion, so it means something only once finished is
    // set.
    int final_result = 0;
    bool finished = false;  // the completion that brought the hold count back to 0 arrived
};

// Fixture in which the test body acts as the engine thread against a running reactor. Tests build
// an Op, register or attempt it, and pop completions through wait_finished; sockets and Ops are
// kept until the end of the test, since the reactor works with their numbers and addresses.
class SocketReactorTest : public ::testing::Test {
protected:
    void SetUp() override {
        list_alloctor_init();
        set_alloctor_init();
        queue_alloctor_init();
        // Counted before the reactor starts, so that the comparison in TearDown also covers
        // descriptors the reactor opens for itself.
        fds_before_ = kxm_test::open_descriptor_count();
        // Fills completion_end_ with the descriptor that becomes readable when a completion is
        // queued; wait_finished and some tests poll it.
        ASSERT_EQ(init_socket_reactor(&completion_end_), SUCCESS);
    }
    // The reactor is stopped before the sockets are closed, so it is not working on a number that
    // has just become free. The Ops go later still, with the fixture's members.
    void TearDown() override {
        EXPECT_EQ(uninit_socket_reactor(), SUCCESS);
        for (int fd : sockets_) close(fd);
        EXPECT_EQ(kxm_test::open_descriptor_count(), fds_before_) << "descriptor leak";
    }

    // Hands a descriptor to the fixture, which closes it in TearDown. A test that closes one
    // itself must take it out of sockets_, or the number is closed a second time, perhaps when it
    // already belongs to something else.
    int own(int fd) {
        sockets_.push_back(fd);
        return fd;
    }
    // Returns the sockets through pointers because ASSERT_TRUE can only be used in a function
    // returning void.
    void pair(int* client, int* server) {
        ASSERT_TRUE(kxm_test::tcp_loopback_pair(client, server));
        own(*client);
        own(*server);
    }
    // Builds a send or receive without posting it. The length is both the size of the zeroed
    // buffer and the bytes asked for; a nonzero one_shot lets a receive succeed with fewer.
    Op* stream_op(int fd, u16 op, u32 length, u32 one_shot = 0) {
        ops_.push_back(std::make_unique<Op>());
        Op* o = ops_.back().get();
        // Sized before data() is taken below, as a later growth would move the bytes and leave the
        // stream's pointer dangling.
        o->buffer.assign(length, 0);
        o->stream = {o->buffer.data(), length, 0, one_shot};
        o->msg.info = {static_cast<u32>(fd), MSG_RESERVED_VALUE, MSG_DEVICE_TCP, op, 0, &o->stream, nullptr};
        return o;
    }
    Op* connect_op(int fd, SOCKET_ADDRESS to) {
        ops_.push_back(std::make_unique<Op>());
        Op* o = ops_.back().get();
        // The message carries only a pointer to the address, so the parameter is copied into the
        // Op, which outlives this call.
        o->address = to;
        o->msg.info = {static_cast<u32>(fd), MSG_RESERVED_VALUE, MSG_DEVICE_TCP, MSG_OP_CONNECT, 0, &o->address, nullptr};
        return o;
    }
    // Expects one write to take the whole text; a short write fails the test instead of being
    // continued.
    void send_bytes(int fd, const std::string& text) {
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Pops completions until `o` has finished (hold count 0), recording every other message too.
    bool wait_finished(Op* o, int timeout_ms = 5000) {
        // Runs for each popped message, whichever operation it belongs to, so waiting for one Op
        // also does the bookkeeping of the others. finished is not cleared again, so a later wait
        // for an Op that ended meanwhile still sees it.
        auto on_message = [](MSG* m) {
            Op* done = reinterpret_cast<Op*>(reinterpret_cast<char*>(m) - offsetof(Op, msg));
            ++done->completions;
            // A hold count above 0 means the same message will be popped again, so its result is
            // not final and its state must be left alone.
            if (m->hold_count != 0) return;
            EXPECT_FALSE(done->finished) << "a message finished twice";
            done->finished = true;
            done->final_result = m->result;
            m->state.store(MSG_STATE_NEW);  // as the engine leaves it once handled: ready to post again
        };
        return kxm_test::drain_completions(get_complete_socket_msg, {completion_end_}, on_message,
                                           [o] { return o->finished; }, timeout_ms);
    }
    // Masks the state word, so that bits outside MSG_STATE_MASK do not disturb a comparison with a
    // state value.
    u8 state_of(Op* o) { return o->msg.state.load() & MSG_STATE_MASK; }

    u32 completion_end_ = 0;
    int fds_before_ = 0;
    std::vector<int> sockets_;
    // Held by pointer because the reactor knows messages by address: when the vector grows, the
    // pointers move and the Ops stay.
    std::vector<std::unique_ptr<Op>> ops_;
};

}  // namespace

TEST_F(SocketReactorTest, ReceiveWithDataWaitingCompletesAtRegistration) {
    int client, server;
    pair(&client, &server);
    send_bytes(server, "hello");
    Op* recv = stream_op(client, MSG_OP_RECV, 5);
    ASSERT_EQ(register_socket_event(&recv->msg), SUCCESS);
    ASSERT_TRUE(wait_finished(recv));
    EXPECT_EQ(recv->final_result, 0);
    EXPECT_EQ(recv->completions, 1);
    EXPECT_EQ(std::string(recv->buffer.begin(), recv->buffer.end()), "hello");
    // operations_pending counts what is left on the socket without the operation that completed: 0
    // here after a single receive, 2 in the next test where a send finishes ahead of two receives.
    EXPECT_EQ(recv->msg.info.operations_pending, 0);
}

TEST_F(SocketReactorTest, ReceivesCompleteInOrderAndSendsGoTheirOwnWay) {
    int client, server;
    pair(&client, &server);
    Op* first = stream_op(client, MSG_OP_RECV, 4);
    Op* second = stream_op(client, MSG_OP_RECV, 4);
    ASSERT_EQ(register_socket_event(&first->msg), SUCCESS);
    ASSERT_EQ(register_socket_event(&second->msg), SUCCESS);
    u32 pending = 0;
    peek_op_count(static_cast<u32>(client), &pending);
    EXPECT_EQ(pending, 2u);

    // A send on the same socket is not held up by the waiting receives.
    Op* send = stream_op(client, MSG_OP_SEND, 3);
    memcpy(send->buffer.data(), "abc", 3);
    ASSERT_EQ(register_socket_event(&send->msg), SUCCESS);
    ASSERT_TRUE(wait_finished(send));
    EXPECT_EQ(send->final_result, 0);
    EXPECT_FALSE(first->finished);
    EXPECT_EQ(send->msg.info.operations_pending, 2) << "two receives still registered";

    // One write of 8 bytes feeds both receives of 4: the bytes are split by the receives' lengths,
    // in order of registration, not by the peer's writes.
    send_bytes(server, "11112222");
    // Waiting only for the second makes the order visible: had it come back first, the loop would
    // stop with the first still unfinished.
    ASSERT_TRUE(wait_finished(second));
    ASSERT_TRUE(first->finished) << "the first receive came back before the second";
    EXPECT_EQ(std::string(first->buffer.begin(), first->buffer.end()), "1111");
    EXPECT_EQ(std::string(second->buffer.begin(), second->buffer.end()), "2222");
    EXPECT_EQ(second->msg.info.operations_pending, 0);
}

// Each receive asks for 1000 bytes and the closing peer sends 400. A normal receive then ends with
// ERR_PEER_CLOSED and bytes_done 400, a one-shot receive with 0 and the same 400 bytes.
TEST_F(SocketReactorTest, StreamEndingsReachTheQueuedReceive) {
    enum Ending { CLOSE, RESET };
    struct Row {
        Ending ending;
        u32 one_shot;
        int result;
        u32 bytes;
        const char* why;
    } rows[] = {
        {CLOSE, 0, ERR_PEER_CLOSED, 400, "peer close with partial data keeps the bytes"},
        {CLOSE, 1, 0, 400, "one-shot takes the partial data"},
        {RESET, 0, ECONNRESET, 0, "reset gives the socket's error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        int client, server;
        pair(&client, &server);
        Op* recv = stream_op(client, MSG_OP_RECV, 1000, row.one_shot);
        ASSERT_EQ(register_socket_event(&recv->msg), SUCCESS);
        usleep(20000);  // queued and waiting in epoll before the peer acts
        if (row.ending == RESET) {
            // Lingering switched on with a time of 0 makes close send a reset instead of an
            // orderly end, which the receive reports as ECONNRESET.
            linger hard = {1, 0};
            setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
            send_bytes(server, std::string(400, 'p'));
        }
        close(server);
        // Already closed above, so TearDown must not close it again: the pair of the next row may
        // have been given the same number.
        sockets_.erase(std::find(sockets_.begin(), sockets_.end(), server));
        ASSERT_TRUE(wait_finished(recv));
        EXPECT_EQ(recv->final_result, row.result);
        EXPECT_EQ(recv->stream.bytes_done, row.bytes);
    }
}

TEST_F(SocketReactorTest, ConnectEndsWithThePendingErrorOrTimesOut) {
    // The lambda turns the out-parameter of yb_create_socket into a value that own can take. The
    // same form is used for the other single sockets.
    int fd = own([] { int s = -1; yb_create_socket(AF_INET, SOCK_STREAM, 0, &s); return s; }());
    Op* refused = connect_op(fd, kxm_test::loopback_address(kxm_test::closed_loopback_port()));
    ASSERT_EQ(register_socket_event(&refused->msg), SUCCESS);
    ASSERT_TRUE(wait_finished(refused));
    EXPECT_EQ(refused->final_result, ECONNREFUSED);

    // A listener whose accept queue is full drops further SYNs: the connect stays in progress
    // until the engine withdraws it as timed out.
    kxm_test::LoopbackListener full(0);
    std::vector<int> fillers;
    int hanging = -1;
    // Opens connections until one hangs, at most 16, rather than relying on how many the kernel
    // admits for a given backlog.
    for (int i = 0; i < 16 && hanging < 0; ++i) {
        int s = own([] { int x = -1; yb_create_socket(AF_INET, SOCK_STREAM, 0, &x); return x; }());
        SOCKET_ADDRESS to = kxm_test::loopback_address(full.port());
        yb_connect(s, &to);
        pollfd p = {s, POLLOUT, 0};
        // A poll result of 0 means that within 200 ms the connect neither succeeded nor failed, so
        // the accept queue is full.
        if (poll(&p, 1, 200) == 0) hanging = s;
    }
    ASSERT_GE(hanging, 0) << "no connect stayed in progress";
    // The hanging socket has already had its connect call, and the reactor makes the call itself,
    // so the operation needs a socket that is still unused.
    int fresh = own([] { int x = -1; yb_create_socket(AF_INET, SOCK_STREAM, 0, &x); return x; }());
    Op* slow = connect_op(fresh, kxm_test::loopback_address(full.port()));
    ASSERT_EQ(register_socket_event(&slow->msg), SUCCESS);
    usleep(100000);
    // Nothing may complete yet; otherwise the withdrawal below would meet a finished connect
    // instead of one in progress.
    ASSERT_FALSE(wait_finished(slow, 50));
    ASSERT_EQ(unregister_socket(&slow->msg, MSG_STATE_TIMED_OUT), SUCCESS);
    ASSERT_TRUE(wait_finished(slow));
    EXPECT_EQ(slow->completions, 2) << "the queued operation and the request";
    EXPECT_EQ(state_of(slow), MSG_STATE_NEW);
}

TEST_F(SocketReactorTest, CancelOfAQueuedReceiveComesBackTwiceAndFinishesOnce) {
    int client, server;
    pair(&client, &server);
    Op* recv = stream_op(client, MSG_OP_RECV, 10);
    ASSERT_EQ(register_socket_event(&recv->msg), SUCCESS);
    usleep(20000);
    // Cancelling goes by descriptor, not by message. The state changes to cancelled within the
    // call, before either completion is popped.
    ASSERT_EQ(cancel_socket(static_cast<u32>(client)), SUCCESS);
    EXPECT_EQ(state_of(recv), MSG_STATE_CANCELLED);
    ASSERT_TRUE(wait_finished(recv));
    EXPECT_EQ(recv->completions, 2);
    EXPECT_EQ(recv->final_result, -1);
    // Starts at 9 so that the 0 expected below must have been written by the call.
    u32 pending = 9;
    peek_op_count(static_cast<u32>(client), &pending);
    EXPECT_EQ(pending, 0u) << "the node went with the last completion";
    // After the last completion wait_finished has set the message back to new, and only a
    // registered message can be withdrawn.
    EXPECT_EQ(unregister_socket(&recv->msg, MSG_STATE_CANCELLED), REACTOR_ERR_BAD_STATE);
}

// The receive is finished for the reactor but still registered for the engine, because its
// completion has not been popped. The time-out is accepted in that gap and adds a second
// completion, yet must not replace the result of bytes already taken.
TEST_F(SocketReactorTest, TimeOutAfterTheReceiveTookBytesDeliversThem) {
    int client, server;
    pair(&client, &server);
    send_bytes(server, "data");
    Op* recv = stream_op(client, MSG_OP_RECV, 4);
    ASSERT_EQ(register_socket_event(&recv->msg), SUCCESS);
    // Wait for the completion to be queued, without popping it: the time-out fires in between.
    pollfd p = {static_cast<int>(completion_end_), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(unregister_socket(&recv->msg, MSG_STATE_TIMED_OUT), SUCCESS);
    ASSERT_TRUE(wait_finished(recv));
    EXPECT_EQ(recv->completions, 2);
    EXPECT_EQ(recv->final_result, 0) << "the receive's own result, not a time-out";
    EXPECT_EQ(recv->msg.state.load() & MSG_STATE_MASK, MSG_STATE_NEW);
    EXPECT_EQ(std::string(recv->buffer.begin(), recv->buffer.end()), "data");
}

// A descriptor number can come to mean another socket while the reactor still has a receive for
// the old one. The new socket's bytes must reach only the new receive, and the old one must still
// finish.
TEST_F(SocketReactorTest, ReusedDescriptorNeverReachesTheOldNode) {
    int client, server;
    pair(&client, &server);
    Op* old_recv = stream_op(client, MSG_OP_RECV, 4);
    ASSERT_EQ(register_socket_event(&old_recv->msg), SUCCESS);
    // A receive that completes at once on another socket: once it is back, the reactor has
    // handled the first registration, and the close below comes after the reactor used the socket.
    int fence_a, fence_b;
    pair(&fence_a, &fence_b);
    send_bytes(fence_b, "f");
    Op* fence = stream_op(fence_a, MSG_OP_RECV, 1);
    ASSERT_EQ(register_socket_event(&fence->msg), SUCCESS);
    ASSERT_TRUE(wait_finished(fence));
    // Closed behind the reactor's back, and the number handed to a new socket.
    int fresh = -1, other_end = -1;
    ASSERT_TRUE(kxm_test::tcp_loopback_pair(&fresh, &other_end));
    own(other_end);
    // dup2 closes the old socket and puts the new one on its number in one step. That number is
    // already owned by the fixture, so the spare descriptor is closed next and not passed to own.
    ASSERT_EQ(dup2(fresh, client), client);
    close(fresh);
    int reused = client;
    Op* new_recv = stream_op(reused, MSG_OP_RECV, 4);
    // Epoll drops a socket when its last descriptor is closed, so no event would end the old
    // receive. Registering on the same number is what brings the change to light here.
    ASSERT_EQ(register_socket_event(&new_recv->msg), SUCCESS);
    send_bytes(other_end, "new!");
    ASSERT_TRUE(wait_finished(new_recv));
    ASSERT_TRUE(wait_finished(old_recv));
    EXPECT_EQ(new_recv->final_result, 0);
    EXPECT_EQ(std::string(new_recv->buffer.begin(), new_recv->buffer.end()), "new!");
    EXPECT_EQ(old_recv->final_result, -1) << "the old socket's receive was withdrawn";
    EXPECT_EQ(old_recv->stream.bytes_done, 0u);
}

// The state of a message decides what is accepted: registering needs a new message, withdrawing a
// registered one. Cancelling a socket with nothing outstanding is no error.
TEST_F(SocketReactorTest, RegistrationRules) {
    int client, server;
    pair(&client, &server);
    Op* recv = stream_op(client, MSG_OP_RECV, 4);
    EXPECT_EQ(unregister_socket(&recv->msg, MSG_STATE_CANCELLED), REACTOR_ERR_BAD_STATE) << "not registered";
    ASSERT_EQ(register_socket_event(&recv->msg), SUCCESS);
    EXPECT_EQ(register_socket_event(&recv->msg), REACTOR_ERR_BAD_STATE) << "registered twice";
    EXPECT_EQ(cancel_socket(12345), SUCCESS) << "a socket without node";
    // No data is ever sent here, so the receive can only finish by being withdrawn.
    ASSERT_EQ(cancel_socket(static_cast<u32>(client)), SUCCESS);
    ASSERT_TRUE(wait_finished(recv));
}

// Many sockets with receives that either get their data or are cancelled or timed out at random
// moments: every message must finish exactly once, and no node may outlive its operations.
TEST_F(SocketReactorTest, WithdrawalsRacingCompletionsFinishEachMessageOnce) {
    const int kSockets = 8, kRounds = 300;
    std::vector<int> clients(kSockets), servers(kSockets);
    for (int i = 0; i < kSockets; ++i) pair(&clients[i], &servers[i]);
    // A fixed seed repeats the same choices in each run; only the interleaving with the reactor
    // thread varies.
    std::mt19937 random(42);
    std::vector<Op*> live;
    for (int round = 0; round < kRounds; ++round) {
        int s = static_cast<int>(random() % kSockets);
        Op* recv = stream_op(clients[s], MSG_OP_RECV, 2, random() % 2);
        ASSERT_EQ(register_socket_event(&recv->msg), SUCCESS);
        live.push_back(recv);
        // In about half the rounds nothing is sent, so receives pile up on a socket and may be
        // served by the bytes of a later round.
        if (random() % 2) send_bytes(servers[s], "xy");
        switch (random() % 4) {
            // Withdraws whatever is outstanding on the socket, including receives from earlier
            // rounds, while the time-out below concerns this message alone.
            case 0: cancel_socket(static_cast<u32>(clients[s])); break;
            case 1: {
                u8 st = recv->msg.state.load() & MSG_STATE_MASK;
                if (st == MSG_STATE_REGISTERED) unregister_socket(&recv->msg, MSG_STATE_TIMED_OUT);
                break;
            }
            default: break;
        }
        // With a time-out of 0 it takes what is ready and does not wait, so the result is of no
        // interest here.
        wait_finished(recv, 0);  // pop a little between posts, as the engine would
    }
    // Receives that never got data would wait for ever; cancelling them lets each wait below come
    // to an end.
    for (int i = 0; i < kSockets; ++i) cancel_socket(static_cast<u32>(clients[i]));
    for (Op* o : live)
        ASSERT_TRUE(wait_finished(o)) << "a message never finished: state " << int(o->msg.state.load()) << " hold "
                                      << int(o->msg.hold_count) << " result " << o->msg.result << " completions "
                                      << o->completions << " bytes " << o->stream.bytes_done << " one-shot "
                                      << o->stream.one_shot;
    for (int i = 0; i < kSockets; ++i) {
        u32 pending = 9;
        peek_op_count(static_cast<u32>(clients[i]), &pending);
        EXPECT_EQ(pending, 0u);
    }
    for (Op* o : live) {
        // Each withdrawal adds a completion; a receive that finished with its bytes must say so,
        // whatever withdrawals raced it.
        bool got_all = o->stream.bytes_done == o->stream.length || (o->stream.one_shot && o->stream.bytes_done > 0);
        // With a length of 2, having 2 bytes, or 1 byte in one-shot mode, must give 0. A normal
        // receive withdrawn after 1 byte must give an error.
        if (got_all) EXPECT_EQ(o->final_result, 0);
        else EXPECT_NE(o->final_result, 0);
    }
}

TEST_F(SocketReactorTest, OperationOfNoClassEndsTheThreadWithTheCriticalError) {
    int client, server;
    pair(&client, &server);
    Op* odd = stream_op(client, MSG_DEVICE_TCP | MSG_OP_CODE_RECVFROM, 4);  // a datagram code on TCP
    set_critical_error(0);
    // Registration accepts the message; the bad code is noticed only on the reactor's thread,
    // which is why the error is polled for, over 500 sleeps of 1 ms.
    ASSERT_EQ(register_socket_event(&odd->msg), SUCCESS);
    for (int i = 0; i < 500 && get_critical_error() == 0; ++i) usleep(1000);
    EXPECT_EQ(get_critical_error(), SOCKET_ERR_BAD_OPERATION);
    // Cleared so that the error provoked here is not seen by later tests in the same process.
    set_critical_error(0);
    // The stop in TearDown joins the ended thread without waiting for an answer.
}

// ---- the attempt on the engine thread ----

TEST_F(SocketReactorTest, AttemptAtOnceFinishesWhatIsReadyAndKeepsItsResultAgainstWithdrawals) {
    int client, server;
    pair(&client, &server);
    send_bytes(server, "hello");
    Op* recv = stream_op(client, MSG_OP_RECV, 5);
    bool finished = false;
    // The attempt runs on the calling thread and takes the 5 bytes at once, but the message still
    // comes back through the completion queue and counts as outstanding until popped.
    ASSERT_EQ(try_socket_event(&recv->msg, &finished), SUCCESS);
    ASSERT_TRUE(finished);
    EXPECT_EQ(state_of(recv), MSG_STATE_REGISTERED);
    u32 pending = 0;
    peek_op_count(static_cast<u32>(client), &pending);
    EXPECT_EQ(pending, 1u) << "outstanding until it is handed back";
    // A time-out or cancel arriving before the hand-back: the bytes were taken, so they are reported.
    EXPECT_EQ(unregister_socket(&recv->msg, MSG_STATE_TIMED_OUT), SUCCESS);
    EXPECT_EQ(cancel_socket(static_cast<u32>(client)), SUCCESS);
    ASSERT_TRUE(wait_finished(recv));
    // Both withdrawals above were accepted without adding a completion, unlike a time-out of a
    // receive that the reactor thread finished, which is popped twice.
    EXPECT_EQ(recv->completions, 1);
    EXPECT_EQ(recv->final_result, 0);
    EXPECT_EQ(std::string(recv->buffer.begin(), recv->buffer.end()), "hello");
    peek_op_count(static_cast<u32>(client), &pending);
    EXPECT_EQ(pending, 0u) << "the node went with the hand-back";
    EXPECT_EQ(try_socket_event(&recv->msg, &finished), SUCCESS) << "handed back: new again";
}

TEST_F(SocketReactorTest, AttemptThatWouldBlockLeavesItsBytesForTheReactorThread) {
    int client, server;
    pair(&client, &server);
    send_bytes(server, "abcd");
    Op* recv = stream_op(client, MSG_OP_RECV, 8);
    // Preset to the opposite of the expected answer, so the call has to write it.
    bool finished = true;
    ASSERT_EQ(try_socket_event(&recv->msg, &finished), SUCCESS);
    ASSERT_FALSE(finished);
    EXPECT_EQ(state_of(recv), MSG_STATE_NEW) << "nothing registered";
    EXPECT_EQ(recv->stream.bytes_done, 4u);
    // The same message goes on where the attempt stopped: bytes_done is 4, so "efgh" lands behind
    // "abcd" in the buffer. Resetting the Op in between would lose the first half.
    ASSERT_EQ(register_socket_event(&recv->msg), SUCCESS);
    send_bytes(server, "efgh");
    ASSERT_TRUE(wait_finished(recv));
    EXPECT_EQ(recv->final_result, 0);
    EXPECT_EQ(std::string(recv->buffer.begin(), recv->buffer.end()), "abcdefgh");
}

// An attempt must never overtake an operation of its direction that the reactor thread holds, even
// when the data it waits for is already there; the other direction goes its own way.
TEST_F(SocketReactorTest, AttemptNeverOvertakesTheReactorThreadInItsDirection) {
    int client, server;
    pair(&client, &server);
    Op* first = stream_op(client, MSG_OP_RECV, 4);
    ASSERT_EQ(register_socket_event(&first->msg), SUCCESS);
    send_bytes(server, "abcdefgh");
    Op* second = stream_op(client, MSG_OP_RECV, 4);
    bool finished = true;
    ASSERT_EQ(try_socket_event(&second->msg, &finished), SUCCESS);
    EXPECT_FALSE(finished);
    // Eight bytes were sent, but the first four belong to the receive registered earlier. Taking
    // any here would swap the contents of the two buffers.
    EXPECT_EQ(second->stream.bytes_done, 0u);
    ASSERT_EQ(register_socket_event(&second->msg), SUCCESS);

    Op* send = stream_op(client, MSG_OP_SEND, 3);
    send->buffer.assign({'x', 'y', 'z'});
    ASSERT_EQ(try_socket_event(&send->msg, &finished), SUCCESS);
    EXPECT_TRUE(finished) << "a send is not behind a receive";

    ASSERT_TRUE(wait_finished(second));
    ASSERT_TRUE(wait_finished(send));
    ASSERT_TRUE(wait_finished(first));
    EXPECT_EQ(std::string(first->buffer.begin(), first->buffer.end()), "abcd");
    EXPECT_EQ(std::string(second->buffer.begin(), second->buffer.end()), "efgh");
    char got[3] = {};
    pollfd p = {server, POLLIN, 0};
    // Bounds the wait to 5 s, so that a lost send fails the test instead of blocking in read.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(read(server, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "xyz");
}

// A connect is left to the reactor thread: a second connect call on the same socket would fail.
TEST_F(SocketReactorTest, ConnectIsNeverAttemptedAtOnce) {
    kxm_test::LoopbackListener listener;
    int fd = own([] { int s = -1; yb_create_socket(AF_INET, SOCK_STREAM, 0, &s); return s; }());
    Op* connect = connect_op(fd, kxm_test::loopback_address(listener.port()));
    bool finished = true;
    ASSERT_EQ(try_socket_event(&connect->msg, &finished), SUCCESS);
    EXPECT_FALSE(finished);
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    // getpeername succeeds only on a connected socket, so its failure shows that the attempt made
    // no connection although a listener is ready.
    EXPECT_NE(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0) << "not even started";
    ASSERT_EQ(register_socket_event(&connect->msg), SUCCESS);
    ASSERT_TRUE(wait_finished(connect));
    EXPECT_EQ(connect->final_result, 0);
}
