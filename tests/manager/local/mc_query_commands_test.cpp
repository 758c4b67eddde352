// The task list page (command 42) over a list far longer than one page may hold: 2000 tasks
// created through the command set on a running manager, paged whole, newest first.
// test-labels: unit slow

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/local/mc_query_commands.h"
#include "tests/support/volume_env.h"

namespace control_test {
namespace {

class QueryCommands : public VolumeTest {
protected:
    // The reply of a request whatever its size: asked again with the size the first answer named.
    std::string whole_reply(const std::string& request) {
        JsonAnswer answer = json(request);
        if (answer.result == MC_ERR_REPLY_TOO_SMALL) answer = json(request, answer.size);
        EXPECT_EQ(answer.result, SUCCESS) << request;
        return answer.reply;
    }
    // The task ids of a page's entries, in order; each entry begins "[ <id>, ".
    static std::vector<u32> ids_of(const std::string& text) {
        std::vector<u32> ids;
        for (size_t at = 0; (at = text.find(", [ ", at)) != std::string::npos;) {
            at += 4;
            ids.push_back(static_cast<u32>(std::stoul(text.substr(at))));
        }
        return ids;
    }
};

TEST_F(QueryCommands, AListOfThousandsIsPagedWhole) {
    const u32 total = 2000;
    for (u32 i = 1; i <= total; ++i) {
        const std::string request = R"({"23":["","","http://127.0.0.1:1/l)" + std::to_string(i) + R"(","",0,1,""]})";
        ASSERT_EQ(reply(request), "[ 0, " + std::to_string(i) + " ]");
    }
    std::vector<u32> seen;
    for (int page = 0; page < 4; ++page) {
        const std::string text = whole_reply(R"({"42":[0,500,)" + std::to_string(page) + "]}");
        ASSERT_EQ(text.rfind("[ 0, 4, [ ", 0), 0u) << text.substr(0, 80);
        const std::vector<u32> ids = ids_of(text);
        EXPECT_EQ(ids.size(), 500u) << page;
        seen.insert(seen.end(), ids.begin(), ids.end());
    }
    ASSERT_EQ(seen.size(), total);
    for (u32 i = 0; i < total; ++i) ASSERT_EQ(seen[i], total - i) << "position " << i;

    // Only a single page of more than 512 tasks is refused; a short last page of a large
    // capacity is not.
    EXPECT_EQ(reply(R"({"42":[0,513,0]})"), "[102411]");
    const std::string last = whole_reply(R"({"42":[0,513,3]})");
    EXPECT_EQ(last.rfind("[ 0, 4, [ 461, ", 0), 0u) << last.substr(0, 80);
    EXPECT_EQ(ids_of(last).size(), 461u);
    EXPECT_EQ(reply(R"({"42":[0,512,4]})"), "[ 0, 4 ]");
    EXPECT_EQ(reply(R"({"42":[1,10,0]})"), "[ 0, 0 ]") << "none finished";
}

}  // namespace
}  // namespace control_test
