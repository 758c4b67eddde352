// test-labels: unit concurrency
// The FTP resource: which ftp URLs it takes (none whose parts could end a command early), the file
// name it offers the task, and its kind, which the engine's start-up registers.
#include "engine/connect/ftp_resource.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/connect/ftp_errors.h"
#include "engine/connect/ftp_pipe.h"
#include "engine/connect/pipe_kind.h"
#include "engine/connect/resource_kind.h"
#include "engine/data/correct_manager.h"
#include "tests/engine/connect/ftp_fetch.h"

namespace kxm_test {
namespace {

class FtpResource : public FtpEngineTest {
protected:
    int create(const std::string& url, FTP_RESOURCE** out, u32 origin = 0) {
        return on_engine([&] { return ftp_resource_create(url.data(), static_cast<u32>(url.size()), origin, out); });
    }
    void destroy(FTP_RESOURCE** resource) {
        on_engine([&] { return ftp_resource_destroy(resource); });
    }
};

TEST_F(FtpResource, KindsComeAndGoWithTheEngine) {
    FTP_RESOURCE* resource = nullptr;
    ASSERT_EQ(create("ftp://127.0.0.1/pub/movie.mkv", &resource, 1), SUCCESS);
    on_engine([&] {
        EXPECT_NE(pk_get_pipe_kind(PIPE_TYPE_FTP), nullptr);
        EXPECT_NE(rk_get_resource_kind(RESOURCE_TYPE_FTP), nullptr);
        EXPECT_EQ(resource->head.resource_type, RESOURCE_TYPE_FTP);
        EXPECT_EQ(get_resource_level(&resource->head), static_cast<u32>(RESOURCE_LEVEL_SERVICE)) << "the origin";
        EXPECT_EQ(rk_resource_is_origin(&resource->head), 1);
        EXPECT_EQ(rk_resource_is_support_range(&resource->head), 0) << "ranges only once the server took REST";
        resource->is_support_range = 1;
        EXPECT_EQ(rk_resource_is_support_range(&resource->head), 1);
        EXPECT_EQ(resource->url.port, 21u);
        char host[16] = {};
        EXPECT_EQ(rk_resource_get_host(&resource->head, host, sizeof host), 1);
        EXPECT_STREQ(host, "127.0.0.1");
        EXPECT_EQ(rk_resource_get_host(&resource->head, host, 9), 0) << "a host that does not fit is none";
        // The engine core names the task's file through its resource table's FTP slot.
        char name[64] = {};
        EXPECT_EQ(correct_manager_get_resource_interface()->ftp_get_file_name(&resource->head, name, sizeof name, 0), 1);
        EXPECT_STREQ(name, "movie.mkv");
        return 0;
    });
    destroy(&resource);
    EXPECT_EQ(resource, nullptr);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(pk_get_pipe_kind(PIPE_TYPE_FTP), nullptr);
    EXPECT_EQ(rk_get_resource_kind(RESOURCE_TYPE_FTP), nullptr);
}

struct UrlCase {
    std::string url;
    int result;
    const char* why;
};

TEST_F(FtpResource, TakesOnlyUrlsWhosePartsFitACommandLine) {
    const UrlCase cases[] = {
        {"ftp://127.0.0.1/f.bin", SUCCESS, "a file at the root"},
        {"ftp://user:pw@127.0.0.1:2121/pub/dir/f.bin", SUCCESS, "user, password, port and folders"},
        {"ftp://127.0.0.1/a%20b/c%E4%B8%AD.bin", SUCCESS, "escaped bytes"},
        {"", FTP_ERR_BAD_URL, "empty"},
        {"ftp://127.0.0.1/" + std::string(2040, 'a'), FTP_ERR_BAD_URL, "longer than 2047"},
        {"http://127.0.0.1/f.bin", FTP_ERR_BAD_URL, "another scheme"},
        {"ftp://127.0.0.1", FTP_ERR_BAD_URL, "no path"},
        {"ftp://127.0.0.1/", FTP_ERR_BAD_URL, "no file name"},
        {"ftp://127.0.0.1/pub/", FTP_ERR_BAD_URL, "a folder"},
        {"ftp://127.0.0.1/f.bin?x=1", FTP_ERR_BAD_URL, "a query"},
        {"ftp://us%0D%0ADELE%20x:pw@127.0.0.1/f.bin", FTP_ERR_BAD_URL, "CR LF in the user"},
        {"ftp://user:pw%0AQUIT@127.0.0.1/f.bin", FTP_ERR_BAD_URL, "LF in the password"},
        {"ftp://127.0.0.1/pub%0D%0ADELE%20f/f.bin", FTP_ERR_BAD_URL, "CR LF in the folder"},
        {"ftp://127.0.0.1/f%0A.bin", FTP_ERR_BAD_URL, "LF in the file name"},
        {"ftp://127.0.0.1/f%00.bin", FTP_ERR_BAD_URL, "NUL in the file name"},
        {"ftp://127.0.0.1/f\r\n.bin", FTP_ERR_BAD_URL, "raw CR LF"},
        {std::string("ftp://127.0.0.1/f\0.bin", 22), FTP_ERR_BAD_URL, "a NUL inside the length"},
    };
    for (const UrlCase& c : cases) {
        FTP_RESOURCE* resource = nullptr;
        EXPECT_EQ(create(c.url, &resource), c.result) << c.why;
        EXPECT_EQ(resource != nullptr, c.result == SUCCESS) << c.why;
        if (resource != nullptr) destroy(&resource);
    }
    int no_out = on_engine([] { return ftp_resource_create("ftp://127.0.0.1/f.bin", 21, 0, nullptr); });
    EXPECT_EQ(no_out, ERR_INVALID_ARGUMENT);
}

struct NameCase {
    const char* url;
    int force;
    int result;
    const char* name;
    const char* why;
};

TEST_F(FtpResource, OffersTheUrlsFileNameForTheTask) {
    const NameCase cases[] = {
        {"ftp://127.0.0.1/pub/movie.mkv", 0, 1, "movie.mkv", "a binary suffix"},
        {"ftp://127.0.0.1/pub/my%20movie.MKV", 0, 1, "my movie.MKV", "decoded, the suffix in any case"},
        {"ftp://127.0.0.1/%E4%B8%AD%E6%96%87.zip", 0, 1, "\xE4\xB8\xAD\xE6\x96\x87.zip", "escaped UTF-8"},
        {"ftp://127.0.0.1/index.html", 0, 0, "", "not a binary suffix"},
        {"ftp://127.0.0.1/index.html", 1, 1, "index.html", "forced"},
        {"ftp://127.0.0.1/README", 1, 1, "README", "forced, no suffix"},
        {"ftp://127.0.0.1/a%3Cb%3E.zip", 0, 0, "", "not a valid file name"},
    };
    for (const NameCase& c : cases) {
        FTP_RESOURCE* resource = nullptr;
        ASSERT_EQ(create(c.url, &resource), SUCCESS) << c.why;
        char name[256] = {};
        int got = on_engine([&] { return ftp_resource_get_file_name(resource, name, sizeof name, c.force); });
        EXPECT_EQ(got, c.result) << c.why;
        EXPECT_STREQ(name, c.name) << c.why;
        char small[4] = {};
        if (c.result == 1) {
            EXPECT_EQ(on_engine([&] { return ftp_resource_get_file_name(resource, small, sizeof small, 1); }), 0)
                << c.why << ": a name that does not fit is none";
        }
        destroy(&resource);
    }
}

TEST_F(FtpResource, DestroyTakesOnlyFtpResources) {
    RESOURCE other = {};
    init_resource_info(&other, RESOURCE_TYPE_HTTP);
    auto* as_ftp = reinterpret_cast<FTP_RESOURCE*>(&other);
    EXPECT_EQ(on_engine([&] { return ftp_resource_destroy(&as_ftp); }), FTP_ERR_NO_HOST);
    EXPECT_EQ(as_ftp, reinterpret_cast<FTP_RESOURCE*>(&other));
    FTP_RESOURCE* none = nullptr;
    EXPECT_EQ(on_engine([&] { return ftp_resource_destroy(&none); }), FTP_ERR_NO_HOST);
}

}  // namespace
}  // namespace kxm_test
