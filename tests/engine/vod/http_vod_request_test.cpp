// test-labels: unit
// The streaming server's request reader over a table of requests as players and strangers send
// them: the target's task and sub-file, the two ways a start is given (and the Range forms that
// give none), the header lines that end the search, and what is refused without an answer.
#include <gtest/gtest.h>

#include <string>

#include "engine/vod/http_vod_request.h"
#include "platform/errors.h"

namespace {

struct Case {
    const char* why;
    std::string request;
    bool taken;
    u32 task_id;
    u32 file_index;
    u64 start;
    u32 start_byte;
};

std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + headers + "\r\n";
}

TEST(HttpVodRequest, ReadsTheTableOfRequests) {
    const std::string long_line = "X-Pad: " + std::string(248, 'a') + "\r\n";      // 255 characters
    const std::string longer_line = "X-Pad: " + std::string(249, 'a') + "\r\n";    // 256
    const Case cases[] = {
        {"a task from its start", get("/12"), true, 12, 0, 0, 0},
        {"a sub-file after the task id", get("/12/3"), true, 12, 3, 0, 0},
        {"a player's open range", get("/12", "Range: bytes=500000-\r\n"), true, 12, 0, 500000, 0},
        {"an open range from 0", get("/12", "Range: bytes=0-\r\n"), true, 12, 0, 0, 0},
        {"a range with an end is read as none", get("/12", "Range: bytes=500-999\r\n"), true, 12, 0, 0, 0},
        {"a suffix range is none", get("/12", "Range: bytes=-500\r\n"), true, 12, 0, 0, 0},
        {"blanks after '=' are skipped", get("/12", "Range: bytes=  500-\r\n"), true, 12, 0, 500, 0},
        {"no blank after the name", get("/12", "Range:bytes=500-\r\n"), true, 12, 0, 500, 0},
        {"a blank at the end leaves '500-'", get("/12", "Range: bytes=500- \r\n"), true, 12, 0, 0, 0},
        {"a blank inside the value", get("/12", "Range: bytes=5 00-\r\n"), true, 12, 0, 0, 0},
        {"non-digits", get("/12", "Range: bytes=abc-\r\n"), true, 12, 0, 0, 0},
        {"no '='", get("/12", "Range: 500-\r\n"), true, 12, 0, 0, 0},
        {"nothing after '='", get("/12", "Range: bytes=\r\n"), true, 12, 0, 0, 0},
        {"the name in another case", get("/12", "range: bytes=500-\r\n"), true, 12, 0, 0, 0},
        {"the first Range line counts", get("/12", "Range: bytes=7-\r\nRange: bytes=9-\r\n"), true, 12, 0, 7, 0},
        {"a line without ':' ends the search", get("/12", "junk\r\nRange: bytes=500-\r\n"), true, 12, 0, 0, 0},
        {"a 255-character line does not", get("/12", long_line + "Range: bytes=500-\r\n"), true, 12, 0, 500, 0},
        {"a 256-character line does", get("/12", longer_line + "Range: bytes=500-\r\n"), true, 12, 0, 0, 0},
        {"a Range line over 255 characters",
         get("/12", "Range: bytes=" + std::string(250, '0') + "500-\r\n"), true, 12, 0, 0, 0},
        {"startByte gives the start alone", get("/12?startByte=1000"), true, 12, 0, 1000, 1},
        {"startByte wins over Range", get("/12?startByte=1000", "Range: bytes=5-\r\n"), true, 12, 0, 1000, 1},
        {"startByte=0 is a plain answer", get("/12?startByte=0"), true, 12, 0, 0, 0},
        {"startByte without digits", get("/12?startByte="), true, 12, 0, 0, 0},
        {"startByte=, and Range is not read", get("/12?startByte=", "Range: bytes=5-\r\n"), true, 12, 0, 0, 0},
        {"startByte cuts the sub-file's target", get("/12/3&startByte=77"), true, 12, 3, 77, 1},
        {"startByte at the path's start", get("/startByte=5"), true, 0, 0, 5, 1},
        {"an absolute target's path", get("http://127.0.0.1:8000/12/3"), true, 12, 3, 0, 0},
        {"the root names no task", get("/"), true, 0, 0, 0, 0},
        {"letters name no task", get("/abc"), true, 0, 0, 0, 0},
        {"one character between id and index", get("/12x7"), true, 12, 7, 0, 0},
        {"the highest id", get("/4294967295"), true, 4294967295u, 0, 0, 0},
        {"an id beyond 32 bits names no task", get("/4294967296"), true, 0, 0, 0, 0},
        {"an id of 2,048 digits names no task", get("/" + std::string(2048, '7')), true, 0, 0, 0, 0},
        {"no method", "/12 HTTP/1.1\r\n\r\n", false, 0, 0, 0, 0},
        {"not a GET", "POST /12 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, 0, 0, 0, 0},
        {"lower case method", "get /12 HTTP/1.1\r\n\r\n", false, 0, 0, 0, 0},
        {"no space after the target", "GET /\r\n\r\n", false, 0, 0, 0, 0},
        {"a space only on a header line", "GET /12\r\nHost: a b\r\n\r\n", false, 0, 0, 0, 0},
        {"an absolute target without path", get("http://127.0.0.1:8000"), false, 0, 0, 0, 0},
        {"an asterisk", get("*"), false, 0, 0, 0, 0},
        {"a start beyond 64 bits", get("/12", "Range: bytes=99999999999999999999-\r\n"), false, 0, 0, 0, 0},
        {"startByte beyond 64 bits", get("/12?startByte=99999999999999999999"), false, 0, 0, 0, 0},
        {"no empty line yet", "GET /12 HTTP/1.1\r\nHost: x\r\n", false, 0, 0, 0, 0},
        {"the empty line alone", "\r\n\r\n", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        HTTP_VOD_REQUEST out = {};
        out.task_id = 0xAAAA;
        const int ret = http_server_parse_get_request(c.request.data(), static_cast<u32>(c.request.size()), &out);
        if (!c.taken) {
            EXPECT_EQ(ret, VOD_ERR_BAD_REQUEST) << c.why;
            EXPECT_EQ(out.task_id, 0xAAAAu) << c.why << ": a refused request leaves the record alone";
            continue;
        }
        ASSERT_EQ(ret, SUCCESS) << c.why;
        EXPECT_EQ(out.task_id, c.task_id) << c.why;
        EXPECT_EQ(out.file_index, c.file_index) << c.why;
        EXPECT_EQ(out.start, c.start) << c.why;
        EXPECT_EQ(out.start_byte, c.start_byte) << c.why;
        EXPECT_EQ(out.head_length, c.request.size()) << c.why;
    }
}

TEST(HttpVodRequest, TheHeadEndsAtTheFirstEmptyLine) {
    const std::string bytes = get("/12") + "body bytes\r\n\r\n";
    EXPECT_EQ(http_server_head_length(bytes.data(), static_cast<u32>(bytes.size())), get("/12").size());
    // Only what was received counts: a head cut before its end is not complete.
    EXPECT_EQ(http_server_head_length(bytes.data(), static_cast<u32>(get("/12").size() - 1)), 0u);
    HTTP_VOD_REQUEST out = {};
    EXPECT_EQ(http_server_parse_get_request(bytes.data(), static_cast<u32>(get("/12").size() - 1), &out),
              VOD_ERR_BAD_REQUEST);
    EXPECT_EQ(http_server_head_length(nullptr, 10), 0u);
}

}  // namespace
