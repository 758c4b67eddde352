// test-labels: integration concurrency
// The answer readers against answers that hubsim builds from the protocol's field lists, each one
// a mutation of a well-formed answer: ids of every length, counts at their caps, URLs with a zero
// byte, relation blocks short, long and overlapping, the result-0 tails, short and long peer
// records, the tracker cookie, a wrong sequence and a cut at every field. For each, the sinks must
// get exactly the valid sources and then the query's callback its form. Also the engine API's
// query by URL and its cancel.
#include "engine/hub/res_query.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/hub/hub_errors.h"
#include "engine/task/task_manager.h"
#include "hub_engine_env.h"
#include "platform/convert.h"
#include "platform/memory.h"

namespace {

using namespace kxm_test;

const std::string kRefusingCid(40, 'e');  // the relation sink refuses this file

// Null is tested before the length, so a missing buffer shows as "-" and one that is present but
// empty as an empty text. Expected lines rely on this difference.
std::string hex(const u8* data, u32 n) { return data == nullptr ? "-" : n == 0 ? "" : to_hex(data, n); }
// Reads 20 bytes whatever the caller passes, so the pointer must be null or point to a full id.
std::string id_hex(const u8* id) { return hex(id, 20); }
std::string dotted(u32 address) {
    // The buffer starts as zeros and the call is given one byte less than its size, so the text is
    // terminated in any case.
    char text[16] = {};
    yb_inet_ntoa(address, text, sizeof(text) - 1);
    return text;
}

// ---- what the callbacks and sinks got, one line each ----

// line_of for lines of any length (URLs of 2047 bytes, lists of 9999 blocks).
std::string text_of(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass needs a copy taken beforehand. The
    // first pass only measures: with a null buffer and size 0 it returns the length the text would
    // have.
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // One byte more than the text, for the terminator that vsnprintf writes; pop_back() removes it
    // again. A text of 3 characters gets 4 bytes and ends as 3. A negative n, a format error,
    // gives an empty text.
    std::string text(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.pop_back();
    return text;
}

// Callback of all four queries that go to HUB_KIND_SHUB. Every argument is put in the line, so a
// comparison with one expected text covers the values that should stay 0 or null as well. A change
// of this format must be repeated in kShubFailed, kShubNothing, kRelationDone, k2022Line and the
// lines written out in rows().
int shub_recorder(RES_QUERY_REQUESTER* r, i32 result, u8 not_found, u32 word, u64 size, const u8* cid,
                  const u8* gcid, u32 part, const u8* bcids, u32 bcid_length, u32 block_size, u32 flag,
                  const char* suffix, u32 control) {
    // A null suffix shows as "-" and an empty one as nothing after the equals sign; the answers
    // produce both, for instance "-" on failure and an empty text for a 2022 answer of result 2.
    CallbackLog::get().add(text_of("shub r=%d result=%d nf=%u word=%u size=%llu cid=%s gcid=%s part=%u bcids=%s "
                                   "block=%u flag=%u suffix=%s control=%u",
                                   requester_index(r), result, not_found, word, static_cast<unsigned long long>(size),
                                   id_hex(cid).c_str(), id_hex(gcid).c_str(), part, hex(bcids, bcid_length).c_str(),
                                   block_size, flag, suffix != nullptr ? suffix : "-", control));
    return 0;
}

// The BT query has a callback form of its own. The result byte sent by the hub is logged as "hub",
// apart from "result", which is the outcome of the query: a hub result of 0 still arrives with
// result=0.
int bt_recorder(RES_QUERY_REQUESTER* r, i32 result, u8 result_byte, u32 known, u64 size, const u8* cid,
                const u8* gcid, u32 part, const u8* bcids, u32 bcid_length, u32 block_size, u32 control) {
    CallbackLog::get().add(text_of("bt r=%d result=%d hub=%u known=%u size=%llu cid=%s gcid=%s part=%u bcids=%s "
                                   "block=%u control=%u",
                                   requester_index(r), result, result_byte, known,
                                   static_cast<unsigned long long>(size), id_hex(cid).c_str(), id_hex(gcid).c_str(),
                                   part, hex(bcids, bcid_length).c_str(), block_size, control));
    return 0;
}

// Text and length are logged side by side. %s stops at the first zero byte while the length is
// what the reader passed, so a wrong length or a missing terminator shows up as a difference
// between the two. The referrer is printed without a null check; an empty one gives "ref=/0".
int server_sink(RES_QUERY_REQUESTER* r, const char* url, i32 url_length, const char* referrer, i32 referrer_length,
                i32 origin, u8 resource, i32 relation_flag, i32 relation_index) {
    CallbackLog::get().add(text_of("server r=%d url=%s/%d ref=%s/%d origin=%d res=%u rel=%d idx=%d",
                                   requester_index(r), url, url_length, referrer, referrer_length, origin, resource,
                                   relation_flag, relation_index));
    return 0;
}

// The line starts with "peer r=", the callback's own with "peer req=", so the two stay
// distinguishable in one log. "from" names the source: 1 for the peer hub, 3 for the partner CDN,
// 6 for the VIP hub and 0 for the tracker, which passes no GCID.
int peer_sink(RES_QUERY_REQUESTER* r, const char* peer_id, const u8* gcid, u64 size, u32 capability, u32 address,
              u16 tcp_port, u16 udp_port, u8 level, u8 from, u8 priority) {
    CallbackLog::get().add(text_of("peer r=%d id=%s gcid=%s size=%llu cap=%u ip=%s tcp=%u udp=%u level=%u from=%u "
                                   "prio=%u",
                                   requester_index(r), peer_id, id_hex(gcid).c_str(),
                                   static_cast<unsigned long long>(size), capability, dotted(address).c_str(),
                                   tcp_port, udp_port, level, from, priority));
    return 0;
}

// Takes the block list, as the task's sink does; refuses the file with the refusing CID.
int relation_sink(RES_QUERY_REQUESTER* r, const u8* cid, const u8* gcid, u64 size, i32 count,
                  RES_QUERY_RELATION_BLOCK** blocks) {
    // The blocks are written in the order received, without sorting here, so the expected lines
    // also check the order that the reader produced.
    std::string list;
    for (i32 i = 0; i < count; ++i)
        list += text_of("(%llu,%llu,%llu)", static_cast<unsigned long long>((*blocks)[i].position),
                        static_cast<unsigned long long>((*blocks)[i].relation_position),
                        static_cast<unsigned long long>((*blocks)[i].length));
    CallbackLog::get().add(text_of("relation r=%d cid=%s gcid=%s size=%llu blocks=%s", requester_index(r),
                                   id_hex(cid).c_str(), id_hex(gcid).c_str(), static_cast<unsigned long long>(size),
                                   list.c_str()));
    // Returns before the free: a refused list stays with the caller. Logging comes first, so a
    // refused file leaves a relation line but no server lines.
    if (id_hex(cid) == kRefusingCid) return -1;
    // Accepting the file takes over its block list. The caller's pointer is cleared in the same
    // step, so that it cannot use or free the list once more.
    yb_free(*blocks);
    *blocks = nullptr;
    // An index of 5 and not 0, so the server lines prove that the sink's return value is passed
    // on: they carry rel=1 idx=5, while servers outside a relation carry rel=0 idx=0.
    return 5;
}

// ---- the queries answered ----

enum class Ask { kInfo, kNewServer, kServerRes, kRelation, kPhub, kPartnerCdn, kVipHub, kTracker, kBtInfo };

// Gives the hub that answers a query. exchange() uses it for the script, the answer records and
// the idle check alike, so a query mapped to the wrong kind would wait for an answer that is never
// sent. The four queries that share HUB_KIND_SHUB fall to the default.
u32 kind_of(Ask ask) {
    switch (ask) {
    case Ask::kPhub: return HUB_KIND_PHUB;
    case Ask::kPartnerCdn: return HUB_KIND_PARTNER_CDN;
    case Ask::kVipHub: return HUB_KIND_VIP_HUB;
    case Ask::kTracker: return HUB_KIND_TRACKER;
    case Ask::kBtInfo: return HUB_KIND_BT_HUB;
    default: return HUB_KIND_SHUB;
    }
}

// Has to run on the engine, as in exchange(). It uses requester 0 throughout, which is why every
// expected line says r=0 or req=0. The answer codes that belong to the queries are 2022 for kInfo,
// 2024 for kNewServer, 2002 for kServerRes, 2042 for kRelation, 60 for the three peer queries, 236
// for kTracker and 4002 for kBtInfo.
int ask_on_engine(Ask ask) {
    RES_QUERY_REQUESTER* r = &g_requesters[0];
    switch (ask) {
    case Ask::kInfo: return res_query_shub_by_url_newcmd(r, shub_recorder, "http://127.0.0.1/f", nullptr, 1, 0, 0, 0);
    case Ask::kNewServer:
        return res_query_shub_by_resinfo_newcmd(r, shub_recorder, kCid, 0, 1, 0, kGcid, 0, 20, 20, 0, 1);
    case Ask::kServerRes: return res_query_shub_by_url(r, shub_recorder, "http://127.0.0.1/f", nullptr, 0, 1, 0, 0);
    case Ask::kRelation: return relation_res_query_shub(r, shub_recorder, "u", "r", kCid, kGcid, 1, 40, 1);
    case Ask::kPhub: return res_query_phub(r, peer_callback, kCid, kGcid, 1, 20, 4);
    case Ask::kPartnerCdn: return res_query_partner_cdn(r, peer_callback, kCid, kGcid, 1);
    case Ask::kVipHub: return res_query_vip_hub(r, peer_callback, kCid, kGcid, 1, 20, 4);
    case Ask::kTracker: return res_query_tracker(r, tracker_callback, 0, kGcid, 1, 20, 0, 0, 0);
    case Ask::kBtInfo: return res_query_bt_info(r, bt_recorder, kGcid, 0, 0, 0);
    }
    // Reached only by a value outside the enum; exchange() then reports it, since it expects
    // SUCCESS.
    return -1;
}

// The failure line of each callback form.
const std::string kShubFailed =
    "shub r=0 result=-1 nf=0 word=0 size=0 cid=- gcid=- part=0 bcids=- block=0 flag=0 suffix=- control=0";
// Differs from a failure in two places: result=0 and the not-found flag 1. It stands for a valid
// answer of a hub that does not know the file.
const std::string kShubNothing =
    "shub r=0 result=0 nf=1 word=0 size=0 cid=- gcid=- part=0 bcids=- block=0 flag=0 suffix=- control=0";
// A relation query gives its callback no file data; what it found goes through the relation and
// server sinks. The line is therefore the same whether files were found or not, and the lines
// before it make the difference.
const std::string kRelationDone =
    "shub r=0 result=0 nf=0 word=0 size=0 cid=- gcid=- part=0 bcids=- block=0 flag=0 suffix=- control=0";
// Successful peer queries end with value=600, so the 0 here sets a failure apart in that field
// too.
const std::string kPeerFailed = "peer req=0 result=-1 hub=0 value=0";
const std::string kTrackerFailed = "tracker req=0 result=-1 hub=0 value=0 cookie=0";
// The BT query reports a malformed answer as 8196, where the other forms use -1.
const std::string kBtFailed = "bt r=0 result=8196 hub=0 known=0 size=0 cid=- gcid=- part=0 bcids=- block=0 control=0";

const std::string kA = std::string(40, 'a');  // ids of the answers, as hex
const std::string kB = std::string(40, 'b');

// Mirrors the format of peer_sink and must change with it. The size is passed as text, so a row
// can write the tracker's 18446744073709551615 directly.
std::string peer_line(const std::string& id, const std::string& gcid, const std::string& size, u32 cap,
                      const std::string& ip, u32 tcp, u32 udp, u32 level, u32 from, u32 prio) {
    return line_of("peer r=0 id=%s gcid=%s size=%s cap=%u ip=%s tcp=%u udp=%u level=%u from=%u prio=%u", id.c_str(),
                   gcid.c_str(), size.c_str(), cap, ip.c_str(), tcp, udp, level, from, prio);
}

// One mutation and everything it may cause. The lines are compared as a whole and in order, so a
// source too many, one missing or a callback that comes before its sinks fails the row.
struct AnswerRow {
    const char* name;
    Ask ask;
    std::string answer;               // hubsim answer
    std::vector<std::string> lines;   // sinks, then the callback
};

// Fragments of hubsim answers.
const std::string k2022Fields = R"("cid":")" + kA + R"(","size":1000000,"gcid":")" + kB +
                                R"(","block_size":262144,"gcid_part":3,"bcids":")" + std::string(80, 'c') +
                                R"(","control":9)";
// Expects the suffix .apk although k2022Fields does not hold it; the row adds the suffix to the
// fields itself.
const std::string k2022Line = "shub r=0 result=0 nf=0 word=0 size=1000000 cid=" + kA + " gcid=" + kB +
                              " part=3 bcids=" + std::string(80, 'c') + " block=262144 flag=0 suffix=.apk control=9";
const std::string kRecordA = R"({"url":"http://127.0.0.1/a","referrer":"http://127.0.0.1/r","resource":7})";
// The 18 after each URL is its length: 7 for the scheme, 9 for the address and 2 for the path.
const std::string kLineA = "server r=0 url=http://127.0.0.1/a/18 ref=http://127.0.0.1/r/18 origin=0 res=7 rel=0 idx=0";
const std::string kPeerShort =
    R"({"form":"short","peer_id":"ABCDEFGHIJKLMNOP","ip":"127.0.0.5","tcp_port":4000,"capability":69})";
// A record of the long form, with a text of its own called "skipped", which must leave no trace in
// the peer line while the fields after it still land in their places.
const std::string kPeerLong = R"({"peer_id":"QRSTUVWXYZ012345","skipped":"xyz","ip":"127.0.0.6","tcp_port":4001,)"
                              R"("udp_port":5001,"level":2,"priority":3,"capability":106})";
const std::string kTrackerPeers = R"([{"peer_id":"TRACKERPEER00001","ip":"127.0.0.7","tcp_port":80,"udp_port":81,)"
                                  R"("level":1,"priority":2,"capability":3},)"
                                  R"({"peer_id":"TRACKERPEER00002","ip":"127.0.0.8","tcp_port":90,"udp_port":91,)"
                                  R"("level":4,"priority":5,"capability":6}])";

// first, second and length arrive at the sink as position, relation_position and length, so
// block(0, 1, 65536) shows up there as (0,1,65536).
std::string block(u64 first, u64 second, u64 length) {
    return line_of(R"({"first":%llu,"second":%llu,"length":%llu})", static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(second), static_cast<unsigned long long>(length));
}
// "more" is appended as it stands and has to bring its own leading comma, as in ,"text2":"ttt". It
// sets fields beyond the usual ones, or a false record_length that breaks the record.
std::string relation_file(const std::string& cid, const std::string& blocks, const std::string& servers,
                          const std::string& more = "") {
    return R"({"cid":")" + cid + R"(","gcid":")" + kB + R"(","size":77777,"blocks":[)" + blocks + R"(],"servers":[)" +
           servers + "]" + more + "}";
}
// Takes the blocks in the form that relation_sink prints, one (position,relation position,length)
// after the other without separators.
std::string relation_line(const std::string& cid, const std::string& blocks) {
    return "relation r=0 cid=" + cid + " gcid=" + kB + " size=77777 blocks=" + blocks;
}
const std::string kRelServer = R"({"url":"http://127.0.0.1/m","referrer":"","resource":4})";
// The empty referrer gives "ref=/0". The index 5 is what relation_sink returned for the file, so
// this line can only follow an accepted relation.
const std::string kRelServerLine = "server r=0 url=http://127.0.0.1/m/18 ref=/0 origin=0 res=4 rel=1 idx=5";

std::vector<AnswerRow> rows() {
    // Relation blocks are taken in answer order; one shorter than 32768 or overlapping a kept one
    // is dropped. In the first 2042 row (131072,32768) and (0,65536) stay, (32768,65536) begins
    // before 65536 and goes, and 32767 is too short. Touching is allowed: 0 + 32768 meets the
    // block at 32768, while one at 65535 begins a byte before that block's end. In the row with
    // the length 2^64 - 1 a plain sum would wrap from 50000 to 49999 and seem to end before
    // 100000, yet the block must count as overlapping.
    const std::string a = kA;
    // Two kinds of row need a closer look. After a 2022 result 0, a first tail word of 1 needs a
    // second word and a 0 must stand alone; anything else is a failure. In the peer row with three
    // tail bytes these are 00 09 01: the first two are the UDP port, low byte first, so 0x0900,
    // the third is level 1, and priority and capability stay 0. A tail of one byte is read as the
    // capability instead, as in kPeerShort with its 69.
    return {
        // ---- 2022 ----
        {"2022 well formed", Ask::kInfo,
         R"({"code":2022,"result":1,"fields":{)" + k2022Fields + R"(,"suffix":".apk"}})", {k2022Line}},
        {"2022 result 0, tail {1, 7}: the hub knows nothing", Ask::kInfo,
         R"({"code":2022,"result":0,"fields":{"tail":[1,7]}})", {kShubNothing}},
        {"2022 result 0, tail {1}: malformed", Ask::kInfo, R"({"code":2022,"result":0,"fields":{"tail":[1]}})",
         {kShubFailed}},
        {"2022 result 0, tail {0}", Ask::kInfo, R"({"code":2022,"result":0,"fields":{"tail":[0]}})", {kShubNothing}},
        {"2022 result 0, tail {0, 5}: nothing may follow", Ask::kInfo,
         R"({"code":2022,"result":0,"fields":{"tail":[0,5]}})", {kShubFailed}},
        {"2022 result 2: not-found flag 0", Ask::kInfo,
         R"({"code":2022,"result":2,"fields":{"cid":"","gcid":""}})",
         {"shub r=0 result=0 nf=0 word=0 size=0 cid=- gcid=- part=0 bcids=- block=0 flag=0 suffix= control=0"}},
        {"2022 CID of 19 bytes", Ask::kInfo, R"({"code":2022,"result":1,"fields":{"cid":")" + std::string(38, '1') +
                                                 R"("}})", {kShubFailed}},
        {"2022 CID of 21 bytes", Ask::kInfo, R"({"code":2022,"result":1,"fields":{"cid":")" + std::string(42, '1') +
                                                 R"("}})", {kShubFailed}},
        {"2022 GCID of 21 bytes", Ask::kInfo,
         R"({"code":2022,"result":1,"fields":{"gcid":")" + std::string(42, '1') + R"("}})", {kShubFailed}},
        {"2022 suffix of 16 bytes", Ask::kInfo,
         R"({"code":2022,"result":1,"fields":{"suffix":"0123456789abcdef"}})",
         {"shub r=0 result=0 nf=0 word=0 size=0 cid=" + std::string(40, '1') + " gcid=" + std::string(40, '2') +
          " part=0 bcids=- block=0 flag=0 suffix=0123456789abcdef control=0"}},
        {"2022 suffix of 17 bytes", Ask::kInfo,
         R"({"code":2022,"result":1,"fields":{"suffix":"0123456789abcdefg"}})", {kShubFailed}},
        {"2022 wrong sequence", Ask::kInfo,
         R"({"code":2022,"result":1,"seq":"wrong","fields":{)" + k2022Fields + "}}", {kShubFailed}},
        {"an answer of another command's code is no answer: the query fails as on a network error", Ask::kInfo,
         R"({"code":2024,"result":1,"fields":{}})",
         {"shub r=0 result=-1 nf=0 word=2021 size=0 cid=- gcid=- part=0 bcids=- block=0 flag=0 suffix=- control=0"}},
        // ---- 2024 ----
        {"2024: a URL with a zero byte is skipped, the others go to the sink", Ask::kNewServer,
         R"({"code":2024,"result":1,"fields":{"cid":")" + a + R"(","size":5,"gcid":")" + kB +
             R"(","servers":[{"url":"http://127.0.0.1/\u0000b"},)" + kRecordA + "]}}",
         {kLineA, "shub r=0 result=0 nf=0 word=0 size=5 cid=" + a + " gcid=" + kB +
                      " part=0 bcids=- block=0 flag=0 suffix=- control=0"}},
        {"2024 record with bytes beyond its fields", Ask::kNewServer,
         R"({"code":2024,"result":1,"fields":{"cid":"","gcid":"","servers":[{"url":"http://127.0.0.1/a",)"
         R"("referrer":"http://127.0.0.1/r","resource":7,"extra":"0102"}]}})",
         {kLineA, "shub r=0 result=0 nf=0 word=0 size=0 cid=- gcid=- part=0 bcids=- block=0 flag=0 suffix=- "
                  "control=0"}},
        {"2024 record shorter than its fields: nothing to the sink", Ask::kNewServer,
         R"({"code":2024,"result":1,"fields":{"servers":[)" + kRecordA +
             R"(,{"url":"http://127.0.0.1/c","record_length":30}]}})",
         {kShubFailed}},
        {"2024 URL of 2047 bytes", Ask::kNewServer,
         R"({"code":2024,"result":1,"fields":{"cid":"","gcid":"","servers":[{"url":")" + std::string(2047, 'u') +
             R"("}]}})",
         {"server r=0 url=" + std::string(2047, 'u') + "/2047 ref=/0 origin=0 res=0 rel=0 idx=0",
          "shub r=0 result=0 nf=0 word=0 size=0 cid=- gcid=- part=0 bcids=- block=0 flag=0 suffix=- control=0"}},
        {"2024 URL of 2048 bytes", Ask::kNewServer,
         R"({"code":2024,"result":1,"fields":{"servers":[{"url":")" + std::string(2048, 'u') + R"("}]}})",
         {kShubFailed}},
        {"2024 referrer of 2048 bytes", Ask::kNewServer,
         R"({"code":2024,"result":1,"fields":{"servers":[{"referrer":")" + std::string(2048, 'r') + R"("}]}})",
         {kShubFailed}},
        {"2024 result 0", Ask::kNewServer, R"({"code":2024,"result":0,"fields":{}})", {kShubNothing}},
        // ---- 2002 ----
        {"2002 well formed: the second flag byte and the second word", Ask::kServerRes,
         R"({"code":2002,"result":1,"fields":{"size":4096,"cid":")" + a + R"(","gcid":")" + kB +
             R"(","block_size":16384,"gcid_part":1,"bcids":"dd","control":12,"flag":5,"suffix":".iso",)"
             R"("servers":[)" + kRecordA + "]}}",
         {kLineA, "shub r=0 result=0 nf=0 word=0 size=4096 cid=" + a + " gcid=" + kB +
                      " part=1 bcids=dd block=16384 flag=5 suffix=.iso control=12"}},
        {"2002 suffix of 15 bytes", Ask::kServerRes,
         R"({"code":2002,"result":3,"fields":{"cid":"","gcid":"","suffix":"0123456789abcde"}})",
         {"shub r=0 result=0 nf=0 word=0 size=0 cid=- gcid=- part=0 bcids=- block=0 flag=0 suffix=0123456789abcde "
          "control=0"}},
        {"2002 suffix of 16 bytes", Ask::kServerRes,
         R"({"code":2002,"result":1,"fields":{"suffix":"0123456789abcdef","servers":[)" + kRecordA + "]}}",
         {kShubFailed}},
        {"2002 result 0", Ask::kServerRes, R"({"code":2002,"result":0,"fields":{}})", {kShubNothing}},
        // ---- 2042 ----
        {"2042: short and overlapping blocks refused, the rest sorted, servers with the index", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" +
             relation_file(a,
                           block(131072, 9, 32768) + "," + block(0, 1, 65536) + "," + block(32768, 2, 65536) + "," +
                               block(200000, 3, 32767),
                           kRelServer + "," + kRelServer) +
             "]}}",
         {relation_line(a, "(0,1,65536)(131072,9,32768)"), kRelServerLine, kRelServerLine, kRelationDone}},
        {"2042: blocks of 32767 bytes or less give no relation", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" +
             relation_file(a, block(0, 0, 32767) + "," + block(40000, 0, 100), kRelServer) + "]}}",
         {kRelationDone}},
        {"2042: a related file without servers gives no relation", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" + relation_file(a, block(0, 0, 32768), "") + "]}}",
         {kRelationDone}},
        {"2042: a file the sink refuses keeps its servers back", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" + relation_file(kRefusingCid, block(0, 0, 40000), kRelServer) +
             "," + relation_file(a, block(10, 0, 40000), kRelServer) + "]}}",
         {relation_line(kRefusingCid, "(0,0,40000)"), relation_line(a, "(10,0,40000)"), kRelServerLine,
          kRelationDone}},
        {"2042: a block ending exactly where the next begins is kept", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" +
             relation_file(a, block(32768, 0, 32768) + "," + block(0, 0, 32768) + "," + block(65535, 0, 32768),
                           kRelServer) +
             "]}}",
         {relation_line(a, "(0,0,32768)(32768,0,32768)"), kRelServerLine, kRelationDone}},
        {"2042: a block whose end passes 2^64 overlaps what lies after it", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" +
             relation_file(a, block(100000, 0, 32768) + "," + block(50000, 0, 18446744073709551615ull),
                           kRelServer) +
             "]}}",
         {relation_line(a, "(100000,0,32768)"), kRelServerLine, kRelationDone}},
        {"2042 relation CID of 0 bytes", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" + relation_file("", block(0, 0, 40000), kRelServer) + "]}}",
         {kShubFailed}},
        {"2042 no block record", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" + relation_file(a, "", kRelServer) + "]}}", {kShubFailed}},
        {"2042 text of 1015 bytes", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" +
             relation_file(a, block(0, 0, 40000), kRelServer, R"(,"text1":")" + std::string(1015, 't') + "\"") + "]}}",
         {relation_line(a, "(0,0,40000)"), kRelServerLine, kRelationDone}},
        {"2042 text of 1016 bytes", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" +
             relation_file(a, block(0, 0, 40000), kRelServer, R"(,"text1":")" + std::string(1016, 't') + "\"") + "]}}",
         {kShubFailed}},
        {"2042 second text of 16 bytes", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" +
             relation_file(a, block(0, 0, 40000), kRelServer, R"(,"text2":")" + std::string(16, 't') + "\"") + "]}}",
         {kShubFailed}},
        {"2042 malformed second file: nothing of the first either", Ask::kRelation,
         R"({"code":2042,"result":1,"fields":{"files":[)" + relation_file(a, block(0, 0, 40000), kRelServer) + "," +
             relation_file(a, block(0, 0, 40000), kRelServer, R"(,"record_length":8)") + "]}}",
         {kShubFailed}},
        {"2042 result 0 with its two words", Ask::kRelation, R"({"code":2042,"result":0,"fields":{"tail":[0,0]}})",
         {kRelationDone}},
        {"2042 result 0 with one word", Ask::kRelation, R"({"code":2042,"result":0,"fields":{"tail":[1]}})",
         {kShubFailed}},
        {"2042 wrong sequence", Ask::kRelation,
         R"({"code":2042,"result":1,"seq":"wrong","fields":{"files":[]}})", {kShubFailed}},
        // ---- 60 ----
        {"60: a short record (capability byte) and a long one, from the peer hub", Ask::kPhub,
         R"({"code":60,"result":0,"fields":{"gcid":")" + kB + R"(","size":12345,"peers":[)" + kPeerShort + "," +
             kPeerLong + "]}}",
         {peer_line("ABCDEFGHIJKLMNOP", kB, "12345", 69, "127.0.0.5", 4000, 0, 0, 1, 0),
          peer_line("QRSTUVWXYZ012345", kB, "12345", 106, "127.0.0.6", 4001, 5001, 2, 1, 3),
          "peer req=0 result=0 hub=0 value=600"}},
        {"60 from the partner CDN", Ask::kPartnerCdn,
         R"({"code":60,"result":0,"fields":{"gcid":")" + kB + R"(","peers":[)" + kPeerShort + "]}}",
         {peer_line("ABCDEFGHIJKLMNOP", kB, "0", 69, "127.0.0.5", 4000, 0, 0, 3, 0),
          "peer req=0 result=0 hub=0 value=600"}},
        {"60 from the VIP hub", Ask::kVipHub,
         R"({"code":60,"result":0,"fields":{"gcid":")" + kB + R"(","peers":[)" + kPeerShort + "]}}",
         {peer_line("ABCDEFGHIJKLMNOP", kB, "0", 69, "127.0.0.5", 4000, 0, 0, 6, 0),
          "peer req=0 result=0 hub=0 value=600"}},
        {"60: a record with bytes beyond its fields", Ask::kPhub,
         R"({"code":60,"result":0,"fields":{"peers":[{"peer_id":"ABCDEFGHIJKLMNOP","capability":1,"extra":"ffff"}]}})",
         {peer_line("ABCDEFGHIJKLMNOP", std::string(40, '2'), "0", 1, "127.0.0.1", 0, 0, 0, 1, 0),
          "peer req=0 result=0 hub=0 value=600"}},
        {"60: a record of only three tail bytes takes what is there", Ask::kPhub,
         R"({"code":60,"result":0,"fields":{"peers":[{"form":"short","peer_id":"ABCDEFGHIJKLMNOP","extra":"0901"}]}})",
         {peer_line("ABCDEFGHIJKLMNOP", std::string(40, '2'), "0", 0, "127.0.0.1", 0, 0x0900, 1, 1, 0),
          "peer req=0 result=0 hub=0 value=600"}},
        {"60: a peer id of 15 characters: no peer at all", Ask::kPhub,
         R"({"code":60,"result":0,"fields":{"peers":[)" + kPeerShort + R"(,{"peer_id":"ABCDEFGHIJKLMNO"}]}})",
         {kPeerFailed}},
        {"60: a peer id with a zero byte in it", Ask::kPhub,
         R"({"code":60,"result":0,"fields":{"peers":[{"peer_id":"ABCDEFGH\u0000JKLMNOP"}]}})", {kPeerFailed}},
        {"60: a peer id of 17 characters", Ask::kPhub,
         R"({"code":60,"result":0,"fields":{"peers":[{"peer_id":"ABCDEFGHIJKLMNOPQ"}]}})", {kPeerFailed}},
        {"60: a record running past the end ends the peers quietly", Ask::kPhub,
         R"({"code":60,"result":0,"fields":{"peers":[)" + kPeerShort + R"(,{"record_length":5000}]}})",
         {peer_line("ABCDEFGHIJKLMNOP", std::string(40, '2'), "0", 69, "127.0.0.5", 4000, 0, 0, 1, 0),
          "peer req=0 result=0 hub=0 value=600"}},
        {"60 without its closing u32 and u16", Ask::kPhub,
         R"({"code":60,"result":0,"fields":{"no_tail":true,"peers":[)" + kPeerShort + "]}}", {kPeerFailed}},
        {"60 GCID of 0 bytes", Ask::kPhub, R"({"code":60,"result":0,"fields":{"gcid":""}})", {kPeerFailed}},
        {"60 CID of 0 bytes", Ask::kPhub, R"({"code":60,"result":0,"fields":{"cid":""}})",
         {"peer req=0 result=0 hub=0 value=600"}},
        {"60 result 1 ends the answer", Ask::kPhub, R"({"code":60,"result":1})",
         {"peer req=0 result=0 hub=1 value=600"}},
        {"60 result 1 followed by bytes", Ask::kPhub, R"({"code":60,"result":1,"body":"00"})", {kPeerFailed}},
        {"60 wrong sequence", Ask::kPhub, R"({"code":60,"result":0,"seq":"wrong","fields":{}})", {kPeerFailed}},
        // ---- 236 ----
        {"236: both peers from 0 with size all ones; the cookie after the records", Ask::kTracker,
         R"({"code":236,"result":3,"fields":{"cookie":4242,"peers":)" + kTrackerPeers + "}}",
         {peer_line("TRACKERPEER00001", "-", "18446744073709551615", 3, "127.0.0.7", 80, 81, 1, 0, 2),
          peer_line("TRACKERPEER00002", "-", "18446744073709551615", 6, "127.0.0.8", 90, 91, 4, 0, 5),
          "tracker req=0 result=0 hub=3 value=600 cookie=4242"}},
        {"236: a peer id of 15 characters", Ask::kTracker,
         R"({"code":236,"result":0,"fields":{"peers":[{"peer_id":"TRACKERPEER0000","id_length":15}]}})",
         {kTrackerFailed}},
        {"236: a peer id with a zero byte in it", Ask::kTracker,
         R"({"code":236,"result":0,"fields":{"peers":[{"peer_id":"TRACKERPEER0000\u0000"}]}})", {kTrackerFailed}},
        {"236: a record cut short", Ask::kTracker, R"({"code":236,"result":0,"fields":{"count":2,"peers":[{}]}})",
         {kTrackerFailed}},
        {"236 without its last u16", Ask::kTracker,
         R"({"code":236,"result":0,"truncate":12,"fields":{"cookie":1}})", {kTrackerFailed}},
        {"236 wrong sequence", Ask::kTracker, R"({"code":236,"result":0,"seq":"wrong","fields":{}})",
         {kTrackerFailed}},
        // ---- 4002 ----
        {"4002 well formed", Ask::kBtInfo,
         R"({"code":4002,"result":1,"fields":{"known":2,"size":99,"cid":")" + a + R"(","gcid":")" + kB +
             R"(","block_size":65536,"gcid_part":4,"control":8,"bcids":"0a0b"}})",
         {"bt r=0 result=0 hub=1 known=2 size=99 cid=" + a + " gcid=" + kB +
          " part=4 bcids=0a0b block=65536 control=8"}},
        {"4002 result 0", Ask::kBtInfo, R"({"code":4002,"result":0})",
         {"bt r=0 result=0 hub=0 known=0 size=0 cid=- gcid=- part=0 bcids=- block=0 control=0"}},
        {"4002 the hub knows nothing", Ask::kBtInfo, R"({"code":4002,"result":1,"fields":{"known":0}})",
         {"bt r=0 result=0 hub=1 known=0 size=0 cid=- gcid=- part=0 bcids=- block=0 control=0"}},
        {"4002 GCID of 0 bytes", Ask::kBtInfo, R"({"code":4002,"result":1,"fields":{"gcid":""}})",
         {"bt r=0 result=0 hub=1 known=1 size=0 cid=" + std::string(40, '1') +
          " gcid=- part=0 bcids=- block=0 control=0"}},
        {"4002 CID of 0 bytes", Ask::kBtInfo, R"({"code":4002,"result":1,"fields":{"cid":""}})", {kBtFailed}},
        {"4002 fewer BCID bytes than announced", Ask::kBtInfo,
         R"({"code":4002,"result":1,"fields":{"bcids":"0a0b","bcid_length":3}})", {kBtFailed}},
        {"4002 wrong sequence", Ask::kBtInfo, R"({"code":4002,"result":1,"seq":"wrong","fields":{}})", {kBtFailed}},
    };
}

// Fixture with a started engine whose enrolment is already over, so the next request to any hub is
// the one the test makes. Its sinks and callbacks write into one shared log, which exchange()
// clears, fills with one query's outcome and returns. The tests thus run many queries through one
// engine, one after the other.
class HubAnswer : public HubSimTest {
protected:
    void SetUp() override {
        HubSimTest::SetUp();
        // The enrol of the start is answered, and its answer discarded.
        ASSERT_TRUE(sim_->script(HUB_KIND_SHUB, R"([{"code":1006,"result":0,"body":"0102"}])"));
        start(hub_settings(sim_, {}, closed_loopback_port()));
        ASSERT_TRUE(sim_->wait("answer", HUB_KIND_SHUB, 1));
        // The answer record only says that hubsim has sent it. Waiting for the idle device makes
        // sure the engine has finished with the exchange before the first query goes out.
        ASSERT_TRUE(eventually([&] { return view(HUB_KIND_SHUB).idle(); }));
        // The order is server, peer, relation. All three are set, so whatever an answer yields is
        // logged.
        on_engine([] { return res_query_register_add_resource_handler(server_sink, peer_sink, relation_sink); });
        CallbackLog::get().clear();
    }
    void TearDown() override {
        // The sinks are taken out on the engine while it still runs, hence before the base class's
        // teardown.
        on_engine([] { return res_query_register_add_resource_handler(nullptr, nullptr, nullptr); });
        HubSimTest::TearDown();
    }
    // Asks, lets hubsim answer with `answer`, and returns what the sinks and the callback got once
    // the device is done with it.
    std::vector<std::string> exchange(Ask ask, const std::string& answer) {
        const u32 kind = kind_of(ask);
        CallbackLog::get().clear();
        // Records pile up over the whole test, so the wait below is for one more than there were
        // before. The enrol counts as well: the first query to HUB_KIND_SHUB waits for answer
        // number 2.
        const size_t answered = sim_->records("answer", static_cast<int>(kind)).size();
        // The script must be set before the query is sent, or hubsim could meet the request
        // without this answer. EXPECT is used throughout because the method returns a value, so
        // after a failure it still goes on to return the log.
        EXPECT_TRUE(sim_->script(kind, "[" + answer + "]"));
        // Remains -99 if the lambda does not run, which the check for SUCCESS then reports.
        int ret = -99;
        on_engine([&] {
            ret = ask_on_engine(ask);
            return 0;
        });
        EXPECT_EQ(ret, SUCCESS);
        EXPECT_TRUE(sim_->wait("answer", static_cast<int>(kind), static_cast<int>(answered + 1)));
        // Sinks and callback are called while the answer is being read, after hubsim has recorded
        // it as sent. Taking the log before the device is idle could miss lines, and an unwanted
        // extra line would go unnoticed.
        EXPECT_TRUE(eventually([&] { return view(kind).idle(); }));
        return CallbackLog::get().lines();
    }
};

TEST_F(HubAnswer, Mutations) {
    // All rows share one engine and one requester, so a row also checks that the failure before it
    // left nothing behind that disturbs the next query. A mismatch does not end the loop.
    for (const AnswerRow& row : rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(exchange(row.ask, row.answer), row.lines);
    }
}

// Record counts at their caps: 9999 server records (and block records) are read, 10000 are not; a
// relation file has at most 59 servers.
TEST_F(HubAnswer, CountCaps) {
    // Repeats a record with commas between the copies and none at the end; a count of 0 gives an
    // empty list.
    auto records = [](int count, const std::string& one) {
        std::string list;
        for (int i = 0; i < count; ++i) list += (i > 0 ? "," : "") + one;
        return list;
    };
    auto count_of = [](const std::vector<std::string>& lines, const std::string& prefix) {
        size_t n = 0;
        // The comparison yields 0 or 1, which is added directly. Only the start of a line is
        // compared, so the fields after the prefix do not matter.
        for (const std::string& line : lines) n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    };
    const std::string server = R"({"url":"u"})";
    std::vector<std::string> lines =
        exchange(Ask::kNewServer, R"({"code":2024,"result":1,"fields":{"servers":[)" + records(9999, server) + "]}}");
    // The blank at the end of the prefix closes the length, so "url=u/1 " does not match a length
    // such as 10.
    EXPECT_EQ(count_of(lines, "server r=0 url=u/1 "), 9999u);
    // The first 20 characters reach up to "nf" and so show result=0 without fixing the file's
    // other fields.
    EXPECT_EQ(lines.back().substr(0, 20), "shub r=0 result=0 nf");
    // The list is not cut down to 9999: the whole answer fails, and the single expected line shows
    // that no server reached the sink.
    EXPECT_EQ(exchange(Ask::kNewServer,
                       R"({"code":2024,"result":1,"fields":{"servers":[)" + records(10000, server) + "]}}"),
              std::vector<std::string>{kShubFailed});
    EXPECT_EQ(exchange(Ask::kServerRes,
                       R"({"code":2002,"result":1,"fields":{"servers":[)" + records(10000, server) + "]}}"),
              std::vector<std::string>{kShubFailed});

    // 9999 blocks, each 32768 long and after the one before: all kept.
    std::string blocks;
    // Block i begins at i * 32768, exactly where the one before ends, and has the smallest length
    // accepted. So 9999 blocks stay although they leave no gap: the last runs from 327614464 to
    // 327647232.
    for (int i = 0; i < 9999; ++i) blocks += (i > 0 ? "," : "") + block(static_cast<u64>(i) * 32768, 0, 32768);
    lines = exchange(Ask::kRelation, R"({"code":2042,"result":1,"fields":{"files":[)" +
                                         relation_file(kA, blocks, records(59, kRelServer)) + "]}}");
    // One relation line, 59 servers and the callback make 61 lines. ASSERT, because the checks
    // below access the first and the last line.
    ASSERT_EQ(lines.size(), 1u + 59u + 1u);
    // relation_sink opens one parenthesis per block, so counting them counts the blocks kept.
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '('), 9999);
    EXPECT_EQ(count_of(lines, kRelServerLine), 59u);
    EXPECT_EQ(lines.back(), kRelationDone);
    // The added block lies at 2^40, far beyond the others, and is long enough. It would be kept if
    // only overlap and length mattered, so the failure can only come from the count of 10000.
    EXPECT_EQ(exchange(Ask::kRelation, R"({"code":2042,"result":1,"fields":{"files":[)" +
                                           relation_file(kA, blocks + "," + block(1ull << 40, 0, 32768), kRelServer) +
                                           "]}}"),
              std::vector<std::string>{kShubFailed});
    // One server above the cap of 59 fails the answer as a whole, with no relation line either.
    EXPECT_EQ(exchange(Ask::kRelation, R"({"code":2042,"result":1,"fields":{"files":[)" +
                                           relation_file(kA, block(0, 0, 32768), records(60, kRelServer)) + "]}}"),
              std::vector<std::string>{kShubFailed});
}

// An answer cut inside any of its fields: a peer record cut short ends the peers that came before
// it; every other cut is a malformed answer.
TEST_F(HubAnswer, CutAtEveryField) {
    // A valid answer together with the line its callback must give once it is cut; the three
    // callback forms and the tracker's differ in that line.
    struct Base {
        Ask ask;
        std::string answer;
        std::string failed;
    };
    const std::vector<Base> bases = {
        {Ask::kInfo, R"({"code":2022,"result":1,"fields":{)" + k2022Fields + R"(,"suffix":".apk"}})", kShubFailed},
        {Ask::kNewServer, R"({"code":2024,"result":1,"fields":{"servers":[)" + kRecordA + "," + kRecordA + "]}}",
         kShubFailed},
        {Ask::kServerRes, R"({"code":2002,"result":1,"fields":{"bcids":"aa","suffix":"s","servers":[)" + kRecordA +
                              "]}}",
         kShubFailed},
        {Ask::kRelation, R"({"code":2042,"result":1,"fields":{"files":[)" +
                             relation_file(kA, block(0, 0, 40000) + "," + block(40000, 0, 40000), kRelServer) + "]}}",
         kShubFailed},
        {Ask::kPhub, R"({"code":60,"result":0,"fields":{"peers":[)" + kPeerShort + "," + kPeerLong + "]}}",
         kPeerFailed},
        {Ask::kTracker, R"({"code":236,"result":0,"fields":{"cookie":9,"peers":)" + kTrackerPeers + "}}",
         kTrackerFailed},
        {Ask::kBtInfo, R"({"code":4002,"result":1,"fields":{"bcids":"0a0b"}})", kBtFailed},
    };
    size_t cuts = 0;
    for (const Base& base : bases) {
        // The answer whole, as the reference for the cuts inside peer records.
        const std::vector<std::string> whole = exchange(base.ask, base.answer);
        ASSERT_FALSE(whole.empty());
        ASSERT_NE(whole.back(), base.failed);
        for (const HubSim::FieldSpan& field : sim_->describe(base.answer)) {
            SCOPED_TRACE(base.answer.substr(0, 40) + " cut in " + field.name);
            std::string cut = base.answer;
            // Goes in before the closing brace, so {"code":60} becomes {"code":60,"truncate":N}.
            // With N at one less than the field's end, the field loses its last byte and
            // everything after it is missing.
            cut.insert(cut.size() - 1, ",\"truncate\":" + std::to_string(field.end - 1));
            std::vector<std::string> expected = {base.failed};
            // Only the records of the peer hub's answer are lenient. The tracker's answer, which
            // has peers too, must fail at every cut, and so must a cut outside the records of code
            // 60.
            if (base.ask == Ask::kPhub && field.name.compare(0, 5, "peer[") == 0) {
                // stoul stops at the closing bracket, so a name that starts with "peer[1]" gives
                // 1, the number of whole records before the cut.
                const size_t before = std::stoul(field.name.substr(5));
                // The whole answer logged one line per peer and then the callback. A cut in record
                // 1 must therefore leave the line of record 0 and the callback's unchanged success
                // line; a cut in record 0 leaves the callback's alone.
                expected.assign(whole.begin(), whole.begin() + static_cast<long>(before));
                expected.push_back(whole.back());
            }
            EXPECT_EQ(exchange(base.ask, cut), expected);
            ++cuts;
        }
    }
    // Guards against a describe() that returns few fields or none, with which the loops above
    // would pass without testing anything.
    EXPECT_GT(cuts, 150u);
}

// The engine API's query: posted as the API posts it, it goes out as 2001 and its answer reaches
// the server sink and the callback; a cancelled query is heard of no more.
TEST_F(HubAnswer, EngineApiQueryByUrl) {
    // Both lambdas below capture by reference, so later changes to query.url take effect at the
    // next post(). The requester is the one the log reports as r=0.
    TM_SHUB_QUERY query = {"http://127.0.0.1/f", "http://127.0.0.1/r", shub_recorder, &g_requesters[0]};
    RES_QUERY_REQUESTER* named = nullptr;
    // Goes through tm_post_function and not through on_engine, so the parameter block and the
    // passing back of the result are tested too. The value returned is that of the query function:
    // SUCCESS, or -1 for a refused URL.
    auto post = [&] {
        TM_QUERY_SHUB_PARAM p{};
        p.query = &query;
        p.out_requester = &named;
        return tm_post_function(tm_query_shub_by_url, &p.call, &p.call.event, &p.call.result);
    };
    // Names the requester alone; the query is found through it.
    auto cancel = [&] {
        TM_QUERY_SHUB_CANCEL_PARAM p{};
        p.requester = &g_requesters[0];
        return tm_post_function(tm_query_shub_cancel, &p.call, &p.call.event, &p.call.result);
    };
    ASSERT_TRUE(sim_->script(HUB_KIND_SHUB, R"([{"code":2002,"result":1,"fields":{"size":7,"cid":"","gcid":"",)"
                                            R"("servers":[)" + kRecordA + "]}}]"));
    ASSERT_EQ(post(), SUCCESS);
    EXPECT_EQ(named, &g_requesters[0]);
    // The second answer, as the enrol of SetUp was the first.
    ASSERT_TRUE(sim_->wait("answer", HUB_KIND_SHUB, 2));
    // The scripted suffix is left out, and with code 2002 it arrives as an empty text, not as the
    // "-" of a null pointer. The server line has to come before the callback's.
    EXPECT_EQ(CallbackLog::get().wait(2),
              (std::vector<std::string>{kLineA, "shub r=0 result=0 nf=0 word=0 size=7 cid=- gcid=- part=0 bcids=- "
                                                "block=0 flag=0 suffix= control=0"}));
    std::vector<JsonValue> requests = sim_->records("request", HUB_KIND_SHUB);
    ASSERT_EQ(requests.size(), 2u);
    // Index 1, because the enrol request stands at index 0.
    json_object* cmd = json_field(requests[1].get(), "cmd");
    EXPECT_EQ(json_int(requests[1].get(), "command"), 2001);
    EXPECT_EQ(json_int(cmd, "flags"), 2);
    EXPECT_EQ(json_int(cmd, "value1"), 1);
    EXPECT_EQ(json_text(cmd, "referrer"), "http://127.0.0.1/r");

    // Cancelled while the hub takes its time: the answer is read by nobody.
    CallbackLog::get().clear();
    // The delay keeps the answer back long enough for the cancel to arrive while the query is
    // still open.
    ASSERT_TRUE(sim_->script(HUB_KIND_SHUB, R"([{"code":2002,"result":0,"delay":0.3,"fields":{}}])"));
    ASSERT_EQ(post(), SUCCESS);
    // Waits until the hub has the request; without it the cancel might meet a query that has not
    // been sent yet.
    ASSERT_TRUE(sim_->wait("request", HUB_KIND_SHUB, 3));
    EXPECT_EQ(cancel(), SUCCESS);
    // The first cancel removed the query, so the second finds none for this requester and reports
    // -1.
    EXPECT_EQ(cancel(), -1) << "nothing left of it";
    // Lets hubsim finish its answer before the log is read. Checked earlier, an empty log would
    // only mean that the answer had not come yet.
    ASSERT_TRUE(sim_->wait("answer", HUB_KIND_SHUB, 3));
    EXPECT_TRUE(eventually([&] { return view(HUB_KIND_SHUB).idle(); }));
    // Neither a sink nor the callback may run after a cancel, not even to report a failure.
    EXPECT_TRUE(CallbackLog::get().lines().empty());

    // A URL the hub protocol cannot carry is refused at once.
    query.url = nullptr;
    EXPECT_EQ(post(), -1);
    // One byte above the longest URL accepted in answers, 2047. The string has to outlive the
    // post() below, as the query holds just its pointer.
    const std::string long_url(2048, 'u');
    query.url = long_url.c_str();
    EXPECT_EQ(post(), -1);
}

}  // namespace
