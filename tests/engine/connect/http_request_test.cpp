// test-labels: unit concurrency
// The request builder: golden requests for download pipes and mini HTTP requests (with the engine's
// own cookie line from a fixture download.cfg), texts that would break the request refused before
// anything is written, and the caller's buffer reused, grown and lost on a failed allocation.
#include "engine/connect/http_request.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string.h>

#include <string>

#include "engine/connect/http_errors.h"
#include "tests/support/engine_env.h"

namespace {

using kxm_test::LimitedAllocator;
using kxm_test::ScopedEmbedder;

// These lines come out as one fixed block in every golden request. Download pipes put Range,
// Authorization, Referer and Cookie before the block, while requests with the engine cookie put
// the gzip and cookie lines after it. The comparisons are byte for byte, so any change to this
// text or to the order of lines shows up in nearly every test here.
const std::string kAgent = "User-Agent: Mozilla/5.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n";

// The builder's arguments with the values of a plain download GET.
struct Args {
    std::string path = "/a/b.zip";
    const char* referer = nullptr;
    std::string host = "example.com";
    // The builder gets a port but no scheme, so it can leave out only port 80; 443 is written even
    // if the URL was https.
    u32 port = 80;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* cookie = nullptr;
    // This start value means no Range line at all, whatever the end is. With a real start, the end
    // is exclusive, and both 0 and HTTP_RANGE_END_OPEN leave the range open.
    u64 start = HTTP_RANGE_NONE;
    u64 end = HTTP_RANGE_END_OPEN;
    u32 engine_cookie = 0;
    u32 post = 0;
    // An empty body is passed as a null pointer with size 0. Otherwise pointer and size are
    // passed, so zero bytes inside it survive.
    std::string body;
    u32 accept_gzip = 0;
    u32 send_gzip = 0;
    // Independent of the size of body: this number goes into Content-Length, so a request may
    // carry only the first piece of a longer body.
    u64 post_length = 0;
};

// Builds into a fresh buffer; the request bytes, or "error <code>".
std::string build(const Args& a) {
    // Starting from null and size 0 forces the builder to allocate. It also lets the check on the
    // error path tell that a refused request allocated nothing.
    char* buffer = nullptr;
    u32 size = 0;
    u32 length = 0;
    int ret = http_create_request(&buffer, &size, a.path.c_str(), a.referer, a.host.c_str(), a.port, a.user,
                                  a.password, a.cookie, a.start, a.end, a.engine_cookie, a.post,
                                  a.body.empty() ? nullptr : a.body.data(), static_cast<u32>(a.body.size()), &length,
                                  a.accept_gzip, a.send_gzip, a.post_length);
    // The text is taken by length and not up to the first zero byte, because a POST body may
    // contain one. It is copied here because the buffer is released before the return.
    std::string out = ret == SUCCESS ? std::string(buffer, length) : "error " + std::to_string(ret);
    if (ret == SUCCESS) {
        EXPECT_EQ(buffer[length], '\0') << "terminated after the request";
    } else {
        EXPECT_EQ(buffer, nullptr) << "nothing allocated for a refused request";
    }
    yb_free(buffer);
    return out;
}

TEST(HttpRequest, GoldenRequestsOfDownloadPipes) {
    struct Case {
        const char* what;
        Args args;
        std::string expected;
    };
    // Each case starts from the defaults and names only what it changes. The text members of Args
    // are bare pointers, so the cases set them to string literals, which outlive the copies made
    // here.
    auto with = [](auto change) {
        Args a;
        change(a);
        return a;
    };
    const std::string get = "GET /a/b.zip HTTP/1.1\r\nHost: example.com\r\n";
    // The exclusive end explains the numbers: start 0 with end 100 gives bytes=0-99, and
    // 5000016384 gives 5000016383, a position that would not fit in 32 bits. The Authorization
    // value is the Base64 form of user:pass and appears only when both parts are non-empty.
    const Case cases[] = {
        {"the whole file: no Range line, port 80 not written", Args{}, get + kAgent + "\r\n"},
        {"another port is", with([](Args& a) { a.port = 81; }),
         "GET /a/b.zip HTTP/1.1\r\nHost: example.com:81\r\n" + kAgent + "\r\n"},
        {"443 is written as any other port", with([](Args& a) { a.port = 443; }),
         "GET /a/b.zip HTTP/1.1\r\nHost: example.com:443\r\n" + kAgent + "\r\n"},
        {"a closed range ends one before its end", with([](Args& a) { a.start = 0, a.end = 100; }),
         get + "Range: bytes=0-99\r\n" + kAgent + "\r\n"},
        {"end 0 is open", with([](Args& a) { a.start = 16384, a.end = 0; }),
         get + "Range: bytes=16384-\r\n" + kAgent + "\r\n"},
        {"end all ones is open", with([](Args& a) { a.start = 0, a.end = HTTP_RANGE_END_OPEN; }),
         get + "Range: bytes=0-\r\n" + kAgent + "\r\n"},
        {"positions past 4 GiB", with([](Args& a) { a.start = 5000000000ull, a.end = 5000016384ull; }),
         get + "Range: bytes=5000000000-5000016383\r\n" + kAgent + "\r\n"},
        {"user and password authorise", with([](Args& a) { a.user = "user", a.password = "pass"; }),
         get + "Authorization: Basic dXNlcjpwYXNz\r\n" + kAgent + "\r\n"},
        {"a user alone does not", with([](Args& a) { a.user = "user", a.password = ""; }), get + kAgent + "\r\n"},
        {"a password alone does not", with([](Args& a) { a.password = "pass"; }), get + kAgent + "\r\n"},
        {"referer after the range",
         with([](Args& a) { a.start = 0, a.end = 10, a.referer = "http://r.example.com/page.html"; }),
         get + "Range: bytes=0-9\r\nReferer: http://r.example.com/page.html\r\n" + kAgent + "\r\n"},
        {"an empty referer is left out", with([](Args& a) { a.referer = ""; }), get + kAgent + "\r\n"},
        {"a download pipe sends the cookie on its own line", with([](Args& a) { a.cookie = "Cookie: a=b\r\n"; }),
         get + "Cookie: a=b\r\n" + kAgent + "\r\n"},
        {"a cookie text without line end gets one", with([](Args& a) { a.cookie = "Cookie: a=b"; }),
         get + "Cookie: a=b\r\n" + kAgent + "\r\n"},
        {"the gzip flags need the engine cookie", with([](Args& a) { a.accept_gzip = 1; }), get + kAgent + "\r\n"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, with the case text
    // saying which one failed.
    for (const Case& c : cases) EXPECT_EQ(build(c.args), c.expected) << c.what;
}

TEST(HttpRequest, TheHostLineNamesAPortOnlyOffTheSchemesOwn) {
    struct Case {
        const char* url;
        const char* host;
    };
    // Unlike the request builder, http_host_line sees the parsed URL and so knows the scheme. Port
    // 443 is dropped for https but kept for http, and port 80 is kept for https.
    const Case cases[] = {
        {"http://example.com/f.bin", "example.com"},          {"http://example.com:8080/f.bin", "example.com:8080"},
        {"https://example.com/f.bin", "example.com"},         {"https://example.com:443/f.bin", "example.com"},
        {"https://example.com:8443/f.bin", "example.com:8443"}, {"https://example.com:80/f.bin", "example.com:80"},
        {"http://example.com:443/f.bin", "example.com:443"},
    };
    for (const Case& c : cases) {
        URL_OBJECT url;
        // The object is filled only by a successful parse, so a failure has to stop the test
        // before http_host_line reads it.
        ASSERT_EQ(yb_url_to_object(c.url, static_cast<u32>(strlen(c.url)), &url), 0) << c.url;
        // The call below passes no size, so the array must have the full HTTP_HOST_LINE_SIZE.
        char host[HTTP_HOST_LINE_SIZE];
        http_host_line(&url, host);
        EXPECT_STREQ(host, c.host) << c.url;
    }
}

TEST(HttpRequest, PostDeclaresItsLengthAndKindOfBody) {
    struct Case {
        std::string body;
        const char* type;
    };
    // The form type needs an '=' that is not the first byte and an '&' somewhere after it. In
    // "a=1&b=2" they stand at 1 and 3, which qualifies; in "a&b=1" the order is reversed, so the
    // body counts as plain bytes. The last case gives its length of 4 explicitly, since a string
    // built from the literal alone would end at the zero byte.
    const Case cases[] = {
        {"a=1&b=2", "application/x-www-form-urlencoded"},
        {"a=1", "application/octet-stream"},          // no '&' after the '='
        {"=x&y", "application/octet-stream"},         // the '=' is its first byte
        {"a&b=1", "application/octet-stream"},        // the '&' comes before the '='
        {std::string("k=\0&", 4), "application/x-www-form-urlencoded"},  // bytes, not text
    };
    for (const Case& c : cases) {
        Args a;
        a.path = "/announce";
        a.post = 1;
        a.body = c.body;
        a.post_length = 100000;  // the whole body; this request carries only its first piece
        a.start = 0, a.end = 10;  // a POST has no Range line
        // Content-Length shows 100000 although only a few body bytes follow the blank line, so the
        // header must come from post_length and not from the size of the body passed in.
        EXPECT_EQ(build(a), "POST /announce HTTP/1.1\r\nHost: example.com\r\nContent-Length: 100000\r\nContent-Type: " +
                                std::string(c.type) + "\r\n" + kAgent + "\r\n" + c.body)
            << c.body;
    }
}

TEST(HttpRequest, LongestPathAndRefererGiveAWholeRequest) {
    Args a;
    // The slash counts towards the limit, so this path is exactly HTTP_REQUEST_PATH_MAX bytes long
    // and is still accepted.
    a.path = "/" + std::string(HTTP_REQUEST_PATH_MAX - 1, 'p');
    // The prefix has 21 characters, so the whole referer is 2047 long. It stays in a named
    // variable because Args keeps only a pointer to its text.
    std::string referer = "http://r.example.com/" + std::string(2047 - 21, 'r');
    a.referer = referer.c_str();
    a.cookie = "Cookie: session=1";
    a.start = 0, a.end = 1;
    EXPECT_EQ(build(a), "GET " + a.path + " HTTP/1.1\r\nHost: example.com\r\nRange: bytes=0-0\r\nReferer: " + referer +
                            "\r\nCookie: session=1\r\n" + kAgent + "\r\n");
    // One byte more puts the path over the limit, and the build must then fail instead of sending
    // a shortened path.
    a.path += "p";
    EXPECT_EQ(build(a), "error " + std::to_string(HTTP_ERR_PATH_TOO_LONG));
}

TEST(HttpRequest, TextsThatWouldSplitTheRequestAreRefused) {
    const std::string refused = "error " + std::to_string(HTTP_ERR_BAD_URL);
    struct Case {
        const char* what;
        void (*change)(Args&);
    };
    // A single line end closing the cookie text is accepted, as the golden requests show; what is
    // refused is text after it, or a bare CR inside. The user and password are checked too,
    // although they would be sent encoded.
    const Case cases[] = {
        {"CR LF in the path", [](Args& a) { a.path = "/a\r\nX-Injected: 1"; }},
        {"LF in the path", [](Args& a) { a.path = "/a\nb"; }},
        {"CR in the path", [](Args& a) { a.path = "/a\rb"; }},
        {"a space in the path", [](Args& a) { a.path = "/a b.zip"; }},
        {"a tab in the path", [](Args& a) { a.path = "/a\tb.zip"; }},
        {"an empty path", [](Args& a) { a.path = ""; }},
        {"CR LF in the host", [](Args& a) { a.host = "example.com\r\nX: 1"; }},
        {"an empty host", [](Args& a) { a.host = ""; }},
        {"CR in the user", [](Args& a) { a.user = "u\r", a.password = "p"; }},
        {"LF in the password", [](Args& a) { a.user = "u", a.password = "p\n"; }},
        {"CR LF in the referer", [](Args& a) { a.referer = "http://r.com/\r\nX: 1"; }},
        {"a second line in the cookie", [](Args& a) { a.cookie = "Cookie: a=b\r\nX-Injected: 1\r\n"; }},
        {"a bare CR in the cookie", [](Args& a) { a.cookie = "Cookie: a=b\rX: 1"; }},
    };
    for (const Case& c : cases) {
        Args a;
        c.change(a);
        EXPECT_EQ(build(a), refused) << c.what;
    }
    Args a;
    a.user = "u";
    // The password alone fills the limit, so the one-letter user takes the pair over it. This
    // gives ERR_INVALID_ARGUMENT, not the HTTP_ERR_BAD_URL of the texts above.
    std::string long_password(HTTP_CREDENTIALS_MAX, 'p');
    a.password = long_password.c_str();
    EXPECT_EQ(build(a), "error " + std::to_string(ERR_INVALID_ARGUMENT)) << "credentials over their limit";
}

TEST(HttpRequest, BufferIsReusedGrownAndFreedOnFailure) {
    char* buffer = nullptr;
    u32 size = 0;
    u32 length = 0;
    // The lambda captures buffer, size and length by reference, so each call continues with what
    // the one before left behind. The steps below therefore depend on their order.
    auto request = [&](const std::string& path) {
        return http_create_request(&buffer, &size, path.c_str(), nullptr, "h.com", 80, nullptr, nullptr, nullptr,
                                   HTTP_RANGE_NONE, 0, 0, 0, nullptr, 0, &length, 0, 0, 0);
    };
    ASSERT_EQ(request("/a"), SUCCESS);
    EXPECT_EQ(size, static_cast<u32>(HTTP_REQUEST_MIN_BUFFER)) << "a first buffer is at least 512 bytes";
    char* first = buffer;
    ASSERT_EQ(request("/b"), SUCCESS);
    EXPECT_EQ(buffer, first) << "a request that fits reuses the buffer";
    EXPECT_EQ(std::string(buffer, length).substr(0, 7), "GET /b ");

    const std::string long_path = "/" + std::string(3000, 'x');
    ASSERT_EQ(request(long_path), SUCCESS);
    // The extra byte holds the terminating zero, which length does not count.
    EXPECT_EQ(size, length + 1) << "grown to exactly what the request needs";
    EXPECT_EQ(std::string(buffer, length).substr(4, long_path.size()), long_path);

    // The space is found before the buffer is touched, so a refusal costs the caller nothing, in
    // contrast to the failed allocation below.
    EXPECT_EQ(request("/bad path"), HTTP_ERR_BAD_URL);
    EXPECT_NE(buffer, nullptr) << "a refused request leaves the buffer";

    // The buffer was just grown to fit a path of 3001 bytes exactly, so this one of 4001 bytes
    // cannot fit and has to allocate.
    const std::string longer = "/" + std::string(4000, 'y');
    {
        ScopedEmbedder embedder;
        // The failing allocator is confined to this block, so that the request for "/c" after it
        // can allocate again.
        LimitedAllocator::install(embedder, 0);
        EXPECT_EQ(request(longer), ERR_OUT_OF_MEMORY);
    }
    // Pointer and size must be reset together: a stale pointer would be freed twice, and a stale
    // size would make the next call write through a null pointer.
    EXPECT_EQ(buffer, nullptr) << "the old buffer is gone and not pointed at";
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(request("/c"), SUCCESS) << "the next request starts a new buffer";
    yb_free(buffer);
}

// A line added after the build goes last, before the blank line; the buffer grows with the bytes
// kept; a value that would start another line changes nothing.
TEST(HttpRequest, AnAddedHeaderLineEndsTheHead) {
    char* buffer = nullptr;
    u32 size = 0;
    u32 length = 0;
    ASSERT_EQ(http_create_request(&buffer, &size, "/f.bin", nullptr, "h.com", 80, nullptr, nullptr, nullptr, 16384,
                                  HTTP_RANGE_END_OPEN, 0, 0, nullptr, 0, &length, 0, 0, 0),
              SUCCESS);
    // A copy is needed because adding a header changes the buffer and may move it.
    const std::string built(buffer, length);
    ASSERT_EQ(http_request_add_header(&buffer, &size, &length, "If-Range", "\"v1\""), SUCCESS);
    // Dropping the last 2 bytes removes the CR LF of the blank line; the new line goes there,
    // followed by its own line end and a new blank line.
    EXPECT_EQ(std::string(buffer, length), built.substr(0, built.size() - 2) + "If-Range: \"v1\"\r\n\r\n");
    EXPECT_EQ(buffer[length], '\0');

    const std::string kept(buffer, length);
    EXPECT_EQ(http_request_add_header(&buffer, &size, &length, "If-Range", "\"a\"\r\nX-Evil: 1"), HTTP_ERR_BAD_URL);
    EXPECT_EQ(std::string(buffer, length), kept);

    const std::string date(600, 'd');  // past the first buffer of 512 bytes
    ASSERT_EQ(http_request_add_header(&buffer, &size, &length, "If-Range", date.c_str()), SUCCESS);
    // The expected text is based on kept, which already has an If-Range line. The call appends and
    // does not replace, so a second call with the same name leaves two lines.
    EXPECT_EQ(std::string(buffer, length), kept.substr(0, kept.size() - 2) + "If-Range: " + date + "\r\n\r\n");
    EXPECT_GT(size, length);
    yb_free(buffer);
}

// Mini HTTP requests carry the engine's cookie line; its settings come from the engine's store.
class MiniRequest : public kxm_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The settings file has to be in place before kx_init, because the expected cookie line
        // contains both of its values.
        ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"),
                                         std::string("system.ui_version=7.1\nsystem.peerid=ABCDEF012345215Z\n")));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        struct utsname names;
        ASSERT_EQ(uname(&names), 0);
        // The system parts come from uname at run time, so the expectation follows whatever
        // machine runs the test. There is no line end here, since the cases append either a merged
        // cookie or the CR LF.
        engine_line_ = std::string("Cookie: TE=") + names.sysname + "-" + names.release + ",240x320&7.1&" +
                       names.nodename + "&" + names.machine + "&peerid=ABCDEF012345215Z";
    }
    // Built on the engine thread, as the mini HTTP client does.
    std::string build_on_engine(const Args& a) {
        std::string out;
        // The result is written through a reference to out, which is complete once on_engine has
        // handed back the 0 returned by the lambda.
        EXPECT_EQ(kxm_test::on_engine([&] {
                      out = build(a);
                      return 0;
                  }),
                  0);
        return out;
    }
    std::string engine_line_;
};

TEST_F(MiniRequest, EngineCookieLineWithMergedCookieAndGzipLines) {
    struct Case {
        const char* what;
        Args args;
        std::string expected_tail;  // after the agent part
    };
    auto mini = [](auto change) {
        Args a;
        a.path = "/q?x=1";
        a.engine_cookie = 1;
        change(a);
        return a;
    };
    const std::string& line = engine_line_;
    // Merging drops the "Cookie:" name, one space if present, and the line end, then joins the
    // rest with "; ". So "Cookie: a=b" adds "; a=b", and an empty value still leaves the separator
    // behind.
    const Case cases[] = {
        {"no cookie text", mini([](Args&) {}), line + "\r\n\r\n"},
        {"the cookie value is merged, not sent twice", mini([](Args& a) { a.cookie = "Cookie: a=b\r\n"; }),
         line + "; a=b\r\n\r\n"},
        {"without the space after the colon", mini([](Args& a) { a.cookie = "Cookie:a=b; c=d"; }),
         line + "; a=b; c=d\r\n\r\n"},
        {"an empty cookie value still ends the line", mini([](Args& a) { a.cookie = "Cookie: \r\n"; }),
         line + "; \r\n\r\n"},
        {"accept gzip", mini([](Args& a) { a.accept_gzip = 1; }),
         "Accept-Encoding: gzip,deflate\r\n" + line + "\r\n\r\n"},
        {"send gzip only for a POST", mini([](Args& a) { a.send_gzip = 1; }), line + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        const std::string head = "GET /q?x=1 HTTP/1.1\r\nHost: example.com\r\n";
        EXPECT_EQ(build_on_engine(c.args), head + kAgent + c.expected_tail) << c.what;
    }

    // All options together fix the order after the agent block: Accept-Encoding, Content-Encoding,
    // then the cookie. The body is expected unchanged, so send_gzip only adds the header and
    // compresses nothing; the caller has to supply bytes that are already compressed.
    Args post = mini([](Args& a) {
        a.post = 1, a.send_gzip = 1, a.accept_gzip = 1;
        a.body = "a=1&b=2";
        a.post_length = 7;
        a.cookie = "Cookie: s=1";
    });
    EXPECT_EQ(build_on_engine(post),
              "POST /q?x=1 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 7\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n" +
                  kAgent + "Accept-Encoding: gzip,deflate\r\nContent-Encoding: gzip\r\n" + line + "; s=1\r\n\r\na=1&b=2");
}

}  // namespace
