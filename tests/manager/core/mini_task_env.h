// The mini-transfer tests' setting: a kxm started the normal way with the real engine, python3's
// http.server on 127.0.0.1 with a POST handler, a target folder, and what the callers heard.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager/core/mini_task.h"
#include "manager/core/mx_manager.h"
#include "platform/errors.h"
#include "platform/map.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// Serves `root`; a POST gets "got <n>" back and its body is appended to <root>/posted.
inline std::string server_program(const std::string& root) {
    // Port 0 lets the system pick a free port, which the script prints as its first line for SetUp
    // to read. The script ends when its standard input closes or when the seconds in its first
    // argument are over. The root is pasted between single quotes, so it must hold no quote or
    // backslash.
    return "import functools, http.server, os, sys, threading, time\n"
           "class Handler(http.server.SimpleHTTPRequestHandler):\n"
           "    def log_message(self, *args): pass\n"
           "    def do_POST(self):\n"
           "        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))\n"
           "        with open(os.path.join('" + root + "', 'posted'), 'ab') as f: f.write(body)\n"
           "        reply = b'got %d' % len(body)\n"
           "        self.send_response(200)\n"
           "        self.send_header('Content-Length', str(len(reply)))\n"
           "        self.end_headers()\n"
           "        self.wfile.write(reply)\n"
           "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory='" +
           root + "'))\n"
           "server.handle_error = lambda *args: None  # clients that hang up early are expected\n"
           "print('port=%d' % server.server_address[1], flush=True)\n"
           "threading.Thread(target=server.serve_forever, daemon=True).start()\n"
           "def watch():\n"
           "    sys.stdin.read()\n"
           "    os._exit(0)\n"
           "threading.Thread(target=watch, daemon=True).start()\n"
           "time.sleep(float(sys.argv[1]))\n"
           "os._exit(0)\n";
}

// What the callers heard, on the manager thread.
struct Heard {
    u32 id;
    u32 kind;  // 0 head, 5 finished, 99 plain report
    i32 result;
    // Status and content_length are filled from a head or a plain report and stay 0 for a finish.
    i32 status;
    u64 content_length;
    u32 user_data;
};
// Guards g_heard, which the callbacks fill on the manager thread while the test thread reads it.
inline std::mutex g_lock;
inline std::vector<Heard> g_heard;

inline int on_event(MINI_HTTP_EVENT* event) {
    std::lock_guard<std::mutex> guard(g_lock);
    Heard h{event->request_id, event->kind, event->result, 0, 0, event->user_data};
    // The header is read for this kind of event alone; other kinds leave both fields at 0.
    if (event->kind == MINI_HTTP_EVENT_HEADER) {
        h.status = event->header->status_code;
        h.content_length = event->header->content_length;
    }
    g_heard.push_back(h);
    return 0;
}

inline void on_report(u32 user_data, i32 result, const u32* /*words*/, const MINI_HTTP_HEADER* head) {
    std::lock_guard<std::mutex> guard(g_lock);
    // A plain report carries no request id, so it is stored under 0 and heard_for(id) does not
    // find it. Tests tell such reports apart by user_data.
    g_heard.push_back({0, 99, result, head->status_code, head->content_length, user_data});
}

inline std::vector<Heard> heard() {
    std::lock_guard<std::mutex> guard(g_lock);
    // A copy is returned, so callers can walk it without the lock while further events come in.
    return g_heard;
}

inline std::vector<Heard> heard_for(u32 id) {
    std::vector<Heard> out;
    for (const Heard& h : heard()) {
        if (h.id == id) out.push_back(h);
    }
    return out;
}

// Counts only its own sleeps of 10 ms, so with the default there are up to 1000 tries, and slow
// checks stretch the real time beyond ms. One last try follows the final sleep.
inline bool eventually(const std::function<bool()>& done, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (done()) return true;
        usleep(10 * 1000);
    }
    return done();
}

class MiniTask : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            // The list is shared by all tests of the process, so what an earlier test heard must
            // go first.
            g_heard.clear();
        }
        program_ = server_program(files_.path());
        server_ = std::make_unique<Python3Server>(program_.c_str(), 100);
        ASSERT_EQ(server_->first_line().rfind("port=", 0), 0u) << "python3 did not start";
        base_ = "http://127.0.0.1:" + server_->first_line().substr(5);
        ASSERT_EQ(mkdir(target_.c_str(), 0755), 0);
        ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    }
    // This also runs after a test that has called kxm_uninit itself, so a second call has to be
    // harmless.
    void TearDown() override { kxm_uninit(); }

    // A transfer record for url into target_/name.
    MINI_TRANSFER transfer(const std::string& url, const std::string& name = "out.bin") {
        // A deque does not move its elements when it grows at the end, so the pointers in earlier
        // records stay valid. A vector would move them, and short texts would change their
        // address.
        urls_.push_back(url);
        MINI_TRANSFER t{};
        t.url = urls_.back().c_str();
        t.url_length = static_cast<u32>(urls_.back().size());
        snprintf(t.directory, sizeof(t.directory), "%s", target_.c_str());
        // Measured after the copy, so the length matches the text in the record even where
        // snprintf cut it to fit.
        t.directory_length = static_cast<u32>(strlen(t.directory));
        snprintf(t.file_name, sizeof(t.file_name), "%s", name.c_str());
        t.file_name_length = static_cast<u32>(strlen(t.file_name));
        t.event_callback = on_event;
        t.callback = on_report;
        t.user_data = 77;
        return t;
    }
    // mx_http_get_file on the manager thread: its result, the id in *id.
    int get_file(const MINI_TRANSFER& t, u32* id) {
        // The call hands back the lambda's result, so it has run by then and the addresses of t
        // and id are still valid inside it.
        return driver_.call([&] {
            MX_CALL_PARAM p{};
            p.arg[0] = reinterpret_cast<uintptr_t>(&t);
            p.arg[1] = reinterpret_cast<uintptr_t>(id);
            return mx_http_get_file(&p);
        });
    }
    int cancel(u32 id) {
        return driver_.call([&] {
            MX_CALL_PARAM p{};
            // The id itself goes in as the argument, not its address as with mx_http_get_file.
            p.arg[0] = id;
            return mx_http_cancel(&p);
        });
    }
    u32 followed() {
        return driver_.call([] { return mini_task_count(); });
    }

    TempDir files_;
    // Initialised from files_, so it must stay declared after it.
    std::string target_ = files_.file("target");
    std::string program_;
    std::unique_ptr<Python3Server> server_;
    std::string base_;
    std::deque<std::string> urls_;  // stable texts behind the records' url pointers
    KxmHome home_;
    ManagerDriver driver_;
};

}  // namespace kxm_test
