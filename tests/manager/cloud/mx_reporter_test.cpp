// The start report as the statistics server stand-in receives it from a manager started the normal
// way: one POST per start, a body that python's json.loads reads, the crash marker's text escaped
// and cut, the marker deleted afterwards; and the escaping rule itself.
// test-labels: integration

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "manager/cloud/mx_reporter.h"
#include "manager/core/mx_manager.h"
#include "tests/support/control_env.h"
#include "tests/support/scripted_peer.h"

namespace control_test {
namespace {

class StartReport : public ControlTest {
protected:
    StartReport() : stand_in_("tests/support/stats_stand_in.py", "[]", log_.file("log")) {}

    std::string extra_settings() const override {
        return "reporter.server_host=127.0.0.1\nreporter.server_port=" + std::to_string(stand_in_.port()) + "\n";
    }
    // The n-th logged request (from 1), waited for; empty when it did not come.
    std::string request(size_t n) {
        const std::vector<std::string> lines = stand_in_.lines(n);
        return lines.size() >= n ? lines[n - 1] : "";
    }
    // Python's reading of an expression over the logged request `entry` (a dict).
    static std::string python(const std::string& line, const std::string& expression) {
        kxm_test::TempDir dir;
        kxm_test::write_file(dir.file("entry"), line);
        return kxm_test::run_python3("import json\nentry = json.load(open(" + quoted(dir.file("entry")) +
                                     "))\nreport = entry['report']\nprint(" + expression + ")\n");
    }
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }
    void restart() {
        kxm_uninit();
        ASSERT_EQ(kxm_init(nullptr), SUCCESS);
        ASSERT_TRUE(driver_.attached());
    }

    kxm_test::TempDir log_;
    kxm_test::ScriptedPeer stand_in_;
};

TEST_F(StartReport, OnePostPerStartCarryingTheCrashMarkerOnce) {
    ASSERT_NE(stand_in_.port(), 0);
    // The first start found no marker.
    const std::string first = request(1);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(python(first, "entry['method'], entry['path'], entry['headers']['content-type']"),
              "POST /box_crash_info application/octet-stream\n");
    EXPECT_EQ(python(first, "entry['headers']['host']"), "127.0.0.1:" + std::to_string(stand_in_.port()) + "\n");
    EXPECT_EQ(python(first, "entry['error']"), "None\n") << first;
    EXPECT_EQ(python(first, "sorted(report.keys())"),
              "['crash_info', 'peer_id', 'platform_id', 'protocal_type', 'start_type', 'timestamp', 'version']\n");
    EXPECT_EQ(python(first, "report['protocal_type'], report['start_type'], repr(report['crash_info'])"), "1 1 ''\n");
    EXPECT_EQ(python(first, "report['platform_id'], report['version'], len(report['peer_id'])"), "215 2.215.3.50 16\n");
    EXPECT_EQ(python(first, "abs(report['timestamp'] - " + std::to_string(time(nullptr)) + ") < 60"), "True\n");

    struct Case {
        std::string marker;
        std::string crash_info;  // python's repr of what json.loads reads
    };
    const Case cases[] = {
        {std::string("A\nB\t\f/"), R"('A\nB\t/')"},
        {std::string("q\"\\\r\b\x01z", 8), R"('q"\\\r\x08z')"},
        {std::string("\xe4\xb8\xad\0after", 9), R"('中')"},
        {std::string(""), R"('')"},
        // Only the first 1024 bytes count; every one of them escaped still makes JSON.
        {std::string(3000, '"'), "'" + std::string(1024, '"') + "'"},
    };
    size_t n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crash_info.substr(0, 20));
        ASSERT_TRUE(kxm_test::write_file(home_.runtime("crashinfo"), c.marker));
        restart();
        const std::string line = request(++n);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(python(line, "entry['error']"), "None\n") << line;
        EXPECT_EQ(python(line, "report['start_type'], repr(report['crash_info'])"), "2 " + c.crash_info + "\n");
        EXPECT_NE(access(home_.runtime("crashinfo").c_str(), F_OK), 0) << "the marker is deleted";
    }
    restart();
    EXPECT_EQ(python(request(++n), "report['start_type']"), "1\n") << "the marker counted once";
}

TEST(StartReportEscape, ByteRules) {
    struct Case {
        std::string text;
        const char* escaped;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\b\t\n\r", "\\b\\t\\n\\r"},
        {"\"\\/", "\\\"\\\\\\/"},
        {std::string("\x01\x1f\f\x7f", 4), "\x7f"},
        {std::string("a\0b", 3), "a"},
    };
    for (const Case& c : cases) {
        char out[64];
        mx_reporter_escape(c.text.data(), static_cast<u32>(c.text.size()), out, sizeof out);
        EXPECT_STREQ(out, c.escaped);
    }
    char small[4];
    mx_reporter_escape("ab\"", 3, small, sizeof small);
    EXPECT_STREQ(small, "ab") << "a pair that does not fit is left out whole";
}

}  // namespace
}  // namespace control_test
