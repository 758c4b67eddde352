// The task and file commands of the kxm program as clients reach them: curl on 127.0.0.1 against
// kxm with a folder as its disk C, creation of every link kind, the rows in the disk's store read
// with the sqlite3 tool, the list page, a duplicate, packed links, removal and a refused path.
// test-labels: integration
// test-timeout: 60

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/kxm_process.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

const char kStartLine[] = "=================kxm_init success======================";
const char kHash[] = "0123456789abcdef0123456789abcdef01234567";

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class KxmTaskCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.file("disk"));
        std::filesystem::create_directories(dir_.file("cfg"));
        std::filesystem::create_directories(dir_.file("bin"));
        ASSERT_TRUE(write_file(dir_.file("cfg/quillon_mounts.cfg"), mount_filter_text({dir_.file("disk")})));
        kxm_ = std::make_unique<KxmProcess>(kxm_program(), std::vector<std::string>{kxm_program()}, dir_.file("bin"),
                                            dir_.file("runtime"), dir_.path());
        ASSERT_TRUE(kxm_->wait_for_output(kStartLine)) << kxm_->errors();
        port_ = command_port_from_log(dir_.file("runtime/running.log"));
        ASSERT_NE(port_, 0u);
        // The disk is linked at the detector's first pass, a few seconds after the start.
        bool ready = false;
        for (int i = 0; i < 150 && !ready; ++i) {
            ready = json(R"({"7":[]})") == R"([ 0, "C:\/QDDOWNLOAD\/" ])" && json(R"({"42":[0,1,0]})") == "[ 0, 0 ]";
            if (!ready) usleep(100000);
        }
        ASSERT_TRUE(ready) << json(R"({"7":[]})") << json(R"({"42":[0,1,0]})") << kxm_->output();
    }
    void TearDown() override { kxm_->kill_with(SIGKILL); }

    // The reply curl receives for a JSON request through "inner_protocol", without its JSONP
    // wrapping "cb(...)".
    std::string json(const std::string& request) {
        const std::string body =
            run_command("curl -s -G --max-time 5 --data-urlencode " + shell_quote("json_value=" + request) +
                        " --data-urlencode callback=cb http://127.0.0.1:" + std::to_string(port_) + "/inner_protocol");
        if (body.size() < 4 || body.rfind("cb(", 0) != 0 || body.back() != ')') return "<" + body + ">";
        return body.substr(3, body.size() - 4);
    }
    std::string sql(const std::string& query) {
        return run_command("sqlite3 " + shell_quote(dir_.file("disk/QuillonDB/quillon.db")) + " " + shell_quote(query));
    }

    TempDir dir_;
    std::unique_ptr<KxmProcess> kxm_;
    unsigned port_ = 0;
};

TEST_F(KxmTaskCommands, CreateListAndRemoveOverTheCommandPort) {
    const std::string creations[] = {
        R"({"23":["","","http://127.0.0.1:1/a.mkv","",0,0,""]})",
        R"({"29":["","","magnet:?xt=urn:btih:)" + std::string(kHash) + R"(","",0,0,""]})",
        R"({"30":["C:/dl/","","ed2k://|file|e.avi|100|)" + std::string(kHash, 32) + R"(|/","",0,0,""]})",
        R"({"31":["","c.mkv",0,0,"",")" + std::string(kHash) + R"(",700,""]})",
        R"({"1":["http://127.0.0.1:1/shop.mkv","C:/shop/","s.mkv",5,"group",1,9,2]})",
    };
    int id = 0;
    for (const std::string& request : creations) {
        EXPECT_EQ(json(request), "[ 0, " + std::to_string(++id) + " ]") << request;
    }
    EXPECT_EQ(json(creations[0]), "[102409]") << "a repeat";
    EXPECT_EQ(sql("select task_id, type from task_info order by task_id"), "1|0\n2|6\n3|4\n4|2\n5|0\n");

    // A packed magnet link: type 6, the link kept in its user data.
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(kHash).replace(0, 4, "ffff");
    const std::string packed = "quillon://" + run_command("printf %s " + shell_quote("AA" + magnet + "ZZ") + " | base64 -w0");
    EXPECT_EQ(json(R"({"23":["","",")" + packed + R"(","",0,0,""]})"), "[ 0, 6 ]");
    EXPECT_EQ(sql("select type from task_info where task_id=6"), "6\n");
    std::string packed_hex = to_hex(reinterpret_cast<const u8*>(packed.data()), packed.size());
    for (char& c : packed_hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(sql("select hex(user_data) from task_info_ext where task_id=6").find(packed_hex), std::string::npos)
        << "the packed link in the task's user data";
    EXPECT_EQ(json(R"({"23":["","","quillon://QQ==","",0,0,""]})"), "[102435]");

    // Newest first. A task starts as soon as it is created while a slot is free, so the packed
    // magnet task waits (0) while the three slots run other tasks, or has failed at its start (4:
    // the engine has no magnet tasks yet) when one of them ended first.
    const std::string page = json(R"({"42":[0,2,0]})");
    EXPECT_TRUE(page.rfind("[ 0, 3, [ 6, 0, 6, ", 0) == 0 || page.rfind("[ 0, 3, [ 6, 4, 6, ", 0) == 0) << page;
    EXPECT_NE(page.find("[ 5, "), std::string::npos) << page;
    EXPECT_NE(page.find(", 0, \"s.mkv\""), std::string::npos) << page;

    EXPECT_EQ(json(R"({"4":[[1,1]]})"), "[ 0, 0 ]");
    EXPECT_EQ(json(R"({"4":[]})"), "[105477]");
    EXPECT_EQ(json(R"({"20":["/etc"]})"), "[105477]");
    EXPECT_EQ(json(R"({"23":["C:/../../x","","http://127.0.0.1:1/b.mkv","",0,0,""]})"), "[105477]");
    EXPECT_EQ(json(R"({"18":["C:/dl"]})"), "[ 0, 1 ]");
}

}  // namespace
}  // namespace kxm_test
