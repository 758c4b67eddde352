// test-labels: unit concurrency
// How sources enter a connect manager: the adders' codes and duplicate rules, the global cap, the
// idle peer order, the CDN list with its per-origin limit and the pipes opened at once, incoming
// peers taking over their copies, and the report counters under a private and a public local
// address. Scripted kinds stand in for the protocol modules.
#include "engine/connect/connect_manager_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/connect/http_resource.h"
#include "engine/data/engine_errors.h"
#include "platform/net_info.h"
#include "tests/engine/connect/connect_manager_env.h"

namespace {

using namespace kxm_test;

// The bytes not listed are zero. Both peer helpers pass this same value, so two test peers differ
// by what the Peer struct says about them, not by their content id.
const u8 kGcid[20] = {1, 2, 3};
const u8 kInfoHash[20] = {9, 8, 7};

// The file index -1 addresses the manager itself rather than a sub manager, and no referer is
// sent. The created source is handed back through out when a test needs to look at it.
int add_origin(CONNECT_MANAGER* cm, const std::string& url, RESOURCE** out = nullptr) {
    return cm_add_origin_server_resource(cm, -1, url.data(), static_cast<u32>(url.size()), nullptr, 0, out);
}
// Tests write {peer_id("AA")} and let the initialisers fill the rest. Two defaulted peers
// therefore share an address and have a level x priority product of 1, so a test whose rule looks
// at address or order must set those fields itself.
struct Peer {
    std::string id;
    u8 capability = 0;
    u8 level = 1;
    u8 from = P2P_FROM_PHUB;
    u8 priority = 1;
    u32 ip = ipv4(10, 0, 0, 1);
    u16 port = 3000;
};
// A dropped peer can also answer SUCCESS here, as the cap and reachability tests show, so callers
// check the list sizes besides the code.
int add_peer(CONNECT_MANAGER* cm, const Peer& p, i32 file_index = -1) {
    return cm_add_active_peer_resource(cm, file_index, p.id.c_str(), kGcid, 1000000, p.capability, p.ip, p.port, 4000,
                                       p.level, p.from, p.priority);
}
// The CDN adder takes no priority, so p.priority has no effect on this path. The identity test
// sees 255 on a CDN-manager peer although the struct says 1.
int add_cdn_peer(CONNECT_MANAGER* cm, const Peer& p, i32 file_index = -1) {
    return cm_add_cdn_peer_resource(cm, file_index, p.id.c_str(), kGcid, 1000000, p.capability, p.ip, p.port, 4000,
                                    p.level, p.from);
}

// What the P2P module hands over for an incoming connection: a source and a pipe on it.
struct Incoming {
    // Plain pointers without a destructor: once cm_add_passive_peer answers SUCCESS the manager
    // owns both objects, and after an error the test has to call release().
    RESOURCE* resource = nullptr;
    DATA_PIPE* pipe = nullptr;
    // param.peer_id borrows the text of id, which is valid for the duration of this constructor.
    // The source is created first because the pipe is created on it.
    explicit Incoming(const std::string& id) {
        RESOURCE_PARAM param = {};
        param.peer_id = id.c_str();
        param.from = P2P_FROM_PASSIVE;
        rk_resource_create(RESOURCE_TYPE_P2P, &param, &resource);
        // Starting at 0 makes a takeover visible: the limit of 7 that PassivePeerTakeover finds
        // later can then only have come from the idle copy.
        set_resource_max_retry_time(resource, 0);
        pk_pipe_create(PIPE_TYPE_P2P, nullptr, resource, &pipe);
    }
    // After a refusal both are the caller's to release.
    void release() {
        // The pipe was created on the source, so it is closed before that source is destroyed.
        pk_pipe_close(pipe);
        rk_resource_destroy(&resource);
    }
};

class ConnectSources : public kxm_test::ConnectManagerTest {};

// One manager takes a sequence of sources; each step's code and what the lists hold afterwards.
TEST_F(ConnectSources, AdderCodesAndDuplicateRules) {
    start();
    // An ASSERT_ macro returns from the function it stands in, which here is the lambda.
    // Statements after run() in a test body are still reached when one fails.
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        CONNECT_MANAGER* cm = &t.cm;
        // The sizes are running totals after the step, not growth. The adder is stored as a
        // closure so that it runs in the loop and not while the table is built.
        struct Step {
            std::function<int()> add;
            int code;
            u32 idle_servers, idle_peers;
            const char* why;
        };
        // The order matters: each duplicate step needs the source an earlier step added, and an
        // inserted step shifts all later totals. 0x00FFFFFF is treated as a low id and 0x01020304
        // as a high one. The low id is dropped twice and still accepted the third time, so a
        // dropped source leaves no key behind.
        const Step steps[] = {
            {[&] { return add_origin(cm, "http://host/a.zip"); }, 0, 1, 0, "the origin"},
            {[&] { return add_origin(cm, "http://host/a.zip"); }, CM_ERR_SERVER_RES_EXISTS, 1, 0, "the origin twice"},
            {[&] { return add_mirror(cm, "HTTP://host/a.zip"); }, CM_ERR_SERVER_RES_EXISTS, 1, 0,
             "the scheme is compared without case"},
            {[&] { return add_mirror(cm, "http://HOST/a.zip"); }, 0, 2, 0, "the rest of the URL with case"},
            {[&] { return add_mirror(cm, "ftp://host/a.zip"); }, 0, 3, 0, "an ftp mirror"},
            {[&] { return add_origin(cm, "ed2k://|file|a.zip|10|0123|/"); }, KX_ERR_BAD_URL, 3, 0,
             "an origin no server kind speaks"},
            {[&] { return add_mirror(cm, "ed2k://|file|a.zip|10|0123|/"); }, 0, 3, 0, "the same as a mirror adds nothing"},
            {[&] { return add_peer(cm, {peer_id("AA")}); }, 0, 3, 1, "a peer"},
            {[&] { return add_peer(cm, {peer_id("AA")}); }, CM_ERR_PEER_RES_EXISTS, 3, 1, "the peer twice"},
            {[&] { return cm_add_bt_resource(cm, ipv4(10, 0, 0, 2), 6881, kInfoHash); }, 0, 3, 2, "a BitTorrent peer"},
            {[&] { return cm_add_bt_resource(cm, ipv4(10, 0, 0, 2), 6881, kInfoHash); }, CM_ERR_BT_RES_EXISTS, 3, 2,
             "the BitTorrent peer twice"},
            {[&] { return cm_add_emule_resource(cm, 0x01020304, 4662, 0, 0); }, 0, 3, 3, "a high-id eMule source"},
            {[&] { return cm_add_emule_resource(cm, 0x01020304, 4662, 0, 0); }, CM_ERR_EMULE_RES_EXISTS, 3, 3,
             "the eMule source twice"},
            {[&] { return cm_add_emule_resource(cm, 0x00FFFFFF, 4662, 0, 4661); }, 0, 3, 3,
             "a low id without server address is dropped"},
            {[&] { return cm_add_emule_resource(cm, 0x00FFFFFF, 4662, ipv4(10, 0, 0, 9), 0); }, 0, 3, 3,
             "a low id without server port is dropped"},
            {[&] { return cm_add_emule_resource(cm, 0x00FFFFFF, 4662, ipv4(10, 0, 0, 9), 4661); }, 0, 3, 4,
             "a low id with its server"},
            {[&] { return add_mirror(cm, "http://host/b.zip", 5); }, 0, 3, 4, "no sub manager 5: nothing"},
        };
        // The adder runs before the sizes are read. EXPECT lets the sequence go on after a
        // mismatch, so one wrong step can make the totals of the following steps fail too; the
        // first message is the one to read.
        for (const Step& s : steps) {
            EXPECT_EQ(s.add(), s.code) << s.why;
            EXPECT_EQ(cm->idle_server_res_list.size, s.idle_servers) << s.why;
            EXPECT_EQ(cm->idle_peer_res_list.size, s.idle_peers) << s.why;
        }
        // Three servers and four peers make 7. The engine-wide count is equal because no other
        // manager holds sources here.
        EXPECT_EQ(cm->res_num, 7u);
        EXPECT_EQ(cm_get_global_res_num(), 7u);
        // The two refused duplicates and the mirror meant for sub manager 5 are not in this
        // number, so the manager lookup and the duplicate check both come before the count.
        EXPECT_EQ(cm->report.server_res_added, 5u) << "origin, two mirrors and both ed2k texts, counted before their "
                                                    "scheme is looked at";
        ASSERT_NE(cm->origin_res, nullptr);
        EXPECT_EQ(fake(cm->origin_res)->is_origin, 1u);
        EXPECT_EQ(fake(sources_of(&cm->idle_server_res_list)[1])->is_origin, 0u);
        EXPECT_EQ(t.release(), SUCCESS);
        // The count is read while the TestTask still exists, which shows that release() lowers it
        // and not the end of the object's scope.
        EXPECT_EQ(cm_get_global_res_num(), 0u) << "released sources leave the engine-wide count";
    });
}

// The key takes a lower-cased copy; the caller's text and the new source keep what was given
// apart from the scheme.
TEST_F(ConnectSources, SchemeIsLowerCasedInACopy) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        // Writable arrays are used so that an adder lower-casing in place would change them and be
        // caught by the comparisons below.
        char url[] = "HTTP://Host/Path/A.zip";
        char referer[] = "HtTp://Ref/Page";
        RESOURCE* origin = nullptr;
        // sizeof counts the terminating zero, so 1 is taken off: the adder receives a pointer and
        // a length of the text alone.
        ASSERT_EQ(cm_add_origin_server_resource(&t.cm, -1, url, sizeof url - 1, referer, sizeof referer - 1, &origin),
                  SUCCESS);
        EXPECT_STREQ(url, "HTTP://Host/Path/A.zip") << "the caller's text is left alone";
        EXPECT_STREQ(referer, "HtTp://Ref/Page");
        ASSERT_NE(origin, nullptr);
        // Only the scheme changes, from HTTP to http. The host keeps its capital H, in line with
        // the rule that the rest of a URL is compared with case.
        EXPECT_EQ(fake(origin)->url, "http://Host/Path/A.zip");
        EXPECT_EQ(fake(origin)->referer, "http://Ref/Page");
        t.release();
    });
}

// A destroyed source stays refused while its key is in the destroyed map.
TEST_F(ConnectSources, DestroyedMirrorRefusedUntilItsMapIsCleared) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        ASSERT_EQ(add_mirror(&t.cm, "http://mirror/a.zip"), SUCCESS);
        ASSERT_EQ(add_peer(&t.cm, {peer_id("BB")}), SUCCESS);
        for (LIST* list : {&t.cm.idle_server_res_list, &t.cm.idle_peer_res_list}) {
            // The source is fetched before its node is erased. Each list holds a single entry, so
            // list->next is the node of that same source.
            RESOURCE* r = sources_of(list)[0];
            list_erase(list, list->next);
            ASSERT_EQ(cm_destroy_res(&t.cm, r), SUCCESS);
        }
        // Both counts fall as soon as a source is destroyed, although its key goes on blocking the
        // same URL or peer id.
        EXPECT_EQ(t.cm.res_num, 0u);
        EXPECT_EQ(cm_get_global_res_num(), 0u);
        EXPECT_EQ(cm_get_destroy_server_res_num(&t.cm), 1u);
        EXPECT_EQ(cm_get_destroy_peer_res_num(&t.cm), 1u);
        // Both idle lists are empty at this point, so the refusal comes from the record of
        // destroyed sources and not from a live copy.
        EXPECT_EQ(add_mirror(&t.cm, "http://mirror/a.zip"), CM_ERR_SERVER_RES_EXISTS);
        EXPECT_EQ(add_peer(&t.cm, {peer_id("BB")}), CM_ERR_PEER_RES_EXISTS);
        // Clearing the two destroyed maps is enough to let both back in, which also shows that
        // destroying a source took its key out of the maps of live ones.
        map_clear(&t.cm.destroy_server_hash_map);
        map_clear(&t.cm.destroy_peer_hash_map);
        EXPECT_EQ(add_mirror(&t.cm, "http://mirror/a.zip"), SUCCESS);
        EXPECT_EQ(add_peer(&t.cm, {peer_id("BB")}), SUCCESS);
        t.release();
    });
}

// With 400 sources in the engine a manager may still grow to 21; eMule sources stop at 400.
TEST_F(ConnectSources, GlobalCapLeavesEveryManagerTwentyOne) {
    start();
    run([] {
        // The cap counts sources over all managers, so it takes two of them to have the engine
        // full while one is still small.
        TestTask big, small;
        ASSERT_EQ(big.init(), SUCCESS);
        ASSERT_EQ(small.init(), SUCCESS);
        // 380 sources here and 20 in the small manager add up to exactly 400, the point where
        // cm_is_global_need_more_res turns to 0.
        for (int i = 0; i < 380; ++i) ASSERT_EQ(add_mirror(&big.cm, "http://big/" + std::to_string(i)), SUCCESS);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(add_mirror(&small.cm, "http://small/" + std::to_string(i)), SUCCESS);
        ASSERT_EQ(cm_get_global_res_num(), 400u);
        EXPECT_EQ(cm_is_global_need_more_res(), 0);

        // The small manager holds 20 when the check is made, so the source is taken and the engine
        // goes to 401. With 21 held, the next one is dropped.
        EXPECT_EQ(add_mirror(&small.cm, "http://small/20"), SUCCESS);
        EXPECT_EQ(small.cm.res_num, 21u) << "20 held: one more is taken";
        // A source dropped by the cap still answers SUCCESS. The caller cannot tell from the code,
        // so the test proves the refusal by res_num staying at 21.
        EXPECT_EQ(add_mirror(&small.cm, "http://small/21"), SUCCESS);
        EXPECT_EQ(add_peer(&small.cm, {peer_id("CC")}), SUCCESS);
        EXPECT_EQ(cm_add_bt_resource(&small.cm, ipv4(10, 0, 0, 3), 6881, kInfoHash), SUCCESS);
        EXPECT_EQ(small.cm.res_num, 21u) << "21 held: mirrors, peers and BitTorrent peers refused with 0";

        // A manager with no sources separates the two rules: the eMule source is dropped because
        // the engine is full, while the mirror is taken because the manager is below its own
        // minimum.
        TestTask empty;
        ASSERT_EQ(empty.init(), SUCCESS);
        EXPECT_EQ(cm_add_emule_resource(&empty.cm, 0x01020304, 4662, 0, 0), SUCCESS);
        EXPECT_EQ(empty.cm.res_num, 0u) << "eMule sources have no per-manager minimum";
        EXPECT_EQ(add_mirror(&empty.cm, "http://empty/0"), SUCCESS);
        EXPECT_EQ(empty.cm.res_num, 1u);
        for (TestTask* t : {&big, &small, &empty}) t->release();
    });
}

// P2P peers stand in the idle list by descending level x priority, equal products in arrival
// order, ahead of sources that have neither.
TEST_F(ConnectSources, IdlePeersByLevelTimesPriority) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        // Added first on purpose: it has neither level nor priority, and it must still end up
        // behind the three peers that arrive later.
        ASSERT_EQ(cm_add_bt_resource(&t.cm, ipv4(10, 0, 0, 4), 6881, kInfoHash), SUCCESS);
        Peer first{peer_id("P1")}, second{peer_id("P2")}, best{peer_id("P3")};
        // The factors differ while the products tie. By priority alone P2 with 10 would lead, but
        // the product puts P3 first with 30, and P1 precedes P2 at 20 because it arrived earlier.
        first.level = 4, first.priority = 5;    // 20
        second.level = 2, second.priority = 10;  // 20
        best.level = 5, best.priority = 6;      // 30
        // The best peer is added last, so it has to be inserted ahead of entries already in the
        // list instead of being appended.
        for (const Peer& p : {first, second, best}) ASSERT_EQ(add_peer(&t.cm, p), SUCCESS);
        std::vector<std::string> order;
        // The BitTorrent source was added without a peer id, so it is named by its type and the
        // whole order can be compared in one go.
        for (RESOURCE* r : sources_of(&t.cm.idle_peer_res_list))
            order.push_back(r->resource_type == RESOURCE_TYPE_BT ? "bt" : fake(r)->peer_id);
        EXPECT_EQ(order, (std::vector<std::string>{best.id, first.id, second.id, "bt"}));
        t.release();
    });
}

// The enabled ways of reaching a peer decide whether it is taken at all.
TEST_F(ConnectSources, PeerReachabilityFollowsTheEnabledWays) {
    // Two ways of connecting are switched off at start; the cases for them expect the peer to be
    // dropped, while the UDP broker case stays reachable.
    start({"enable_p2p_udt=0", "enable_p2p_tcp_broker=0"});
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        FakeWorld& w = FakeWorld::get();
        // The capability is the key under which the scripted world keeps the connect type. Each
        // case uses its own value, so no case depends on the answer set for another.
        struct Case {
            u8 capability;
            u32 connect_type;
            bool taken;
            const char* why;
        } cases[] = {
            {0x01, PTL_CONNECT_UNREACHABLE, false, "both behind NAT: never"},
            {0x03, PTL_CONNECT_SAME_NAT, true, "same NAT"},
            {0x05, PTL_CONNECT_UDT, false, "reliable UDP switched off"},
            {0x07, PTL_CONNECT_TCP_BROKER, false, "TCP broker switched off"},
            {0x09, PTL_CONNECT_UDP_BROKER, true, "UDP broker"},
            {0x0B, 13, true, "a way the table does not name"},
        };
        int n = 0;
        for (const Case& c : cases) {
            w.connect_type[c.capability] = c.connect_type;
            u32 before = t.cm.idle_peer_res_list.size;
            // Each case gets a new id; a repeated one would answer CM_ERR_PEER_RES_EXISTS and hide
            // what the reachability check does.
            Peer p{peer_id("R" + std::to_string(n++))};
            p.capability = c.capability;
            // An unreachable peer answers SUCCESS as well. The growth of the idle list by 1 or 0
            // is what tells the two outcomes apart.
            EXPECT_EQ(add_peer(&t.cm, p), SUCCESS) << c.why;
            EXPECT_EQ(t.cm.idle_peer_res_list.size - before, c.taken ? 1u : 0u) << c.why;
        }
        t.release();
    });
}

// Kinds switched off and creators that fail add nothing and answer 0.
TEST_F(ConnectSources, DisabledKindsAndFailedCreationsAddNothing) {
    start({"enable_ftp_download=0", "enable_bt_download=0"});
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        EXPECT_EQ(add_mirror(&t.cm, "ftp://host/a"), SUCCESS);
        // An origin of a disabled kind answers 0 and adds nothing, unlike the ed2k origin in the
        // first test, whose scheme no server kind handles and which answers KX_ERR_BAD_URL.
        EXPECT_EQ(add_origin(&t.cm, "ftp://host/a"), SUCCESS);
        EXPECT_EQ(cm_add_bt_resource(&t.cm, ipv4(10, 0, 0, 5), 6881, kInfoHash), SUCCESS);
        // From here on the scripted HTTP creator fails. The mirror adder turns that into SUCCESS,
        // whereas the origin adder passes the creator's code on to its caller.
        FakeWorld::get().fail_create[RESOURCE_TYPE_HTTP] = true;
        EXPECT_EQ(add_mirror(&t.cm, "http://host/a"), SUCCESS);
        EXPECT_EQ(add_origin(&t.cm, "http://host/b"), 9223) << "the origin's creation error is returned";
        EXPECT_EQ(t.cm.res_num, 0u);
        EXPECT_EQ(t.cm.server_hash_map.set.size, 0u) << "no key is left for a source that was not kept";
        FakeWorld::get().fail_create[RESOURCE_TYPE_HTTP] = false;
        // The same URL as in the failed attempt is used: a key left over from it would make this
        // call answer CM_ERR_SERVER_RES_EXISTS.
        EXPECT_EQ(add_mirror(&t.cm, "http://host/a"), SUCCESS);
        EXPECT_EQ(t.cm.res_num, 1u) << "a failed creation did not mark the URL as known";
        t.release();
    });
}

// A mirror of a related file carries the task's block map; an ftp mirror with a relation is not
// taken.
TEST_F(ConnectSources, RelationMirrorTakesTheTasksBlockMap) {
    start();
    // These are static because the callback is a lambda without captures, and such a lambda can
    // still reach static locals. The block map is handed out by pointer, so it also has to outlive
    // the callback.
    static const HTTP_RELATION_BLOCK kBlocks[2] = {{0, 4096, 100}, {100, 9000, 50}};
    static TASK* asked_task = nullptr;
    static u32 asked_index = 0;
    // The braces clear the whole table, so every operation apart from get_relation_file is left
    // null.
    CM_P2SP_TASK_OPS ops = {};
    ops.get_relation_file = [](TASK* task, u32 index, CM_RELATION_FILE* out) {
        asked_task = task;
        asked_index = index;
        *out = {2, kBlocks, 123456};
        return 0;
    };
    cm_set_p2sp_task_ops(&ops);
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        std::string url = "http://rel/a";
        // The last two arguments mark the mirror as a relation and give its index. The 7 has to
        // arrive unchanged in asked_index, together with the task that was passed.
        ASSERT_EQ(cm_add_server_resource_ex(&t.cm, -1, url.data(), static_cast<u32>(url.size()), nullptr, 0,
                                            RESOURCE_TYPE_HTTP, &t.task, 1, 7),
                  SUCCESS);
        EXPECT_EQ(asked_task, &t.task);
        EXPECT_EQ(asked_index, 7u);
        // Taken as a copy, so the checks below look at the HTTP mirror whatever is created
        // afterwards.
        FakeSource made = FakeWorld::get().last_created;
        EXPECT_EQ(made.is_relation, 1u);
        EXPECT_EQ(made.relation_block_count, 2u);
        EXPECT_EQ(made.relation_file_size, 123456u);
        std::string ftp = "ftp://rel/a";
        EXPECT_EQ(cm_add_server_resource_ex(&t.cm, -1, ftp.data(), static_cast<u32>(ftp.size()), nullptr, 0,
                                            RESOURCE_TYPE_FTP, &t.task, 1, 7),
                  SUCCESS);
        // The ftp mirror answered SUCCESS, so the list still holding one source is the proof that
        // it was dropped.
        EXPECT_EQ(t.cm.idle_server_res_list.size, 1u);
        t.release();
    });
    // Standing outside the lambda, this is reached even if an ASSERT inside it fails, so the next
    // test does not inherit a lookup that belongs to this one.
    cm_set_p2sp_task_ops(nullptr);
}

// CDN server URLs (kind 106) and cloud copies go to the CDN list: keyed, not counted, level 255.
TEST_F(ConnectSources, CdnServerAndNimboCopies) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        // Seven URLs are offered and six are kept. The seventh answers SUCCESS like the others, so
        // the limit shows in the list sizes alone.
        for (int i = 0; i < 7; ++i) {
            std::string url = "http://cdn/" + std::to_string(i);
            EXPECT_EQ(cm_add_server_resource(&t.cm, -1, url.data(), static_cast<u32>(url.size()), nullptr, 0,
                                             RESOURCE_TYPE_CDN_SERVER),
                      SUCCESS);
        }
        EXPECT_EQ(t.cm.cdn_res_list.size, 6u) << "connect_manager.cdn_res_num";
        EXPECT_EQ(t.cm.cdn_pipe_list.size, 6u) << "each gets a pipe in CDN mode";
        EXPECT_EQ(t.cm.res_num, 0u);
        EXPECT_EQ(t.cm.report.max_cdn_res_num, 6u);
        EXPECT_EQ(get_resource_level(sources_of(&t.cm.cdn_res_list)[0]), 255u);
        // CDN URLs are left out of res_num but do enter the key map, which is why the ordinary
        // mirror adder refuses this one.
        std::string again = "http://cdn/0";
        EXPECT_EQ(add_mirror(&t.cm, again), CM_ERR_SERVER_RES_EXISTS) << "a CDN URL is known to the mirror adder";

        std::string nimbo = "http://cloud/a";
        std::string cookie = "Cookie: s=1";
        // CDN mode is switched off before the cloud copy is added, so the pipe found on the copy
        // further down cannot be due to the mode.
        ASSERT_EQ(cm_set_cdn_mode(&t.cm, -1, 0), SUCCESS);
        EXPECT_EQ(cm_add_nimbo_server_resource(&t.cm, -1, nimbo.data(), static_cast<u32>(nimbo.size()), nullptr, 0,
                                               cookie.data(), static_cast<u32>(cookie.size()), 77),
                  SUCCESS);
        EXPECT_EQ(cm_add_nimbo_server_resource(&t.cm, -1, nimbo.data(), static_cast<u32>(nimbo.size()), nullptr, 0,
                                               cookie.data(), static_cast<u32>(cookie.size()), 77),
                  CM_ERR_SERVER_RES_EXISTS);
        // With an unknown file index this adder reports an error, while the mirror adder in the
        // first test answers 0 for the same situation.
        EXPECT_EQ(cm_add_nimbo_server_resource(&t.cm, 3, nimbo.data(), static_cast<u32>(nimbo.size()), nullptr, 0,
                                               nullptr, 0, 77),
                  CM_ERR_NO_SUB_MANAGER);
        RESOURCE* copy = sources_of(&t.cm.cdn_res_list).back();
        EXPECT_EQ(fake(copy)->is_nimbo, 1u);
        EXPECT_EQ(fake(copy)->cookie, cookie);
        // A cloud copy has the level its caller passed, 77, and not the 255 given to CDN server
        // URLs.
        EXPECT_EQ(get_resource_level(copy), 77u);
        EXPECT_EQ(copy->pipe_num, 1u) << "a cloud copy gets its pipe whatever the CDN mode";
        t.release();
    });
}

// A seventh CDN peer of one origin is refused while six are held; other origins still fit.
TEST_F(ConnectSources, CdnPeersLimitedPerOrigin) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        for (u8 i = 0; i < 7; ++i) {
            Peer p{peer_id("V" + std::to_string(i))};
            p.from = P2P_FROM_PARTNER_CDN;
            p.ip = ipv4(10, 1, 0, i);
            EXPECT_EQ(add_peer(&t.cm, p), SUCCESS) << "partner-CDN peers go to the CDN list";
        }
        EXPECT_EQ(cm_get_cdn_peer_count(&t.cm.cdn_res_list, P2P_FROM_PARTNER_CDN), 6u);
        Peer vip{peer_id("VIP")};
        vip.from = P2P_FROM_VIP_HUB;
        vip.ip = ipv4(10, 2, 0, 1);
        EXPECT_EQ(add_peer(&t.cm, vip), SUCCESS);
        EXPECT_EQ(t.cm.cdn_res_list.size, 7u) << "another origin is still taken";
        // The id is new and the address is that of the VIP peer. CDN peers are matched by address,
        // and this refusal has an error code, unlike the silent one at the limit.
        Peer same_address{peer_id("OTHER")};
        same_address.from = P2P_FROM_CDN;
        same_address.ip = vip.ip;
        EXPECT_EQ(add_cdn_peer(&t.cm, same_address), CM_ERR_PEER_RES_EXISTS) << "a CDN peer at that address";
        // Six partner-CDN peers and one VIP-hub peer are held, yet the figure is 1, so partner
        // peers do not enter it.
        EXPECT_EQ(t.cm.report.max_cdn_res_num, 1u) << "VIP-hub peers seen";
        EXPECT_EQ(t.cm.res_num, 0u) << "CDN-list peers are not counted";
        EXPECT_EQ(t.cm.peer_hash_map.set.size, 0u) << "nor keyed";
        t.release();
    });
}

// Whether a CDN peer gets a pipe at once depends on where it came from and on the manager's
// switches.
TEST_F(ConnectSources, CdnPeerPipeAtOnceByOrigin) {
    start();
    struct Case {
        u8 from;
        u8 capability;
        u32 cdn_mode, high_speed_channel;
        bool through_active_adder;
        u32 pipes;
        const char* why;
    };
    // The active adder sends a peer to the CDN list for its origin, as with partner CDN and VIP
    // hub, or for its CDN capability bit, as with the peer-hub and tracker cases. The remaining
    // cases call the CDN adder directly.
    const Case cases[] = {
        {P2P_FROM_CDN, 0, 1, 1, false, 1, "CDN manager peer in CDN mode"},
        {P2P_FROM_CDN, 0, 0, 1, false, 0, "CDN manager peer outside CDN mode"},
        {P2P_FROM_PARTNER_CDN, 0, 0, 0, true, 1, "partner CDN: always"},
        {P2P_FROM_NIMBO, 0, 0, 0, false, 1, "nimbo peer: always"},
        {P2P_FROM_ASSIST, 0, 0, 0, false, 1, "assisting PC: always"},
        {P2P_FROM_VIP_HUB, 0, 0, 1, true, 1, "VIP hub with the high-speed channel"},
        {P2P_FROM_VIP_HUB, 0, 1, 0, true, 0, "VIP hub without it"},
        {P2P_FROM_PHUB, PEER_CAP_CDN, 0, 0, true, 1, "a peer-hub peer with the CDN bit"},
        {P2P_FROM_PHUB, 0, 1, 1, false, 0, "a peer-hub peer without it"},
        {P2P_FROM_TRACKER, PEER_CAP_CDN, 1, 1, true, 0, "any other origin: never"},
    };
    for (const Case& c : cases) {
        // Each case has a fresh task, so the same peer id can be used again and the list sizes
        // start from zero. The lambda refers to c by reference, so the case has to finish before
        // the loop moves on.
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            // Both switches are set before the peer is added, because the adder decides during
            // that call whether to open a pipe.
            t.cm.cdn_mode = c.cdn_mode;
            t.cm.high_speed_channel = c.high_speed_channel;
            Peer p{peer_id("CDN")};
            p.from = c.from;
            p.capability = c.capability;
            EXPECT_EQ(c.through_active_adder ? add_peer(&t.cm, p) : add_cdn_peer(&t.cm, p), SUCCESS) << c.why;
            // The peer is kept in the CDN list whether or not it gets a pipe; the switches decide
            // about the pipe alone.
            EXPECT_EQ(t.cm.cdn_res_list.size, 1u) << c.why;
            EXPECT_EQ(t.cm.cdn_pipe_list.size, c.pipes) << c.why;
            EXPECT_EQ(t.cm.pipe_num, 0u) << "CDN pipes are not counted: " << c.why;
            // For an assisting PC the task also remembers the pipe, and it must be the very one in
            // the CDN list. The check after release() shows that this pointer is cleared when the
            // pipe closes.
            if (c.pipes == 1 && c.from == P2P_FROM_ASSIST) {
                EXPECT_EQ(t.task.assist.assist_pipe, pipes_of(&t.cm.cdn_pipe_list)[0]);
            }
            t.release();
            EXPECT_EQ(t.task.assist.assist_pipe, nullptr) << "a closed assist pipe is forgotten by its task";
        });
    }
}

// CDN-manager and nimbo peers are made CDN peers with the zero id; an assisting PC marks the task.
TEST_F(ConnectSources, CdnPeerIdentityAndAssistMark) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        Peer cdn{peer_id("REALDEVICE")};
        cdn.from = P2P_FROM_CDN;
        // A capability that must not survive: the created source carries three fixed bits instead
        // of the one given here, just as the zero id replaces the real device id.
        cdn.capability = PEER_CAP_NATED;
        ASSERT_EQ(add_cdn_peer(&t.cm, cdn), SUCCESS);
        FakeSource made = FakeWorld::get().last_created;
        EXPECT_STREQ(made.peer_id, "0000000000000000");
        EXPECT_EQ(made.capability, PEER_CAP_INTRANET | PEER_CAP_NEW_P2P | PEER_CAP_CDN);
        EXPECT_EQ(made.priority, 255);
        EXPECT_EQ(t.task.source_use & CM_SOURCE_USE_PCRES, 0u);
        Peer assist{peer_id("PC")};
        assist.from = P2P_FROM_ASSIST;
        // The address has to differ from the default one used by the first peer, since a second
        // CDN peer at a held address is refused.
        assist.ip = ipv4(192, 168, 1, 20);
        ASSERT_EQ(add_cdn_peer(&t.cm, assist), SUCCESS);
        // An assisting PC keeps its own id, in contrast to the CDN-manager peer above.
        EXPECT_STREQ(FakeWorld::get().last_created.peer_id, assist.id.c_str());
        EXPECT_NE(t.task.source_use & CM_SOURCE_USE_PCRES, 0u);
        t.release();
    });
}

// A peer that becomes a CDN peer loses its ordinary pipes in the task and its sub managers.
TEST_F(ConnectSources, CdnPeerClosesOrdinaryPipesToTheSameDevice) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        CONNECT_MANAGER* sub = t.add_sub(2);
        ASSERT_NE(sub, nullptr);
        // The first part of the id names the device and the second part varies. DEV1 appears as
        // 0001 here, 0002 in the sub manager and CDN9 as the CDN peer, so a match has to rest on
        // the device part.
        ASSERT_EQ(add_peer(&t.cm, {peer_id("DEV1", "0001")}), SUCCESS);
        ASSERT_EQ(add_peer(sub, {peer_id("DEV1", "0002")}), SUCCESS);
        ASSERT_EQ(add_peer(&t.cm, {peer_id("DEV2", "0001")}), SUCCESS);
        std::vector<RESOURCE*> top = sources_of(&t.cm.idle_peer_res_list);
        // Both peers have the same product, so the idle list keeps arrival order: top[0] is DEV1
        // and top[1] is DEV2.
        place_pipe(&t.cm, top[0], &t.cm.working_peer_pipe_list, PIPE_STATE_DOWNLOADING);
        place_pipe(&t.cm, top[1], &t.cm.connecting_peer_pipe_list, PIPE_STATE_CONNECTING);
        place_pipe(sub, sources_of(&sub->idle_peer_res_list)[0], &sub->working_peer_pipe_list, PIPE_STATE_DOWNLOADING);

        Peer cdn{peer_id("DEV1", "CDN9")};
        cdn.from = P2P_FROM_PARTNER_CDN;
        // The CDN peer goes to the sub manager only. The task's own CDN list stays empty, so its
        // working pipe to DEV1 survives while the sub manager's is closed.
        ASSERT_EQ(add_peer(sub, cdn), SUCCESS);
        EXPECT_EQ(t.cm.working_peer_pipe_list.size, 1u) << "each manager is swept against its own CDN list";
        EXPECT_EQ(sub->working_peer_pipe_list.size, 0u) << "the sub manager's pipe to DEV1 is closed";
        EXPECT_EQ(t.cm.connecting_peer_pipe_list.size, 1u) << "DEV2 is another device";
        EXPECT_EQ(sub->cdn_pipe_list.size, 1u);
        t.release();
    });
}

// An incoming peer takes over its idle copy; it is refused while a pipe to it is past connected.
TEST_F(ConnectSources, PassivePeerTakeover) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        Peer known{peer_id("IN")};
        known.ip = ipv4(10, 3, 0, 1);
        known.port = 5555;
        known.capability = PEER_CAP_NATED;
        ASSERT_EQ(add_peer(&t.cm, known), SUCCESS);
        // Set to a value the incoming source does not have, so the check below can tell that the
        // limit was carried over from this copy.
        sources_of(&t.cm.idle_peer_res_list)[0]->max_retry_times = 7;

        Incoming in(known.id);
        RESOURCE* incoming = in.resource;
        DATA_PIPE* pipe = in.pipe;
        // On success the manager owns the source and the pipe, so release() of Incoming is not
        // called and t.release() takes care of both.
        ASSERT_EQ(cm_add_passive_peer(&t.cm, -1, incoming, pipe), SUCCESS);
        EXPECT_EQ(t.cm.idle_peer_res_list.size, 0u) << "the idle copy is destroyed";
        EXPECT_EQ(cm_get_destroy_peer_res_num(&t.cm), 1u);
        EXPECT_EQ(sources_of(&t.cm.using_peer_res_list), std::vector<RESOURCE*>{incoming});
        EXPECT_EQ(pipes_of(&t.cm.working_peer_pipe_list), std::vector<DATA_PIPE*>{pipe});
        EXPECT_EQ(fake(incoming)->ip, known.ip) << "the copy's address is taken over";
        EXPECT_EQ(fake(incoming)->tcp_port, known.port);
        EXPECT_EQ(incoming->max_retry_times, 7u) << "and its retry limit";
        // The takeover also attaches the pipe to this manager, giving it the manager's interface
        // and the owner that receives its data.
        EXPECT_EQ(pipe->pipe_interface, &t.cm.pipe_interface);
        EXPECT_EQ(pipe->data_manager, &t.owner);
        EXPECT_EQ(incoming->pipe_num, 1u);
        EXPECT_EQ(t.cm.pipe_num, 1u);
        // The destroyed copy takes one off and the incoming source adds one, so both the manager's
        // count and the engine-wide count remain at 1.
        EXPECT_EQ(t.cm.res_num, 1u);
        EXPECT_EQ(cm_get_global_res_num(), 1u);
        t.release();
    });
}

// An incoming peer is refused when a pipe to it is already past connected, when the task may not
// use several sources, or when the file index has no manager. The cases stand on both sides of the
// first limit: connecting and connected pass, choked and downloading do not.
TEST_F(ConnectSources, PassivePeerRefusals) {
    start();
    struct Case {
        i32 existing_state;  // a pipe to the same peer; -1: none
        u32 source_use;
        i32 file_index;
        int code;
        const char* why;
    };
    const Case cases[] = {
        {PIPE_STATE_CONNECTING, CM_SOURCE_USE_MULTIRES, -1, 0, "a connecting pipe does not stop it"},
        {PIPE_STATE_CONNECTED, CM_SOURCE_USE_MULTIRES, -1, 0, "nor a connected one"},
        {PIPE_STATE_CHOKED, CM_SOURCE_USE_MULTIRES, -1, CM_ERR_PEER_CONNECTED, "a choked pipe"},
        {PIPE_STATE_DOWNLOADING, CM_SOURCE_USE_MULTIRES, -1, CM_ERR_PEER_CONNECTED, "a downloading pipe"},
        {-1, 0, -1, CM_ERR_PEER_REFUSED, "origin mode"},
        {-1, CM_SOURCE_USE_MULTIRES, 4, CM_ERR_PEER_REFUSED, "no manager for the index"},
    };
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(TASK_KIND_P2SP, c.source_use), SUCCESS);
            std::string id = peer_id("SAME");
            if (c.existing_state >= 0) {
                ASSERT_EQ(add_peer(&t.cm, {id}), SUCCESS);
                RESOURCE* r = sources_of(&t.cm.idle_peer_res_list)[0];
                // A source with a pipe belongs in the using list, so the known peer is moved there
                // by hand before its pipe is placed.
                cm_move_res(&t.cm.idle_peer_res_list, &t.cm.using_peer_res_list, r);
                // A high starting value, so that the drop below 9 expected for a choked pipe can
                // be seen.
                r->retry_interval = 100;
                LIST* list = c.existing_state == PIPE_STATE_CONNECTING ? &t.cm.connecting_peer_pipe_list
                                                                       : &t.cm.working_peer_pipe_list;
                place_pipe(&t.cm, r, list, c.existing_state);
            }
            Incoming in(id);
            int code = cm_add_passive_peer(&t.cm, c.file_index, in.resource, in.pipe);
            EXPECT_EQ(code, c.code) << c.why;
            // The incoming peer is refused, but the attempt still has an effect: the known
            // source's interval falls from 100 to below 9.
            if (c.existing_state == PIPE_STATE_CHOKED) {
                EXPECT_LT(sources_of(&t.cm.using_peer_res_list)[0]->retry_interval, 9u) << "a choked peer retries soon";
            }
            // After an error both objects still belong to the test. After SUCCESS the manager
            // holds them, and releasing them here would free them twice.
            if (code != SUCCESS) in.release();
            t.release();
        });
    }
    // A null manager is answered before the null source and pipe matter, and with another code
    // than an unknown file index gets, which is CM_ERR_PEER_REFUSED.
    EXPECT_EQ(kxm_test::on_engine([] { return cm_add_passive_peer(nullptr, -1, nullptr, nullptr); }),
              CM_ERR_NO_SUB_MANAGER);
}

// A discarded copy may still have a pipe; taking it over closes that pipe before the copy goes.
TEST_F(ConnectSources, PassiveTakeoverOfADiscardedCopyClosesItsPipe) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        std::string id = peer_id("DISC");
        ASSERT_EQ(add_peer(&t.cm, {id}), SUCCESS);
        RESOURCE* old = sources_of(&t.cm.idle_peer_res_list)[0];
        cm_move_res(&t.cm.idle_peer_res_list, &t.cm.discard_peer_res_list, old);
        DATA_PIPE* old_pipe = place_pipe(&t.cm, old, &t.cm.connecting_peer_pipe_list, PIPE_STATE_CONNECTING);
        // The id is saved now because the takeover closes old_pipe, after which the pointer must
        // not be read.
        u32 old_pipe_id = fake(old_pipe)->id;

        Incoming in(id);
        ASSERT_EQ(cm_add_passive_peer(&t.cm, -1, in.resource, in.pipe), SUCCESS);
        // The list of closed pipes must hold this one id and nothing else, so the incoming pipe
        // was not closed along the way.
        EXPECT_EQ(FakeWorld::get().closed, std::vector<u32>{old_pipe_id});
        EXPECT_EQ(t.cm.connecting_peer_pipe_list.size, 0u);
        EXPECT_EQ(t.cm.discard_peer_res_list.size, 0u);
        EXPECT_EQ(t.cm.pipe_num, 1u) << "only the incoming pipe";
        t.release();
    });
}

// The added counters split peers by the local address and the peer's NAT bits, and by origin; the
// valid counters follow the same split for a source's first delivery.
TEST_F(ConnectSources, ReportCountersUnderPrivateAndPublicAddress) {
    start();
    // The order has to match what counters_of returns. Each added counter is directly followed by
    // its valid counter, which the loop below relies on with i + 1; MAX_CDN and CDN_FAILURES do
    // not form such a pair.
    enum { SERVER_ADDED, SERVER_VALID, VIP_ADDED, VIP_VALID, PARTNER_ADDED, PARTNER_VALID, MAX_CDN, CDN_FAILURES,
           PRIV_PUBLIC_ADDED, PRIV_PUBLIC_VALID, PRIV_NATED_ADDED, PRIV_NATED_VALID, PRIV_SAME_ADDED, PRIV_SAME_VALID,
           PUB_PUBLIC_ADDED, PUB_PUBLIC_VALID, PUB_NATED_ADDED, PUB_NATED_VALID, PHUB_ADDED, PHUB_VALID,
           TRACKER_ADDED, TRACKER_VALID };
    struct Case {
        u32 local_ip;
        u8 capability;
        u8 from;
        std::vector<int> added;  // counters that grow when the peer is added
        const char* why;
    };
    const u32 lan = ipv4(192, 168, 1, 2), wan = ipv4(1, 2, 3, 4);
    // A peer can raise several counters at once, one set for its address and one for its origin.
    // The P2P_FROM_DPHUB case lists no origin counter, since that origin raises none.
    const Case cases[] = {
        {lan, 0, P2P_FROM_PHUB, {PRIV_PUBLIC_ADDED, PHUB_ADDED}, "private: a public peer from the peer hub"},
        {lan, PEER_CAP_NATED, P2P_FROM_TRACKER, {PRIV_NATED_ADDED, TRACKER_ADDED}, "private: a NATed tracker peer"},
        {lan, PEER_CAP_NATED | PEER_CAP_SAME_NAT, P2P_FROM_DPHUB, {PRIV_NATED_ADDED, PRIV_SAME_ADDED},
         "private: the same NAT counts besides NATed"},
        {wan, 0, P2P_FROM_TRACKER, {PUB_PUBLIC_ADDED, TRACKER_ADDED}, "public: a public peer"},
        {wan, PEER_CAP_NATED | PEER_CAP_SAME_NAT, P2P_FROM_PHUB, {PUB_NATED_ADDED, PHUB_ADDED},
         "public: no same-NAT counter"},
        {wan, 0, P2P_FROM_PARTNER_CDN, {PUB_PUBLIC_ADDED, PARTNER_ADDED}, "a partner-CDN peer"},
        {lan, 0, P2P_FROM_VIP_HUB, {PRIV_PUBLIC_ADDED, VIP_ADDED, MAX_CDN}, "a VIP-hub peer"},
    };
    int n = 0;
    for (const Case& c : cases) {
        run([&] {
            // The local address is set before the peer is added because it selects the private or
            // the public group of counters.
            yb_set_local_ip(c.local_ip);
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            Peer p{peer_id("RC" + std::to_string(n++))};
            p.capability = c.capability;
            p.from = c.from;
            ASSERT_EQ(add_peer(&t.cm, p), SUCCESS) << c.why;
            // 22 is the number of enumerators above; a new counter has to raise both.
            std::vector<u32> expected(22, 0);
            for (int i : c.added) expected[i] = 1;
            EXPECT_EQ(kxm_test::counters_of(t.cm.report), expected) << c.why;

            // The first delivery of the same peer counts the matching valid counters.
            RESOURCE* r = t.cm.idle_peer_res_list.size ? sources_of(&t.cm.idle_peer_res_list)[0]
                                                       : sources_of(&t.cm.cdn_res_list)[0];
            // Partner-CDN and VIP-hub peers were put in the CDN list and the others in the idle
            // list, so r is the single peer of this case either way.
            cm_valid_res_report_para(&t.cm, r);
            // For a public tracker peer under a public address, entries 14 and 20 grew on adding,
            // and 15 and 21 must grow now. The old entries stay in expected, so a delivery that
            // raised an added counter again would fail.
            for (int i : c.added)
                if (i != MAX_CDN) expected[i + 1] = 1;
            EXPECT_EQ(kxm_test::counters_of(t.cm.report), expected) << c.why << " (valid)";
            t.release();
        });
    }
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        ASSERT_EQ(add_mirror(&t.cm, "http://valid/a"), SUCCESS);
        cm_valid_res_report_para(&t.cm, sources_of(&t.cm.idle_server_res_list)[0]);
        EXPECT_EQ(t.cm.report.server_res_added, 1u);
        EXPECT_EQ(t.cm.report.server_res_valid, 1u) << "a server source counts only its own pair";
        EXPECT_EQ(t.cm.report.private_peer_public_valid + t.cm.report.public_peer_public_valid, 0u);
        t.release();
        // The address set by the cases is not part of a task and outlasts it, so it is put back to
        // 0 for whatever runs next.
        yb_set_local_ip(0);
    });
}

}  // namespace
