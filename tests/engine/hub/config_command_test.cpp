// test-labels: integration concurrency
// The config hub's answer to the query of the module start, from hubsim: an item on the list with a
// value of its form changes the setting and the settings file; a path, a host, a port, an upload
// switch, a name no module reads, an out-of-range or malformed number and a value with CR or LF
// change nothing, and the refused names are logged. The timestamp is kept whatever the result.
#include "engine/hub/config_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_engine_env.h"
#include "platform/log.h"

namespace {

using namespace kxm_test;

// Besides the hub addresses: the values the answers try to change, and the identity (so that
// nothing but the answer writes the file).
const std::string kStored =
    "system.peerid=00112233AABB215Z\n"
    "upload_manager.max_files=5\n"
    "relation_config.support_file_suffix_list=.apk\n"
    "upload_manager.enable_upload_embed_quillon=0\n"
    "query_config.timestamp=100\n";

using Settings = std::vector<std::pair<const char*, const char*>>;  // name, value (null: absent)

// One start of the engine: the answer it receives and the state it must leave behind in the
// settings, the settings file and the log.
struct ConfigRow {
    const char* name;
    std::string answer;              // hubsim's 149
    Settings settings;               // afterwards
    // When false, the file must equal the stored text exactly. When true, it must differ from it
    // and hold a name=value line for each setting that is not null.
    bool written;                    // the settings file was rewritten
    // Compared as a whole, so order and repeats count: six refused values of one name need six
    // equal lines, and an empty list means that no such line may appear.
    std::vector<std::string> logged; // running-log lines
};

std::string items(const std::vector<std::vector<std::string>>& list) {
    std::string text = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        text += i > 0 ? ",[" : "[";
        for (size_t j = 0; j < list[i].size(); ++j) text += (j > 0 ? ",\"" : "\"") + list[i][j] + "\"";
        text += "]";
    }
    return text + "]";
}
// The text in more is placed between result and fields and has to bring its own leading comma, as
// in ,"seq":"wrong". It adds keys beside the fields, not inside them.
std::string answer(u32 timestamp, const std::vector<std::vector<std::string>>& list, const std::string& more = "") {
    return R"({"code":149,"result":0)" + more + R"(,"fields":{"timestamp":)" + std::to_string(timestamp) +
           R"(,"items":)" + items(list) + "}}";
}
// The name is not on the list; the value is not looked at. A listed name with an unfit value gives
// the line of bad_value instead. Both must match the log text exactly.
std::string refused(const std::string& name) { return "config answer: item " + name + " refused"; }
std::string bad_value(const std::string& name) { return "config answer: value of " + name + " refused"; }

// Most rows send timestamp 100, the one already stored, so a rewritten file can only come from
// their items. The wrong-sequence row sends 200 to show that it is not taken over. The largest
// timestamp, 4294967295, is expected back as "-1", because the setting holds it as a signed 32-bit
// number.
std::vector<ConfigRow> rows() {
    // The refused numbers sit just outside the accepted bounds: 99 against 100 for scheduler_time,
    // 600001 against 600000 for max_idle_interval. 4294967303 is 2^32 + 7 and would turn into a
    // valid 7 if it were cut to 32 bits before the range check. A refused item does not end the
    // list, since the items behind it are logged too.
    return {
        {"an item on the list, in range", answer(100, {{"upload_manager", "max_files", "7"}}),
         {{"upload_manager.max_files", "7"}}, true, {}},
        {"a new item on the list", answer(100, {{"upload_manager", "scheduler_time", "600000"}}),
         {{"upload_manager.scheduler_time", "600000"}}, true, {}},
        {"the suffix list", answer(100, {{"relation_config", "support_file_suffix_list", ".apk,.exe,.MP4"}}),
         {{"relation_config.support_file_suffix_list", ".apk,.exe,.MP4"}}, true, {}},
        {"numbers at their bounds; leading zeros dropped",
         answer(100, {{"upload_manager", "scheduler_time", "100"},
                      {"upload_manager", "max_idle_interval", "600000"},
                      {"upload_manager", "max_unchoke_pipes", "1"},
                      {"upload_manager", "max_choke_pipes", "100"},
                      {"upload_manager", "speed_limit_in_charge", "0"},
                      {"upload_manager", "speed_limit_in_lock", "100000"},
                      {"upload_manager", "speed_limit_in_download", "0042"}}),
         {{"upload_manager.scheduler_time", "100"},
          {"upload_manager.max_idle_interval", "600000"},
          {"upload_manager.max_unchoke_pipes", "1"},
          {"upload_manager.max_choke_pipes", "100"},
          {"upload_manager.speed_limit_in_charge", "0"},
          {"upload_manager.speed_limit_in_lock", "100000"},
          {"upload_manager.speed_limit_in_download", "42"}},
         true, {}},
        {"paths, hosts, ports, upload switches and a name no module reads",
         answer(100, {{"dk_setting", "_dht_cfg_path", "/tmp/x"},
                      {"system", "system_path", "/tmp"},
                      {"res_query_setting", "shub_addr", "10.0.0.1"},
                      {"res_query_setting", "shub_port", "81"},
                      {"upload_manager", "enable_upload_embed_quillon", "1"},
                      {"upload_manager", "enable_upload_when_download", "1"},
                      {"upload_manager", "lower_limit_charge", "0"},
                      {"upload_manager", "max_upload", "5"}}),
         {{"dk_setting._dht_cfg_path", "../cfg/dht.cfg"},  // the DHT node's own default stands
          {"system.system_path", nullptr},
          {"res_query_setting.shub_addr", "127.0.0.1"},
          {"upload_manager.enable_upload_embed_quillon", "0"},
          {"upload_manager.enable_upload_when_download", nullptr},
          {"upload_manager.lower_limit_charge", nullptr},
          {"upload_manager.max_upload", nullptr}},
         false,
         {refused("dk_setting._dht_cfg_path"), refused("system.system_path"), refused("res_query_setting.shub_addr"),
          refused("res_query_setting.shub_port"), refused("upload_manager.enable_upload_embed_quillon"),
          refused("upload_manager.enable_upload_when_download"), refused("upload_manager.lower_limit_charge"),
          refused("upload_manager.max_upload")}},
        {"numbers out of range or not numbers",
         answer(100, {{"upload_manager", "max_files", "0"},
                      {"upload_manager", "max_files", "101"},
                      {"upload_manager", "max_files", "-1"},
                      {"upload_manager", "max_files", "12a"},
                      {"upload_manager", "max_files", ""},
                      {"upload_manager", "max_files", "4294967303"},
                      {"upload_manager", "scheduler_time", "99"},
                      {"upload_manager", "max_idle_interval", "600001"},
                      {"upload_manager", "speed_limit_in_lock", "100001"}}),
         {{"upload_manager.max_files", "5"},
          {"upload_manager.scheduler_time", nullptr},
          {"upload_manager.max_idle_interval", nullptr},
          {"upload_manager.speed_limit_in_lock", nullptr}},
         false,
         {bad_value("upload_manager.max_files"), bad_value("upload_manager.max_files"),
          bad_value("upload_manager.max_files"), bad_value("upload_manager.max_files"),
          bad_value("upload_manager.max_files"), bad_value("upload_manager.max_files"),
          bad_value("upload_manager.scheduler_time"), bad_value("upload_manager.max_idle_interval"),
          bad_value("upload_manager.speed_limit_in_lock")}},
        {"values with CR, LF or other characters",
         answer(100, {{"upload_manager", "max_files", "7\\r\\nsystem.peerid=x"},
                      {"relation_config", "support_file_suffix_list", ".apk\\n"},
                      {"relation_config", "support_file_suffix_list", ".apk .exe"},
                      {"relation_config", "support_file_suffix_list", "../x"}}),
         {{"upload_manager.max_files", "5"}, {"relation_config.support_file_suffix_list", ".apk"}}, false,
         {bad_value("upload_manager.max_files"), bad_value("relation_config.support_file_suffix_list"),
          bad_value("relation_config.support_file_suffix_list"),
          bad_value("relation_config.support_file_suffix_list")}},
        {"a name holding a zero byte", answer(100, {{"upload_manager\\u0000", "max_files", "7"}}),
         {{"upload_manager.max_files", "5"}}, false, {refused("upload_manager?.max_files")}},
        {"the values already stored: the file stays as it is",
         answer(100, {{"upload_manager", "max_files", "5"}, {"relation_config", "support_file_suffix_list", ".apk"}}),
         {{"upload_manager.max_files", "5"}}, false, {}},
        {"a new timestamp alone is kept, also with a non-zero result (whose items are not read)",
         R"({"code":149,"result":1,"fields":{"timestamp":4294967295}})",
         {{"query_config.timestamp", "-1"}, {"upload_manager.max_files", "5"}}, true, {}},
        {"an item with a text over 127 bytes is skipped, the next one read",
         answer(100, {{std::string(128, 's'), "max_files", "7"}, {"upload_manager", "max_choke_pipes", "9"}}),
         {{"upload_manager.max_files", "5"}, {"upload_manager.max_choke_pipes", "9"}}, true, {}},
        {"an answer cut inside its second item keeps the first",
         answer(100, {{"upload_manager", "max_files", "8"}, {"upload_manager", "max_choke_pipes", "9"}},
                R"(,"truncate":80)"),
         {{"upload_manager.max_files", "8"}, {"upload_manager.max_choke_pipes", nullptr}}, true, {}},
        {"a wrong sequence changes nothing",
         answer(200, {{"upload_manager", "max_files", "7"}}, R"(,"seq":"wrong")"),
         {{"query_config.timestamp", "100"}, {"upload_manager.max_files", "5"}}, false, {}},
    };
}

class ConfigAnswer : public HubSimTest {
protected:
    void TearDown() override {
        // The base class shuts down first, so whatever is logged meanwhile still goes to this
        // test's directory. The directory is a global override and has to be cleared, or later
        // tests would inherit it.
        HubSimTest::TearDown();
        running_log_set_dir_for_test(nullptr);
    }
};

std::vector<std::string> log_lines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = read_file_text(path);
    // Each entry runs from the marker to the end of its line, which drops whatever the log puts in
    // front of it. For a last line without a newline, find returns npos and substr stops at the
    // end of the text.
    for (size_t at = text.find("config answer: "); at != std::string::npos; at = text.find("config answer: ", at + 1))
        lines.push_back(text.substr(at, text.find('\n', at) - at));
    return lines;
}

TEST_F(ConfigAnswer, OnlyListedTunablesChange) {
    ASSERT_TRUE(sim_->ok());
    int run = 0;
    for (const ConfigRow& row : rows()) {
        SCOPED_TRACE(row.name);
        // Drops what the previous row left in the simulator; otherwise the wait for the first
        // answer below could be met by an old record.
        ASSERT_TRUE(sim_->clear());
        // The query goes out during the module start, so the answer has to be scripted before
        // start is called.
        ASSERT_TRUE(sim_->script(HUB_KIND_CONFIG_HUB, "[" + row.answer + "]"));
        // A directory for each row, set before the start, so that the log read at the end holds
        // the lines of this row alone.
        const std::string log_dir = dir_.file("log" + std::to_string(run++));
        running_log_set_dir_for_test(log_dir.c_str());
        // The same text serves as the starting file and as the reference for the comparison below,
        // and each row begins again from these values, not from what the row before changed.
        const std::string stored = hub_settings(sim_, {}, closed_loopback_port(), kStored);
        start(stored);
        ASSERT_TRUE(sim_->wait("answer", HUB_KIND_CONFIG_HUB, 1));
        // The simulator's record says that the answer was sent, not that the engine has dealt with
        // it. Settings, file and log are read only after the device is idle.
        ASSERT_TRUE(eventually([&] { return view(HUB_KIND_CONFIG_HUB).idle(); }));

        // The settings are looked up through on_engine, as the engine's own code would see them,
        // which checks the values in memory apart from the file.
        on_engine([&] {
            for (const auto& s : row.settings) {
                char value[SETTINGS_TEXT_SIZE] = {};
                const int found = settings_find_str_item(s.first, value, sizeof(value));
                if (s.second == nullptr) {
                    EXPECT_NE(found, SUCCESS) << s.first << " = " << value;
                } else {
                    // The placeholder makes a missing setting fail with a readable text and keeps
                    // it distinct from one that is present but empty.
                    EXPECT_EQ(std::string(found == SUCCESS ? value : "<absent>"), s.second) << s.first;
                }
            }
            return 0;
        });
        const std::string file = read_file_text(dir_.file("download.cfg"));
        if (row.written) {
            EXPECT_NE(file, stored);
            for (const auto& s : row.settings) {
                // A null value means the setting is absent, so there is no line to look for in the
                // file.
                if (s.second == nullptr) continue;
                // The newline belongs to the search text: without it, max_files=7 would also be
                // found in max_files=70.
                EXPECT_NE(file.find(std::string(s.first) + "=" + s.second + "\n"), std::string::npos) << s.first;
            }
        } else {
            EXPECT_EQ(file, stored) << "the settings file is left as it was";
        }
        EXPECT_EQ(log_lines(log_dir + "/running.log"), row.logged);
        // The next row starts the engine again within the same test, so this one must be shut down
        // completely and the module table override removed first. TearDown comes too late for
        // that, as it runs once after all rows.
        ASSERT_EQ(kx_uninit(), SUCCESS);
        tm_set_module_table_for_test(nullptr, 0);
    }
}

}  // namespace
