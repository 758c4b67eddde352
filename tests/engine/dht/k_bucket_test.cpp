// test-labels: unit
// The k-bucket trie on its own (own id all zeros, so an id is its distance): splits and refusals,
// the same node under another first byte, a returning node, the nearest walk and the old-entry scan.
// Runs on the engine thread, where the record pools live.
#include "engine/dht/k_bucket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dht_engine_env.h"

namespace {

using namespace kxm_test;

class DkTrie : public DhtEngineTest {
protected:
    void SetUp() override {
        DhtEngineTest::SetUp();
        start_node();
    }
};

// A 20-byte id whose leading bits are `bits` and whose last four bytes hold `tail`.
std::vector<u8> id_with_bits(const std::string& bits, u32 tail) {
    std::vector<u8> id(20, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') id[i / 8] |= static_cast<u8>(0x80 >> (i % 8));
    for (int i = 0; i < 4; ++i) id[19 - i] = static_cast<u8>(tail >> (8 * i));
    return id;
}

struct Add {
    std::string bits;
    u32 tail;
};
std::vector<Add> repeat(const std::string& bits, u32 count) {
    std::vector<Add> out;
    for (u32 i = 1; i <= count; ++i) out.push_back(Add{bits, i});
    return out;
}
std::vector<Add> operator+(std::vector<Add> a, const Add& b) {
    a.push_back(b);
    return a;
}

// A standalone trie of the DHT's limits and K entries per leaf.
struct Trie {
    BUCKET_PARA para;
    K_BUCKET* root = nullptr;
    K_DISTANCE own;
    explicit Trie(u32 k) : para{160, 4, k, 1, DK_INSTANCE_DHT} {
        EXPECT_EQ(kb_create_root(&para, &root), SUCCESS);
        const std::vector<u8> zero(20, 0);
        k_distance_init(&own, zero.data(), 20);
    }
    ~Trie() {
        kb_destory(root);
        k_distance_uninit(&own);
    }
    int add(const std::vector<u8>& id, K_NODE** out = nullptr) {
        K_NODE* node = nullptr;
        k_node_create(id.data(), 20, loopback_ip(), 9, &node);
        int ret = kb_add_node(root, &own, node);
        if (ret != SUCCESS) k_node_destory(node);
        if (out != nullptr) *out = ret == SUCCESS ? node : nullptr;
        return ret;
    }
    // The level of the leaf that holds an entry with this id, -1 when none does.
    int level_of(const std::vector<u8>& id) const { return level_in(root, id); }
    static int level_in(const K_BUCKET* b, const std::vector<u8>& id) {
        if (b == nullptr) return -1;
        if (kb_is_leaf(b)) {
            for (const LIST_NODE* n = b->entries.next; n != &b->entries; n = n->next)
                if (memcmp(static_cast<const K_NODE*>(n->element)->id.bits, id.data(), 20) == 0)
                    return static_cast<int>(kb_level(b));
            return -1;
        }
        const int in_zero = level_in(b->child[0], id);
        return in_zero >= 0 ? in_zero : level_in(b->child[1], id);
    }
    std::vector<u32> nearest(const std::string& target_bits, u32* count) {
        const std::vector<u8> target = id_with_bits(target_bits, 0);
        K_DISTANCE key;
        k_distance_init(&key, target.data(), 20);
        LIST out;
        list_init(&out);
        kb_get_nearst_node(root, &key, &out, count);
        std::vector<u32> tails;
        for (LIST_NODE* n = out.next; n != &out; n = n->next) tails.push_back(static_cast<K_NODE*>(n->element)->id.bits[19]);
        list_clear(&out);
        k_distance_uninit(&key);
        return tails;
    }
};

TEST_F(DkTrie, SplitsAndRefusals) {
    struct Case {
        const char* why;
        std::vector<Add> adds;
        int last_result;
        u32 count;
        int last_level;  // of the last id's leaf, -1 when refused
    };
    const Case cases[] = {
        {"a full bucket at level 3 splits whatever its prefix", repeat("1110", 8) + Add{"1111", 100}, SUCCESS, 9, 4},
        {"a full bucket at level 10 whose prefix is not all zeros refuses",
         repeat("0000000011", 8) + Add{"0000000011", 100}, -1, 8, -1},
        {"a deep bucket whose prefix is zeros but its last bit still splits",
         repeat("00000000010", 8) + Add{"00000000011", 100}, SUCCESS, 9, 11},
        {"ids that differ only in their first byte are one node", {{"00000001", 5}, {"10000001", 5}}, SUCCESS, 1, 0},
        {"a leaf with room takes a node without splitting", repeat("0101", 7) + Add{"0110", 100}, SUCCESS, 8, 0},
    };
    for (const Case& c : cases) {
        on_engine([&] {
            SCOPED_TRACE(c.why);  // on the thread that checks
            Trie trie(8);
            int last = SUCCESS;
            for (size_t i = 0; i < c.adds.size(); ++i) {
                last = trie.add(id_with_bits(c.adds[i].bits, c.adds[i].tail));
                if (i + 1 < c.adds.size()) {
                    EXPECT_EQ(last, SUCCESS) << "add " << i;
                }
            }
            EXPECT_EQ(last, c.last_result);
            EXPECT_EQ(kb_node_count(trie.root), c.count);
            EXPECT_EQ(trie.level_of(id_with_bits(c.adds.back().bits, c.adds.back().tail)), c.last_level);
            return 0;
        });
    }
}

TEST_F(DkTrie, ReturningNodeMovesToTheTailAndIsFreshAgain) {
    on_engine([] {
        Trie trie(8);
        K_NODE* first = nullptr;
        trie.add(id_with_bits("01", 1), &first);
        trie.add(id_with_bits("01", 2));
        first->old_count = 2;
        // The same node answers again; its first byte may differ.
        K_NODE* again = nullptr;
        EXPECT_EQ(trie.add(id_with_bits("11", 1), &again), SUCCESS);
        const LIST& entries = trie.root->entries;
        EXPECT_EQ(list_size(&entries), 2u);
        EXPECT_EQ(static_cast<K_NODE*>(entries.next->element)->id.bits[19], 2) << "the other node is oldest now";
        EXPECT_EQ(entries.prev->element, again);
        EXPECT_EQ(again->old_count, 0u);
        return 0;
    });
}

TEST_F(DkTrie, NearestEntriesComeBucketByBucket) {
    // K = 2: leaves 0.00 {5}, 0.01 {3, 4} and 0.1 {1, 2}.
    struct Case {
        const char* target;
        u32 count;
        std::vector<u32> expected;
        u32 left;
    };
    const Case cases[] = {
        {"0011", 4, {5, 3, 4, 1}, 0},
        {"0011", 10, {5, 3, 4, 1, 2}, 5},
        {"0110", 3, {3, 4, 5}, 0},
        {"1000", 3, {1, 2, 5}, 0},
        {"1000", 0, {}, 0},
    };
    on_engine([&] {
        Trie trie(2);
        const Add adds[] = {{"1000", 1}, {"1000", 2}, {"0100", 3}, {"0110", 4}, {"0010", 5}};
        for (const Add& a : adds) EXPECT_EQ(trie.add(id_with_bits(a.bits, a.tail)), SUCCESS);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.target) + " count " + std::to_string(c.count));
            u32 count = c.count;
            EXPECT_EQ(trie.nearest(c.target, &count), c.expected);
            EXPECT_EQ(count, c.left);
        }
        return 0;
    });
}

TEST_F(DkTrie, SilentNodeIsPingedFourTimesThenDropped) {
    // Scans every 60 s, old after 120 s, dropped once found old more than 3 times.
    struct Scan {
        u32 at;  // seconds after the node was last seen
        bool pinged;
        bool kept;
    };
    const Scan scans[] = {{60, false, true},  {120, true, true},  {180, false, true}, {240, true, true},
                          {300, false, true}, {360, true, true},  {420, false, true}, {480, true, true},
                          {540, false, false}};
    on_engine([&] {
        Trie trie(8);
        K_NODE* silent = nullptr;
        trie.add(id_with_bits("1", 1), &silent);
        silent->last_seen = 1000;
        for (const Scan& s : scans) {
            SCOPED_TRACE(s.at);
            LIST pinged;
            list_init(&pinged);
            EXPECT_EQ(kb_get_old_node_list(trie.root, true, 1000 + s.at, 120, 3, &pinged), SUCCESS);
            EXPECT_EQ(list_size(&pinged), s.pinged ? 1u : 0u);
            list_clear(&pinged);
            EXPECT_EQ(kb_node_count(trie.root), s.kept ? 1u : 0u);
        }
        // Without a clock nothing counts as old.
        K_NODE* other = nullptr;
        trie.add(id_with_bits("1", 2), &other);
        other->last_seen = 0;
        LIST pinged;
        list_init(&pinged);
        kb_get_old_node_list(trie.root, false, 100000, 120, 3, &pinged);
        EXPECT_EQ(list_size(&pinged), 0u);
        return 0;
    });
}

TEST_F(DkTrie, RefreshTargetsOfEmptyLeaves) {
    on_engine([] {
        Trie trie(2);
        // K = 2: leaves 0.00 {1, 3}, 0.01 {2} and 0.1 (empty).
        trie.add(id_with_bits("00", 1));
        trie.add(id_with_bits("01", 2));
        trie.add(id_with_bits("00", 3));
        LIST leaves;
        list_init(&leaves);
        EXPECT_EQ(kb_get_empty_leaves(trie.root, 3, &leaves), SUCCESS);
        EXPECT_EQ(list_size(&leaves), 1u);
        if (list_size(&leaves) == 1) {
            const auto* empty = static_cast<const K_BUCKET*>(leaves.next->element);
            EXPECT_EQ(kb_level(empty), 1u);
            K_DISTANCE target;
            EXPECT_EQ(kb_get_refresh_target(empty, &target), SUCCESS);
            // The newest entry of the sibling's first leaf with entries (3 in 0.00) with bit 1 set, the
            // empty leaf being a 1-child.
            const std::vector<u8> expected = id_with_bits("01", 3);
            EXPECT_EQ(to_hex(target.bits, 20), to_hex(expected));
            k_distance_uninit(&target);
        }
        list_clear(&leaves);
        K_DISTANCE none;
        EXPECT_EQ(kb_get_refresh_target(trie.root, &none), -1) << "the root has no sibling";
        return 0;
    });
}

}  // namespace
