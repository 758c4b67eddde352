// test-labels: unit concurrency
// The source head: its initial values and error count, equality of peer sources by kind, the
// resource kind tables, and the data side's resource access table they fill at engine start.
#include "engine/connect/resource.h"

#include <gtest/gtest.h>
#include <string.h>

#include <optional>
#include <string>

#include "engine/connect/resource_kind.h"
#include "engine/data/correct_manager.h"
#include "tests/support/engine_env.h"

namespace {

// A protocol module's source record: the head first, then its own fields.
struct FakeSource {
    // Must stay the first member: the slots get a pointer to the head and cast it back to the
    // whole record, which works only at offset zero.
    RESOURCE head;
    const char* id;
    u32 from;
    u8 capability;
    int origin;
};
// Valid only for a head that sits inside a FakeSource. With a bare RESOURCE the fields behind it
// would be read out of bounds.
FakeSource* fake(RESOURCE* r) { return reinterpret_cast<FakeSource*>(r); }
// The record is zeroed first because init_resource_info leaves the level as it finds it. The id is
// kept as a pointer, so its text must outlive the source.
FakeSource source(i32 type, const char* id, u32 from = 0, u8 capability = 0, int origin = 0) {
    FakeSource s = {};
    init_resource_info(&s.head, type);
    s.id = id;
    s.from = from;
    s.capability = capability;
    s.origin = origin;
    return s;
}

int same_id(RESOURCE* a, RESOURCE* b) { return strcmp(fake(a)->id, fake(b)->id) == 0 ? 1 : 0; }
int always_same(RESOURCE*, RESOURCE*) { return 1; }
u32 from_of(RESOURCE* r) { return fake(r)->from; }
u8 capability_of(RESOURCE* r) { return fake(r)->capability; }
int origin_of(RESOURCE* r) { return fake(r)->origin; }
// Cuts a long name to the buffer size and ends it with a zero. It returns 1 in every case, so a 0
// seen by a test means this slot was not called.
int name_of(RESOURCE* r, char* out, u32 size, int) {
    snprintf(out, size, "%s", fake(r)->id);
    return 1;
}

// Registers scripted kinds for the test and removes every kind at the end.
class ScriptedKinds {
public:
    ScriptedKinds() {
        // The tables can be locals because the registry keeps its own copy. Slots left null are
        // part of the script: the server table, for example, has no compare function.
        RESOURCE_KIND_OPS peer = {};
        peer.compare = same_id;
        peer.get_from = from_of;
        peer.get_capability = capability_of;
        rk_register_resource_kind(RESOURCE_TYPE_P2P, &peer);
        RESOURCE_KIND_OPS emule = {};
        emule.compare = same_id;
        rk_register_resource_kind(RESOURCE_TYPE_EMULE, &emule);
        RESOURCE_KIND_OPS bt = {};
        bt.compare = always_same;  // what a careless module might fill: still never equal
        rk_register_resource_kind(RESOURCE_TYPE_BT, &bt);
        RESOURCE_KIND_OPS server = {};
        server.get_file_name = name_of;
        server.is_origin = origin_of;
        // HTTP and FTP share one table, so a different answer for the two comes from the check of
        // the source's type, not from the slots.
        rk_register_resource_kind(RESOURCE_TYPE_HTTP, &server);
        rk_register_resource_kind(RESOURCE_TYPE_FTP, &server);
    }
    ~ScriptedKinds() {
        // Covers the whole type range, so it also removes kinds that something else registered,
        // such as those of an engine start.
        for (i32 type = RK_FIRST_TYPE; type <= RK_LAST_TYPE; ++type) rk_register_resource_kind(type, nullptr);
    }
};

TEST(Resource, HeadStartsNewWithThreeRetries) {
    RESOURCE r = {};
    // Both fields start nonzero to tell them apart: init must reset the retry count from 4 to 0
    // but leave the level at 200.
    r.resource_level = 200;
    r.retry_count = 4;
    ASSERT_EQ(init_resource_info(&r, RESOURCE_TYPE_FTP), SUCCESS);
    EXPECT_EQ(get_resource_type(&r), RESOURCE_TYPE_FTP);
    EXPECT_EQ(get_resource_state(&r), RESOURCE_STATE_NOT_CONNECTED);
    EXPECT_EQ(r.max_retry_times, 3u);
    EXPECT_EQ(r.retry_count, 0u);
    EXPECT_EQ(r.global_res_wrap, nullptr);
    EXPECT_EQ(get_resource_level(&r), 200u) << "the level is the creator's";
    RESOURCE cleared = {};
    init_resource_info(&cleared, RESOURCE_TYPE_P2P);
    EXPECT_EQ(get_resource_level(&cleared), 0u) << "a cleared record reads level 0";
    // The result is the count after the increment, so the first error on a fresh head gives 1.
    EXPECT_EQ(inc_resource_error_times(&cleared), 1u);
    EXPECT_EQ(inc_resource_error_times(&cleared), 2u);
    EXPECT_EQ(init_resource_info(nullptr, RESOURCE_TYPE_P2P), ERR_INVALID_ARGUMENT);
}

TEST(Resource, PeerEqualityByKind) {
    FakeSource p2p_a = source(RESOURCE_TYPE_P2P, "peer-a"), p2p_a2 = source(RESOURCE_TYPE_P2P, "peer-a");
    FakeSource p2p_b = source(RESOURCE_TYPE_P2P, "peer-b");
    FakeSource emule_a = source(RESOURCE_TYPE_EMULE, "peer-a"), emule_a2 = source(RESOURCE_TYPE_EMULE, "peer-a");
    FakeSource bt_a = source(RESOURCE_TYPE_BT, "1.2.3.4:80"), bt_a2 = source(RESOURCE_TYPE_BT, "1.2.3.4:80");
    FakeSource http_a = source(RESOURCE_TYPE_HTTP, "x"), http_a2 = source(RESOURCE_TYPE_HTTP, "x");
    // One comparison. The kinds flag says whether the scripted kinds are registered while it runs;
    // the last row repeats the first pair without them and turns the answer from 1 to 0.
    struct Case {
        FakeSource* a;
        FakeSource* b;
        bool kinds;
        int equal;
        const char* why;
    };
    const Case cases[] = {
        {&p2p_a, &p2p_a2, true, 1, "two P2P records of one peer"},
        {&p2p_a, &p2p_b, true, 0, "two P2P peers"},
        {&emule_a, &emule_a2, true, 1, "two records of one eMule source"},
        {&p2p_a, &emule_a, true, 0, "a P2P peer and an eMule source"},
        {&bt_a, &bt_a2, true, 0, "BitTorrent peers are never equal"},
        {&http_a, &http_a2, true, 0, "servers are not peers"},
        {&p2p_a, &p2p_a2, false, 0, "no P2P kind to compare with"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so its destructor unregisters the kinds before the next
        // row and a row without the flag really finds none.
        std::optional<ScriptedKinds> kinds;
        if (c.kinds) kinds.emplace();
        EXPECT_EQ(is_peer_res_equal(&c.a->head, &c.b->head), c.equal) << c.why;
    }
    EXPECT_EQ(is_peer_res_equal(nullptr, &p2p_a.head), 0);
}

int create_peer(const RESOURCE_PARAM* param, RESOURCE** out) {
    // Static, so the head handed out stays valid after the return. Each call overwrites the same
    // record, which means only one created source can be in use at a time.
    static FakeSource made;
    made = source(RESOURCE_TYPE_P2P, param->peer_id, param->from);
    *out = &made.head;
    return 0;
}
// There is nothing to free, as the record is static. Clearing the caller's pointer is the visible
// effect that the test checks.
int destroy_peer(RESOURCE** r) {
    *r = nullptr;
    return 0;
}
int hash_peer(const RESOURCE_PARAM* param, u32* out) {
    *out = param->ip ^ param->tcp_port;
    return 0;
}

TEST(Resource, KindTablesDispatchByType) {
    RESOURCE_PARAM param = {};
    param.peer_id = "0123456789abcdef";
    param.from = 1;
    param.ip = 0x7F000001;
    param.tcp_port = 80;
    RESOURCE* made = nullptr;
    u32 key = 0;
    // With no kind registered the call fails and leaves the out pointer null.
    EXPECT_EQ(rk_resource_create(RESOURCE_TYPE_P2P, &param, &made), -1) << "no P2P kind yet";
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(rk_get_hash_value(RESOURCE_TYPE_P2P, &param, &key), -1);

    RESOURCE_KIND_OPS peer = {};
    peer.create = create_peer;
    peer.destroy = destroy_peer;
    peer.get_hash_value = hash_peer;
    peer.get_from = from_of;
    ASSERT_EQ(rk_register_resource_kind(RESOURCE_TYPE_P2P, &peer), 0);
    peer.create = nullptr;  // the registry keeps its own copy
    EXPECT_EQ(rk_resource_create(RESOURCE_TYPE_P2P, &param, &made), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(rk_get_hash_value(RESOURCE_TYPE_P2P, &param, &key), 0);
    // 80 is 0x50, so the key is 0x7F000001 ^ 0x50 = 0x7F000051, which shows that both parameter
    // fields reached the slot.
    EXPECT_EQ(key, 0x7F000001u ^ 80u);
    EXPECT_EQ(rk_p2p_get_from(made), 1u);
    EXPECT_EQ(rk_p2p_get_res_level(made), 0) << "an empty slot answers neutrally";
    EXPECT_EQ(rk_resource_destroy(&made), 0);
    EXPECT_EQ(made, nullptr);

    FakeSource server = source(RESOURCE_TYPE_HTTP, "x");
    // The source's own from field is 0 here, so the 5 is the dispatcher's fixed answer and not
    // something read from the record.
    EXPECT_EQ(rk_p2p_get_from(&server.head), 5u) << "the from code of every other kind";
    EXPECT_EQ(rk_p2p_get_capability(&server.head), 0);
    // Destroy takes the address of a pointer because a kind may clear it, so the head needs a
    // named pointer. The record itself is on the stack.
    RESOURCE* unknown = &server.head;
    EXPECT_EQ(rk_resource_destroy(&unknown), -1) << "no HTTP kind to destroy it";
    EXPECT_EQ(rk_register_resource_kind(RESOURCE_TYPE_CDN_SERVER, &peer), ERR_INVALID_ARGUMENT)
        << "106 is an adder argument, never a source's type";
    EXPECT_EQ(rk_register_resource_kind(100, &peer), ERR_INVALID_ARGUMENT);
    rk_register_resource_kind(RESOURCE_TYPE_P2P, nullptr);
    EXPECT_EQ(rk_get_resource_kind(RESOURCE_TYPE_P2P), nullptr);
}

// After the engine's real start-up the core blames and names sources through the kinds.
class CoreResourceTable : public kxm_test::EngineTest {};

TEST_F(CoreResourceTable, FilledAtEngineStart) {
    EXPECT_EQ(correct_manager_get_resource_interface()->get_type, nullptr) << "empty before the start";
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    // After the start, which registered the real HTTP kind: the scripted kinds replace it.
    std::optional<ScriptedKinds> kinds;
    // The optional is declared outside the lambda, so the kinds stay registered during the checks
    // below and are removed when the test body ends, after kx_uninit.
    ASSERT_EQ(kxm_test::on_engine([&] {
                  kinds.emplace();
                  return 0;
              }),
              0);
    FakeSource mirror = source(RESOURCE_TYPE_HTTP, "mirror.iso", 0, 0, 0);
    FakeSource origin = source(RESOURCE_TYPE_HTTP, "origin.iso", 0, 0, 1);
    FakeSource ftp = source(RESOURCE_TYPE_FTP, "ftp.iso");
    // From code 6 and capability 0x21 differ from the neutral answers 5 and 0, so the checks can
    // tell a slot's answer from a default.
    FakeSource peer = source(RESOURCE_TYPE_P2P, "peer", 6, 0x21);
    std::string names;
    int ret = kxm_test::on_engine([&] {
        const CORRECT_RESOURCE_INTERFACE* core = correct_manager_get_resource_interface();
        // ASSERT macros need a function returning void, so a table that was not filled is reported
        // as -100. Returning here also avoids calling through null pointers.
        if (core->get_type == nullptr) return -100;
        EXPECT_EQ(core->get_type(&ftp.head), static_cast<u32>(RESOURCE_TYPE_FTP));
        EXPECT_EQ(core->p2p_get_from(&peer.head), 6u);
        EXPECT_EQ(core->p2p_get_capability(&peer.head), 0x21);
        EXPECT_EQ(core->p2p_get_from(&mirror.head), 5u);
        EXPECT_EQ(core->http_is_origin(&origin.head), 1);
        EXPECT_EQ(core->http_is_origin(&mirror.head), 0);
        char name[32];
        EXPECT_EQ(core->http_get_file_name(&mirror.head, name, sizeof name, 0), 1);
        names += name;
        EXPECT_EQ(core->ftp_get_file_name(&ftp.head, name, sizeof name, 0), 1);
        names += std::string(",") + name;
        // The FTP kind uses the same name function, which would have returned 1, so the 0 shows
        // that the source's type is checked before the slot is called.
        EXPECT_EQ(core->ftp_get_file_name(&mirror.head, name, sizeof name, 0), 0) << "an HTTP source has no FTP name";
        // Blame: a server is abandoned at its fifth bad block, a peer at its fourth.
        for (int i = 1; i <= 5; ++i) {
            // Both sources get one blame per round. In round 4 the peer stops being useable while
            // the server still is, and in round 5 the server follows.
            correct_manager_inc_res_error_times(&mirror.head);
            correct_manager_inc_res_error_times(&peer.head);
            EXPECT_EQ(resource_is_useable(&mirror.head), i < 5 ? 1 : 0) << "server, blame " << i;
            EXPECT_EQ(resource_is_useable(&peer.head), i < 4 ? 1 : 0) << "peer, blame " << i;
        }
        return 0;
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(names, "mirror.iso,ftp.iso");
    EXPECT_EQ(mirror.head.error_times, 5u);
    EXPECT_EQ(get_resource_state(&mirror.head), RESOURCE_STATE_ABANDONED);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(correct_manager_get_resource_interface()->get_type, nullptr) << "emptied at the engine stop";
}

}  // namespace
