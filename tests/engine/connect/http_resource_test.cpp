// test-labels: unit concurrency
// The HTTP resource, started by the engine's real start-up and used on the engine thread: creation
// and its refusals, the referer and cookie texts, redirect targets resolved against the URL last
// requested, the file-name choice, and the kind table the engine core reaches it through.
#include "engine/connect/http_resource.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/connect/http_errors.h"
#include "engine/connect/resource_kind.h"
#include "engine/data/correct_manager.h"
#include "tests/support/engine_env.h"

namespace {

using kxm_test::on_engine;

// Brings the engine up once per test, so that the kind table, the connect manager and the engine
// thread exist before a test body runs. The bodies do their work inside on_engine lambdas and hand
// back an int that the outer EXPECT_EQ compares with 0, which also shows that the lambda ran to
// its end.
class HttpResource : public kxm_test::EngineTest {
protected:
    // The base set-up must come first, then kx_init. A failed ASSERT here is fatal, so gtest skips
    // the test body instead of running it against an engine that did not start.
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }
};

// A resource for the test's lambda, destroyed when it ends.
struct Made {
    // Stays null when creation is refused. That is what the refusal tests look at and what tells
    // the destructor there is nothing to destroy.
    HTTP_RESOURCE* r = nullptr;
    int ret = -1;
    // Passes the URL by pointer and size, so a NUL inside the string reaches the resource instead
    // of ending the text early. An empty referer is handed over as a null pointer with length 0,
    // meaning none was given.
    Made(const std::string& url, const std::string& referer = "", u32 origin = 0) {
        ret = http_resource_create(url.data(), static_cast<u32>(url.size()), referer.empty() ? nullptr : referer.data(),
                                   static_cast<u32>(referer.size()), origin, &r);
    }
    // Runs at the end of the enclosing scope. A Made therefore has to be a local of the engine
    // lambda, so that the resource is destroyed on the same thread that created it.
    ~Made() {
        if (r != nullptr) http_resource_destroy(&r);
    }
};

// Turns a parsed URL back into text so that a test can compare it with a plain string. A missing
// object gives "-" and one that does not print gives "unprintable", so neither can be mistaken for
// an expected URL.
std::string url_text(const URL_OBJECT* url) {
    if (url == nullptr) return "-";
    char out[URL_PRINT_SIZE];
    return yb_url_object_to_string(url, out, sizeof out) == 0 ? std::string(out) : "unprintable";
}

// Keeps null apart from an empty string: null reads "-", while stored empty text would read "" and
// fail a comparison that expects nothing to be stored.
std::string or_dash(const char* text) { return text == nullptr ? "-" : text; }

// Runs a table of URLs through creation. An accepted one must print back exactly as it was given,
// and a refused one must return the error and leave the out pointer null.
TEST_F(HttpResource, CreationTakesHttpAndHttpsUrlsOnly) {
    struct Case {
        std::string url;
        int ret;
        std::string parsed;
    };
    const std::string longest = "http://a.example.com/" + std::string(2047 - 21, 'x');
    // The last entry is 31 bytes long: 26 of URL, a NUL, then ".exe". It is refused as a whole; it
    // is not shortened to the valid URL in front of the NUL.
    const Case cases[] = {
        {"http://a.example.com/f.zip", SUCCESS, "http://a.example.com/f.zip"},
        {"https://a.example.com/f.zip", SUCCESS, "https://a.example.com/f.zip"},
        {"https://a.example.com/x?u=http://b.example.com/y.zip", SUCCESS,
         "https://a.example.com/x?u=http://b.example.com/y.zip"},  // not the URL in its query
        {"ftp://a.example.com/f.zip", HTTP_ERR_BAD_URL, ""},       // an FTP source
        {"not a url at all", HTTP_ERR_BAD_URL, ""},
        {"", HTTP_ERR_BAD_URL, ""},
        {longest, SUCCESS, longest},
        {longest + "x", HTTP_ERR_BAD_URL, ""},  // 2048 characters
        {std::string("http://a.example.com/f.zip\0.exe", 31), HTTP_ERR_BAD_URL, ""},
    };
    EXPECT_EQ(on_engine([&] {
                  for (const Case& c : cases) {
                      Made m(c.url);
                      EXPECT_EQ(m.ret, c.ret) << c.url;
                      // The checks below dereference the resource, so a refused case ends here
                      // once its null pointer has been confirmed.
                      if (m.ret != SUCCESS) {
                          EXPECT_EQ(m.r, nullptr) << c.url;
                          continue;
                      }
                      EXPECT_EQ(url_text(http_resource_get_url_object(m.r)), c.parsed);
                      EXPECT_EQ(get_resource_type(&m.r->head), RESOURCE_TYPE_HTTP);
                  }
                  // A null URL is refused even though its length says 10; the length alone does
                  // not make it a URL.
                  HTTP_RESOURCE* none = nullptr;
                  EXPECT_EQ(http_resource_create(nullptr, 10, nullptr, 0, 0, &none), HTTP_ERR_BAD_URL);
                  return 0;
              }),
              0);
}

// Pins the state a new resource starts with, for an origin, for a mirror and for a source that
// lies inside a larger file.
TEST_F(HttpResource, StartsWithRangesAndKeepAliveAndOriginLevel) {
    // Static because the resource keeps the pointer it is given: the check below compares
    // addresses, not contents. An array handed over this way has to outlive the resource.
    static const HTTP_RELATION_BLOCK blocks[2] = {{0, 4096, 100}, {100, 9000, 50}};
    EXPECT_EQ(on_engine([&] {
                  // The third argument marks the resource as the origin, which gives it the
                  // service level. The mirror leaves it at 0 and stays at level 0.
                  Made origin("http://a.example.com/f.zip", "", 1);
                  Made mirror("https://b.example.com/f.zip");
                  EXPECT_EQ(origin.r->head.resource_level, static_cast<u32>(RESOURCE_LEVEL_SERVICE));
                  EXPECT_EQ(http_resource_is_origin(origin.r), 1u);
                  EXPECT_EQ(mirror.r->head.resource_level, 0u);
                  EXPECT_EQ(http_resource_is_origin(mirror.r), 0u);
                  EXPECT_EQ(http_resource_is_support_range(mirror.r), 1u);
                  EXPECT_EQ(mirror.r->is_keep_alive, 1u);
                  // The mirror's URL names no port, so 443 comes from the https scheme.
                  EXPECT_EQ(mirror.r->url.port, 443u);
                  EXPECT_EQ(http_resource_get_redirect_url_object(mirror.r), nullptr);

                  // Created through the extended call and not through Made, so nothing destroys it
                  // automatically; the explicit destroy further down is needed.
                  HTTP_RESOURCE* relation = nullptr;
                  const char url[] = "http://c.example.com/big.iso";
                  // sizeof counts the closing NUL of the array, hence the minus 1. After the
                  // absent referer and the origin flag 0 come the relation flag 1, two blocks, the
                  // block array and the size of the containing file.
                  EXPECT_EQ(http_resource_create_ex(url, sizeof url - 1, nullptr, 0, 0, 1, 2, blocks, 123456, &relation),
                            SUCCESS);
                  EXPECT_EQ(relation->is_relation, 1u);
                  EXPECT_EQ(relation->relation_block_count, 2u);
                  EXPECT_EQ(relation->relation_block_map, blocks);
                  EXPECT_EQ(relation->server_file_size, 123456u) << "the containing file's size";
                  // Setting the content length is also what turns the resource into a POST; no
                  // separate call sets is_post.
                  EXPECT_EQ(http_resource_set_post_content_len(relation, 77), SUCCESS);
                  EXPECT_EQ(relation->is_post, 1u);
                  EXPECT_EQ(http_resource_get_post_content_len(relation), 77u);
                  EXPECT_EQ(http_resource_destroy(&relation), SUCCESS);
                  // Destroy takes the address of the pointer and clears it, so the caller is not
                  // left holding a stale one.
                  EXPECT_EQ(relation, nullptr);
                  return 0;
              }),
              0);
}

// A referer is optional, so an unusable one must not cost the source: creation still succeeds and
// the referer reads as absent. Only white space at the end is trimmed; a line break or a NUL
// further in drops the whole text.
TEST_F(HttpResource, RefererKeptOnlyWhenItIsAUrl) {
    struct Case {
        std::string referer;
        std::string kept;
    };
    // The last referer is 24 bytes: 22 of URL, a NUL and "b". Its full size is passed on, so the
    // NUL is seen as part of the text and the referer is dropped, not cut short.
    const Case cases[] = {
        {"http://r.example.com/page.html", "http://r.example.com/page.html"},
        {"http://r.example.com/page.html \r\n", "http://r.example.com/page.html"},  // trailing white space
        {"garbage", "-"},
        {"x\r\nhttp://r.example.com/", "-"},  // parses from the inner head, but would carry the line break
        {"http://r.example.com/a\r\nX-Injected: 1", "-"},
        {std::string("http://r.example.com/a\0b", 24), "-"},
    };
    EXPECT_EQ(on_engine([&] {
                  for (const Case& c : cases) {
                      Made m("http://a.example.com/f.zip", c.referer);
                      EXPECT_EQ(m.ret, SUCCESS) << "a bad referer is dropped, not refused: " << c.referer;
                      EXPECT_EQ(or_dash(http_resource_get_ref_url(m.r)), c.kept) << c.referer;
                  }
                  return 0;
              }),
              0);
}

// Checks how cookie text is normalised into one header line and which host that line is then given
// out for. Text that would add a second line must be refused, because it would put another header
// into the request.
TEST_F(HttpResource, CookiesAreOneLineOfTheHostTheyBelongTo) {
    struct Case {
        const char* what;
        std::string text;
        // An upper bound, not the exact size: most cases pass 100 for a much shorter text, and the
        // text then ends at its NUL.
        u32 max_length;
        int ret;
        std::string stored;
    };
    // In the cut case, 11 covers "Cookie: " (8) and "a=b" (3), so "cdef" is left out and the line
    // end is added after the cut. In the NUL case all 18 bytes are offered, yet the text stops
    // after the first 11, so the second line behind the NUL plays no part.
    const Case cases[] = {
        {"a line end is added", "Cookie: a=b", 100, SUCCESS, "Cookie: a=b\r\n"},
        {"one ending in a line feed is kept", "Cookie: a=b\n", 100, SUCCESS, "Cookie: a=b\n"},
        {"CR LF kept", "Cookie: a=b\r\n", 100, SUCCESS, "Cookie: a=b\r\n"},
        {"pairs alone become a Cookie line", "a=b; c=d", 100, SUCCESS, "Cookie: a=b; c=d\r\n"},
        {"cut at the given length", "Cookie: a=bcdef", 11, SUCCESS, "Cookie: a=b\r\n"},
        {"a NUL ends the text", std::string("Cookie: a=b\0\r\nX: 1", 18), 18, SUCCESS, "Cookie: a=b\r\n"},
        {"empty", "", 10, SUCCESS, "-"},
        {"only a line end", "\r\n", 10, SUCCESS, "-"},
        {"a second line", "Cookie: a=b\r\nX-Injected: 1\r\n", 100, HTTP_ERR_BAD_URL, "-"},
        {"a bare CR", "Cookie: a=b\rX: 1", 100, HTTP_ERR_BAD_URL, "-"},
        {"a CR at the end", "Cookie: a=b\r", 100, HTTP_ERR_BAD_URL, "-"},
    };
    EXPECT_EQ(on_engine([&] {
                  // The capital A matters for the host checks below, where the same host is asked
                  // for in another spelling and must still match.
                  Made m("http://A.example.com/f.zip");
                  for (const Case& c : cases) {
                      // Stores a valid cookie before each case. A "-" afterwards then proves that
                      // empty or refused text removes the earlier cookie; without this line it
                      // could simply mean that none had ever been set.
                      EXPECT_EQ(http_resource_set_cookies(m.r, "Cookie: old=1", 100), SUCCESS);
                      EXPECT_EQ(http_resource_set_cookies(m.r, c.text.data(), c.max_length), c.ret) << c.what;
                      EXPECT_EQ(or_dash(http_resource_get_cookies(m.r)), c.stored) << c.what;
                  }
                  // Null text is a valid way to say there is no cookie: the call succeeds and the
                  // getter gives null.
                  EXPECT_EQ(http_resource_set_cookies(m.r, nullptr, 10), SUCCESS);
                  EXPECT_EQ(http_resource_get_cookies(m.r), nullptr);

                  // The task's cookie belongs to the request URL's host; a redirect answer's to its sender.
                  EXPECT_EQ(http_resource_set_cookies(m.r, "Cookie: sid=1", 100), SUCCESS);
                  EXPECT_EQ(or_dash(http_resource_get_cookies_for_host(m.r, "a.EXAMPLE.com")), "Cookie: sid=1\r\n");
                  // Another host gets null and not the cookie, so a redirect does not carry the
                  // cookie to a different server.
                  EXPECT_EQ(http_resource_get_cookies_for_host(m.r, "cdn.example.net"), nullptr);
                  // Replaces both the text and the host it belongs to. The resource holds one
                  // cookie at a time, which is why the request URL's own host gets null two checks
                  // later.
                  EXPECT_EQ(http_resource_set_cookies_of_host(m.r, "Cookie: t=2\r\n", 100, "cdn.example.net"), SUCCESS);
                  EXPECT_EQ(or_dash(http_resource_get_cookies_for_host(m.r, "cdn.example.net")), "Cookie: t=2\r\n");
                  EXPECT_EQ(http_resource_get_cookies_for_host(m.r, "a.example.com"), nullptr);
                  return 0;
              }),
              0);
}

// A name that is too long is cut and still counts as success: 2000 characters go in and the first
// 1015 are stored. A later name replaces the stored one, and an empty name clears the field to
// null.
TEST_F(HttpResource, ServerFileNameKeepsItsFirst1015Characters) {
    EXPECT_EQ(on_engine([&] {
                  Made m("http://a.example.com/f.zip");
                  std::string name(2000, 'n');
                  EXPECT_EQ(http_resource_set_server_return_file_name(m.r, name.data(), 2000), SUCCESS);
                  EXPECT_EQ(or_dash(m.r->server_file_name), name.substr(0, 1015));
                  EXPECT_EQ(http_resource_set_server_return_file_name(m.r, "b.iso", 5), SUCCESS);
                  EXPECT_EQ(or_dash(m.r->server_file_name), "b.iso") << "replaced";
                  EXPECT_EQ(http_resource_set_server_return_file_name(m.r, "", 0), SUCCESS);
                  EXPECT_EQ(m.r->server_file_name, nullptr);
                  return 0;
              }),
              0);
}

// Location values against the URL they answered.
TEST_F(HttpResource, RedirectTargets) {
    struct Case {
        const char* request;
        std::string location;
        std::string target;  // or "error <code>"
    };
    // Built from the constant in the same form the loop uses for a failure, so targets and
    // refusals can share one string column.
    const std::string refused = "error " + std::to_string(HTTP_ERR_BAD_REDIRECT);
    // The query of this URL must not take part in resolving: "file.zip" lands beside page.php in
    // /a/ and "?id=1" is gone from the target.
    const char* dynamic = "http://a.example.com/a/page.php?id=1";
    const char* plain = "http://a.example.com/a/b.zip";
    // A relative path replaces what follows the last slash of the base path. For /a/b.zip,
    // "./x/./y/../f.zip" starts from /a/, the single dots vanish, ".." takes back y, and
    // /a/x/f.zip remains. Surplus ".." steps stop at the root. A target on the same host keeps the
    // user, password and port of the request, while one that names its own host takes none of them
    // over.
    const Case cases[] = {
        {dynamic, "/dl/file.zip", "http://a.example.com/dl/file.zip"},
        {dynamic, "sub/file.zip", "http://a.example.com/a/sub/file.zip"},
        {dynamic, "file.zip", "http://a.example.com/a/file.zip"},
        {plain, "sub/f.zip", "http://a.example.com/a/sub/f.zip"},
        {plain, "f.zip", "http://a.example.com/a/f.zip"},
        {plain, "../f.zip", "http://a.example.com/f.zip"},
        {plain, "../../../f.zip", "http://a.example.com/f.zip"},
        {plain, "./x/./y/../f.zip", "http://a.example.com/a/x/f.zip"},
        {plain, "?v=2", "http://a.example.com/a/b.zip?v=2"},
        {dynamic, "#part", refused},  // nothing left but a fragment
        {plain, "/f.zip#part", "http://a.example.com/f.zip"},
        {plain, "/go?to=http://evil.example.com/x", "http://a.example.com/go?to=http://evil.example.com/x"},
        {plain, "/a b.zip", "http://a.example.com/a%20b.zip"},
        {plain, "host:81/f.zip", "http://a.example.com/f.zip"},
        {"http://u:p@a.example.com:8080/x", "/y.zip", "http://u:p@a.example.com:8080/y.zip"},
        {"https://a.example.com/x", "/y.zip", "https://a.example.com/y.zip"},
        {"https://a.example.com/x", "//cdn.example.net/y.zip", "https://cdn.example.net/y.zip"},
        {"http://u:p@a.example.com/x", "https://b.example.com/y.zip", "https://b.example.com/y.zip"},
        {plain, "HTTP://B.example.com/y.zip", "http://B.example.com/y.zip"},
        {plain, "ftp://f.example.com/pub/f.zip", "ftp://f.example.com/pub/f.zip"},
        {plain, "magnet:?xt=urn:btih:0123", refused},
        {plain, "ed2k://|file|a|1|h|/", refused},
        {plain, "http://", refused},
        {plain, "/a\r\nX-Injected: 1", refused},
        {plain, std::string("/a\0b", 4), refused},
        {plain, "", refused},
        {plain, "/" + std::string(6000, 'p'), refused},
    };
    EXPECT_EQ(on_engine([&] {
                  for (const Case& c : cases) {
                      // A new resource for each case, so a redirect stored by an earlier one
                      // cannot pass for the result of a refused one.
                      Made m(c.request);
                      // A null base means that the location answered the request URL itself.
                      // Pointer and size are passed so that the location with a NUL inside arrives
                      // whole.
                      int ret = http_resource_set_redirect_url(m.r, nullptr, c.location.data(),
                                                               static_cast<u32>(c.location.size()));
                      std::string got = ret == SUCCESS ? url_text(http_resource_get_redirect_url_object(m.r))
                                                       : "error " + std::to_string(ret);
                      EXPECT_EQ(got, c.target) << c.request << " + " << c.location;
                  }
                  return 0;
              }),
              0);
}

// Follows several redirects on one resource. The base argument says which URL was answered, so a
// relative location stays on the host that sent it and does not fall back to the original one.
TEST_F(HttpResource, RedirectChainResolvesAgainstTheUrlLastRequested) {
    EXPECT_EQ(on_engine([&] {
                  Made m("http://a.example.com/start/x.zip");
                  // Returns the resulting URL or the error as one string, read directly from the
                  // redirect record of the resource.
                  auto redirect = [&](const URL_OBJECT* base, const char* location) {
                      int ret = http_resource_set_redirect_url(m.r, base, location, static_cast<u32>(strlen(location)));
                      return ret == SUCCESS ? url_text(m.r->redirect_url) : "error " + std::to_string(ret);
                  };
                  EXPECT_EQ(redirect(nullptr, "http://b.example.com/d/1.zip"), "http://b.example.com/d/1.zip");
                  // Remembers the address of the record so that a later check can tell reuse from
                  // a new allocation.
                  URL_OBJECT* first = m.r->redirect_url;
                  // Here the base is the very record the result is written to. The call therefore
                  // has to finish reading the base before it overwrites it.
                  EXPECT_EQ(redirect(m.r->redirect_url, "/y.zip"), "http://b.example.com/y.zip") << "stays on B";
                  EXPECT_EQ(redirect(m.r->redirect_url, "sub/f.zip"), "http://b.example.com/sub/f.zip");
                  EXPECT_EQ(m.r->redirect_url, first) << "one redirect record, reused";
                  EXPECT_EQ(redirect(m.r->redirect_url, "ed2k://x"), "error 9237");
                  EXPECT_EQ(url_text(m.r->redirect_url), "http://b.example.com/sub/f.zip") << "a refused one changes nothing";
                  // With a null base the request URL counts again, although a redirect to
                  // b.example.com is still stored.
                  EXPECT_EQ(redirect(nullptr, "/z.zip"), "http://a.example.com/z.zip") << "an answer of the request URL";
                  // The copy's file part points into its own path.
                  EXPECT_EQ(std::string(m.r->redirect_url->file, m.r->redirect_url->file_len), "z.zip");
                  // These two checks bound the file pointer to the path array of this record. A
                  // plain struct copy would leave it pointing into the array of the URL it was
                  // copied from.
                  EXPECT_GE(m.r->redirect_url->file, m.r->redirect_url->path);
                  EXPECT_LT(m.r->redirect_url->file, m.r->redirect_url->path + sizeof m.r->redirect_url->path);
                  return 0;
              }),
              0);
}

// Fixes the order in which a name is chosen from the server's name, the URL and the redirect, and
// what the force flag adds. Without force only a name with a binary suffix is taken; with it,
// page.html is accepted too, or the host with ".html" when the URL has no file part.
TEST_F(HttpResource, FileNameChoice) {
    struct Case {
        const char* what;
        const char* url;
        const char* server_name;  // null: none sent
        const char* redirect;     // null: no redirect
        int force;
        // The size passed to the call as the room in the buffer; it may be smaller than the array
        // the test really has.
        u32 size;
        std::string name;  // "" for no name (0)
    };
    // The server path shows the order of the steps: "%2F" is decoded to a slash first and the last
    // segment is taken afterwards, giving passwd.zip. The name ".." ends in no name at all, even
    // when forced; the host name does not stand in for it. For "longname.zip" and room for 5, the
    // result is empty and not cut.
    const Case cases[] = {
        {"the URL's binary name", "http://a.example.com/f.zip", nullptr, nullptr, 0, 256, "f.zip"},
        {"decoded", "http://a.example.com/My%20Song.mp3", nullptr, nullptr, 0, 256, "My Song.mp3"},
        {"no binary suffix: none", "http://a.example.com/page.html", nullptr, nullptr, 0, 256, ""},
        {"... unless forced", "http://a.example.com/page.html", nullptr, nullptr, 1, 256, "page.html"},
        {"no file part, forced: the host", "http://a.example.com/", nullptr, nullptr, 1, 256, "a.example.com.html"},
        {"the server's binary name first", "http://a.example.com/get.php?id=1", "My%20File.iso", nullptr, 0, 256,
         "My File.iso"},
        {"a server name without binary suffix gives way", "http://a.example.com/f.zip", "index.html", nullptr, 0, 256,
         "f.zip"},
        {"... but is the forced choice", "http://a.example.com/page.html", "index.html", nullptr, 1, 256,
         "index.html"},
        {"a server path keeps its last segment", "http://a.example.com/x", "..%2F..%2Fetc%2Fpasswd.zip", nullptr, 0,
         256, "passwd.zip"},
        {"an invalid server name gives way", "http://a.example.com/f.zip", "a\x1b.zip", nullptr, 0, 256, "f.zip"},
        {"a dot name is never a file", "http://a.example.com/", "..", nullptr, 1, 256, ""},
        {"the redirect's name for a dynamic request", "http://a.example.com/dl?id=1", nullptr,
         "http://cdn.example.net/x/real.mkv", 0, 256, "real.mkv"},
        {"a dynamic redirect does not name a plain request", "http://a.example.com/f.zip", nullptr,
         "http://cdn.example.net/get?f=other.rar", 0, 256, "f.zip"},
        {"a name that does not fit", "http://a.example.com/longname.zip", nullptr, nullptr, 0, 5, ""},
    };
    EXPECT_EQ(on_engine([&] {
                  for (const Case& c : cases) {
                      Made m(c.url);
                      if (c.server_name != nullptr)
                          http_resource_set_server_return_file_name(m.r, c.server_name,
                                                                    static_cast<u32>(strlen(c.server_name)));
                      if (c.redirect != nullptr) {
                          EXPECT_EQ(http_resource_set_redirect_url(m.r, nullptr, c.redirect,
                                                                   static_cast<u32>(strlen(c.redirect))),
                                    SUCCESS);
                      }
                      char out[256];
                      // Fills the buffer with a visible character. A call that finds no name must
                      // still write an empty string, or the z characters would appear in the
                      // comparison.
                      memset(out, 'z', sizeof out);
                      int got = http_resource_get_file_name(m.r, out, c.size, c.force);
                      EXPECT_EQ(got, c.name.empty() ? 0 : 1) << c.what;
                      // strnlen stops at the size the call was told, so output without a closing
                      // NUL shows up as a wrong name and is not read past the end.
                      EXPECT_EQ(std::string(out, strnlen(out, c.size)), c.name) << c.what;
                  }
                  return 0;
              }),
              0);
}

// The engine start registered the kind: the connect manager creates and destroys through it, and
// the data side's resource table answers the file-name and origin questions.
TEST_F(HttpResource, KindRegisteredAtEngineStart) {
    EXPECT_EQ(on_engine([&] {
                  // Zeroed first, so the fields this test does not set mean no referer, no cookie
                  // and no relation.
                  RESOURCE_PARAM param = {};
                  const char url[] = "http://a.example.com/dir/f.zip";
                  param.url = url;
                  param.url_length = sizeof url - 1;
                  param.is_origin = 1;
                  RESOURCE* resource = nullptr;
                  EXPECT_EQ(rk_resource_create(RESOURCE_TYPE_HTTP, &param, &resource), SUCCESS);
                  // An ASSERT cannot be used in a lambda that returns a value, so a missing
                  // resource ends it with -1. The outer comparison with 0 then fails too.
                  if (resource == nullptr) return -1;
                  const CORRECT_RESOURCE_INTERFACE* core = correct_manager_get_resource_interface();
                  char name[64] = {};
                  EXPECT_EQ(core->http_get_file_name(resource, name, sizeof name, 0), 1);
                  EXPECT_STREQ(name, "f.zip");
                  EXPECT_EQ(core->http_is_origin(resource), 1);
                  EXPECT_EQ(rk_resource_destroy(&resource), SUCCESS);
                  EXPECT_EQ(resource, nullptr);
                  param.url = "ftp://a.example.com/f.zip";
                  param.url_length = 25;
                  EXPECT_EQ(rk_resource_create(RESOURCE_TYPE_HTTP, &param, &resource), HTTP_ERR_BAD_URL);
                  return 0;
              }),
              0);
    // Called from the test's own thread and not from inside on_engine, because it stops the engine
    // that runs those lambdas.
    ASSERT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(rk_get_resource_kind(RESOURCE_TYPE_HTTP), nullptr) << "removed at the engine stop";
}

// What the connect manager's adders hand the kind: a relation map, an offline-cloud copy with its
// cookie text; whether it serves ranges, and the host its requests go to, which follows a redirect.
TEST_F(HttpResource, KindTakesRelationNimboAndCookie) {
    EXPECT_EQ(on_engine([&] {
                  // Static for the same reason as the other block map: the resource refers to this
                  // array and does not copy it.
                  static const HTTP_RELATION_BLOCK blocks[1] = {{0, 4096, 100}};
                  const char url[] = "http://192.168.1.9:8080/big.iso";
                  // Only the pair, as a caller would have it. The resource stores it as a complete
                  // header line, with the "Cookie: " name in front and CR LF behind.
                  const char cookie[] = "sid=abc";
                  RESOURCE_PARAM param = {};
                  param.url = url;
                  param.url_length = sizeof url - 1;
                  param.is_relation = 1;
                  param.relation_block_count = 1;
                  param.relation_blocks = blocks;
                  param.relation_file_size = 1 << 20;
                  param.is_nimbo = 1;
                  param.cookie = cookie;
                  param.cookie_length = sizeof cookie - 1;
                  RESOURCE* resource = nullptr;
                  EXPECT_EQ(rk_resource_create(RESOURCE_TYPE_HTTP, &param, &resource), SUCCESS);
                  if (resource == nullptr) return -1;
                  // The generic pointer addresses the common head of an HTTP_RESOURCE, and the
                  // cast relies on that head standing at the start of the structure.
                  auto* http = reinterpret_cast<HTTP_RESOURCE*>(resource);
                  EXPECT_EQ(http->is_relation, 1u);
                  EXPECT_EQ(http->relation_block_map, blocks);
                  EXPECT_EQ(http->server_file_size, 1u << 20);
                  EXPECT_EQ(rk_resource_is_nimbo(resource), 1);
                  EXPECT_EQ(rk_resource_is_support_range(resource), 1) << "ranges until a server ignores one";
                  // Changes the field directly to stand for a server that ignored a range, and so
                  // shows that the kind's answer is read from the resource at each call.
                  http->is_support_range = 0;
                  EXPECT_EQ(rk_resource_is_support_range(resource), 0);
                  EXPECT_STREQ(http_resource_get_cookies(http), "Cookie: sid=abc\r\n");
                  char host[64] = {};
                  EXPECT_EQ(rk_resource_get_host(resource, host, sizeof host), 1);
                  // The host comes without the port 8080 of the URL. Once a redirect is set, the
                  // same call answers with the redirect's host.
                  EXPECT_STREQ(host, "192.168.1.9");
                  const char location[] = "http://mirror.example.com/big.iso";
                  EXPECT_EQ(http_resource_set_redirect_url(http, nullptr, location, sizeof location - 1), SUCCESS);
                  EXPECT_EQ(rk_resource_get_host(resource, host, sizeof host), 1);
                  EXPECT_STREQ(host, "mirror.example.com");
                  EXPECT_EQ(rk_resource_destroy(&resource), SUCCESS);

                  // The other parameters stay as they were for the successful creation, so the
                  // cookie is the one reason for the refusal. Unlike a bad referer, it fails the
                  // whole creation.
                  const char bad_cookie[] = "a=1\r\nX-Injected: 1";
                  param.cookie = bad_cookie;
                  param.cookie_length = sizeof bad_cookie - 1;
                  EXPECT_EQ(rk_resource_create(RESOURCE_TYPE_HTTP, &param, &resource), HTTP_ERR_BAD_URL);
                  EXPECT_EQ(resource, nullptr) << "a refused cookie leaves no source";
                  return 0;
              }),
              0);
}

}  // namespace
