// The system and settings commands on a running manager beside the scripted engine: the running
// limit, speed limits and their plan under a fixed clock, the automatic high-speed channel in
// kxm.cfg, system and binding information of a box without a remote-control client, the commands
// that answer without acting, and the local notification probe.
// test-labels: unit

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <string>

#include "manager/cloud/rc_queries.h"
#include "manager/core/task_list.h"
#include "manager/local/mc_json.h"
#include "manager/local/mc_system_commands.h"
#include "tests/support/control_env.h"

namespace control_test {
namespace {

using SystemCommands = ControlTest;

// Sends numbered JSON commands to a running manager and compares each reply as exact text, so even
// "[0]" and "[ 0 ]" differ. The effect is then looked up a second way: in the settings file, in
// the calls the scripted engine recorded, or through a query command. Steps within a test share
// one manager, so an expected value is often what an earlier step left behind, and rows can't be
// reordered freely. The engine's limit calls are rendered as text such as "(100,50)", where an
// empty string means no call since the last clearing.
std::string limit_calls(const kxm_test::FakeEngine& engine) {
    std::string text;
    for (const kxm_test::EngineCall& call : engine.calls("kx_set_limit_speed")) {
        text += "(" + call.args.at(0) + "," + call.args.at(1) + ")";
    }
    return text;
}

// The codes separate two refusals: 1624 for a whole number outside 1 to 15, 105477 for a missing
// argument or one of the wrong kind. 5.0 falls in the second group although its value is whole.
TEST_F(SystemCommands, RunningLimitIsStoredWithinOneToFifteen) {
    struct Case {
        const char* request;
        const char* reply;
        const char* limit_after;  // command 37's reply afterwards
    };
    // The rows build on each other. The 15 stored by the second row must still be read after every
    // refused row, until the last row replaces it with 1.
    const Case cases[] = {
        {R"({"37":[]})", "[ 0, 3 ]", "[ 0, 3 ]"},
        {R"({"36":[15]})", "[ 0 ]", "[ 0, 15 ]"},
        {R"({"36":[16]})", "[1624]", "[ 0, 15 ]"},
        {R"({"36":[0]})", "[1624]", "[ 0, 15 ]"},
        {R"({"36":[-2]})", "[1624]", "[ 0, 15 ]"},
        {R"({"36":["5"]})", "[105477]", "[ 0, 15 ]"},
        {R"({"36":[5.0]})", "[105477]", "[ 0, 15 ]"},
        {R"({"36":[]})", "[105477]", "[ 0, 15 ]"},
        {R"({"36":[1]})", "[ 0 ]", "[ 0, 1 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(reply(c.request), c.reply);
        EXPECT_EQ(reply(R"({"37":[]})"), c.limit_after);
    }
    // The line end belongs to the search: without it "=1" would also match a leftover "=15".
    EXPECT_NE(setting_file().find("system.max_running_tasks=1\n"), std::string::npos) << setting_file();
    EXPECT_EQ(driver_.call([] { return static_cast<int>(dt_get_max_running_tasks()); }), 1) << "the task list has it";
}

TEST_F(SystemCommands, RunningLimitWaitsForALoadedTaskList) {
    // Stopping takes the task list away while commands are still answered. The 3 read at the end
    // also shows that the refused 5 was not stored.
    driver_.run([] { mc_manager_calls()->mx_stop_quillon(); });
    EXPECT_EQ(reply(R"({"36":[5]})"), "[102434]");
    EXPECT_EQ(reply(R"({"36":[16]})"), "[1624]") << "the argument is judged first";
    EXPECT_EQ(reply(R"({"37":[]})"), "[ 0, 3 ]") << "reading the setting needs no task list";
}

// Each number other than 0 is stored as 1, so 7 reads back as 1. The string "0" is refused and
// leaves that 1 in place, which would show if the text were converted.
TEST_F(SystemCommands, AutomaticHighSpeedChannelIsASetting) {
    EXPECT_EQ(reply(R"({"14":[]})"), "[ 0, 0 ]") << "off unless switched on";
    struct Case {
        const char* request;
        const char* reply;
        const char* line;
        const char* flag;
    };
    const Case cases[] = {
        {R"({"13":[1]})", "[0]", "system.auto_green_channel=1\n", "[ 0, 1 ]"},
        {R"({"13":[0]})", "[0]", "system.auto_green_channel=0\n", "[ 0, 0 ]"},
        {R"({"13":[7]})", "[0]", "system.auto_green_channel=1\n", "[ 0, 1 ]"},
        {R"({"13":["0"]})", "[105477]", "system.auto_green_channel=1\n", "[ 0, 1 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // The flag is cleared before each row, so a 1 found afterwards comes from this row's
        // command and not from an earlier one.
        driver_.run([] { mc_manager_calls()->mx_set_need_update_keepalive(0); });
        EXPECT_EQ(reply(c.request), c.reply);
        EXPECT_NE(setting_file().find(c.line), std::string::npos) << setting_file();
        EXPECT_EQ(reply(R"({"14":[]})"), c.flag);
        const int keepalive = driver_.call([] { return mc_manager_calls()->mx_is_need_update_keepalive(); });
        // The character after the bracket tells the outcome: '0' in "[0]" expects the flag to be
        // set, '1' in "[105477]" expects it to stay clear.
        EXPECT_EQ(keepalive, c.reply[1] == '0' ? 1 : 0) << "the keep-alive carries a change";
    }
}

// Command 28 answers with two pairs. A request in mode 1 fills the second number of each, so 100
// and 50 give [ -1, 100 ] and [ -1, 50 ].
TEST_F(SystemCommands, SpeedLimitModes) {
    EXPECT_EQ(reply(R"({"28":[]})"), "[ 0, [ -1, -1 ], [ -1, -1 ] ]");
    EXPECT_EQ(reply(R"({"27":[100, 50, 1]})"), "[0]");
    EXPECT_EQ(limit_calls(engine_), "(100,50)");
    EXPECT_EQ(reply(R"({"28":[]})"), "[ 0, [ -1, 100 ], [ -1, 50 ] ]");
    // The queued 9 answers the next engine call. The limits read back are still 100 and 50, so
    // command 27 must keep new values only once the engine has taken them.
    engine_.push_result("kx_set_limit_speed", 9);
    EXPECT_EQ(reply(R"({"27":[300, 60, 1]})"), "[9]") << "the engine's refusal is the reply";
    EXPECT_EQ(reply(R"({"28":[]})"), "[ 0, [ -1, 100 ], [ -1, 50 ] ]");
    EXPECT_EQ(reply(R"({"27":[100, 50, 2]})"), "[4121]");
    EXPECT_EQ(reply(R"({"27":[100, 50]})"), "[105477]");
    EXPECT_EQ(reply(R"({"27":[100, "50", 1]})"), "[105477]");
}

// The plan window's clock is the scheduler's: here a fixed one that says whether the current
// minute lies in the stored window, and notes which window it was asked about.
std::atomic<int> g_inside{0};
std::string g_window_asked;
// Reads the stored window at the moment of the call, so the noted text shows what had been stored
// by then: 1380 and 420 give "1380-420".
int fixed_clock_in_plan() {
    u32 start = 0;
    u32 end = 0;
    mc_manager_default_calls()->mx_get_speed_limit_time(&start, &end);
    g_window_asked = std::to_string(start) + "-" + std::to_string(end);
    return g_inside.load();
}

class PlanCommands : public ControlTest {
protected:
    // Starts from a copy of the default calls, so only the window check is replaced. The noted
    // window is global and is cleared for each test; g_inside is not, so a test sets it before a
    // step that depends on it.
    void before_start() override {
        MC_MANAGER_CALLS calls = *mc_manager_default_calls();
        calls.mx_is_currenttime_need_speed_limit = fixed_clock_in_plan;
        mc_set_manager_calls(&calls);
        g_window_asked.clear();
    }
};

// Times are minutes of the day: 1380 is 23:00 and 420 is 07:00, so a start later than the end is
// valid and spans midnight. Before any plan is set, the speeds are -1 and the window is the whole
// day, 0 to 1440.
TEST_F(PlanCommands, PlanAppliesAtOnceOnlyInsideItsWindow) {
    EXPECT_EQ(reply(R"({"45":[]})"), "[ 0, -1, -1, 0, 1440 ]");

    g_inside = 1;  // 23:30
    EXPECT_EQ(reply(R"({"44":[100, 50, 1380, 420]})"), "[0]");
    EXPECT_EQ(g_window_asked, "1380-420") << "the window is stored before the clock is asked";
    EXPECT_EQ(limit_calls(engine_), "(100,50)");
    EXPECT_EQ(reply(R"({"45":[]})"), "[ 0, 100, 50, 1380, 420 ]");

    // Forgets the (100,50) call, so that the empty text below speaks for this request alone.
    engine_.clear_calls();
    g_inside = 0;  // noon
    EXPECT_EQ(reply(R"({"44":[200, 80, 1380, 420]})"), "[0]");
    EXPECT_EQ(limit_calls(engine_), "") << "outside the window the engine keeps its limits";
    EXPECT_EQ(reply(R"({"45":[]})"), "[ 0, 200, 80, 1380, 420 ]");

    g_inside = 1;
    // Unlike command 27, a plan is kept even when the engine refuses its limits: the reply is 7,
    // yet 300 and 90 are read back.
    engine_.push_result("kx_set_limit_speed", 7);
    EXPECT_EQ(reply(R"({"44":[300, 90, 0, 1440]})"), "[7]") << "the engine's answer is the reply";
    EXPECT_EQ(reply(R"({"45":[]})"), "[ 0, 300, 90, 0, 1440 ]");
}

// A valid plan is stored first, so that every refused request has known values it must leave
// alone.
TEST_F(PlanCommands, BadPlanChangesNothing) {
    ASSERT_EQ(reply(R"({"44":[100, 50, 1380, 420]})"), "[0]");
    engine_.clear_calls();
    // With the clock inside the window, a plan accepted by mistake would reach the engine, which
    // gives the empty call list at the end its meaning.
    g_inside = 1;
    // 1440 is the last minute accepted, so 1441 fails as start and as end. Speeds of 0, a missing
    // value, a string and a fraction are refused with the same code.
    const char* refused[] = {
        R"({"44":[100, 50, 1441, 0]})",
        R"({"44":[100, 50, 0, 1441]})",
        R"({"44":[0, 50, 0, 1440]})",
        R"({"44":[100, 0, 0, 1440]})",
        R"({"44":[100, 50, -1, 420]})",        // minutes are unsigned: -1 is far past 1440
        R"({"44":[100, 50, 1380]})",
        R"({"44":[100, 50, 1380, "420"]})",
        R"({"44":[100.5, 50, 1380, 420]})",
    };
    for (const char* request : refused) {
        SCOPED_TRACE(request);
        EXPECT_EQ(reply(request), "[105477]");
        EXPECT_EQ(reply(R"({"45":[]})"), "[ 0, 100, 50, 1380, 420 ]");
    }
    EXPECT_EQ(limit_calls(engine_), "");
}

// The fields of commands 6 and 26, parsed.
struct Fields {
    std::vector<std::string> texts;  // each element's JSON text (strings without their quotes)
};
// A reply that is not JSON gives no fields, which the callers' check for 13 fields catches. The
// texts are copied into strings because the parsed tree is released before returning.
Fields parse(const std::string& reply) {
    Fields fields;
    MC_JSON* parsed = nullptr;
    if (mc_json_parse(reply.c_str(), &parsed) != SUCCESS) return fields;
    for (u32 i = 0; i < mc_json_array_size(parsed); ++i) {
        MC_JSON* element = mc_json_array_get_idx(parsed, i);
        std::string text = mc_json_obj_get_string(element);
        // Quotes are put back around strings, so that the user id "0" and the number 0 stay
        // distinct in a comparison.
        if (mc_json_object_get_type(element) == MC_JSON_STRING) text = "\"" + text + "\"";
        fields.texts.push_back(text);
    }
    mc_json_release(parsed);
    return fields;
}
std::string joined(const Fields& fields) {
    std::string text;
    for (const std::string& t : fields.texts) text += (text.empty() ? "" : " ") + t;
    return text;
}

// Unbound, no remote-control client, no disk: bind state 0, empty key and name, user id "0".
TEST_F(SystemCommands, SystemInformationOfAnUnboundBoxWithoutDisks) {
    Fields info = parse(reply(R"({"6":[]})"));
    ASSERT_EQ(info.texts.size(), 13u) << joined(info);
    // Drops the quotes that parse added. The pattern below then covers 20 characters: 12 hex
    // digits, any three, and X0001.
    const std::string peer_id = info.texts[4].substr(1, info.texts[4].size() - 2);
    EXPECT_TRUE(std::regex_match(peer_id, std::regex("[0-9A-F]{12}...X0001"))) << peer_id;
    // The id is checked by its shape only, so a fixed word takes its place and the 13 fields can
    // be compared as one text.
    info.texts[4] = "\"<peer id>\"";
    EXPECT_EQ(joined(info), R"(0 1 0 "" "<peer id>" "0" "" 0 0 0 "" 0 0)");
    EXPECT_NE(setting_file().find("rc.peerid=" + peer_id + "\n"), std::string::npos) << "kept for later starts";
    EXPECT_EQ(parse(reply(R"({"6":[]})")).texts.at(4), "\"" + peer_id + "\"");

    EXPECT_EQ(reply(R"({"26":[]})"), R"([ 0, 1, 0, "", 0, "2.215.3.50", "", 0 ])");
    EXPECT_EQ(reply(R"({"9":[]})"), "[104454]") << "unbinding needs a connected client";
    EXPECT_EQ(reply(R"({"38":[]})"), R"([ 0, "20000215", "2.215.3.50" ])");
}

class BoundBefore : public ControlTest {
protected:
    // The stored id has 24 characters while the reply carries 20. The history setting turns field
    // 11 of command 6 and field 7 of command 26 from 0 to 1.
    std::string extra_settings() const override {
        return "system.is_box_ever_binded=1\nrc.peerid=0123456789ABCDEF01234567\n";
    }
};

TEST_F(BoundBefore, StoredPeerIdAndBindingHistoryAreReported) {
    const Fields info = parse(reply(R"({"6":[]})"));
    ASSERT_EQ(info.texts.size(), 13u);
    EXPECT_EQ(info.texts[4], "\"0123456789ABCDEF0123\"") << "the stored id, cut to 20 characters";
    EXPECT_EQ(info.texts[11], "1");
    EXPECT_EQ(parse(reply(R"({"26":[]})")).texts.at(7), "1");
}

// Commands 25, 34, 35 and 41 are answered with 0 for the arguments given here, while 0 and 40
// first check for a string. Command 40 also leaves the folder subtitleinfo behind, which is looked
// up after the loop.
TEST_F(SystemCommands, CommandsThatDoNothingAnswerZero) {
    struct Case {
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {R"({"0":["a log line"]})", "[0]"},
        {R"({"0":[]})", "[105477]"},
        {R"({"0":[7]})", "[105477]"},
        {R"({"25":[]})", "[0]"},
        {R"({"25":[1, "x", [2]]})", "[0]"},
        {R"({"34":[]})", "[0]"},
        {R"({"34":["x", 3]})", "[0]"},
        {R"({"35":[{"a":1}]})", "[0]"},
        {R"({"41":[3]})", "[0]"},
        {R"({"40":["/C:/movies/a.mkv"]})", "[ 0 ]"},
        {R"({"40":[]})", "[105477]"},
        {R"({"40":[4]})", "[105477]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(reply(c.request), c.reply);
    }
    struct stat st {};
    EXPECT_EQ(stat(home_.runtime("subtitleinfo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(reply(R"({"40":["x"]})"), "[ 0 ]") << "an existing folder is fine";
}

TEST_F(SystemCommands, ProbeSendsOneLineAndAnswersZeroWhateverHappens) {
    kxm_test::LoopbackListener listener;
    mc_test_set_probe_port_for_test(listener.port());
    EXPECT_EQ(reply(R"({"46":[]})"), "[0]");
    // The connection is taken only after the reply has come back, so the command can't be waiting
    // for an answer from the listener. Reading until the close also requires the manager to close
    // its end.
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    const std::string line = read_until_close(peer);
    close(peer);
    // The number and the 40 hex digits are matched by shape only; everything else is fixed,
    // including the blank line that directly follows the request line.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(GET /kxm_notify\?json_value=\{"11":\["/proc/self/exe",[0-9]+,"[0-9A-F]{40}",11111\]\}&callback=callback HTTP/1\.1\r\n\r\n)")))
        << line;

    mc_test_set_probe_port_for_test(kxm_test::closed_loopback_port());
    EXPECT_EQ(reply(R"({"46":[]})"), "[0]") << "nobody listening";
    // Puts the port back, so that the closed one is not carried into later tests.
    mc_test_set_probe_port_for_test(0);
}

}  // namespace
}  // namespace control_test
