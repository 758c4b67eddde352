// Mini HTTP client through the real engine start-up, against nginx and the misbehaving python
// server on 127.0.0.1: the event sequence of a GET (plain and chunked), of a POST whose body comes
// in pieces, of refused and busy answers, of a cancel and of a host that never accepts; ids, the
// engine cookie line on the wire, the pausing-request count, and no request left behind.
// test-labels: integration
// test-timeout: 120
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/socket_tls.h"
#include "engine/connect/global_connect_manager.h"
#include "engine/connect/http_errors.h"
#include "engine/connect/mini_http.h"
#include "engine/task/task_manager.h"
#include "tests/engine/connect/http_pipe_env.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// What one request's callback saw and what it hands out. The callback runs on the engine thread;
// the test reads under the lock.
class Recorder {
public:
    // Enters the recorder in a static list and keeps its position there. That number travels
    // through the request as user data, and the plain callback function finds its way back to the
    // object with it. The pieces are the POST body parts to hand out, in order.
    explicit Recorder(std::vector<std::vector<u8>> body_pieces = {}) : pieces_(std::move(body_pieces)) {
        std::lock_guard<std::mutex> hold(registry_lock());
        index_ = static_cast<u32>(registry().size());
        registry().push_back(this);
    }
    // Clears the entry but leaves it in the list, so positions given to other recorders stay valid
    // and this one is not used again. An event that arrives later finds null and is answered with
    // -1.
    ~Recorder() {
        std::lock_guard<std::mutex> hold(registry_lock());
        registry()[index_] = nullptr;
    }
    // The list holds the address of this object, so a copy would not be registered and would see
    // no events.
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // A request record for url that reports to this recorder.
    MINI_HTTP_PARAM param(const std::string& url) {
        // The record points at the characters of this member and not at the caller's string. It
        // therefore stays usable as long as the recorder lives and until param is called again
        // with another URL.
        url_ = url;
        MINI_HTTP_PARAM p = {};
        p.url = url_.c_str();
        p.url_length = static_cast<u32>(url_.size());
        p.callback = on_event;
        // The position in the list, not a pointer: on_event can check it against the list size and
        // against a cleared entry.
        p.user_data = index_;
        // The value for a request that is not counted as pausing. The one test about pausing
        // overwrites it with 0.
        p.pause = -1;
        return p;
    }

    // As param, with the caller's first receive buffer.
    MINI_HTTP_PARAM param(const std::string& url, std::vector<u8>* first) {
        // The vector must stay alive and keep its size until its address has come back with event
        // 4, because the request receives straight into its storage.
        MINI_HTTP_PARAM p = param(url);
        p.recv_buffer = first->data();
        p.recv_buffer_size = static_cast<u32>(first->size());
        return p;
    }

    // The events in order: "0:status", "1", "2:sent", "3", "4:received", "5:result".
    std::vector<std::string> events() const {
        // Returns a copy taken under the lock, since the engine thread may be adding events while
        // the test looks at them.
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    std::string joined() const {
        std::string out;
        // Puts the events on one line separated by single spaces, the form in which the expected
        // sequences are written.
        for (const std::string& e : events()) out += (out.empty() ? "" : " ") + e;
        return out;
    }
    int finals() const {
        int n = 0;
        // rfind with position 0 matches only at the start of the text, so "5:0" counts as an end
        // while a body event such as "2:50" does not.
        for (const std::string& e : events()) n += e.rfind("5:", 0) == 0 ? 1 : 0;
        return n;
    }
    bool finished() const { return finals() > 0; }
    std::vector<u8> body() const {
        std::lock_guard<std::mutex> hold(lock_);
        return body_;
    }
    u64 body_sent_total() const {
        std::lock_guard<std::mutex> hold(lock_);
        return sent_total_;
    }
    // Buffers that came back with event 4 (the pointers).
    std::vector<const u8*> returned_buffers() const {
        std::lock_guard<std::mutex> hold(lock_);
        return returned_;
    }
    MINI_HTTP_HEADER last_header() const {
        std::lock_guard<std::mutex> hold(lock_);
        return header_;
    }
    // The next `count` buffers handed out hold half the wanted size.
    void give_short_buffers(int count) {
        // Locked because the engine thread reads and lowers the same counter when it hands out a
        // buffer.
        std::lock_guard<std::mutex> hold(lock_);
        short_buffers_ = count;
    }
    u32 request_id() const {
        std::lock_guard<std::mutex> hold(lock_);
        return id_;
    }

private:
    // A static inside a function is created on first use, so the list exists whenever the first
    // recorder registers itself.
    static std::vector<Recorder*>& registry() {
        static std::vector<Recorder*> all;
        return all;
    }
    static std::mutex& registry_lock() {
        static std::mutex m;
        return m;
    }
    // Runs on the engine thread. The list lock is let go before handle takes the recorder's own
    // lock, so the two are not held together and a test reading one recorder does not hold up the
    // lookup of another.
    static int on_event(MINI_HTTP_EVENT* e) {
        Recorder* r = nullptr;
        {
            std::lock_guard<std::mutex> hold(registry_lock());
            if (e->user_data < registry().size()) r = registry()[e->user_data];
        }
        return r == nullptr ? -1 : r->handle(e);
    }
    int handle(MINI_HTTP_EVENT* e) {
        // Held for the whole event: data, counters and the event line become visible together. A
        // test that sees the final event can rely on the body being complete.
        std::lock_guard<std::mutex> hold(lock_);
        id_ = e->request_id;
        std::string line = std::to_string(e->kind);
        int ret = SUCCESS;
        switch (e->kind) {
            case MINI_HTTP_EVENT_HEADER:
                // Copied by value, so that the test can read the header after the callback has
                // returned.
                header_ = *e->header;
                line += ":" + std::to_string(e->header->status_code);
                break;
            case MINI_HTTP_EVENT_BODY_WANTED:
                // With no piece left, the answer is -1 and the output fields stay untouched. The
                // event is still recorded, as a plain "1".
                if (next_piece_ >= pieces_.size()) {
                    ret = -1;
                    break;
                }
                *e->body_out = pieces_[next_piece_].data();
                *e->body_length_out = static_cast<u32>(pieces_[next_piece_].size());
                // The piece just handed out stays in the vector; only the index moves on, so its
                // storage remains valid while the request sends it.
                next_piece_++;
                break;
            case MINI_HTTP_EVENT_BODY_SENT:
                line += ":" + std::to_string(e->sent);
                sent_total_ += e->sent;
                break;
            case MINI_HTTP_EVENT_BUFFER_WANTED:
                // Halves the size before the allocation below, so the buffer really is as small as
                // it claims to be.
                if (short_buffers_ > 0) {
                    // Smaller than asked for, and saying so.
                    short_buffers_--;
                    *e->buffer_size /= 2;
                }
                // Each buffer stays owned here until the recorder ends. The request keeps the raw
                // address beyond this callback, so freeing or resizing one earlier would leave it
                // writing to released memory.
                buffers_.push_back(std::make_unique<std::vector<u8>>(*e->buffer_size));
                *e->buffer_out = buffers_.back()->data();
                break;
            case MINI_HTTP_EVENT_DATA:
                line += ":" + std::to_string(e->received);
                // Recorded even when nothing was received. With a count of 0 the insert below adds
                // nothing, and the event simply gives the buffer back.
                returned_.push_back(e->buffer);
                body_.insert(body_.end(), e->buffer, e->buffer + e->received);
                break;
            case MINI_HTTP_EVENT_FINISHED: line += ":" + std::to_string(e->result); break;
            default: break;
        }
        // Reached for every kind, including one the switch does not know, which is recorded as its
        // bare number.
        events_.push_back(line);
        return ret;
    }

    // Mutable so that the const getters can lock it.
    mutable std::mutex lock_;
    u32 index_ = 0;
    std::string url_;
    std::vector<std::vector<u8>> pieces_;
    size_t next_piece_ = 0;
    int short_buffers_ = 0;
    std::vector<std::unique_ptr<std::vector<u8>>> buffers_;
    std::vector<std::string> events_;
    std::vector<u8> body_;
    std::vector<const u8*> returned_;
    u64 sent_total_ = 0;
    MINI_HTTP_HEADER header_ = {};
    u32 id_ = 0;
};

// The engine API's way in: the task manager's handlers on the engine thread.
int http_start(SYNC_CALL_HANDLER handler, const MINI_HTTP_PARAM& param, u32* id) {
    TM_HTTP_PARAM p{};
    p.param = &param;
    p.request_id = id;
    return tm_post_function(handler, &p.call, &p.call.event, &p.call.result);
}
int http_get(const MINI_HTTP_PARAM& param, u32* id) { return http_start(tm_http_get, param, id); }
int http_post(const MINI_HTTP_PARAM& param, u32* id) { return http_start(tm_http_post, param, id); }
// Shared by close and cancel, which both take nothing but an id.
int http_by_id(SYNC_CALL_HANDLER handler, u32 id) {
    TM_HTTP_ID_PARAM p{};
    p.request_id = id;
    return tm_post_function(handler, &p.call, &p.call.event, &p.call.result);
}
// Asks on the engine thread, where the requests are kept, so the count is not read in the middle
// of a change.
int request_count() {
    return on_engine([] { return static_cast<int>(mini_http_request_count()); });
}

// Builds the expected sequence of a plain GET. A file of 2 * kUnit + 1000 bytes gives the status,
// two pairs of "3 4:" with a full unit, one pair with 1000, and "5:0". A size that is an exact
// multiple of kUnit adds no empty pair, and size 0 leaves only "0:200 5:0".
std::string pattern_of_get(u64 size) {
    std::string out = "0:200";
    for (u64 at = 0; at < size; at += kUnit) out += " 3 4:" + std::to_string(size - at < kUnit ? size - at : kUnit);
    return out + " 5:0";
}

// Two full units and a remainder, so that both a filled buffer and a partly filled last one occur
// in a transfer.
constexpr u64 kFileSize = 2 * kUnit + 1000;

// The engine through its real start-up; each test leaves no request and no pipe behind.
class MiniHttpEngine : public EngineFixture {
protected:
    // The checks need a live engine thread, so a test that has already stopped the engine skips
    // them. Requests are waited for first and their pipes after that, both before the base class
    // takes the engine down.
    void TearDown() override {
        if (kx_check_running()) {
            EXPECT_TRUE(eventually([] { return request_count() == 0; }));
            // Closed pipes free themselves once their cancelled operations are back.
            EXPECT_TRUE(eventually([] { return on_engine([] { return static_cast<int>(http_pipe_live_count()); }) == 0; }));
        }
        EngineFixture::TearDown();
    }
};

class MiniHttp : public MiniHttpEngine {
protected:
    // One nginx serves all tests of this suite. /busy answers 503, and f.bin gets fixed
    // pseudo-random content, so a lost or swapped part shows in a comparison.
    static void SetUpTestSuite() {
        std::vector<NginxServer::Site> sites(1);
        sites[0].directives = "location = /busy { return 503; }\n";
        nginx_ = new NginxServer(sites);
        if (nginx_->ok()) write_file(nginx_->file("f.bin"), random_bytes(kFileSize, 7));
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    // A missing server fails here with a readable message before the engine starts. The log is
    // cleared so that a test reading the requests sees only its own.
    void SetUp() override {
        MiniHttpEngine::SetUp();
        ASSERT_TRUE(nginx_ != nullptr && nginx_->ok()) << "nginx did not start (scripts/install-deps installs it)";
        nginx_->clear_log();
        start();
    }
    static NginxServer* nginx_;
};
NginxServer* MiniHttp::nginx_ = nullptr;

// The complete course of a successful download: events, body, header, id, and the request as the
// server logged it.
TEST_F(MiniHttp, GetWithLengthDeliversTheFileAndEndsOnce) {
    Recorder rec;
    MINI_HTTP_PARAM p = rec.param(nginx_->url(0, "/f.bin"));
    const char cookie[] = "sid=42";
    p.cookie = cookie;
    p.cookie_length = sizeof cookie - 1;
    u32 id = 0;
    // Asserted because everything after it waits for an event that could not come if the start had
    // failed.
    ASSERT_EQ(http_get(p, &id), SUCCESS);
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(eventually([&] { return rec.finished(); }));
    // The scheduler removes the completed request; a later close finds nothing and sends nothing.
    ASSERT_TRUE(eventually([] { return request_count() == 0; }));
    EXPECT_EQ(http_by_id(tm_http_close, id), -1);
    EXPECT_EQ(rec.joined(), pattern_of_get(kFileSize));
    EXPECT_EQ(rec.body(), read_file_bytes(nginx_->file("f.bin")));
    EXPECT_EQ(rec.last_header().content_length, kFileSize);
    EXPECT_EQ(rec.request_id(), id);

    // The engine's own cookie line, with the caller's cookie joined to it.
    std::vector<NginxServer::Request> seen = nginx_->requests();
    // Has to be an ASSERT: the lines below index the first entry, which must exist.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // A match at position 0 means the line begins with the engine's own part; the caller's cookie
    // has to come after it, joined with "; ".
    EXPECT_EQ(seen[0].cookie.rfind("TE=", 0), 0u) << seen[0].cookie;
    EXPECT_NE(seen[0].cookie.find("&peerid="), std::string::npos) << seen[0].cookie;
    EXPECT_NE(seen[0].cookie.find("; sid=42"), std::string::npos) << seen[0].cookie;
    EXPECT_TRUE(seen[0].range.empty()) << "the whole answer is asked for without a Range";
}

// Two ways to fail. For the 404 the callback hears only the end, with no header event. For the 503
// it gets the status first, then the end with the same code.
TEST_F(MiniHttp, RefusedAndBusyAnswersEndWithThePipesResult) {
    struct Case {
        const char* path;
        const char* events;  // the whole sequence
        const char* why;
    };
    const Case cases[] = {
        // every spelling of the path answered 404: the pipe fails and the scheduler ends it
        {"/missing.bin", "5:9244", "404 on every variant"},
        // the pipe does not take a 503: the caller hears why, then the scheduler ends it
        {"/busy", "0:9262 5:9262", "503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Recorder rec;
        u32 id = 0;
        ASSERT_EQ(http_get(rec.param(nginx_->url(0, c.path)), &id), SUCCESS);
        // Waits for the removal as well as for the end event, since the close below may answer -1
        // only once the scheduler has dropped the request.
        ASSERT_TRUE(eventually([&] { return rec.finished() && request_count() == 0; }));
        EXPECT_EQ(rec.joined(), c.events);
        EXPECT_EQ(http_by_id(tm_http_close, id), -1);
    }
}

// Start and cancel follow each other before any network event, which makes the sequence fully
// predictable: the unused buffer returns first and the end comes last.
TEST_F(MiniHttp, CancelRightAfterStartGivesTheReceiveBufferBack) {
    Recorder rec;
    std::vector<u8> first(kUnit);
    MINI_HTTP_PARAM p = rec.param(nginx_->url(0, "/f.bin"), &first);
    // Both calls share one lambda on the engine thread, so the engine cannot work on the request
    // between them. Two separate posts would leave that open.
    int cancelled = on_engine([&] {
        u32 id = 0;
        int ret = yb_http_get(&p, &id);
        return ret != SUCCESS ? ret : yb_http_cancel(id);
    });
    EXPECT_EQ(cancelled, SUCCESS);
    // The buffer comes back with 0 bytes received, and the request then ends with result 10, the
    // mark of a cancel as opposed to the -1 of a close.
    EXPECT_EQ(rec.joined(), "4:0 5:10");
    ASSERT_EQ(rec.returned_buffers().size(), 1u);
    EXPECT_EQ(rec.returned_buffers()[0], first.data());
    EXPECT_EQ(request_count(), 0);
}

// A buffer given with the request saves the first event 3, provided that a whole unit fits into
// it. With 100 bytes it is passed over and the transfer runs on buffers from the callback.
TEST_F(MiniHttp, TheCallersReceiveBufferIsUsedOnlyWhenItHoldsAUnit) {
    struct Case {
        u32 size;
        bool used;
    };
    for (const Case& c : {Case{kUnit, true}, Case{100, false}}) {
        SCOPED_TRACE(c.size);
        Recorder rec;
        // A known fill pattern: if the buffer that is too small were written to, some bytes would
        // no longer be 0xAA.
        std::vector<u8> given(c.size, 0xAA);
        MINI_HTTP_PARAM p = rec.param(nginx_->url(0, "/f.bin"));
        p.recv_buffer = given.data();
        p.recv_buffer_size = c.size;
        u32 id = 0;
        ASSERT_EQ(http_get(p, &id), SUCCESS);
        ASSERT_TRUE(eventually([&] { return rec.finished(); }));
        EXPECT_EQ(rec.body(), read_file_bytes(nginx_->file("f.bin")));
        std::vector<const u8*> back = rec.returned_buffers();
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back[0] == given.data(), c.used);
        if (c.used) {
            // Entry 0 is the status. With the caller's buffer in use, data follows directly, where
            // otherwise a "3" would stand.
            EXPECT_EQ(rec.events()[1], "4:" + std::to_string(kUnit)) << "no event 3 for the first unit";
        } else {
            EXPECT_EQ(std::vector<u8>(c.size, 0xAA), given) << "a buffer too small is never written";
        }
    }
}

// The callback may answer with less room than was asked for. The request must return that buffer
// empty and ask again; the file still has to arrive complete.
TEST_F(MiniHttp, ABufferSmallerThanWantedGoesBackUnusedAndIsAskedForAgain) {
    Recorder rec;
    rec.give_short_buffers(1);
    u32 id = 0;
    ASSERT_EQ(http_get(rec.param(nginx_->url(0, "/f.bin")), &id), SUCCESS);
    ASSERT_TRUE(eventually([&] { return rec.finished(); }));
    EXPECT_EQ(rec.body(), read_file_bytes(nginx_->file("f.bin")));
    // The pipe fills a buffer up to the wanted size: the short one is never filled.
    std::string expected = pattern_of_get(kFileSize);
    // Inserts the extra pair right after the status, giving "0:200 3 4:0 3 4:" and then the usual
    // course. The short buffer thus costs one more event pair and no data.
    expected.insert(std::string("0:200").size(), " 3 4:0");
    EXPECT_EQ(rec.joined(), expected);
}

// Produces a connection attempt that is neither accepted nor refused, so only the request's own
// time limit can end it.
TEST_F(MiniHttp, AHostThatNeverAcceptsEndsWithTheTimeOut) {
    // A listener whose accept queue is full: further connections stay half-open.
    LoopbackListener listener(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a connect to the full queue would otherwise hold up the test
        // itself. The results are ignored: these sockets only have to occupy places, and they must
        // stay open until the request has ended.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fillers.push_back(fd);
    }
    Recorder rec;
    MINI_HTTP_PARAM p = rec.param("http://127.0.0.1:" + std::to_string(listener.port()) + "/x.bin");
    // In seconds, as the check of at least 1900 ms below shows. The margin of 100 ms absorbs clock
    // rounding, and the wait of 10000 ms leaves room for a slow machine.
    p.timeout = 2;
    u32 id = 0;
    int started = monotonic_ms();
    ASSERT_EQ(http_get(p, &id), SUCCESS);
    ASSERT_TRUE(eventually([&] { return rec.finished(); }, 10000));
    EXPECT_GE(monotonic_ms() - started, 1900);
    // The end is the only event: no status, because nothing was ever connected.
    EXPECT_EQ(rec.joined(), "5:101");
    for (int fd : fillers) ::close(fd);
}

// Ids run up to MINI_HTTP_LAST_ID and then start again at 1, so 0 is not given out. A start that
// fails must not use up a number.
TEST_F(MiniHttp, IdsWrapAfterTheLastAndAFailedStartTakesNone) {
    Recorder rec;
    MINI_HTTP_PARAM p = rec.param("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/x.bin");
    Recorder bad_rec;
    MINI_HTTP_PARAM bad = bad_rec.param("ftp://127.0.0.1/x.bin");
    std::vector<u32> ids;
    // Everything happens in one lambda, so none of the connection attempts can report back before
    // its request is closed.
    on_engine([&] {
        // One before the last, so the three starts cross the wrap: the first gets the last id, the
        // second 1, the third 2.
        mini_http_set_last_id_for_test(MINI_HTTP_LAST_ID - 1);
        for (int i = 0; i < 3; ++i) {
            u32 id = 0;
            EXPECT_EQ(yb_http_get(&p, &id), SUCCESS);
            ids.push_back(id);
            // The failing start is placed between ids 1 and 2. Had it taken a number, the third
            // request would have got 3.
            if (i == 1) {
                u32 unused = 0;
                EXPECT_EQ(yb_http_get(&bad, &unused), HTTP_ERR_BAD_URL);
            }
        }
        // Closing works for each id that was handed out, including the ones after the wrap, and
        // reports -1 to the callback once per request.
        for (u32 id : ids) EXPECT_EQ(yb_http_close(id), SUCCESS);
        return static_cast<int>(SUCCESS);
    });
    EXPECT_EQ(ids, (std::vector<u32>{MINI_HTTP_LAST_ID, 1, 2}));
    EXPECT_TRUE(bad_rec.events().empty());
    // Closed before any answer: no error and no completion.
    EXPECT_EQ(rec.joined(), "5:-1 5:-1 5:-1");
}

// Each bad record is a copy of a good one with a single field spoiled, so the error can have only
// that cause. No refused start may reach the callback.
TEST_F(MiniHttp, StartArgumentsAreChecked) {
    Recorder rec;
    MINI_HTTP_PARAM good = rec.param(nginx_->url(0, "/f.bin"));
    struct Case {
        MINI_HTTP_PARAM param;
        const char* why;
    };
    MINI_HTTP_PARAM no_url = good;
    no_url.url = nullptr;
    MINI_HTTP_PARAM no_length = good;
    no_length.url_length = 0;
    MINI_HTTP_PARAM no_callback = good;
    no_callback.callback = nullptr;
    for (const Case& c : {Case{no_url, "no URL"}, Case{no_length, "URL length 0"}, Case{no_callback, "no callback"}}) {
        u32 id = 0;
        EXPECT_EQ(http_get(c.param, &id), ERR_INVALID_ARGUMENT) << c.why;
    }
    // The place for the id is required too: without it the caller could not close or cancel the
    // request.
    EXPECT_EQ(on_engine([&] { return yb_http_get(&good, nullptr); }), ERR_INVALID_ARGUMENT);
    // No request holds id 77 at this point, so both calls have to report that they found nothing.
    EXPECT_EQ(http_by_id(tm_http_close, 77), -1);
    EXPECT_EQ(http_by_id(tm_http_cancel, 77), -1);
    EXPECT_TRUE(rec.events().empty());
}

TEST_F(MiniHttp, APausingRequestPausesTheDownloadPipesUntilItCloses) {
    Recorder rec;
    MINI_HTTP_PARAM p = rec.param(nginx_->url(0, "/f.bin"));
    // Any value but -1 is not tried here; 0 is the one that makes this request count as pausing.
    p.pause = 0;
    u32 id = 0;
    ASSERT_EQ(http_get(p, &id), SUCCESS);
    // The count and the pause state are both read while the request is open, and both must fall
    // back to 0 when it is gone, or the download pipes would stay paused.
    EXPECT_EQ(on_engine([] { return static_cast<int>(tm_pausing_mini_http_count()); }), 1);
    EXPECT_EQ(on_engine([] { return is_pause_global_pipes(); }), 1);
    ASSERT_TRUE(eventually([&] { return rec.finished() && request_count() == 0; }));
    EXPECT_EQ(on_engine([] { return static_cast<int>(tm_pausing_mini_http_count()); }), 0);
    EXPECT_EQ(on_engine([] { return is_pause_global_pipes(); }), 0);
    // The engine API's requests (pause word -1) are never counted.
    Recorder plain;
    ASSERT_EQ(http_get(plain.param(nginx_->url(0, "/f.bin")), &id), SUCCESS);
    EXPECT_EQ(on_engine([] { return static_cast<int>(tm_pausing_mini_http_count()); }), 0);
    ASSERT_TRUE(eventually([&] { return plain.finished(); }));
}

// ---- answers nginx does not give, and POST bodies ----

class MiniHttpOdd : public MiniHttpEngine {
protected:
    // Starts only the engine. Each test of this suite brings up its own scripted server, because
    // the answers differ from test to test.
    void SetUp() override {
        MiniHttpEngine::SetUp();
        start();
    }
};

// Without a length in the header, only the last chunk can tell that the answer is complete. The
// end must be reported once and the body must come without the chunk framing.
TEST_F(MiniHttpOdd, AChunkedAnswerEndsWhenTheLastChunkCame) {
    TempDir files;
    // The content is longer than one unit and the chunks are 7000 bytes, so a chunk can reach
    // across the end of a receive buffer. The test therefore compares the joined body and not the
    // size of each data event.
    std::vector<u8> content = random_bytes(kUnit + 5000, 3);
    write_file(files.file("c.bin"), content);
    MisbehavingHttpServer server(R"({"/c.bin": {"body_file": ")" + files.file("c.bin") + R"(", "chunked": 7000}})");
    ASSERT_TRUE(server.ok());
    Recorder rec;
    u32 id = 0;
    ASSERT_EQ(http_get(rec.param(server.url("/c.bin")), &id), SUCCESS);
    ASSERT_TRUE(eventually([&] { return rec.finished(); }));
    EXPECT_EQ(rec.body(), content);
    EXPECT_EQ(rec.events().front(), "0:200");
    EXPECT_EQ(rec.events().back(), "5:0");
    EXPECT_EQ(rec.finals(), 1);
    EXPECT_EQ(rec.last_header().content_length, 0u) << "a chunked answer has no length";
}

// The body is 40000 bytes in pieces of 300, 29700 and 10000. Both ways of handing over the first
// piece must put the same bytes on the wire, checked by count and hash at the server.
TEST_F(MiniHttpOdd, APostBodyInPiecesReachesTheServerWhole) {
    std::vector<u8> body = random_bytes(40000, 11);
    TempDir files;
    ASSERT_TRUE(write_file(files.file("body"), body));
    const std::string body_sha = sha256_of(files.file("body"), 0, body.size());
    // The end is exclusive, so neighbouring slices share a boundary and neither repeat nor lose a
    // byte.
    auto slice = [&](size_t from, size_t to) { return std::vector<u8>(body.begin() + from, body.begin() + to); };
    struct Case {
        bool first_in_params;  // the first piece comes with the request record, else through event 1
        const char* why;
    };
    for (const Case& c : {Case{true, "first piece in the request record"},
                          Case{false, "every piece through event 1 (the head is not body)"}}) {
        SCOPED_TRACE(c.why);
        MisbehavingHttpServer server(R"({"/post": {"body": "accepted"}})");
        ASSERT_TRUE(server.ok());
        std::vector<u8> first = slice(0, 300);
        std::vector<std::vector<u8>> later = {slice(300, 30000), slice(30000, 40000)};
        // When the first piece does not come with the record, it is put in front of the others and
        // is then asked for through event 1 like them.
        if (!c.first_in_params) later.insert(later.begin(), first);
        Recorder rec(later);
        MINI_HTTP_PARAM p = rec.param(server.url("/post"));
        // The full length is declared up front, including the parts that come later; it is what
        // the request must reach before the answer is read.
        p.body_length = body.size();
        if (c.first_in_params) {
            p.body_buffer = first.data();
            p.body_buffer_length = static_cast<u32>(first.size());
        }
        u32 id = 0;
        ASSERT_EQ(http_post(p, &id), SUCCESS);
        ASSERT_TRUE(eventually([&] { return rec.finished(); }));
        EXPECT_EQ(rec.events().back(), "5:0");
        EXPECT_EQ(rec.body_sent_total(), body.size());
        // Each sent event returns one piece. With the first piece in the record the course starts
        // with "2:300"; otherwise a "1" asks for it first. No sent event stands for the request
        // head.
        std::string expected = c.first_in_params ? "2:300 1 2:29700 1 2:10000" : "1 2:300 1 2:29700 1 2:10000";
        // Only the sending part is compared in full; how the answer arrives is covered by the body
        // check below.
        EXPECT_EQ(rec.joined().substr(0, expected.size()), expected);
        std::vector<u8> answer = {'a', 'c', 'c', 'e', 'p', 't', 'e', 'd'};
        EXPECT_EQ(rec.body(), answer);
        std::vector<MisbehavingHttpServer::Request> seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].body_bytes, body.size());
        EXPECT_EQ(seen[0].body_sha256, body_sha);
    }
}

// A redirected POST never goes out declaring a body it does not carry: after a 302 the new URL is
// fetched with GET as browsers do; a 307 or 308 keeps the method and sends the whole body again,
// also when it came in pieces; a body too long to keep ends the request with an error instead.
TEST_F(MiniHttpOdd, ARedirectedPostIsAGetOrTheSamePostAgain) {
    MisbehavingHttpServer server(R"({"/post302": {"status": 302, "headers": [["Location", "/done"]], "body": ""},
                                    "/post307": {"status": 307, "headers": [["Location", "/done"]], "body": ""},
                                    "/post308": {"status": 308, "headers": [["Location", "/done"]], "body": ""},
                                    "/done": {"body": "ok"}})");
    ASSERT_TRUE(server.ok());
    TempDir files;
    struct Case {
        const char* path;
        size_t body;  // bytes: the first 200 in the request record, the rest in one piece of event 1
        const char* second;  // method of the request to /done; empty: none is made
        const char* why;
    };
    const Case cases[] = {
        {"/post302", 200, "GET", "302 turns the POST into a GET without body"},
        {"/post307", 200, "POST", "307 sends the same body again"},
        {"/post308", 40000, "POST", "308 too, the body taken from both pieces"},
        {"/post307", MINI_HTTP_REPLAY_MAX + 1, "", "a body over the kept bound cannot be sent again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<u8> body = random_bytes(c.body, 21);
        ASSERT_TRUE(write_file(files.file("body"), body));
        const std::string body_sha = sha256_of(files.file("body"), 0, body.size());
        std::vector<u8> first(body.begin(), body.begin() + 200);
        // At exactly 200 bytes the record already holds everything, so no later piece is prepared
        // and an event 1 would be answered with -1.
        std::vector<std::vector<u8>> later;
        if (body.size() > 200) later.emplace_back(body.begin() + 200, body.end());
        // The server lives through all cases and its list keeps growing. This count is the index
        // of the first request that belongs to the current case.
        size_t seen = server.requests().size();
        Recorder rec(later);
        MINI_HTTP_PARAM p = rec.param(server.url(c.path));
        p.body_length = body.size();
        p.body_buffer = first.data();
        p.body_buffer_length = static_cast<u32>(first.size());
        u32 id = 0;
        ASSERT_EQ(http_post(p, &id), SUCCESS);
        ASSERT_TRUE(eventually([&] { return rec.finished(); }));
        // An empty method in the table means that no second request may be made.
        const bool follows = c.second[0] != '\0';
        // Compares two booleans: the request has to end with "5:0" exactly when the redirect can
        // be followed, and with an error otherwise.
        EXPECT_EQ(rec.events().back() == "5:0", follows) << rec.joined();
        // The total equals the body length even when the body goes out twice. The second sending
        // uses the kept bytes, so the callback hears nothing of it.
        EXPECT_EQ(rec.body_sent_total(), body.size()) << "every piece went back to the caller once";
        std::vector<MisbehavingHttpServer::Request> all = server.requests();
        // One request for the POST and one more if the redirect is followed. Asserted because the
        // indexing below depends on it.
        ASSERT_EQ(all.size(), seen + (follows ? 2 : 1)) << "no request that promises a body it does not send";
        EXPECT_EQ(all[seen].method, "POST");
        EXPECT_EQ(all[seen].body_sha256, body_sha);
        // The case over the bound has no second request to look at; its first one was still sent
        // whole, as the hash above shows.
        if (!follows) continue;
        EXPECT_EQ(all[seen + 1].target, "/done");
        EXPECT_EQ(all[seen + 1].method, c.second);
        if (std::string(c.second) == "POST") {
            EXPECT_EQ(all[seen + 1].body_bytes, body.size());
            EXPECT_EQ(all[seen + 1].body_sha256, body_sha);
        } else {
            EXPECT_EQ(all[seen + 1].body_bytes, 0u);
        }
        EXPECT_EQ(rec.body(), (std::vector<u8>{'o', 'k'}));
    }
}

// The caller offers 500 bytes but declares 200. Sending more than declared would leave 300 stray
// bytes on the connection, so the piece is cut.
TEST_F(MiniHttpOdd, ABodyPieceLongerThanDeclaredIsCutToTheDeclaredLength) {
    MisbehavingHttpServer server(R"({"/post": {"body": "ok"}})");
    ASSERT_TRUE(server.ok());
    std::vector<u8> piece(500, 'x');
    Recorder rec;
    MINI_HTTP_PARAM p = rec.param(server.url("/post"));
    p.body_length = 200;
    p.body_buffer = piece.data();
    p.body_buffer_length = static_cast<u32>(piece.size());
    u32 id = 0;
    ASSERT_EQ(http_post(p, &id), SUCCESS);
    ASSERT_TRUE(eventually([&] { return rec.finished(); }));
    // The two 200s differ in meaning: "2:200" counts the body bytes sent and "0:200" is the
    // status. "4:2" is the two-byte answer "ok".
    EXPECT_EQ(rec.joined(), "2:200 0:200 3 4:2 5:0");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body_bytes, 200u);
}

TEST_F(MiniHttpOdd, AnEmptyAnswerCompletesTheRequest) {
    // A download pipe takes an empty answer for an unusable size; a small request is simply done.
    MisbehavingHttpServer server(R"({"/ack": {"body": ""}})");
    ASSERT_TRUE(server.ok());
    std::vector<u8> body(10, 'b');
    struct Case {
        bool post;
        const char* events;
    };
    // The sequences hold no 3 and no 4: with nothing to receive, no buffer is asked for and the
    // end follows the status directly. The POST differs only by its ten sent bytes.
    for (const Case& c : {Case{false, "0:200 5:0"}, Case{true, "2:10 0:200 5:0"}}) {
        SCOPED_TRACE(c.post ? "POST" : "GET");
        Recorder rec;
        MINI_HTTP_PARAM p = rec.param(server.url("/ack"));
        if (c.post) {
            p.body_length = body.size();
            p.body_buffer = body.data();
            p.body_buffer_length = static_cast<u32>(body.size());
        }
        u32 id = 0;
        ASSERT_EQ(c.post ? http_post(p, &id) : http_get(p, &id), SUCCESS);
        ASSERT_TRUE(eventually([&] { return rec.finished() && request_count() == 0; }));
        EXPECT_EQ(rec.joined(), c.events);
    }
}

// Closed while its pipe receives into the caller's buffer, a request ends at once, but the buffer
// comes back only once the pipe is gone: until the socket layer has ended the cancelled receive,
// the caller may not free it.
TEST_F(MiniHttpOdd, ABufferTheSocketStillFillsComesBackOnlyAfterThePipeIsGone) {
    // The server announces 40000 bytes, sends 100 and then stays silent, which keeps the receive
    // into the caller's buffer open for as long as the test needs.
    MisbehavingHttpServer server(R"({"/half": {"body": ")" + std::string(40000, 'x') +
                                 R"(", "body_bytes": 100, "then": "stall"}})");
    ASSERT_TRUE(server.ok());
    Recorder rec;
    std::vector<u8> first(kUnit);
    MINI_HTTP_PARAM p = rec.param(server.url("/half"), &first);
    u32 id = 0;
    ASSERT_EQ(http_get(p, &id), SUCCESS);
    // Waits for the status alone. Closing earlier could catch the request before its header had
    // arrived, and the sequence would be a different one.
    ASSERT_TRUE(eventually([&] { return rec.joined() == "0:200"; })) << rec.joined();
    ASSERT_EQ(http_by_id(tm_http_close, id), SUCCESS);
    EXPECT_EQ(http_by_id(tm_http_close, id), -1) << "the id is gone at once";
    ASSERT_TRUE(eventually([&] { return rec.returned_buffers().size() == 1; }));
    EXPECT_EQ(rec.returned_buffers()[0], first.data());
    // The end comes before the buffer here, the reverse of the cancel right after a start. A
    // caller must not take event 5 as leave to free its buffer; only event 4 gives it back, with 0
    // received although the server sent some bytes.
    EXPECT_EQ(rec.joined(), "0:200 5:-1 4:0");
    EXPECT_TRUE(eventually([] { return request_count() == 0; }));
    // Read once and without waiting: by the time the buffer is back, the pipe has to be gone
    // already.
    EXPECT_EQ(on_engine([] { return static_cast<int>(http_pipe_live_count()); }), 0);
}

TEST_F(MiniHttpOdd, ClearingTheEnginesTasksEndsARunningRequest) {
    MisbehavingHttpServer server(R"({"/stall": {"stall": true}})");
    ASSERT_TRUE(server.ok());
    Recorder rec;
    std::vector<u8> first(kUnit);
    MINI_HTTP_PARAM p = rec.param(server.url("/stall"), &first);
    u32 id = 0;
    ASSERT_EQ(http_get(p, &id), SUCCESS);
    // Makes sure the request has reached the server and is waiting for an answer that does not
    // come, so it is really running when the tasks are cleared.
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    // What the engine stop runs first.
    kx_clear_tasks();
    // Checked without a wait, so the clearing must have returned the buffer and ended the request
    // before it came back. No status appears because the server sent none.
    EXPECT_EQ(rec.joined(), "4:0 5:-1");
    EXPECT_EQ(request_count(), 0);
    EXPECT_TRUE(eventually([] { return on_engine([] { return static_cast<int>(http_pipe_live_count()); }) == 0; }));
    kx_uninit();
    // Called directly on the test's thread, since the engine thread is gone after the stop. The
    // answer is -1 and no request is made, even though the record itself is valid.
    EXPECT_EQ(yb_http_get(&p, &id), -1) << "the module is stopped";
}

// ---- https: whatever the pipe speaks for the scheme ----

class MiniHttpTls : public MiniHttpEngine {
protected:
    // The values are indexes into the list of sites, used both when the server is set up and when
    // a port is looked up.
    enum Site { kTrusted = 0, kSelfSigned = 1 };
    // The order is fixed: the CA first, then the certificates it issues, then the server that
    // loads them. If a step fails, the function returns with nginx_ still null, and SetUp reports
    // it for each test.
    static void SetUpTestSuite() {
        ca_ = new TestCa;
        if (!ca_->ok()) return;
        TestCa::Pair trusted = ca_->issue("trusted", "IP:127.0.0.1");
        TestCa::Pair self = ca_->self_signed("self", "IP:127.0.0.1");
        if (trusted.certificate.empty() || self.certificate.empty()) return;
        std::vector<NginxServer::Site> sites(2);
        sites[kTrusted].listen_options = "ssl";
        sites[kTrusted].directives = TestCa::nginx_directives(trusted) + "location = /post { return 200 'ok'; }\n";
        sites[kSelfSigned].listen_options = "ssl";
        sites[kSelfSigned].directives = TestCa::nginx_directives(self);
        nginx_ = new NginxServer(sites);
        if (nginx_->ok()) write_file(nginx_->file("f.bin"), random_bytes(kFileSize, 9));
    }
    // Deleting a null pointer does nothing, so this also works after a set-up that stopped
    // halfway.
    static void TearDownTestSuite() {
        delete nginx_;
        delete ca_;
        nginx_ = nullptr;
        ca_ = nullptr;
    }
    // Adds the CA's log to the failure message, as the reason for a failed certificate is found
    // there.
    void SetUp() override {
        MiniHttpEngine::SetUp();
        ASSERT_TRUE(ca_ != nullptr && ca_->ok()) << (ca_ != nullptr ? ca_->log() : "");
        ASSERT_TRUE(nginx_ != nullptr && nginx_->ok()) << "nginx did not start";
        // Only the test CA is trusted.
        start("tls.ca_file=" + ca_->ca_file() + "\ntls.ca_dir=\n");
    }
    static std::string url(Site site, const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(nginx_->port(site)) + path;
    }
    static TestCa* ca_;
    static NginxServer* nginx_;
};
TestCa* MiniHttpTls::ca_ = nullptr;
NginxServer* MiniHttpTls::nginx_ = nullptr;

// The trusted site must give the same event sequence as plain http. With the self-signed one, the
// connection ends before any request is answered, so the certificate error is the only event.
TEST_F(MiniHttpTls, AGetOverTlsDeliversTheFileAndARefusedCertificateEndsIt) {
    struct Case {
        Site site;
        std::string events;
        const char* why;
    };
    const Case cases[] = {
        {kTrusted, pattern_of_get(kFileSize), "a certificate of the trusted CA"},
        {kSelfSigned, "5:" + std::to_string(HTTP_ERR_TLS_CERTIFICATE), "a certificate that signs itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Recorder rec;
        u32 id = 0;
        ASSERT_EQ(http_get(rec.param(url(c.site, "/f.bin")), &id), SUCCESS);
        ASSERT_TRUE(eventually([&] { return rec.finished() && request_count() == 0; }));
        EXPECT_EQ(rec.joined(), c.events);
        if (c.site == kTrusted) {
            EXPECT_EQ(rec.body(), read_file_bytes(nginx_->file("f.bin")));
        }
    }
    // The TLS state of both connections, the completed and the refused one, has to be released;
    // waiting allows for pipes that are still closing.
    EXPECT_TRUE(eventually([] { return on_engine([] { return static_cast<int>(socket_tls_live_count()); }) == 0; }));
}

// The body of 30000 bytes is sent as 100, 19900 and 10000, to show that the handing over of pieces
// does not depend on the scheme.
TEST_F(MiniHttpTls, APostBodyInPiecesGoesOverTls) {
    std::vector<u8> body = random_bytes(30000, 13);
    // Starts at offset 100, because the first 100 bytes go with the request record.
    std::vector<std::vector<u8>> pieces = {std::vector<u8>(body.begin() + 100, body.begin() + 20000),
                                           std::vector<u8>(body.begin() + 20000, body.end())};
    Recorder rec(pieces);
    MINI_HTTP_PARAM p = rec.param(url(kTrusted, "/post"));
    p.body_length = body.size();
    p.body_buffer = body.data();
    // Points into the whole body but offers only its first 100 bytes. The length given here, not
    // the size of the vector, decides how much the first piece holds.
    p.body_buffer_length = 100;
    u32 id = 0;
    ASSERT_EQ(http_post(p, &id), SUCCESS);
    ASSERT_TRUE(eventually([&] { return rec.finished(); }));
    EXPECT_EQ(rec.joined(), "2:100 1 2:19900 1 2:10000 0:200 3 4:2 5:0");
    EXPECT_EQ(rec.body(), (std::vector<u8>{'o', 'k'}));
}

}  // namespace
}  // namespace kxm_test
