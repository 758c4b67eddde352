// test-labels: integration concurrency
// The hub requests as the hubs receive them: each query of the resource-query layer is made on a
// running engine and hubsim decodes the request field by field from the protocol's own layout;
// a table gives the field values each must carry. Also the two start-up commands, the sequence
// counters shared between commands, and the queries refused before anything is queued.
#include "engine/hub/res_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/hub/hub_errors.h"
#include "hub_engine_env.h"
#include "platform/convert.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "platform/version.h"

namespace {

using namespace kxm_test;

// Both ids are 20 bytes and hubsim's decoder gives them as text, so the tables compare 40 hex
// digits rather than raw bytes.
const std::string kCidHex = to_hex(kCid, 20);
const std::string kGcidHex = to_hex(kGcid, 20);
// What an id of 20 zero bytes looks like once decoded; the second VIP hub row passes null ids and
// must send this.
const std::string kZeroIdHex(40, '0');

// start_engine writes this into the settings as system.peerid, so the requests carry a value that
// the tables can name.
constexpr const char* kPeerId = "00112233AABB215Z";
constexpr const char* kLocalIp = "10.1.2.3";
const std::string kCapability = "107";  // 0x6A, behind NAT: the local address is private
// The largest 32-bit value, 0xFFFFFFFF, as unsigned decimal text. A tag expected to hold it would
// not match a decoded "-1" or an empty text.
constexpr const char* kNoTag = "4294967295";
// With these 34 characters and the 26 of kRef, the block_length expected in the first 2021 row is
// 34 + 26 + 24 = 84.
const std::string kUrl = "http://127.0.0.1:8080/dir/file.bin";
const std::string kRef = "http://127.0.0.1/page.html";

// Engine-thread calls of the queries, with the recorders of hub_engine_env.h as callbacks (the
// hubs answer nothing a reader takes).
auto shub_cb = shub_callback;
// Being variables at namespace scope, these can be used inside the tables' lambdas without a
// capture.
auto peer_cb = peer_callback;

using Fields = std::vector<std::pair<const char*, std::string>>;

// One query and the request it must produce. The call is made on the engine thread, then kind
// picks the hubsim log in which the request is looked up.
struct RequestRow {
    const char* name;
    // The hub's number as hubsim logs it; it is also the key of the per-hub request count in
    // FieldsOfEveryQuery.
    u32 kind;
    std::function<int()> call;
    u32 version;
    u32 command;
    // May list just some of the command's fields: check compares the ones named here and ignores
    // the values of the rest.
    Fields fields;
};

// Gives expected numbers the same decimal form that value_text gives decoded ones, so 0x80000 is
// compared as "524288".
std::string n(unsigned long long value) { return std::to_string(value); }

// Builds the table that FieldsOfEveryQuery runs on one engine, top to bottom. Arguments with no
// matching field in a row are deliberately visible there: a stray 9 or "x" turning up in the
// request would break the comparison.
std::vector<RequestRow> rows() {
    // The prefix has 17 characters, and 17 + 2983 = 3000, well over the 2047 that the by-URL
    // command 2021 carries.
    const std::string long_url = "http://127.0.0.1/" + std::string(2983, 'a');  // 3000 characters
    // The order of the two VIP hub rows matters: the first such query of the run goes out with
    // type 2 whatever the caller passes, and the second with the caller's 5.
    return {
        {"2021 by URL", 0,
         [] { return res_query_shub_by_url_newcmd(&g_requesters[0], shub_cb, kUrl.c_str(), kRef.c_str(), 1, 0, 0, 5); },
         61, 2021,
         {{"flags", "0"}, {"block_length", n(kUrl.size() + kRef.size() + 24)}, {"url", kUrl}, {"url_tag", kNoTag},
          {"text2", ""}, {"tag2", kNoTag}, {"referrer", kRef}, {"referrer_tag", kNoTag}, {"peer_id", kPeerId},
          {"ip", kLocalIp}, {"query_number", "6"}, {"last", kNoTag}}},
        {"2021 by URL, caller's flag 0, no referrer, a URL of 3000 characters", 0,
         [long_url] {
             // An overlong URL is cut here, not refused: 2047 characters are sent and block_length
             // is 2047 + 24 = 2071, counted after the cut. A caller's flag of 0 gives flags 2 and
             // last 0, where 1 gave flags 0 and last kNoTag. The lambda holds its own copy of
             // long_url because it runs after rows() has returned.
             return res_query_shub_by_url_newcmd(&g_requesters[0], shub_cb, long_url.c_str(), nullptr, 0, 0, 0, 0);
         },
         61, 2021,
         {{"flags", "2"}, {"block_length", n(2047 + 24)}, {"url", long_url.substr(0, 2047)}, {"referrer", ""},
          {"query_number", "1"}, {"last", "0"}}},
        {"2021 by CID", 0,
         [] {
             // The last two arguments are the query count so far and the asker: 2 is sent as
             // query_number 3, and 3 as asker 3. The nines and the "x" must not appear, so text1
             // to text3 stay empty and their tags kNoTag. By CID the flags are one higher than by
             // URL: 1 with the caller's flag set, 3 with it clear.
             return res_query_shub_by_cid_newcmd(&g_requesters[1], shub_cb, kCid, 9, 123456789012ull, 9, "x", 1, 9, 9,
                                                 2, 3);
         },
         61, 2021,
         {{"flags", "1"}, {"block_length", "57"}, {"cid", kCidHex}, {"size", "123456789012"}, {"text1", ""},
          {"tag1", kNoTag}, {"text2", ""}, {"tag2", kNoTag}, {"text3", ""}, {"tag3", kNoTag}, {"asker", "3"},
          {"peer_id", kPeerId}, {"ip", kLocalIp}, {"query_number", "3"}, {"last", kNoTag}}},
        {"2021 by CID, caller's flag 0", 0,
         [] { return res_query_shub_by_cid_newcmd(&g_requesters[1], shub_cb, kCid, 0, 7, 0, nullptr, 0, 0, 0, 0, 4); },
         61, 2021, {{"flags", "3"}, {"asker", "4"}, {"last", "0"}}},
        {"2023", 0,
         [] {
             // 20 and 17 go out as value and wanted, and 8 becomes query_number 9. The size of
             // 5000000000 does not fit in 32 bits, so a truncated size field would show.
             return res_query_shub_by_resinfo_newcmd(&g_requesters[0], shub_cb, kCid, 0, 5000000000ull, 0, kGcid, 0,
                                                     20, 17, 8, 1);
         },
         61, 2023,
         {{"cid", kCidHex}, {"size", "5000000000"}, {"gcid", kGcidHex}, {"tag1", "90"}, {"text1", ""},
          {"tag2", kNoTag}, {"text2", ""}, {"tag3", kNoTag}, {"text3", ""}, {"word", kNoTag}, {"asker", "1"},
          {"value", "20"}, {"wanted", "17"}, {"peer_id", kPeerId}, {"ip", kLocalIp}, {"query_number", "9"},
          {"tail", ""}}},
        {"2041", 0,
         [] {
             // Unlike 2021 and 2023, this command sends the caller's query number unchanged: 7
             // stays 7. The next row shows that null URLs are accepted and sent as empty texts.
             return relation_res_query_shub(&g_requesters[0], shub_cb, kUrl.c_str(), kRef.c_str(), kCid, kGcid, 4096,
                                            40, 7);
         },
         50, 2041,
         {{"cid", kCidHex}, {"size", "4096"}, {"gcid", kGcidHex}, {"tag1", "90"}, {"text1", ""}, {"tag2", kNoTag},
          {"url", kUrl}, {"tag3", kNoTag}, {"referrer", kRef}, {"word", kNoTag}, {"zero", "0"}, {"value", "40"},
          {"peer_id", kPeerId}, {"ip", kLocalIp}, {"query_number", "7"}, {"tail", ""}}},
        {"2041 without URLs", 0,
         [] { return relation_res_query_shub(&g_requesters[0], shub_cb, nullptr, nullptr, kCid, kGcid, 1, 40, 1); },
         50, 2041, {{"url", ""}, {"referrer", ""}, {"query_number", "1"}}},
        {"2001 as the engine API asks", 0,
         [] { return res_query_shub_by_url(&g_requesters[2], shub_cb, kUrl.c_str(), kRef.c_str(), 0, 1, 0, 0); },
         54, 2001,
         {{"flags", "2"}, {"url", kUrl}, {"id_word", "0"}, {"size", "0"}, {"url2", kUrl}, {"value1", "1"},
          {"value2", "0"}, {"peer_id", kPeerId}, {"ip", kLocalIp}, {"capability", kCapability}, {"value3", "0"},
          {"zero", "0"}, {"referrer", kRef}, {"partner_id", "20000215"}, {"product_flag", "8192"}}},
        {"2001, caller's flag set, no referrer", 0,
         [] { return res_query_shub_by_url(&g_requesters[2], shub_cb, kUrl.c_str(), nullptr, 1, 7, 8, 9); }, 54,
         2001, {{"flags", "0"}, {"value1", "7"}, {"value2", "8"}, {"value3", "9"}, {"referrer", ""}}},
        {"59 to the peer hub", 1,
         [] { return res_query_phub(&g_requesters[0], peer_cb, kCid, kGcid, 777, 20, 4); }, 65, 59,
         {{"peer_id", kPeerId}, {"cid", kCidHex}, {"size", "777"}, {"gcid", kGcidHex}, {"capability", kCapability},
          {"ip", kLocalIp}, {"zero1", "0"}, {"wanted", "20"}, {"query_type", "4"}, {"zero2", "0"}, {"zero3", "0"},
          {"p2p_capability", "105"}, {"zero4", "00000000"}, {"zero5", "0"}, {"one", "1"},
          {"partner_id", "20000215"}, {"product_flag", "8192"}}},
        {"59 to the partner CDN: always 20 and type 4", 2,
         [] { return res_query_partner_cdn(&g_requesters[0], peer_cb, kCid, kGcid, 778); }, 65, 59,
         {{"cid", kCidHex}, {"gcid", kGcidHex}, {"size", "778"}, {"wanted", "20"}, {"query_type", "4"}}},
        {"59 to the VIP hub, the first of the run: type 2", 10,
         [] { return res_query_vip_hub(&g_requesters[0], peer_cb, kCid, kGcid, 779, 11, 5); }, 65, 59,
         {{"wanted", "11"}, {"query_type", "2"}}},
        {"59 to the VIP hub, the second: the caller's type; ids not given are zeros", 10,
         [] { return res_query_vip_hub(&g_requesters[0], peer_cb, nullptr, nullptr, 780, 12, 5); }, 65, 59,
         {{"cid", kZeroIdHex}, {"gcid", kZeroIdHex}, {"wanted", "12"}, {"query_type", "5"}}},
        {"22 to the tracker hub", 3,
         [] { return res_query_tracker(&g_requesters[0], tracker_callback, 0xCAFE, kGcid, 9999, 20, 0, 0, 0); }, 65,
         22,
         {{"cookie", n(0xCAFE)}, {"one", "1"}, {"gcid", kGcidHex}, {"size", "9999"}, {"peer_id", kPeerId},
          {"ip", kLocalIp}, {"tcp_port", "1234"}, {"wanted", "20"}, {"zero1", "0"}, {"zero2", "0"}, {"zero3", "0"},
          {"capability", kCapability}, {"zero4", "0"}, {"address", "0.0.0.0"}, {"value", "0"},
          {"p2p_capability", "105"}, {"udp_port", "4321"}, {"one2", "1"}, {"partner_id", "20000215"},
          {"product_flag", "8192"}}},
        {"4001 to the BT hub", 4,
         [] { return res_query_bt_info(&g_requesters[0], bt_hub_callback, kGcid, 0x01020304, 1, 77); }, 54, 4001,
         {{"peer_id", kPeerId}, {"info_hash", kGcidHex}, {"value1", n(0x01020304)}, {"value2", "77"}, {"flag", "1"}}},
        {"4001, flag clear", 4, [] { return res_query_bt_info(&g_requesters[0], bt_hub_callback, kCid, 0, 0, 0); },
         54, 4001, {{"info_hash", kCidHex}, {"flag", "0"}}},
    };
}

// Turns a decoded field into comparable text. A missing field becomes "<absent>", which keeps it
// distinct from a field that is there but empty.
std::string value_text(json_object* value) {
    if (value == nullptr) return "<absent>";
    // Integers are read as 64 bits, so sizes such as 123456789012 keep their full value.
    if (json_object_is_type(value, json_type_int)) return std::to_string(json_object_get_int64(value));
    return json_object_get_string(value);
}

// Fixes the identity that requests carry, starts the engine with known settings, and fetches and
// checks what hubsim logged. Tests call start_engine, or start for settings of their own, then
// request, then check.
class HubRequest : public HubSimTest {
protected:
    // The peer id and local address outlive a single engine run, so both are set before a test
    // starts its engine.
    void SetUp() override {
        HubSimTest::SetUp();
        // A known identity: the peer id from the settings, a private local address.
        yb_peer_id_reset_for_test();
        yb_set_local_ip(yb_inet_addr(kLocalIp));
    }
    // Puts the address and peer id back after the base class has finished, so that later tests in
    // the same process do not inherit them.
    void TearDown() override {
        HubSimTest::TearDown();
        yb_set_local_ip(0);
        yb_peer_id_reset_for_test();
    }
    // The ports, UI version, timestamp and enrol constant set here are the numbers the tables
    // expect, so a change here needs the same change there. Lines in extra come last and must each
    // end with a newline.
    void start_engine(const std::string& extra = "") {
        start(hub_settings(sim_, {}, closed_loopback_port(),
                           std::string("system.peerid=") + kPeerId +
                               "\nptl_setting.tcp_port=1234\nptl_setting.udp_port=4321\nsystem.ui_version=3.1\n"
                               "query_config.timestamp=1234567\nres_query_setting.enroll_client_constant=4660\n" +
                               extra));
    }
    // The last request hubsim logged for the kind once there are `count`.
    JsonValue request(u32 kind, size_t count) {
        // count is a position starting at 1, so a request logged later does not change which one
        // is returned. On a timeout the test goes on with an empty value, which check then
        // reports.
        EXPECT_TRUE(sim_->wait("request", static_cast<int>(kind), static_cast<int>(count)));
        std::vector<JsonValue> all = sim_->records("request", static_cast<int>(kind));
        if (all.size() < count) return JsonValue();
        // An element of a vector is not moved implicitly on return, and the vector is discarded
        // here anyway.
        return std::move(all[count - 1]);
    }
    // The frame and the decoded fields of one request.
    static void check(json_object* r, u32 version, u32 command, const Fields& fields) {
        // The failure leaves check alone and not the calling test; it is fatal here because the
        // lines below read from r.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(json_text(r, "error"), "") << "deciphered";
        EXPECT_EQ(json_int(r, "version"), version);
        EXPECT_EQ(json_int(r, "command"), command);
        EXPECT_EQ(json_text(r, "cmd_error"), "") << "every field there";
        EXPECT_EQ(json_text(r, "cmd_rest"), "") << "nothing beyond the fields";
        // The body is the plain text padded to the next multiple of 16, with a full extra 16 when
        // it already is one, plus a 12-byte head. So 61 bytes give 48 + 28 = 76, and 64 give 64 +
        // 28 = 92.
        const long long plain = json_int(r, "plain_length");
        EXPECT_EQ(json_int(r, "content_length"), (plain & ~15LL) + 28);
        // The HTTP header must announce the same length as the body that arrived.
        EXPECT_EQ(json_text(json_field(r, "headers"), "Content-Length"), std::to_string((plain & ~15LL) + 28));
        json_object* cmd = json_field(r, "cmd");
        for (const auto& f : fields) EXPECT_EQ(value_text(json_field(cmd, f.first)), f.second) << f.first;
        // Done for every 2021 request, including the rows that do not list block_length.
        if (command == 2021) { EXPECT_EQ(json_int(cmd, "block_length"), json_int(cmd, "block_bytes")); }
    }
};

// Nothing is queried by the test: starting the engine is enough to produce both commands.
TEST_F(HubRequest, StartUpSendsTheConfigQueryAndTheEnrol) {
    start_engine();
    // The OS text depends on the machine, so the expected value comes from the platform function
    // instead of a literal.
    char os[64] = {};
    yb_get_os(os, sizeof(os));
    JsonValue config = request(HUB_KIND_CONFIG_HUB, 1);
    check(config.get(), 65, 148,
          {{"peer_id", kPeerId}, {"zero", "0"}, {"product_flag", "8192"}, {"zero2", "0"}, {"os", os},
           {"ui_version", "3.1"}, {"client_version", "1.12.2.0"}, {"net_type", n(0x80000)}, {"flag1", "1"},
           {"flag2", "1"}, {"flag3", "0"}, {"timestamp", "1234567"},
           {"section_filter", "upload_manager,relation_config"}});
    JsonValue enrol = request(HUB_KIND_SHUB, 1);
    check(enrol.get(), 54, 1005,
          {{"peer_id", kPeerId}, {"ip_text", kLocalIp}, {"product_flag", "8192"}, {"one_byte", "00"},
           {"word1", kNoTag}, {"word2", kNoTag}, {"zero1", "0"}, {"zero2", "0"}, {"zero3", "0"}, {"constant", "4660"},
           {"zero4", "0"}, {"zero5", "0"}, {"partner_id", "20000215"}, {"last", "0"}});
    // Both take the server-hub counter, the config query first.
    EXPECT_EQ(json_int(enrol.get(), "seq"), json_int(config.get(), "seq") + 1);
}

// Starts the engine twice, first with a filter of its own and then with an empty one, to tell a
// configured value from the default.
TEST_F(HubRequest, ConfigQueryNamesItsOwnFilterAndNothingAbsent) {
    start_engine("query_config.section_filter=upload_manager\n");
    check(request(HUB_KIND_CONFIG_HUB, 1).get(), 65, 148, {{"section_filter", "upload_manager"}});
    // The first engine must be down before another can be started in the same test.
    ASSERT_EQ(kx_uninit(), SUCCESS);
    tm_set_module_table_for_test(nullptr, 0);
    // Empties hubsim's log; otherwise request number 1 below would still be the one from the first
    // start.
    ASSERT_TRUE(sim_->clear());
    // Without the settings: no UI version, timestamp 0, the default filter also for an empty one.
    start(hub_settings(sim_, {}, closed_loopback_port(), "query_config.section_filter=\n"));
    check(request(HUB_KIND_CONFIG_HUB, 1).get(), 65, 148,
          {{"ui_version", ""}, {"timestamp", "0"}, {"section_filter", "upload_manager,relation_config"}});
}

TEST_F(HubRequest, FieldsOfEveryQuery) {
    start_engine();
    // Requests seen so far per hub. Hubs not listed start at 0 when first looked up.
    std::map<u32, size_t> seen = {{0, 1}};  // the enrol came first on the server hub
    // Waiting here fixes the enrol as the server hub's request 1 before a row can add another.
    ASSERT_TRUE(sim_->wait("request", HUB_KIND_SHUB, 1));
    for (const RequestRow& row : rows()) {
        SCOPED_TRACE(row.name);
        // A value no row expects, so a call that never ran cannot pass for SUCCESS.
        int ret = -99;
        // The query's own result travels through ret; the 0 returned to on_engine says nothing
        // about it.
        on_engine([&] {
            ret = row.call();
            return 0;
        });
        // Fatal, because a request that was never sent would shift the counts for the rows after
        // it.
        ASSERT_EQ(ret, SUCCESS);
        // The count is raised first: the first server hub row reads request 2, the first peer hub
        // row request 1.
        JsonValue r = request(row.kind, ++seen[row.kind]);
        check(r.get(), row.version, row.command, row.fields);
        if (row.command == 4001) {
            EXPECT_EQ(json_int(r.get(), "plain_length"), 61);
            EXPECT_EQ(json_int(r.get(), "content_length"), 76);
        }
    }
    // One counter for the server hub's commands and the config query, one shared by the three
    // peer queries: each group's sequences run on without a gap.
    for (const std::vector<int>& group : {std::vector<int>{0, 12}, std::vector<int>{1, 2, 10}}) {
        // The numbers are gathered hub by hub although the commands were interleaved, hence the
        // sort before comparing neighbours.
        std::vector<long long> seqs;
        for (int kind : group)
            for (const JsonValue& r : sim_->records("request", kind)) seqs.push_back(json_int(r.get(), "seq"));
        std::sort(seqs.begin(), seqs.end());
        // A step of exactly 1 rules out both a gap and a number used twice.
        for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "kind " << group[0];
    }
}

// Refused queries queue nothing and call nobody.
TEST_F(HubRequest, RefusedQueries) {
    start_engine();
    // 17 + 2029 = 2046 characters, the longest that 2041 takes. 2001 takes one more, 2047, so each
    // limit is tested on both sides.
    const std::string url_2046 = "http://127.0.0.1/" + std::string(2046 - 17, 'u');
    const std::string url_2047 = url_2046 + "u";
    const std::string url_2048 = url_2047 + "u";
    // A query with unusable arguments and the error it must return at once.
    struct Refusal {
        const char* name;
        u32 kind;
        std::function<int()> call;
        // Mostly -1; the BT query has an error code of its own.
        int expected;
    };
    // The lambdas that capture by reference use the URL strings above, which live as long as this
    // table.
    const std::vector<Refusal> refusals = {
        {"2021 by URL without URL", 0,
         [] { return res_query_shub_by_url_newcmd(&g_requesters[0], shub_cb, nullptr, nullptr, 1, 0, 0, 0); }, -1},
        {"2021 by CID without CID", 0,
         [] { return res_query_shub_by_cid_newcmd(&g_requesters[0], shub_cb, nullptr, 0, 1, 0, "", 1, 0, 0, 0, 1); },
         -1},
        {"2023 without GCID", 0,
         [] {
             // This row and the next leave out one id each, which shows that 2023 needs both.
             return res_query_shub_by_resinfo_newcmd(&g_requesters[0], shub_cb, kCid, 0, 1, 0, nullptr, 0, 20, 20, 0,
                                                     1);
         },
         -1},
        {"2023 without CID", 0,
         [] {
             return res_query_shub_by_resinfo_newcmd(&g_requesters[0], shub_cb, nullptr, 0, 1, 0, kGcid, 0, 20, 20,
                                                     0, 1);
         },
         -1},
        {"2041 without GCID", 0,
         [] { return relation_res_query_shub(&g_requesters[0], shub_cb, "u", "r", kCid, nullptr, 1, 40, 1); }, -1},
        {"2041 with a URL of 2047 bytes", 0,
         [&] { return relation_res_query_shub(&g_requesters[0], shub_cb, url_2047.c_str(), "", kCid, kGcid, 1, 40, 1); },
         -1},
        {"2041 with a referrer of 2047 bytes", 0,
         [&] { return relation_res_query_shub(&g_requesters[0], shub_cb, "", url_2047.c_str(), kCid, kGcid, 1, 40, 1); },
         -1},
        {"2001 with a URL of 2048 bytes", 0,
         [&] { return res_query_shub_by_url(&g_requesters[0], shub_cb, url_2048.c_str(), nullptr, 0, 1, 0, 0); }, -1},
        {"2001 with a referrer of 2048 bytes", 0,
         [&] { return res_query_shub_by_url(&g_requesters[0], shub_cb, "u", url_2048.c_str(), 0, 1, 0, 0); }, -1},
        {"59 to the peer hub without GCID", 1,
         [] { return res_query_phub(&g_requesters[0], peer_cb, kCid, nullptr, 1, 20, 4); }, -1},
        {"22 without GCID", 3,
         [] { return res_query_tracker(&g_requesters[0], tracker_callback, 0, nullptr, 1, 20, 0, 0, 0); }, -1},
        {"4001 without hash", 4, [] { return res_query_bt_info(&g_requesters[0], bt_hub_callback, nullptr, 0, 0, 0); },
         RES_QUERY_ERR_BAD_PARAM},
        {"4001 without callback", 4, [] { return res_query_bt_info(&g_requesters[0], nullptr, kGcid, 0, 0, 0); },
         RES_QUERY_ERR_BAD_PARAM},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // The call and the look at the queue share one engine-thread function, so the engine
        // cannot take a command off the queue in between.
        on_engine([&] {
            // Not fatal, as gtest's ASSERT macros cannot be used in a function that returns a
            // value.
            EXPECT_EQ(refusal.call(), refusal.expected);
            const HUB_DEVICE* device = res_query_get_device(refusal.kind);
            EXPECT_EQ(list_size(&device->cmd_queue), 0u);
            // The server hub may still be busy with the enrol of the start; nothing else.
            EXPECT_TRUE(device->cur_cmd == nullptr || device->cur_cmd->command == 1005);
            return 0;
        });
    }
    // Checked before the accepted queries below, whose failing answers may reach the callbacks.
    EXPECT_TRUE(CallbackLog::get().lines().empty()) << "a refused query calls nobody back";
    // The longest texts still taken (hubsim's default answers fail them afterwards).
    on_engine([&] {
        // Queued before the 2001 query in the same engine-thread call, which is why it is the
        // earlier of the two requests read below.
        EXPECT_EQ(relation_res_query_shub(&g_requesters[0], shub_cb, url_2046.c_str(), url_2046.c_str(), kCid, kGcid,
                                          1, 40, 1),
                  SUCCESS);
        EXPECT_EQ(res_query_shub_by_url(&g_requesters[0], shub_cb, url_2047.c_str(), url_2047.c_str(), 0, 1, 0, 0),
                  SUCCESS);
        return 0;
    });
    // Position 2, right after the enrol: this also shows that none of the refused server hub
    // queries was sent.
    JsonValue relation = request(HUB_KIND_SHUB, 2);
    // Texts at the limit must arrive whole, not cut as 2021 does with long URLs.
    check(relation.get(), 50, 2041, {{"url", url_2046}, {"referrer", url_2046}});
    JsonValue by_url = request(HUB_KIND_SHUB, 3);
    check(by_url.get(), 54, 2001, {{"url", url_2047}, {"referrer", url_2047}});
}

}  // namespace
