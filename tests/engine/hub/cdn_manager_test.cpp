// test-labels: integration concurrency
// The CDN manager query against hubsim's plain-page kind: the GET as the server receives it, the
// items the scanner reports from pages of several shapes, a page without its script part, and a
// cancelled query.
#include "engine/hub/cdn_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/hub/hub_errors.h"
#include "hub_engine_env.h"
#include "platform/memory.h"

namespace {

using namespace kxm_test;

// A JSON string of the text (quotes and backslashes escaped).
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Control characters pass through unescaped, so a page with a line break in it would not
        // make a valid JSON string.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string item(const std::string& address, const std::string& port) {
    return "{ip:\"" + address + "\",port:" + port + "}";
}

class CdnManager : public HubSimTest {
protected:
    // The tests set the server's page before calling this, so the answer is in place when the
    // first query goes out.
    void start_engine() {
        start(hub_settings(sim_, {}, closed_loopback_port(), "", "res_query_setting.cdn_manager_addr=127.0.0.1\n"));
    }
    int query(int requester, const u8* gcid = kGcid) {
        // The lambda fills ret by reference and ret is read right afterwards, so on_engine has to
        // finish the lambda before it returns. A result of -99 means the query was never called.
        int ret = -99;
        on_engine([&] {
            ret = res_query_cdn_manager(0, gcid, 0, 0, cdn_callback, &g_requesters[requester]);
            return 0;
        });
        return ret;
    }
};

TEST_F(CdnManager, RequestAsTheServerGetsIt) {
    // An empty script part gives a page with no items, so the one callback expected below is the
    // end report.
    ASSERT_TRUE(sim_->set_default(HUB_KIND_CDN_MANAGER, "{\"page\":\"<script></script>\"}"));
    start_engine();
    ASSERT_EQ(query(0), SUCCESS);
    ASSERT_TRUE(sim_->wait("request", HUB_KIND_CDN_MANAGER, 1));
    JsonValue r = std::move(sim_->records("request", HUB_KIND_CDN_MANAGER)[0]);
    EXPECT_EQ(json_text(r.get(), "request_line"),
              "GET /getCdnresource_common?ver=2000&gcid=6C6C6C6C6C6C6C6C6C6C6C6C6C6C6C6C6C6C6C02 HTTP/1.1");
    json_object* headers = json_field(r.get(), "headers");
    EXPECT_EQ(json_text(headers, "Host"), "127.0.0.1");
    EXPECT_EQ(json_text(headers, "Accept-Language"), "zh-cn");
    // The page is scanned as it comes: no compressed answers.
    EXPECT_EQ(json_text(headers, "Accept-Encoding").find("gzip"), std::string::npos);
    EXPECT_EQ(CallbackLog::get().wait(1), std::vector<std::string>{"cdn req=0 result=0 failed=0 done=1 address=null port=0"});

    // The builder hands over a buffer that the caller releases with yb_free. The text is copied by
    // length, not up to a terminator, so a counted zero byte would show up in the check below.
    u8* built = nullptr;
    u32 length = 0;
    ASSERT_EQ(build_query_cdn_manager_info_cmd(kGcid, &built, &length), SUCCESS);
    const std::string text(reinterpret_cast<char*>(built), length);
    yb_free(built);
    EXPECT_EQ(text.substr(text.size() - 6), "\r\n\r\n\r\n") << "three CRLF pairs end it";
    EXPECT_EQ(text.find('\0'), std::string::npos) << "exactly its own length";

    EXPECT_EQ(query(0, nullptr), RES_QUERY_ERR_BAD_PARAM);
    // query() passes cdn_callback every time, so the case of a null callback needs a direct call.
    on_engine([] {
        EXPECT_EQ(res_query_cdn_manager(0, kGcid, 0, 0, nullptr, &g_requesters[0]), RES_QUERY_ERR_BAD_PARAM);
        return 0;
    });
}

TEST_F(CdnManager, ScannerReportsTheItemsOfTheScriptPart) {
    const std::string end = "cdn req=0 result=0 failed=0 done=1 address=null port=0";
    auto got = [](const char* address, int port) {
        return line_of("cdn req=0 result=0 failed=0 done=0 address=%s port=%d", address, port);
    };
    // Where a bad item stands before a good one, the good one is missing from the expected lines:
    // the scan stops at the bad item and does not skip it. The end report still comes with result
    // 0.
    struct Row {
        const char* name;
        std::string page;
        std::vector<std::string> lines;
    } rows[] = {
        {"two items", "<html><script>var nodes=[" + item("10.0.0.1", "80") + "," + item("10.0.0.2", "8080") +
                          "];</script></html>",
         {got("10.0.0.1", 80), got("10.0.0.2", 8080), end}},
        {"an item after the script part",
         "<script>" + item("10.0.0.1", "80") + "</script>" + item("10.0.0.3", "81"), {got("10.0.0.1", 80), end}},
        {"an 8-digit port ends the scan",
         "<script>" + item("10.0.0.1", "80") + item("10.0.0.2", "12345678") + item("10.0.0.4", "82") + "</script>",
         {got("10.0.0.1", 80), end}},
        {"a port above 65535 ends the scan",
         "<script>" + item("10.0.0.1", "80") + item("10.0.0.2", "70000") + item("10.0.0.4", "82") + "</script>",
         {got("10.0.0.1", 80), end}},
        {"an address over 127 characters ends the scan",
         "<script>" + item(std::string(128, '1'), "80") + item("10.0.0.4", "82") + "</script>", {end}},
        {"a marker missing", "<script>{ip:\"10.0.0.1\" port:80}</script>", {end}},
    };
    std::string script = "[";
    for (const Row& row : rows) script += "{\"page\":" + quoted(row.page) + ",\"write_size\":7},";
    // Replaces the comma left by the last row with the closing bracket. This needs at least one
    // row, or the opening bracket would be overwritten.
    script.back() = ']';
    ASSERT_TRUE(sim_->script(HUB_KIND_CDN_MANAGER, script));
    start_engine();
    // The answers were scripted in row order, so each row must make exactly one query for page and
    // expected lines to stay in step.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CallbackLog::get().clear();
        ASSERT_EQ(query(0), SUCCESS);
        EXPECT_EQ(CallbackLog::get().wait(row.lines.size()), row.lines);
        // Waiting for the expected number of lines cannot show a surplus one. Once the device is
        // idle the log is compared again, and the next row can clear it without losing a late
        // callback.
        ASSERT_TRUE(eventually([&] { return view(HUB_KIND_CDN_MANAGER).idle(); }));
        EXPECT_EQ(CallbackLog::get().lines(), row.lines) << "nothing after the end";
    }
}

TEST_F(CdnManager, PageWithoutScriptPartFailsWithoutWaiting) {
    // 2000 bytes without markers: the 1024 read leave no room, so each attempt ends at once.
    ASSERT_TRUE(sim_->set_default(HUB_KIND_CDN_MANAGER, "{\"page\":\"" + std::string(2000, 'a') + "\"}"));
    start_engine();
    ASSERT_EQ(query(1), SUCCESS);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        ASSERT_TRUE(sim_->wait("request", HUB_KIND_CDN_MANAGER, attempt, 5));
        // The clock may move on only after the retry is armed; advanced earlier, the interval
        // would pass before the timer counts it. The fourth attempt arms no retry, so there the
        // final callback ends the wait.
        ASSERT_TRUE(eventually([&] {
            DeviceView v = view(HUB_KIND_CDN_MANAGER);
            return v.retry_armed || CallbackLog::get().lines().size() == 1;
        }));
        TestClock::advance(HUB_RETRY_INTERVAL_MS);
    }
    // Four requests lead to a single callback, so the failed attempts before the last one are not
    // reported to the requester.
    EXPECT_EQ(CallbackLog::get().wait(1),
              std::vector<std::string>{"cdn req=1 result=8195 failed=255 done=1 address=null port=0"});
}

TEST_F(CdnManager, CancelledQueryGetsNoCallback) {
    // The delay holds the answer back long enough for the cancel to arrive while the first query
    // is still open. The doubled escapes leave \" in the JSON, which becomes a plain quote in the
    // page.
    ASSERT_TRUE(sim_->set_default(HUB_KIND_CDN_MANAGER,
                                  "{\"delay\":0.2,\"page\":\"<script>" + std::string("{ip:\\\"10.0.0.1\\\",port:80}") +
                                      "</script>\"}"));
    start_engine();
    ASSERT_EQ(query(2), SUCCESS);
    ASSERT_EQ(query(3), SUCCESS);
    ASSERT_TRUE(sim_->wait("request", HUB_KIND_CDN_MANAGER, 1));
    on_engine([] {
        EXPECT_EQ(res_query_cancel(&g_requesters[2], HUB_KIND_CDN_MANAGER), SUCCESS);
        return 0;
    });
    // Requester 3 queried second and still gets its item and its end report, so the cancel does
    // not disturb the query behind it. A callback for requester 2 would make the list differ.
    std::vector<std::string> lines = CallbackLog::get().wait(2);
    EXPECT_EQ(lines, (std::vector<std::string>{"cdn req=3 result=0 failed=0 done=0 address=10.0.0.1 port=80",
                                               "cdn req=3 result=0 failed=0 done=1 address=null port=0"}));
}

}  // namespace
