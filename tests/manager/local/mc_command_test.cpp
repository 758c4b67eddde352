// The JSON command framework on a running manager: how a request text selects its command, the
// framework's own errors, command 16 with its sizing pass, the size rule of every reply, and the
// json-c layer's numbers and 64-bit texts.
// test-labels: unit

#include <gtest/gtest.h>

#include <string>

#include "manager/core/mx_volumes.h"
#include "manager/local/mc_command.h"
#include "manager/local/mc_json.h"
#include "tests/support/control_env.h"

namespace control_test {
namespace {

using CommandFramework = ControlTest;

constexpr char kNotWritten[] = "<not written>";

std::string shown(const JsonAnswer& answer) {
    return !answer.reply.empty() && answer.reply[0] == '#' ? kNotWritten : answer.reply;
}

TEST_F(CommandFramework, RequestTextSelectsTheCommandOrFails) {
    struct Case {
        const char* request;
        int result;
        const char* reply;
    };
    const Case cases[] = {
        {R"({"37":[]})", SUCCESS, "[ 0, 3 ]"},
        {R"({"037":[]})", SUCCESS, "[ 0, 3 ]"},                // read as strtol reads it
        {R"({"37x":[]})", SUCCESS, "[ 0, 3 ]"},
        {R"({"abc":[]})", SUCCESS, "[105477]"},                // no digits: command 0, its text missing
        {R"({"37":[], "36":[9]})", SUCCESS, "[ 0, 3 ]"},       // further members are ignored
        {R"({"37":5})", SUCCESS, "[105477]"},                  // arguments that are no array
        {R"({"37":{"a":1}})", SUCCESS, "[105477]"},
        {R"({"48":[]})", MC_ERR_NO_COMMAND, kNotWritten},
        {R"({"-1":[]})", MC_ERR_NO_COMMAND, kNotWritten},
        {R"({"99999999999999999999":[]})", MC_ERR_NO_COMMAND, kNotWritten},
        {R"({"24":[]})", SUCCESS, "[105477]"},                 // box login without its texts
        {R"([37])", MC_ERR_NOT_AN_OBJECT, kNotWritten},
        {R"({})", MC_ERR_NOT_AN_OBJECT, kNotWritten},
        {R"("37")", MC_ERR_NOT_AN_OBJECT, kNotWritten},
        {"null", MC_ERR_NOT_AN_OBJECT, kNotWritten},
        {R"({"37":[)", MC_ERR_JSON, kNotWritten},              // cut short
        {R"({"37" []})", MC_ERR_JSON, kNotWritten},
        {"", MC_ERR_JSON, kNotWritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const JsonAnswer answer = json(c.request, 64);
        EXPECT_EQ(answer.result, c.result);
        EXPECT_EQ(shown(answer), c.reply);
    }
}

TEST_F(CommandFramework, CombinedRequestsAnswerInOrder) {
    struct Case {
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {R"({"16":[]})", "[0]"},
        {R"({"16":[{"37":[]},{"45":[]}]})", "[0, [ 0, 3 ], [ 0, -1, -1, 0, 1440 ]]"},
        // A command's own error reply does not stop the others.
        {R"({"16":[{"37":[]},{"0":[]},{"14":[]}]})", "[0, [ 0, 3 ], [105477], [ 0, 0 ]]"},
        {R"({"16":[{"37":[]},{"37":7}]})", "[0, [ 0, 3 ], [105477]]"},
        // What the framework refuses ends the whole command.
        {R"({"16":[{"37":[]},{"99":[]}]})", "[105474]"},
        {R"({"16":[{"37":[]},{"48":[]}]})", "[105474]"},
        {R"({"16":[{"37":[]},5]})", "[-1]"},
        {R"({"16":[{"37":[]},{}]})", "[-1]"},
        {R"({"16":{"37":[]}})", "[105477]"},
        {R"({"16":[{"16":[{"37":[]}]},{"16":[]}]})", "[0, [0, [ 0, 3 ]], [0]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(reply(c.request), c.reply);
    }
}

// A reply of n characters needs n + 1 bytes: one byte less answers 105476 with n + 1 and writes
// nothing; combined requests report the sizes of all their parts, even those run with no room
// left, and the retry with that size succeeds.
TEST_F(CommandFramework, ReplyThatDoesNotFitAsksForItsSize) {
    const char* requests[] = {
        R"({"37":[]})",
        R"({"0":[]})",                                        // an error reply follows the rule too
        R"({"6":[]})",
        R"({"16":[{"37":[]},{"45":[]},{"38":[]}]})",
        R"({"16":[{"16":[{"38":[]},{"38":[]}]},{"16":[{"45":[]}]},{"37":[]}]})",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        const std::string whole = reply(request);
        const u32 length = static_cast<u32>(whole.size());
        for (u32 offered : {length, length / 2, 1u, 0u}) {
            SCOPED_TRACE(offered);
            const JsonAnswer small = json(request, offered);
            ASSERT_EQ(small.result, MC_ERR_REPLY_TOO_SMALL);
            EXPECT_GE(small.size, length + 1);
            if (std::string(request).find("\"16\"") == std::string::npos) {
                EXPECT_EQ(small.size, length + 1);
                if (offered > 0) {
                    EXPECT_EQ(shown(small), kNotWritten);
                }
            }
            const JsonAnswer retried = json(request, small.size);
            EXPECT_EQ(retried.result, SUCCESS);
            EXPECT_EQ(retried.reply, whole);
        }
        const JsonAnswer exact = json(request, length + 1);
        EXPECT_EQ(exact.result, SUCCESS);
        EXPECT_EQ(exact.reply, whole);
    }
}

TEST_F(CommandFramework, RestOfTheReplyBufferIsZeroed) {
    std::vector<char> buffer(64, 'x');
    u32 size = static_cast<u32>(buffer.size());
    int ret = -1;
    driver_.run([&] { ret = mc_json_call_v2(R"({"37":[]})", buffer.data(), &size); });
    ASSERT_EQ(ret, SUCCESS);
    EXPECT_EQ(std::string(buffer.data()), "[ 0, 3 ]");
    EXPECT_EQ(std::string(buffer.begin() + 8, buffer.end()), std::string(56, '\0'));
}

// Replies carry 64-bit values as decimal strings; JSON numbers read as 64 bits are whole and not
// negative.
TEST(CommandJson, SixtyFourBitValues) {
    MC_JSON* array = nullptr;
    ASSERT_EQ(mc_json_object_new_array(&array), SUCCESS);
    ASSERT_EQ(mc_json_array_add_int64(array, 5000000000ull), SUCCESS);
    ASSERT_EQ(mc_json_array_add_int64(array, 18446744073709551615ull), SUCCESS);
    ASSERT_EQ(mc_json_array_add_int64(array, 0), SUCCESS);
    EXPECT_EQ(std::string(mc_json_object_to_string(array)), R"([ "5000000000", "18446744073709551615", "0" ])");
    mc_json_release(array);
    MC_JSON* number = nullptr;  // the one maker of a 64-bit JSON number makes a double
    ASSERT_EQ(mc_json_object_new_int64(5000000000ull, &number), SUCCESS);
    EXPECT_EQ(mc_json_object_get_type(number), MC_JSON_DOUBLE);
    u64 read_back = 0;
    EXPECT_EQ(mc_json_obj_get_int64(number, &read_back), SUCCESS);
    EXPECT_EQ(read_back, 5000000000ull);
    mc_json_release(number);

    struct Case {
        const char* number;
        int result;
        u64 value;
    };
    const Case cases[] = {
        {"700", SUCCESS, 700},
        {"700.0", SUCCESS, 700},
        {"5000000000", SUCCESS, 5000000000ull},
        {"4.5e9", SUCCESS, 4500000000ull},
        {"18446744073709551615", SUCCESS, 18446744073709551615ull},
        {"-1", MC_ERR_BAD_ARGUMENT, 0},
        {"-0.5", MC_ERR_BAD_ARGUMENT, 0},
        {"1e30", MC_ERR_BAD_ARGUMENT, 0},
        {"\"700\"", MC_ERR_BAD_ARGUMENT, 0},
        {"true", MC_ERR_BAD_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        MC_JSON* parsed = nullptr;
        ASSERT_EQ(mc_json_parse((std::string("[") + c.number + "]").c_str(), &parsed), SUCCESS);
        u64 value = 12345;
        EXPECT_EQ(mc_json_obj_get_int64(mc_json_array_get_idx(parsed, 0), &value), c.result);
        EXPECT_EQ(value, c.result == SUCCESS ? c.value : 12345u);
        mc_json_release(parsed);
    }
}

// Text arguments are decoded once more and must fit the command's buffer; paths must resolve onto
// a volume, which a box without disks has none of.
TEST(CommandArguments, TextsAreDecodedIntoTheirBufferAndPathsResolved) {
    MC_JSON* args = nullptr;
    ASSERT_EQ(mc_json_parse(R"(["a%2Fb%41", "abcdefgh", 5, 5.0, "C:/movies", "/tmp"])", &args), SUCCESS);
    char text[9];
    EXPECT_EQ(mc_arg_decoded_text(args, 0, text, sizeof text), SUCCESS);
    EXPECT_STREQ(text, "a/bA");
    EXPECT_EQ(mc_arg_decoded_text(args, 1, text, 8), MC_ERR_BAD_ARGUMENT) << "no room for the terminator";
    EXPECT_EQ(mc_arg_decoded_text(args, 1, text, 9), SUCCESS);
    EXPECT_EQ(mc_arg_decoded_text(args, 2, text, 9), MC_ERR_BAD_ARGUMENT) << "a number is no text";
    i32 number = 0;
    EXPECT_EQ(mc_arg_int(args, 2, &number), SUCCESS);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(mc_arg_int(args, 3, &number), MC_ERR_BAD_ARGUMENT) << "a double is no int";
    EXPECT_EQ(mc_arg_int(args, 6, &number), MC_ERR_BAD_ARGUMENT) << "past the end";
    std::vector<char> path(MX_DISK_PATH_ROOM);
    EXPECT_EQ(mc_arg_path(args, 4, path.data(), static_cast<u32>(path.size())), MC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(mc_arg_path(args, 5, path.data(), static_cast<u32>(path.size())), MC_ERR_BAD_ARGUMENT);
    mc_json_release(args);
}

}  // namespace
}  // namespace control_test
