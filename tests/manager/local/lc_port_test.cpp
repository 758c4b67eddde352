// The local command port in process: which keyword a request target reaches and what each answers,
// JSONP callbacks, replies longer than the first body buffer, the Host check, the reply head, and
// over real sockets the connection rules (request cap, errors and idle clients closed, pipelined
// requests, a failed listener made again, the stop).
// test-labels: unit

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "manager/cloud/rc_queries.h"
#include "manager/core/mx_clock.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_reactor.h"
#include "manager/core/task_list.h"
#include "manager/local/lc_keywords.h"
#include "manager/local/lc_port.h"
#include "tests/support/control_env.h"

namespace control_test {
namespace {

using CommandPort = ControlTest;

// The JSON text is percent-encoded here but the callback goes in as it stands, so a caller that
// wants an escaped name writes the escapes itself, such as a%3Cscript%3E.
std::string inner(const std::string& json, const std::string& callback) {
    return "/inner_protocol?json_value=" + encoded(json) + "&callback=" + callback;
}

TEST_F(CommandPort, KeywordIsTheWholePathOfTheTarget) {
    struct Case {
        const char* target;
        const char* body;
    };
    // Each target is served by the same running port, one after the other. The last row spells the
    // s of speed as %73, so a lookup on the raw text would miss the keyword.
    const Case cases[] = {
        {"/getspeedlimit", "[0, -1, -1]"},
        {"/getrunningtaskslimit", "[ 0, 3 ]"},
        {"/getrunningtaskslimit?ignored=1", "[ 0, 3 ]"},
        {"/getplanspeedlimit", "[ 0, -1, -1, 0, 1440 ]"},
        {"/getsysinfo", R"([ 0, 1, 0, "", 0, "2.215.3.50", "", 0 ])"},
        {"/unbind", "[104454]"},
        {"/getrunningtaskcount", "[0]"},
        {"/getusedpartitioninfo", "[ 0 ]"},  // no volumes
        {"http://127.0.0.1:9000/getrunningtaskslimit", "[ 0, 3 ]"},
        {"http://localhost/getspeedlimit?x=1", "[0, -1, -1]"},
        {"http://box.example/getspeedlimit", "[1624]"},  // the absolute form's host takes the Host check
        {"http://10.1.2.3:80/getspeedlimit", "[0, -1, -1]"},
        {"/getspeedlimit?a=%00b", "[108545]"},  // a NUL would cut the target
        // Only the path names the keyword: one inside a value or a longer path is no keyword.
        {"/getsubtitlecandidate?video_path=/C:/unbind.mkv", "[ 0 ]"},
        {"/getsubtitlecandidate?video_path=stopquillon", "[ 0 ]"},
        {"/x?getspeedlimit", "[108545, 0]"},
        {"/getspeedlimit/", "[108545, 0]"},
        {"/GETSPEEDLIMIT", "[108545, 0]"},
        {"/speedlimitx", "[108545, 0]"},
        {"/", "[108545, 0]"},
        {"/get%73peedlimit", "[0, -1, -1]"},  // decoded before it is looked up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(c.target), c.body);
    }
    // An overlong target is not cut to its first part. It counts as empty and gets the same answer
    // as an unknown path.
    EXPECT_EQ(get("/" + std::string(1100, 'a')), "[108545, 0]") << "a target that does not fit reads as empty";
    // The keyword here is short and known; the query makes the target too long. Had the port kept
    // only the front of it, the speed limits would have come back.
    EXPECT_EQ(get("/getspeedlimit?" + std::string(1100, 'a')), "[108545, 0]");
}

TEST_F(CommandPort, TargetsThatAreNotPathsGetNoReply) {
    const char* requests[] = {
        "GET getspeedlimit HTTP/1.1\r\n\r\n",
        "GET http://127.0.0.1:9000 HTTP/1.1\r\n\r\n",
        "GET ftp://127.0.0.1/getspeedlimit HTTP/1.1\r\n\r\n",
        "GET /getspeedlimit\r\n\r\n",  // no blank before a version
        "POST /getspeedlimit HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "GET",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        // "<dropped>" stands for a request that got no reply. It differs from an empty string,
        // which is a reply with an empty body, as the plan keyword gives for a value that is not a
        // number.
        EXPECT_EQ(body(request), "<dropped>");
    }
}

// The steps build on each other: the limits one request stores are what the next check reads, and
// the engine call count at the end covers the whole test, so the order must stay.
TEST_F(CommandPort, SpeedLimitKeywordsStoreManualOrOutsidePlanLimits) {
    EXPECT_EQ(get("/speedlimit?download_speed=100&upload_speed=50"), "[0]");
    EXPECT_EQ(get("/getspeedlimit"), "[0, 100, 50]");
    EXPECT_EQ(get("/getplanspeedlimit"), "[ 0, 100, 50, 0, 1440 ]") << "the plan becomes the whole day";
    EXPECT_NE(setting_file().find("system.download_limit_speed=100\n"), std::string::npos);

    // The engine gets 30/20 from this request, as the list of calls below shows, while the stored
    // limits stay at 100/50.
    EXPECT_EQ(get("/speedlimit?download_speed=30&upload_speed=20&need_save=0"), "[0]");
    EXPECT_EQ(get("/getspeedlimit"), "[0, 100, 50]") << "need_save=0 keeps the manual limits";
    EXPECT_EQ(get("/speedlimit?download_speed=40&upload_speed=25&need_save=1"), "[0]");
    EXPECT_EQ(get("/getspeedlimit"), "[0, 40, 25]");
    // strtol stops at the first character that is no digit, so 7x gives 7, and abc has no digits
    // and gives 0.
    EXPECT_EQ(get("/speedlimit?download_speed=7x&upload_speed=abc"), "[0]") << "numbers read as strtol reads them";
    EXPECT_EQ(get("/getspeedlimit"), "[0, 7, 0]");
    std::string sent;
    // Joining the recorded calls into one string checks their order and number along with their
    // values: a missing, doubled or swapped call changes the text.
    for (const kxm_test::EngineCall& call : engine_.calls("kx_set_limit_speed")) {
        sent += call.args.at(0) + "/" + call.args.at(1) + " ";
    }
    EXPECT_EQ(sent, "100/50 30/20 40/25 7/0 ") << "every request reaches the engine at once";

    EXPECT_EQ(get("/speedlimit?download_speed=100"), "[108545]");
    EXPECT_EQ(get("/speedlimit?upload_speed=100"), "[108545]");
    // Values outside 32 bits are refused, not wrapped (99999999999 would be 1215752191).
    EXPECT_EQ(get("/speedlimit?download_speed=99999999999&upload_speed=50"), "[108545]");
    // The range check covers the upload value and the negative side too, even though the download
    // value beside it is fine.
    EXPECT_EQ(get("/speedlimit?download_speed=10&upload_speed=-99999999999"), "[108545]");
    EXPECT_EQ(get("/getspeedlimit"), "[0, 7, 0]");
    // Still the four calls listed above: the requests refused for a missing or too large value did
    // not reach the engine.
    EXPECT_EQ(engine_.count("kx_set_limit_speed"), 4u);
}

// Plan times are minutes of the day: 1380 is 23:00 and 420 is 07:00, so this plan runs over
// midnight. The injected value further down decodes to 0],"36":[9, which inside the JSON request
// would close the plan's list and add command 36, the one that sets the running limit.
TEST_F(CommandPort, PlanKeywordTakesOnlyNumbers) {
    EXPECT_EQ(get("/setplanspeedlimit?download_speed=100&upload_speed=50&slstart_time=1380&slend_time=420"), "[0]");
    EXPECT_EQ(get("/getplanspeedlimit"), "[ 0, 100, 50, 1380, 420 ]");
    // 1441 is one past 1440, the end of a whole-day plan. The parameters are complete and numeric,
    // so the command itself answers with its error.
    EXPECT_EQ(get("/setplanspeedlimit?download_speed=100&upload_speed=50&slstart_time=1441&slend_time=0"),
              "[105477]");
    // A value that would change the JSON request if pasted into it runs nothing.
    EXPECT_EQ(get("/setplanspeedlimit?download_speed=1&upload_speed=1&slstart_time=0&slend_time=0]%2C%2236%22%3A[9"),
              "");
    // A fraction is no number for this keyword. The reply has an empty body, unlike the missing
    // parameter below, which gets an error code.
    EXPECT_EQ(get("/setplanspeedlimit?download_speed=1.5&upload_speed=1&slstart_time=0&slend_time=0"), "");
    // The plan set at the start still stands after the three requests that were turned down.
    EXPECT_EQ(get("/getplanspeedlimit"), "[ 0, 100, 50, 1380, 420 ]");
    EXPECT_EQ(get("/setplanspeedlimit?download_speed=100&upload_speed=50&slstart_time=1380"), "[108545]");
}

TEST_F(CommandPort, RunningLimitKeywords) {
    struct Case {
        const char* target;
        const char* body;
        // What /getrunningtaskslimit must answer once the row has run. Rows carry over: the first
        // one sets 5, so the refused rows after it can be told from a limit that fell back to the
        // initial 3.
        const char* limit_after;
    };
    // 0 and 16 lie just outside what is taken, while 5 and 15 are inside. abc is refused with a
    // code as 0 is, but 7abc yields an empty body. 015 ends as 15; read as octal it would have
    // been 13.
    const Case cases[] = {
        {"/setrunningtaskslimit?runningtaskscount=5", "[ 0 ]", "[ 0, 5 ]"},
        {"/setrunningtaskslimit?runningtaskscount=16", "[1624]", "[ 0, 5 ]"},
        {"/setrunningtaskslimit?runningtaskscount=0", "[1624]", "[ 0, 5 ]"},
        {"/setrunningtaskslimit?runningtaskscount=abc", "[1624]", "[ 0, 5 ]"},
        {"/setrunningtaskslimit?runningtaskscount=-3", "[1624]", "[ 0, 5 ]"},  // command 36 refuses it
        {"/setrunningtaskslimit?runningtaskscount=7abc", "", "[ 0, 5 ]"},      // no number to run
        {"/setrunningtaskslimit?runningtaskscount=015", "[ 0 ]", "[ 0, 15 ]"},
        {"/setrunningtaskslimit", "[108545]", "[ 0, 15 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(c.target), c.body);
        EXPECT_EQ(get("/getrunningtaskslimit"), c.limit_after);
    }
}

TEST_F(CommandPort, ParametersOfTheOtherKeywords) {
    struct Case {
        const char* target;
        const char* body;
    };
    // The /gettasklist rows show a strict form: the three parameters in this order, none empty and
    // nothing after them. Swapping complete and page_capacity is enough for [108545]. The
    // /syswakeup row comes last, and its effect is checked after the loop.
    const Case cases[] = {
        {"/gettasklist?complete=0&page_capacity=10&page_index=0", "[ 0, 0 ]"},  // no tasks
        {"/gettasklist?complete=1&page_capacity=1&page_index=12", "[ 0, 0 ]"},
        {"/gettasklist?complete=2&page_capacity=10&page_index=0", "[108545]"},
        {"/gettasklist?complete=0&page_capacity=0&page_index=0", "[108545]"},
        {"/gettasklist?complete=0&page_capacity=10&page_index=0&x=1", "[108545]"},
        {"/gettasklist?complete=0&page_capacity=10", "[108545]"},
        {"/gettasklist?page_capacity=10&complete=0&page_index=0", "[108545]"},
        {"/gettasklist?complete=&page_capacity=10&page_index=0", "[108545]"},
        {"/downsubtitle?subtitle_idx=3", "[0]"},
        {"/downsubtitle?subtitle_idx=3x", "[108545]"},
        {"/downsubtitle?subtitle_idx=", "[108545]"},
        {"/downsubtitle", "[108545]"},
        {"/getsubtitlecandidate?video_path=", "[108545]"},
        {"/getsubtitlecandidate?video_path=a%22%5D%7D", "[ 0 ]"},  // a quote stays inside its string
        {"/getdrmerrstr?drmfilepath=/a.mkv&callback=cb", R"(cb([""]))"},
        {"/getdrmerrstr?drmfilepath=/a.mkv&callback=a<b", "[108545]"},
        {"/getdrmerrstr?callback=cb", "[108545]"},
        {"/notifydiskumounting?mountpath=/nowhere", "[0]"},
        {"/notifydiskumounting", "[108545]"},
        {"/queryposterurl?task_id=5&width=320&height=240", "[102434]"},  // no such task
        {"/queryposterurl?task_id=5&width=320", "[1624]"},
        {"/syswakeup", "[0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(c.target), c.body);
    }
    // The [0] reply to /syswakeup says only that the request was taken; this shows that it also
    // set the wakeup flag.
    EXPECT_EQ(driver_.call([] { return rc_get_force_wakeup(); }), 1);
}

TEST_F(CommandPort, InnerProtocolRunsAnyCommandAsJsonp) {
    // 99 characters is the longest callback name taken. One more gives [108546], a different code
    // from the [108545] for a name with characters that are not allowed.
    const std::string cb99(99, 'c');
    struct Case {
        std::string target;
        std::string body;
    };
    // Whether an error is wrapped in the callback depends on who reports it: command 0 ran and
    // failed, so its code comes as cb([105477]), while an unknown command or broken JSON gives a
    // bare list.
    const Case cases[] = {
        {inner(R"({"37":[]})", "cb"), "cb([ 0, 3 ])"},
        {inner(R"({"37":[]})", "jQuery_17.cb$1"), "jQuery_17.cb$1([ 0, 3 ])"},
        {inner(R"({"0":[]})", "cb"), "cb([105477])"},   // a command's error reply is wrapped
        {inner(R"({"99":[]})", "cb"), "[105474]"},      // the framework's are not
        {inner(R"({"37":[)", "cb"), "[105475]"},
        {inner("[37]", "cb"), "[-1]"},
        {inner(R"({"37":[]})", cb99), cb99 + "([ 0, 3 ])"},
        {inner(R"({"37":[]})", cb99 + "c"), "[108546]"},
        {inner(R"({"37":[]})", "alert(1)//"), "[108545]"},
        {inner(R"({"37":[]})", "a%3Cscript%3E"), "[108545]"},
        {inner(R"({"37":[]})", "a%20b"), "[108545]"},
        {"/inner_protocol?json_value=" + encoded(R"({"37":[]})"), "[108545]"},
        {"/inner_protocol?callback=cb", "[108545]"},
        // The JSON text was decoded once with the target; its texts are decoded again by commands.
        {"/inner_protocol?json_value={\"37\":[]}&callback=cb", "cb([ 0, 3 ])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(c.target), c.body);
    }
}

// Replies that need more than the first 1124 bytes come whole through the one retry, with room for
// the longest callback and its parentheses.
TEST_F(CommandPort, LongRepliesComeWholeThroughTheRetry) {
    // A combined request whose reply is exactly `length` characters: system-information replies,
    // then [0] (5 with its ", ") and [ 0 ] (7) to make up the rest.
    auto request_of_length = [&](u32 length, u32 big) {
        std::string parts;
        for (u32 i = 0; i < big; ++i) parts += std::string(parts.empty() ? "" : ",") + R"({"6":[]})";
        // The length so far is measured by running the request, not computed, so the padding stays
        // right when the system information has another length.
        const u32 so_far = static_cast<u32>(reply(R"({"16":[)" + parts + "]}").size());
        // Both numbers are unsigned, so the system-information replies must leave room. One reply
        // is 39 characters as the keyword table shows it, so one for every 80 characters of length
        // fills about half.
        u32 rest = length - so_far;
        u32 sevens = 0;
        // Takes off sevens until fives can fill what is left. With 529 to fill: 529 and 522 do not
        // divide by 5, 515 does, giving two sevens and 103 fives. At most four sevens are needed,
        // so rest must be at least 28 or the subtraction could wrap below zero.
        while (rest % 5 != 0) {
            rest -= 7;
            ++sevens;
        }
        // The comma goes in front without a check, which needs at least one part already there.
        // The lengths used give 12 or more, as 1021 / 80 is 12.
        for (u32 i = 0; i < rest / 5; ++i) parts += R"(,{"0":[""]})";
        for (u32 i = 0; i < sevens; ++i) parts += R"(,{"40":[""]})";
        return std::string(R"({"16":[)") + parts + "]}";
    };
    const std::string cb99(99, 'c');
    // The longest callback and its parentheses take 101 characters, so a reply of 1023 comes to
    // exactly 1124, the size of the first buffer. 1021 to 1024 step over that edge one by one, and
    // 2000 lies far beyond it.
    for (u32 length : {1021u, 1022u, 1023u, 1024u, 2000u}) {
        SCOPED_TRACE(length);
        const std::string request = request_of_length(length, length / 80);
        const std::string expected = reply(request);
        // Checks the helper before the port: with a reply of another length the rows would no
        // longer meet the edge of the buffer, and the comparisons below could pass without testing
        // it.
        ASSERT_EQ(expected.size(), length);
        EXPECT_EQ(get(inner(request, cb99)), cb99 + "(" + expected + ")");
        // The same replies with a one-letter callback need only 3 characters more: 1024 becomes
        // 1027 and stays under 1124, and only the 2000 row goes past it.
        EXPECT_EQ(get(inner(request, "f")), "f(" + expected + ")");
    }
}

TEST_F(CommandPort, ForeignHostIsRefused) {
    // gethostname need not end a name it had to cut, so the buffer starts zeroed and its last byte
    // is kept out of the call.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    struct Case {
        std::string headers;
        bool served;
    };
    // Numeric addresses, localhost and the machine's own name are served, with or without a port.
    // No Host line at all is fine but an empty one is not, an IPv6 address needs its brackets, and
    // with two Host lines one foreign name is enough to refuse. A name that merely begins with a
    // served one does not match.
    const Case cases[] = {
        {"", true},
        {"Host: 127.0.0.1\r\n", true},
        {"Host: 127.0.0.1:9000\r\n", true},
        {"Host: 192.168.1.20:9000\r\n", true},
        {"Host: [::1]:9000\r\n", true},
        {"Host: [fe80::1]\r\n", true},
        {"Host: localhost\r\n", true},
        {"host:  LocalHost:9000 \r\n", true},
        {"Host: " + std::string(name) + ":9000\r\n", true},
        {"X-Host: attacker.example\r\n", true},
        {"Host: attacker.example\r\n", false},
        {"Host: attacker.example:9000\r\n", false},
        {"HOST: 127.0.0.1.attacker.example\r\n", false},
        {"Host: localhost.attacker.example\r\n", false},
        {"Host: 127.0.0.1:90x\r\n", false},
        {"Host: [::1\r\n", false},
        {"Host: ::1\r\n", false},
        {"Host:\r\n", false},
        {"Host: 127.0.0.1\r\nHost: attacker.example\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        // The headers of a row bring their own line ends, so the last "\r\n" is the blank line
        // that closes the head.
        EXPECT_EQ(body("GET /getspeedlimit HTTP/1.1\r\n" + c.headers + "\r\n"), c.served ? "[0, -1, -1]" : "[1624]");
    }
    // Repeated with a keyword that changes settings, so that the check below can tell a refusal
    // before the command from one after it.
    EXPECT_EQ(body("GET /speedlimit?download_speed=1&upload_speed=1 HTTP/1.1\r\nHost: attacker.example\r\n\r\n"),
              "[1624]");
    EXPECT_EQ(get("/getspeedlimit"), "[0, -1, -1]") << "a refused request changes nothing";
}

// What a browser adds when a page makes the request: another site's page gets 403 and nothing runs
// (here the limits would reach the engine); clients that send none of it, and the box's own pages
// on another port of the same host, are served.
TEST_F(CommandPort, RequestsOfOtherSitesRunNothing) {
    struct Case {
        const char* headers;
        bool served;
        // Names the row in a failure message, as the headers alone do not tell why a request is
        // served or refused.
        const char* why;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1:9000\r\n", true, "no browser headers (curl)"},
        {"", true, "not even a Host"},
        {"Host: 127.0.0.1:9000\r\nSec-Fetch-Site: cross-site\r\n", false, "the browser says so"},
        {"Host: 127.0.0.1:9000\r\nsec-fetch-site:  Cross-Site\r\n", false, "in any case"},
        {"Host: 127.0.0.1:9000\r\nSec-Fetch-Site: same-site\r\n", true, "a page of the box"},
        {"Host: 127.0.0.1:9000\r\nSec-Fetch-Site: none\r\n", true, "typed into the address bar"},
        {"Host: 127.0.0.1:9000\r\nReferer: http://evil.example/page.html\r\n", false, "another host's page"},
        {"Host: 127.0.0.1:9000\r\nOrigin: http://evil.example\r\n", false, "another host's script"},
        {"Host: 127.0.0.1:9000\r\nOrigin: null\r\n", false, "a sandboxed or local page"},
        {"Host: 127.0.0.1:9000\r\nReferer: chrome-extension://abc/x\r\n", false, "no address at all"},
        {"Host: 127.0.0.1:9000\r\nOrigin: http://127.0.0.1:8080\r\n", true, "same host, another port"},
        {"Host: 192.168.7.1:9000\r\nReferer: http://192.168.7.1/index.html\r\n", true, "the box's own page"},
        {"Host: 192.168.7.1:9000\r\nReferer: http://192.168.7.2/index.html\r\n", false, "a page of another machine"},
        {"Host: localhost:9000\r\nOrigin: http://127.0.0.1\r\n", true, "another address of the box"},
        {"Host: 127.0.0.1:9000\r\nReferer: http://LOCALHOST:9000/x\r\n", true, "a name of the box, any case"},
        {"Host: 127.0.0.1:9000\r\nReferer: https://127.0.0.1@evil.example/\r\n", false, "the host after a user"},
        {"Host: 127.0.0.1:9000\r\nReferer: http://127.0.0.1/\r\nOrigin: http://evil.example\r\n", false,
         "one foreign header is enough"},
    };
    // Counts the served rows so far. Comparing it with the engine's calls after every row shows a
    // refused request that ran at its own row, not just at the end.
    u32 runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string request =
            std::string("GET /speedlimit?download_speed=1&upload_speed=1 HTTP/1.1\r\n") + c.headers + "\r\n";
        // Starts as a text no reply has, so the check for an empty text proves that a refusal
        // clears it and does not merely leave it alone.
        std::string text = "untouched";
        // The result is raised by 1000000 inside the call and lowered again in the check below;
        // the two places must change together. The lambda uses request and text by reference, so
        // both must outlive the call.
        const int ret = driver_.call(
            [&] { return lc_answer_request(request.data(), static_cast<u32>(request.size()), &text) + 1000000; });
        EXPECT_EQ(ret - 1000000, c.served ? static_cast<int>(SUCCESS) : static_cast<int>(LC_REFUSED_CROSS_SITE));
        EXPECT_EQ(text, c.served ? "[0]" : "");
        if (c.served) ++runs;
        EXPECT_EQ(engine_.count("kx_set_limit_speed"), runs) << "a refused request runs nothing";
    }
    // The absolute form is the request's own host.
    const std::string absolute =
        "GET http://127.0.0.1:9000/getrunningtaskslimit HTTP/1.1\r\nOrigin: http://127.0.0.1\r\n\r\n";
    EXPECT_EQ(body(absolute), "[ 0, 3 ]");
    // Another site's page gets a real 403 with no body, while a foreign Host gets a 200 reply
    // whose body is [1624].
    EXPECT_EQ(lc_refusal_text(),
              "HTTP/1.1 403 Forbidden\r\nServer: embed_quillon/1.5.0.0\r\nContent-Length: 0\r\nConnection: Close\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n");
}

// Needs no running port, since lc_reply_text builds the whole reply from the body alone.
TEST(CommandPortReply, HeadNamesTypeLengthAndNoSniffing) {
    EXPECT_EQ(lc_reply_text("[0]"),
              "HTTP/1.1 200 OK\r\nServer: embed_quillon/1.5.0.0\r\nContent-Length: 3\r\nConnection: Close\r\n"
              "Content-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n\r\n[0]");
    // The type follows from the body: a callback in front makes it JavaScript, a bare list or an
    // empty body is JSON. The length of 12 is 3 for "cb(", 8 for the list and 1 for the closing
    // parenthesis.
    EXPECT_EQ(lc_reply_text("cb([ 0, 3 ])"),
              "HTTP/1.1 200 OK\r\nServer: embed_quillon/1.5.0.0\r\nContent-Length: 12\r\nConnection: Close\r\n"
              "Content-Type: application/javascript\r\nX-Content-Type-Options: nosniff\r\n\r\ncb([ 0, 3 ])");
    EXPECT_EQ(lc_reply_text(""),
              "HTTP/1.1 200 OK\r\nServer: embed_quillon/1.5.0.0\r\nContent-Length: 0\r\nConnection: Close\r\n"
              "Content-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n\r\n");
}

TEST_F(CommandPort, StopLeavesTheTaskListCommandsRefusing) {
    EXPECT_EQ(get("/stopquillon"), "[0]");
    struct Case {
        const char* target;
        const char* body;
    };
    // After the stop, the rows that need the task list get [102434], while those that read
    // settings answer as before. The last row shows that a second stop is accepted too.
    const Case cases[] = {
        {"/getrunningtaskcount", "[102434]"},
        {"/setrunningtaskslimit?runningtaskscount=5", "[102434]"},
        {"/notifydiskumounting?mountpath=/", "[102434]"},
        {"/queryposterurl?task_id=1&width=1&height=1", "[102434]"},
        {"/getrunningtaskslimit", "[ 0, 3 ]"},
        {"/getspeedlimit", "[0, -1, -1]"},
        {"/stopquillon", "[0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(c.target), c.body);
    }
}

// ---- over the socket ----

std::string exchange(u16 port, const std::string& request, bool* closed = nullptr) {
    const int fd = connect_loopback(port);
    // A marker and not an empty string, since callers take "" to mean that the port closed without
    // a reply.
    if (fd < 0) return "<no connection>";
    // The result of the send is not looked at: the port may close while a long request is still
    // going out, and the read below then tells how the connection ended.
    send_all(fd, request);
    const std::string got = read_until_close(fd, 5000, closed);
    close(fd);
    return got;
}

// Both replies to the joined requests carry Connection: Close, yet the second one must still
// arrive, so the close has to wait until the requests already received are answered.
TEST_F(CommandPort, ReplyGoesOutWholeThenTheConnectionCloses) {
    bool closed = false;
    EXPECT_EQ(exchange(port_, "GET /getrunningtaskslimit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &closed),
              lc_reply_text("[ 0, 3 ]"));
    EXPECT_TRUE(closed);
    // Requests that came in one piece are answered one after the other before the close.
    EXPECT_EQ(exchange(port_, "GET /getspeedlimit HTTP/1.1\r\n\r\nGET /getrunningtaskslimit HTTP/1.1\r\n\r\n"),
              lc_reply_text("[0, -1, -1]") + lc_reply_text("[ 0, 3 ]"));
}

TEST_F(CommandPort, RunningCountIsTheTaskListsOccupiedSlots) {
    // The slots are set through driver_, the way these tests reach the manager's state. Slots 0
    // and 5 leave a gap, so the answer 2 must be a count of occupied slots and not a position.
    driver_.run([] {
        dt_get_running_slots()[0].task_id = 7;
        dt_get_running_slots()[5].task_id = 9;
    });
    const std::string reply = exchange(port_, "GET /getrunningtaskcount HTTP/1.1\r\n\r\n");
    // Clears the made-up tasks as soon as the reply is in, so that nothing later in the test finds
    // them in the running slots.
    driver_.run([] {
        dt_get_running_slots()[0].task_id = 0;
        dt_get_running_slots()[5].task_id = 0;
    });
    EXPECT_EQ(reply, lc_reply_text("[2]"));
    EXPECT_NE(reply.find("\r\nContent-Length: 3\r\n"), std::string::npos) << reply;
}

TEST_F(CommandPort, RequestsAreCappedAtEightKibibytes) {
    // The first line and the start of the header take 36 bytes and the end of the head 4, so the
    // requests below come to 7208 and 9256 bytes, either side of the 8192 allowed.
    const std::string head = "GET /getspeedlimit HTTP/1.1\r\nX-Pad: ";
    bool closed = false;
    EXPECT_EQ(body_of(exchange(port_, head + std::string(7 * 1024, 'a') + "\r\n\r\n", &closed)), "[0, -1, -1]");
    EXPECT_TRUE(closed);
    // Reset before each exchange so that a true left by the previous one cannot pass for a close.
    closed = false;
    EXPECT_EQ(exchange(port_, head + std::string(9 * 1024, 'a') + "\r\n\r\n", &closed), "");
    EXPECT_TRUE(closed) << "closed without a reply";
    closed = false;
    EXPECT_EQ(exchange(port_, head + std::string(64 * 1024, 'a'), &closed), "");
    EXPECT_TRUE(closed) << "a head that never ends";
}

TEST_F(CommandPort, ConnectionsThatBringNoRequestAreClosed) {
    // These are closed at once, unlike a GET with a bad target, which stays open until the idle
    // limit. The \x00 ends the last C string, so its first four bytes are what goes out.
    for (const char* request : {"HEAD / HTTP/1.1\r\n\r\n", "OPTIONS / HTTP/1.1\r\n\r\n", "\x16\x03\x01\x02\x00"}) {
        SCOPED_TRACE(request);
        bool closed = false;
        EXPECT_EQ(exchange(port_, request, &closed), "");
        EXPECT_TRUE(closed);
    }
    // More of them than the reactor has slots: none is left behind.
    for (int i = 0; i < 150; ++i) {
        bool closed = false;
        exchange(port_, "HEAD /getspeedlimit HTTP/1.1\r\n\r\n", &closed);
        // ASSERT stops at the first connection left open; otherwise each further one could wait
        // the full five seconds of exchange.
        ASSERT_TRUE(closed) << i;
    }
    EXPECT_EQ(body_of(exchange(port_, "GET /getspeedlimit HTTP/1.1\r\n\r\n")), "[0, -1, -1]");
}

// True when the port closed the connection within wait_ms (it sends nothing to a silent client).
bool closed_by_port(int fd, int wait_ms) {
    // Whatever arrives is read and thrown away, and a connection that stays open costs the whole
    // wait_ms, so keep it short when asking about many sockets.
    bool closed = false;
    read_until_close(fd, wait_ms, &closed);
    return closed;
}

// One peer holds at most 16 connections; with many peers the oldest waiting connections make room;
// either way a request from someone else is answered.
TEST_F(CommandPort, NoClientHoldsThePort) {
    std::vector<int> mine;
    for (int i = 0; i < LC_PEER_CONNECTIONS_MAX + 4; ++i) mine.push_back(connect_loopback(port_, "127.0.0.2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int held = 0;
    // The 16 held connections cost 50 ms each, 800 ms in all, so the ten-second idle limit cannot
    // be what closes any of them.
    for (int fd : mine) held += closed_by_port(fd, 50) ? 0 : 1;
    EXPECT_EQ(held, LC_PEER_CONNECTIONS_MAX) << "the rest are closed at once";
    EXPECT_EQ(body_of(exchange(port_, "GET /getspeedlimit HTTP/1.1\r\n\r\n")), "[0, -1, -1]");
    // Gives the slots back before the second part, which counts on its own connections filling the
    // port.
    for (int fd : mine) close(fd);

    // Six peers with 16 each are more than the reactor can give the port: the oldest go.
    std::vector<int> crowd;
    for (int peer = 3; peer < 9; ++peer) {
        const std::string source = "127.0.0." + std::to_string(peer);
        for (int i = 0; i < LC_PEER_CONNECTIONS_MAX; ++i) {
            crowd.push_back(connect_loopback(port_, source.c_str()));
            // A connection that failed here would shift which one is the oldest and make the
            // checks on front and back meaningless.
            ASSERT_GE(crowd.back(), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // keeps the order of the accepts
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(closed_by_port(crowd.front(), 100)) << "the oldest made room";
    EXPECT_FALSE(closed_by_port(crowd.back(), 100)) << "the newest waits for its request";
    const int late = connect_loopback(port_, "127.0.0.20");
    // This peer has no connection yet and arrives when the port is full, so it is answered only if
    // an older one makes room.
    ASSERT_TRUE(send_all(late, "GET /getspeedlimit HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(body_of(read_until_close(late, 5000)), "[0, -1, -1]");
    close(late);
    const i32 free_slots = driver_.call([] { return mx_reactor_free_slots(mx_get_reactor()); });
    EXPECT_GE(free_slots, LC_SLOT_RESERVE - 1) << "other users of the reactor keep their slots";
    for (int fd : crowd) close(fd);
}

TEST_F(CommandPort, FailedListenerIsMadeAgainOnItsPort) {
    // Hands the listening connection an I/O error directly, as no real one can be brought about on
    // demand.
    driver_.run([] { mx_socket_on_error(lc_listening_connection(), -EIO); });
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The listener may be gone for a while, so a failed connection or another answer just means
    // trying again, for up to ten seconds.
    while ((answer = body_of(exchange(port_, "GET /getspeedlimit HTTP/1.1\r\n\r\n"))) != "[0, -1, -1]" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answer, "[0, -1, -1]") << kxm_test::read_file_text(home_.runtime("running.log"));
    // The answer alone could come from a listener that never went away; the log line proves that
    // it was made again, and on the same port.
    EXPECT_NE(kxm_test::read_file_text(home_.runtime("running.log")).find("lc: listening again on 127.0.0.1:" +
                                                                         std::to_string(port_)),
              std::string::npos);
}

TEST_F(CommandPort, StopReleasesTheConnectionsItHolds) {
    const int idle = connect_loopback(port_);
    ASSERT_GE(idle, 0);
    const int partial = connect_loopback(port_);
    ASSERT_TRUE(send_all(partial, "GET /getspeedlimit HTTP/1.1\r\nHost: 127"));
    // The two earlier connections are ahead in the accept queue, so once this one is answered the
    // port has taken them as well and the stop really finds them held.
    ASSERT_EQ(exchange(port_, "GET /getspeedlimit HTTP/1.1\r\n\r\n"), lc_reply_text("[0, -1, -1]"));
    kxm_uninit();
    for (int fd : {idle, partial}) {
        bool closed = false;
        // Two seconds is well under the idle limit, so a close in that time is the work of the
        // stop.
        EXPECT_EQ(read_until_close(fd, 2000, &closed), "");
        EXPECT_TRUE(closed);
        close(fd);
    }
    EXPECT_EQ(connect_loopback(port_), -1) << "the listener is gone";
}

// Idle clients under a test clock for the manager's timers.
std::atomic<u32> g_seconds{1000};
// The manager's timers read this while the test moves it on, hence the atomic. Real time does not
// advance it, so a slow machine cannot make a client look idle.
u32 test_seconds() { return g_seconds.load(); }

// Runs the port on a clock the test moves by hand, so that a ten-second limit can be checked
// without waiting it out. The source must be in place before the manager starts and stay until it
// has stopped.
class IdleClients : public ControlTest {
protected:
    void before_start() override { mx_clock_set_source_for_test(test_seconds); }
    void TearDown() override {
        // The manager goes down first; giving the real clock back while it still ran would make
        // its time jump.
        ControlTest::TearDown();
        mx_clock_set_source_for_test(nullptr);
    }
    // Moves the clock on and lets a few timer passes run.
    void pass_seconds(u32 seconds) {
        g_seconds += seconds;
        // The timer passes themselves run in real time, so moving the clock has no effect until
        // one has come round.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
};

TEST_F(IdleClients, ClientWithoutAWholeRequestIsClosedAfterTenSeconds) {
    const int silent = connect_loopback(port_);
    const int partial = connect_loopback(port_);
    // Such a request gets no reply, and its connection is not closed at once either: it is left to
    // the same idle limit as the silent ones.
    const int dropped = connect_loopback(port_);  // a request the port does not answer
    ASSERT_TRUE(send_all(partial, "GET /getspeedlimit HTTP/1.1\r\nHo"));
    ASSERT_TRUE(send_all(dropped, "GET nowhere HTTP/1.1\r\n\r\n"));
    // Lets the port accept the three and read what they sent before the clock moves, so that their
    // waiting time starts at the old value.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pass_seconds(9);
    for (int fd : {silent, partial, dropped}) {
        // Starts as true, the answer that fails, so the check passes only if the read reports the
        // connection as still open.
        bool closed = true;
        read_until_close(fd, 100, &closed);
        EXPECT_FALSE(closed) << "closed too early";
    }
    // A client that asks in time is answered meanwhile.
    EXPECT_EQ(body_of(exchange(port_, "GET /getspeedlimit HTTP/1.1\r\n\r\n")), "[0, -1, -1]");
    // 9 and 2 make 11 seconds, past the limit of ten, while the check above at 9 was still inside
    // it.
    pass_seconds(2);
    for (int fd : {silent, partial, dropped}) {
        bool closed = false;
        EXPECT_EQ(read_until_close(fd, 3000, &closed), "");
        EXPECT_TRUE(closed);
        close(fd);
    }
}

}  // namespace
}  // namespace control_test
