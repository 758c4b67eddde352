// test-labels: unit
#include "platform/url.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "platform/url_coding.h"

namespace {

struct Parsed {
    int result;
    URL_OBJECT url;
};

Parsed parse(const std::string& text) {
    Parsed p;
    p.result = yb_url_to_object(text.c_str(), static_cast<u32>(text.size()), &p.url);
    return p;
}

std::string part(const char* p, u32 length) { return p == nullptr ? "(null)" : std::string(p, length); }

}  // namespace

TEST(UrlParse, FieldsOfValidUrls) {
    struct Case {
        std::string text;
        u32 type;
        std::string user, password, host;
        u32 port;
        std::string path, dir, file, suffix;
        u32 is_dynamic, is_binary;
    } cases[] = {
        {"http://10.0.0.1", URL_TYPE_HTTP, "", "", "10.0.0.1", 80, "/", "(null)", "(null)", ".html", 0, 0},
        {"ftp://us%40er:pa%3Ass@10.0.0.9:2121/pub/a%20b.iso", URL_TYPE_FTP, "us@er", "pa:ss", "10.0.0.9", 2121,
         "/pub/a%20b.iso", "/pub/", "a%20b.iso", ".iso", 0, 1},
        {"http://10.0.0.1/dl/get.php?id=3&f=movie.mp4&t=1", URL_TYPE_HTTP, "", "", "10.0.0.1", 80,
         "/dl/get.php?id=3&f=movie.mp4&t=1", "/dl/", "movie.mp4", ".mp4", 1, 1},
        {"http://10.0.0.1/dir/?name=song.mp3", URL_TYPE_HTTP, "", "", "10.0.0.1", 80, "/dir/?name=song.mp3", "/dir/",
         "song.mp3", ".mp3", 1, 1},
        {"http://10.0.0.1/x/http://10.0.0.2/y.zip", URL_TYPE_HTTP, "", "", "10.0.0.1", 80, "/x/", "/x/", "(null)",
         ".html", 0, 0},
        {"https://example.com:8443/a/b.tar.gz", URL_TYPE_HTTPS, "", "", "example.com", 8443, "/a/b.tar.gz", "/a/",
         "b.tar.gz", ".gz", 0, 1},
        {"HTTP://Example.COM/File.MP4", URL_TYPE_HTTP, "", "", "Example.COM", 80, "/File.MP4", "/", "File.MP4", ".mp4", 0, 1},
        {"see http://example.com/a.mp4 ", URL_TYPE_HTTP, "", "", "example.com", 80, "/a.mp4", "/", "a.mp4", ".mp4", 0, 1},
        {"ftp://10.0.0.9", URL_TYPE_FTP, "", "", "10.0.0.9", 21, "/", "/", "/", "", 0, 0},
        {"ftp://10.0.0.9/pub/", URL_TYPE_FTP, "", "", "10.0.0.9", 21, "/pub/", "/pub/", "/pub/", "", 0, 0},
        {"ftp://anonymous:10.0.0.9/f.iso", URL_TYPE_FTP, "anonymous", "", "10.0.0.9", 21, "/f.iso", "/", "f.iso", ".iso", 0, 1},
        {"ftp://10.0.0.9/a?b.iso", URL_TYPE_FTP, "", "", "10.0.0.9", 21, "/a?b.iso", "/", "a?b.iso", ".iso", 0, 1},
        {"http://1.2.3.4?domain=www.example.com/file.zip", URL_TYPE_HTTP, "", "", "1.2.3.4", 80, "/file.zip", "/",
         "file.zip", ".zip", 0, 1},
        {"http://example.com/d/?movie.part_1", URL_TYPE_HTTP, "", "", "example.com", 80, "/d/?movie.part_1", "/d/",
         "movie.part", ".part", 1, 0},
        {"http://example.com/d/?plain", URL_TYPE_HTTP, "", "", "example.com", 80, "/d/?plain", "/d/", "plain", "", 1, 0},
        {"http://example.com/page.html?x=1", URL_TYPE_HTTP, "", "", "example.com", 80, "/page.html?x=1", "/",
         "page.html", ".html", 1, 0},
        {"http://a.b:65535/", URL_TYPE_HTTP, "", "", "a.b", 65535, "/", "/", "(null)", ".html", 0, 0},
        {"http://a.b:0/x", URL_TYPE_HTTP, "", "", "a.b", 80, "/x", "/", "x", "", 0, 0},
        {"http://a.b:/x", URL_TYPE_HTTP, "", "", "a.b", 80, "/x", "/", "x", "", 0, 0},
        {"http://a@b@c.com/", URL_TYPE_HTTP, "a@b", "", "c.com", 80, "/", "/", "(null)", ".html", 0, 0},
        // a space in the path is stored escaped, so that the request line stays one line
        {"http://a.com/my file.mp4", URL_TYPE_HTTP, "", "", "a.com", 80, "/my%20file.mp4", "/", "my%20file.mp4", ".mp4", 0, 1},
        {"ftp://u:pass word@a.com/x", URL_TYPE_FTP, "u", "pass word", "a.com", 21, "/x", "/", "x", "", 0, 0},
        {std::string("http://a.com/x\0y", 16), URL_TYPE_HTTP, "", "", "a.com", 80, "/x", "/", "x", "", 0, 0},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        ASSERT_EQ(p.result, 0) << c.text;
        const URL_OBJECT& u = p.url;
        EXPECT_EQ(u.type, c.type) << c.text;
        EXPECT_EQ(std::string(u.user), c.user) << c.text;
        EXPECT_EQ(std::string(u.password), c.password) << c.text;
        EXPECT_EQ(std::string(u.host), c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(std::string(u.path), c.path) << c.text;
        EXPECT_EQ(part(u.dir, u.dir_len), c.dir) << c.text;
        EXPECT_EQ(part(u.file, u.file_len), c.file) << c.text;
        EXPECT_EQ(std::string(u.suffix), c.suffix) << c.text;
        EXPECT_EQ(u.is_dynamic, c.is_dynamic) << c.text;
        EXPECT_EQ(u.is_binary, c.is_binary) << c.text;
        EXPECT_EQ(u.convert_step, 0u) << c.text;
    }
}

TEST(UrlParse, EncodeModesOfTheParts) {
    Parsed p = parse("http://a.com/%E4%B8%AD/%D6%D0.txt");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.url.dir_encode_mode, static_cast<u32>(URL_ENCODE_UTF8_ESCAPED));
    EXPECT_EQ(p.url.file_encode_mode, static_cast<u32>(URL_ENCODE_GBK_ESCAPED));
}

TEST(UrlParse, RefusedUrls) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"port with a letter", "http://10.0.0.1:8x/"},
        {"host of two characters", "http://ab/"},
        {"host without a dot", "http://abcd/x"},
        {"host ending in its only dot", "http://abcd./x"},
        {"unknown scheme", "mms://a.com/x"},
        {"no scheme", "www.example.com/x"},
        {"too short", "http://a"},
        {"query before the path without domain", "http://example.com?x=1"},
        {"domain form with only a query", "http://1.2.3.4?domain=a.com?x"},
        {"name and port without a dot", "http://localhost:8080/"},
        {"last @ leaves a short host", "http://a@b@c"},
        {"IPv6 literal", "http://[::1]/"},
        {"IPv6 literal with port", "http://[::1]:80/"},
        {"IPv6 with a zone", "http://[fe80::1%25eth0]/x"},
        {"port over 65535", "http://a.b:65536/"},
        {"port overflowing 32 bits", "http://a.b:4294967376/"},
        {"CR LF in the host", "http://a.com\r\nX-Evil: 1/"},
        {"space in the host", "http://a .com/"},
        {"tab in the host", "http://a\t.com/"},
        {"DEL in the host", "http://a\x7F.com/"},
        {"CR LF in the path", "http://a.com/x\r\nHost: evil.com"},
        {"escaped CR LF in the path", "http://a.com/x%0D%0AHost:%20evil.com"},
        {"escaped NUL in the path", "http://a.com/x%00.mp4"},
        {"tab in the path", "http://a.com/a\tb"},
        {"escaped CR LF in the user", "ftp://a%0D%0ADELE%20x:p@h.com/"},
        {"escaped LF in the password", "ftp://a:p%0Aw@h.com/"},
        {"space in the user", "ftp://a b:p@h.com/"},
        {"escaped space in the user", "ftp://a%20b:p@h.com/"},
        {"user of 64 characters", "ftp://" + std::string(64, 'u') + ":p@h.com/"},
        {"password of 64 characters", "ftp://u:" + std::string(64, 'p') + "@h.com/"},
        {"host of 128 characters", "http://" + std::string(124, 'h') + ".com/"},
        {"text over 2047 characters", "http://a.com/" + std::string(2040, 'x')},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.text).result, -1) << c.what;

    URL_OBJECT url;
    EXPECT_EQ(yb_url_to_object(nullptr, 20, &url), -1);
    EXPECT_EQ(yb_url_to_object("http://a.com/", 13, nullptr), -1);
    EXPECT_EQ(yb_url_to_object("http://a.com/", 8, &url), -1);
}

TEST(UrlParse, LimitsThatStillParse) {
    EXPECT_EQ(parse("ftp://" + std::string(63, 'u') + ":" + std::string(63, 'p') + "@h.com/").result, 0);
    Parsed host = parse("http://" + std::string(123, 'h') + ".com/");
    ASSERT_EQ(host.result, 0);
    EXPECT_EQ(strlen(host.url.host), 127u);
    std::string long_url = "http://a.com/" + std::string(2030, 'x') + ".mp4";
    ASSERT_EQ(long_url.size(), 2047u);
    Parsed p = parse(long_url);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.url.file_len, 2034u);
    EXPECT_STREQ(p.url.suffix, ".mp4");
}

TEST(UrlSetPath, RedirectReplacesThePath) {
    struct Case {
        std::string path;
        int result;
        std::string dir, file, suffix;
        u32 is_dynamic, is_binary;
    } cases[] = {
        {"/new/dir/file.rar", 0, "/new/dir/", "file.rar", ".rar", 0, 1},
        {"/", 0, "(null)", "(null)", ".html", 0, 0},
        {"/dir/", 0, "/dir/", "(null)", ".html", 0, 0},
        {"/a?b=c.mp4", 0, "/", "a", ".mp4", 1, 1},
        {"/d/?x=song.mp3", 0, "/d/", "song.mp3", ".mp3", 1, 1},
        {"/a b.zip", 0, "/", "a%20b.zip", ".zip", 0, 1},
        {"/x\r\nSet-Cookie: a=b", -1, "", "", "", 0, 0},
        {"/x%0d%0a", -1, "", "", "", 0, 0},
    };
    for (const Case& c : cases) {
        Parsed p = parse("http://a.com/old/page.php?x=1");
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(yb_url_object_set_path(&p.url, c.path.c_str(), static_cast<u32>(c.path.size())), c.result) << c.path;
        if (c.result != 0) continue;
        EXPECT_EQ(part(p.url.dir, p.url.dir_len), c.dir) << c.path;
        EXPECT_EQ(part(p.url.file, p.url.file_len), c.file) << c.path;
        EXPECT_EQ(std::string(p.url.suffix), c.suffix) << c.path;
        EXPECT_EQ(p.url.is_dynamic, c.is_dynamic) << c.path;
        EXPECT_EQ(p.url.is_binary, c.is_binary) << c.path;
    }
    Parsed p = parse("http://a.com/x");
    EXPECT_EQ(yb_url_object_set_path(&p.url, "", 0), -1);
    std::string too_long(URL_PATH_SIZE, 'x');
    too_long[0] = '/';
    EXPECT_EQ(yb_url_object_set_path(&p.url, too_long.c_str(), static_cast<u32>(too_long.size())), -1);
    EXPECT_EQ(yb_url_object_set_path(nullptr, "/x", 2), -1);
}

TEST(UrlPrint, ToStringAndReferrer) {
    struct Case {
        std::string text;
        std::string full;
        std::string ref;
    } cases[] = {
        {"ftp://us%40er:pa%3Ass@10.0.0.9:2121/pub/a%20b.iso", "ftp://us%40er:pa%3Ass@10.0.0.9:2121/pub/a%20b.iso",
         "ftp://us%40er:pa%3Ass@10.0.0.9:2121/pub/"},
        {"http://example.com:80/a/b.mp4", "http://example.com/a/b.mp4", "http://example.com/a/"},
        {"https://example.com:443/", "https://example.com/", "https://example.com/"},
        {"https://example.com:80/x", "https://example.com:80/x", "https://example.com:80/"},
        {"ftp://user@example.com:21/f", "ftp://user@example.com/f", "ftp://user@example.com/"},
        {"http://10.0.0.1", "http://10.0.0.1/", "http://10.0.0.1/"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        ASSERT_EQ(p.result, 0) << c.text;
        char out[URL_PRINT_SIZE];
        ASSERT_EQ(yb_url_object_to_string(&p.url, out, sizeof out), 0) << c.text;
        EXPECT_EQ(std::string(out), c.full);
        ASSERT_EQ(yb_url_object_to_ref_url(&p.url, out, sizeof out), 0) << c.text;
        EXPECT_EQ(std::string(out), c.ref);
        // Printing fits exactly, or fails cleared without writing past the buffer.
        std::string buffer(c.full.size() + 8, '#');
        EXPECT_EQ(yb_url_object_to_string(&p.url, &buffer[0], static_cast<u32>(c.full.size() + 1)), 0);
        EXPECT_EQ(buffer.c_str(), c.full);
        buffer.assign(c.full.size() + 8, '#');
        EXPECT_EQ(yb_url_object_to_string(&p.url, &buffer[0], static_cast<u32>(c.full.size())), -1);
        EXPECT_EQ(buffer[0], '\0');
        EXPECT_EQ(buffer.substr(c.full.size()), std::string(8, '#'));
    }
    URL_OBJECT empty = {};
    char out[64];
    EXPECT_EQ(yb_url_object_to_string(&empty, out, sizeof out), -1);

    // The largest object prints into the documented size: every character of user and password
    // escaped, and a redirect's longest path.
    Parsed big = parse("ftp://" + std::string(63, '$') + ":" + std::string(63, '@') + "@" + std::string(123, 'h') + ".com:65535/");
    ASSERT_EQ(big.result, 0);
    std::string path = "/" + std::string(5100, 'd') + "/";
    path += std::string(URL_PATH_SIZE - 1 - path.size(), 'f');
    ASSERT_EQ(yb_url_object_set_path(&big.url, path.c_str(), static_cast<u32>(path.size())), 0);
    char large[URL_PRINT_SIZE];
    EXPECT_EQ(yb_url_object_to_string(&big.url, large, sizeof large), 0);
}

// Parse, print, parse: the second object has the fields of the first, whatever the user,
// password, host, port and path held.
TEST(UrlPrint, PrintedUrlsParseBackToTheSameFields) {
    const std::string dollars(63, '$');
    std::string escaped_dollars;
    for (int i = 0; i < 63; ++i) escaped_dollars += "%24";
    struct Case {
        std::string text;
        std::string printed;
        std::string user, password;  // decoded
    } cases[] = {
        {"ftp://us%2541r:p%2525w@h.com/x", "ftp://us%2541r:p%2525w@h.com/x", "us%41r", "p%25w"},
        {"ftp://u:%250d%250a@h.com/x", "ftp://u:%250d%250a@h.com/x", "u", "%0d%0a"},  // text, not CR LF
        {"ftp://a%25:%25@h.com/x", "ftp://a%25:%25@h.com/x", "a%", "%"},
        {"ftp://us%40er:pa%3Ass@10.0.0.9:2121/pub/a%20b.iso", "ftp://us%40er:pa%3Ass@10.0.0.9:2121/pub/a%20b.iso",
         "us@er", "pa:ss"},
        {"ftp://caf\xC3\xA9:p$w%2F%3F@h.com/x", "ftp://caf%C3%A9:p%24w%2F%3F@h.com/x", "caf\xC3\xA9", "p$w/?"},
        {"ftp://" + dollars + ":" + dollars + "@h.com/", "ftp://" + escaped_dollars + ":" + escaped_dollars + "@h.com/",
         dollars, dollars},
        {"ftp://user:10.0.0.1/x", "ftp://user@10.0.0.1/x", "user", ""},  // the old user:host form
        {"ftp://:secret@h.com/x", "ftp://:secret@h.com/x", "", "secret"},  // a password without a user
        {"http://Example.COM:8080/a", "http://Example.COM:8080/a", "", ""},
        {"http://h.com:080/x", "http://h.com/x", "", ""},
        {"http://h.com:0/x", "http://h.com/x", "", ""},
        {"https://h.com:80/", "https://h.com:80/", "", ""},
        {"http://a.b.com?domain=x.y/p/f.zip", "http://a.b.com/p/f.zip", "", ""},
        {"http://h.com/a b/c d.mp4", "http://h.com/a%20b/c%20d.mp4", "", ""},
        {"http://h.com/get.php?id=3&f=movie.mp4&t=1", "http://h.com/get.php?id=3&f=movie.mp4&t=1", "", ""},
        {"http://h.com/x/http://other.com/y.zip", "http://h.com/x/", "", ""},
        {"http://h.com/" + std::string(600, ' ') + "x", "http://h.com/" + std::string(600, ' ') + "x", "", ""},
    };
    for (Case& c : cases) {
        size_t at = 0;
        while ((at = c.printed.find(' ')) != std::string::npos) c.printed.replace(at, 1, "%20");
        Parsed first = parse(c.text);
        ASSERT_EQ(first.result, 0) << c.text;
        EXPECT_EQ(std::string(first.url.user), c.user) << c.text;
        EXPECT_EQ(std::string(first.url.password), c.password) << c.text;
        char printed[URL_PRINT_SIZE];
        ASSERT_EQ(yb_url_object_to_string(&first.url, printed, sizeof printed), 0) << c.text;
        EXPECT_EQ(std::string(printed), c.printed);
        Parsed second = parse(printed);
        ASSERT_EQ(second.result, 0) << printed;
        EXPECT_EQ(yb_is_url_object_equal(&first.url, &second.url), 1) << printed;
        EXPECT_EQ(part(second.url.dir, second.url.dir_len), part(first.url.dir, first.url.dir_len)) << printed;
        EXPECT_EQ(part(second.url.file, second.url.file_len), part(first.url.file, first.url.file_len)) << printed;
        EXPECT_EQ(std::string(second.url.suffix), first.url.suffix) << printed;
        EXPECT_EQ(second.url.is_dynamic, first.url.is_dynamic) << printed;
    }
}

// What would print to a text the parser does not take again is refused in the first place.
TEST(UrlPrint, UrlsThatWouldNotPrintBackAreRefused) {
    const std::string refused[] = {
        "http://h.com/" + std::string(1000, ' ') + "x",       // 1000 spaces print as 3000 characters
        "http://h.com/" + std::string(677, ' ') + "xyzw",     // printed: 13 + 2031 + 4, one over 2047
        "ftp://" + std::string(64, 'u') + "@h.com/x",         // a user over 63 characters
        "ftp://u:" + std::string(64, 'p') + "@h.com/x",       // a password over 63
        "ftp://u%00x:p@h.com/x",                               // a NUL would cut the user unseen
        "ftp://u:p%00x@h.com/x",
        "http://a?b.com?domain=x.y/p",                          // a '?' in the host starts a query in print
        "http://a.b.com?domain=x?z/p?q",                        // so does one the domain form leaves in the path
        "ftp://" + std::string(60, '$') + ":" + std::string(60, '$') + "@h.com/" + std::string(1700, 'x'),
    };
    for (const std::string& text : refused) EXPECT_EQ(parse(text).result, -1) << text.substr(0, 80);
    EXPECT_EQ(parse("http://h.com/" + std::string(677, ' ') + "xyz").result, 0) << "printed to exactly 2047";
}

TEST(UrlPrint, NoAuthTextForLogs) {
    struct Case {
        std::string text;
        int result;
        std::string out;
    } cases[] = {
        {"ftp://user:secret@10.0.0.9:2121/pub/x.iso", 1, "ftp://10.0.0.9:2121/pub/x.iso"},
        {"http://example.com/x.mp4", 0, "http://example.com/x.mp4"},
        {"http://example.com:80/x", 1, "http://example.com/x"},
        {"http://example.com", 1, "http://example.com/"},
        {"see http://u:p@example.com/a b", 1, "http://example.com/a%20b"},
    };
    for (const Case& c : cases) {
        char out[URL_TEXT_MAX + 1];
        EXPECT_EQ(url_object_to_noauth_string(c.text.c_str(), out, sizeof out), c.result) << c.text;
        EXPECT_EQ(std::string(out), c.out) << c.text;
        EXPECT_EQ(std::string(out).find("secret"), std::string::npos);
    }
    char small[100];
    EXPECT_EQ(url_object_to_noauth_string("http://example.com/x", small, sizeof small), -1);
    char out[URL_TEXT_MAX + 1];
    EXPECT_EQ(url_object_to_noauth_string("not a url at all", out, sizeof out), -1);
}

TEST(UrlCompare, EqualityAndSchemeTables) {
    Parsed a = parse("http://Example.com/x?y=1");
    Parsed b = parse("http://example.COM:80/x?y=1");
    Parsed c = parse("http://example.com:81/x?y=1");
    ASSERT_EQ(a.result | b.result | c.result, 0);
    EXPECT_EQ(yb_is_url_object_equal(&a.url, &b.url), 1);
    EXPECT_EQ(yb_is_url_object_equal(&a.url, &c.url), 0);
    URL_OBJECT empty = {};
    EXPECT_EQ(yb_is_url_object_equal(&empty, &empty), 0);

    const u32 ports[] = {80, 21, 1755, 443, 1755, 3077, 554, 554, 21, 80, 80};
    for (u32 type = 0; type <= URL_TYPE_UNKNOWN; type++) EXPECT_EQ(url_object_default_port_for(type), ports[type]) << type;
    EXPECT_EQ(url_object_default_port_for(99), 80u);

    struct TypeCase {
        const char* text;
        u32 type;
    } types[] = {{"http://x", URL_TYPE_UNKNOWN}, {"HTTP://ab", URL_TYPE_HTTP},  {"FTP://abc", URL_TYPE_FTP},
                 {"https://a", URL_TYPE_HTTPS},  {"mms://abc", URL_TYPE_UNKNOWN}, {"xhttp://a", URL_TYPE_HTTP}};
    for (const TypeCase& t : types) EXPECT_EQ(yb_get_url_type(t.text, static_cast<u32>(strlen(t.text))), t.type) << t.text;

    const char text[] = "see HTTP://a.com/x";
    EXPECT_EQ(yb_find_url_head(text, sizeof text - 1), text + 4);
    EXPECT_EQ(yb_find_url_head("abchttp://", 10), nullptr);  // starts too late
    EXPECT_EQ(yb_find_url_head("http://a", 8), nullptr);
    const char ftp[] = "x ftp://10.0.0.1/a";
    EXPECT_EQ(yb_find_url_head(ftp, sizeof ftp - 1), ftp + 2);
    // A URL in the query is not where the URL starts.
    const char nested[] = "https://a.com/x?u=http://b.com/y.zip";
    EXPECT_EQ(yb_find_url_head(nested, sizeof nested - 1), nested);
    const char nested_ftp[] = "ftp://a.com/x?u=http://b.com/y.zip";
    EXPECT_EQ(yb_find_url_head(nested_ftp, sizeof nested_ftp - 1), nested_ftp);

    EXPECT_EQ(yb_is_dynamic_url("http://a.com/x?y"), 1);
    EXPECT_EQ(yb_is_dynamic_url("ftp://a.com/x?y"), 0);
    EXPECT_EQ(yb_is_dynamic_url("https://a.com/x"), 0);

    struct HostCase {
        const char* host;
        int result;
    } hosts[] = {{"a.b", 0}, {".ab", -1}, {"ab.", -1}, {".a.b", 0}, {"abc", -1}, {"", -1}};
    for (const HostCase& h : hosts) EXPECT_EQ(yb_url_check_host(h.host), h.result) << h.host;
}

TEST(UrlFileName, DefaultNameOfADownload) {
    struct Case {
        std::string url;
        std::string name;
    } cases[] = {
        {"http://10.0.0.1/pub/a%20b.iso", "a b.iso"},
        {"http://10.0.0.1/", "10.0.0.1.html"},
        {"http://10.0.0.1", "10.0.0.1.html"},
        {"http://10.0.0.1/get.php?file=movie.mkv", "movie.mkv"},
        {"http://10.0.0.1/x/a%3Ab.mp4", "a_b.mp4"},
        {"http://10.0.0.1/x/a%2Fb%2Fc.mp4", "c.mp4"},
        {"http://10.0.0.1/x/..%2F..%2Fetc%2Fpasswd", "passwd"},
        {"http://10.0.0.1/x/%2E%2E", "UNKNOWN_FILE_NAME"},
        {"http://10.0.0.1/x/%2E%2E%2F", ".._"},
        {"http://10.0.0.1/%D6%D0.txt", "\xD6\xD0.txt"},
        {"http://10.0.0.1/f.zip;jsessionid=9", "f.zip"},
        {"http://10.0.0.1/noext", "noext"},
    };
    for (const Case& c : cases) {
        char out[256];
        ASSERT_EQ(yb_get_file_name_from_url(c.url.c_str(), static_cast<u32>(c.url.size()), out, sizeof out), 0) << c.url;
        EXPECT_EQ(std::string(out), c.name) << c.url;
    }
    char out[16];
    EXPECT_EQ(yb_get_file_name_from_url("http://10.0.0.1/a.mp4", 30, out, sizeof out), -1);  // len past the text
    EXPECT_EQ(yb_get_file_name_from_url("http://10.0.0.1/x%00", 20, out, sizeof out), -1);
    EXPECT_EQ(yb_get_file_name_from_url(nullptr, 5, out, sizeof out), -1);
    const std::string longer = "http://10.0.0.1/" + std::string(40, 'n') + ".mp4";
    ASSERT_EQ(yb_get_file_name_from_url(longer.c_str(), static_cast<u32>(longer.size()), out, sizeof out), 0);
    EXPECT_EQ(strlen(out), 15u);
}

TEST(UrlHostTests, PrivateHostAndUser) {
    EXPECT_EQ(yb_check_if_in_nat_url("http://192.168.1.10/x"), 1);
    EXPECT_EQ(yb_check_if_in_nat_url("http://8.8.8.8/x"), 0);
    EXPECT_EQ(yb_check_if_in_nat_url("http://ab/"), 0);
    EXPECT_EQ(yb_is_url_has_user_name("ftp://u:p@a.com/"), 1);
    EXPECT_EQ(yb_is_url_has_user_name("ftp://a.com/"), 0);
    EXPECT_EQ(yb_is_url_has_user_name(nullptr), 0);
}
