// test-labels: unit concurrency
#include "platform/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "platform/errors.h"
#include "tests/support/test_support.h"

namespace {

// Keys are small integers carried in the pointer itself.
void* key(uintptr_t k) { return reinterpret_cast<void*>(k); }
uintptr_t key_of(void* p) { return reinterpret_cast<uintptr_t>(p); }

// Returns the negative, zero or positive result that the map's comparators use. The values are
// compared and not subtracted, since the difference of two unsigned pointer-sized numbers need not
// fit an int.
int ascending(void* a, void* b) {
    uintptr_t x = key_of(a), y = key_of(b);
    return x < y ? -1 : x > y ? 1 : 0;
}
int descending(void* a, void* b) { return ascending(b, a); }

// Walks the tree from its smallest node, which the sentinel `end` keeps in `left`, until
// successor() comes back to the sentinel. In an empty map `end.left` is the sentinel itself, so
// the loop does not run and the result is empty. Each element is the map's own PAIR record.
std::vector<uintptr_t> keys_in_order(MAP* map) {
    std::vector<uintptr_t> keys;
    for (SET_NODE* n = map->set.end.left; n != &map->set.end; n = successor(&map->set, n))
        keys.push_back(key_of(static_cast<PAIR*>(n->element)->key));
    return keys;
}

// Gives each test a fresh map in ascending key order, with the set and map allocators initialised
// before it is used. TearDown also requires map_clear to succeed, even on a map that the test has
// emptied already.
class MapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(set_alloctor_init(), SUCCESS);
        ASSERT_EQ(map_alloctor_init(), SUCCESS);
        map_init(&map_, ascending);
    }
    void TearDown() override { EXPECT_EQ(map_clear(&map_), SUCCESS); }

    MAP map_;
};

// Stands in for the allocation hook and fails at once, with the out pointer set to null.
int failing_alloc(u32, void** out, int) {
    *out = nullptr;
    return ERR_OUT_OF_MEMORY;
}

}  // namespace

TEST_F(MapTest, FindEraseAndInsertOfAbsentAndPresentKeys) {
    // Starts as a non-null value, so the null below must have been written by the lookup. A
    // missing key is reported as SUCCESS with a null value, not as an error; only the erase calls
    // report it.
    void* value = key(99);
    EXPECT_EQ(map_find_node(&map_, key(1), &value), SUCCESS);
    EXPECT_EQ(value, nullptr);
    SET_NODE* it = nullptr;
    EXPECT_EQ(map_find_iterator(&map_, key(1), &it), SUCCESS);
    EXPECT_EQ(it, &map_.set.end);
    EXPECT_EQ(map_erase_node(&map_, key(1)), ERR_ELEMENT_NOT_FOUND);
    // The sentinel marks "not found" and is no element, so erasing it must be refused without
    // touching the tree.
    EXPECT_EQ(map_erase_iterator(&map_, &map_.set.end), ERR_INVALID_ITERATOR);

    PAIR first = {key(1), key(100)};
    ASSERT_EQ(map_insert_node(&map_, &first), SUCCESS);
    PAIR second = {key(1), key(200)};
    EXPECT_EQ(map_insert_node(&map_, &second), ERR_ELEMENT_EXISTS);
    EXPECT_EQ(map_find_node(&map_, key(1), &value), SUCCESS);
    EXPECT_EQ(value, key(100)) << "the first value stays";
    EXPECT_EQ(map_size(&map_), 1u);

    EXPECT_EQ(map_find_iterator(&map_, key(1), &it), SUCCESS);
    ASSERT_NE(it, &map_.set.end);
    // The caller's PAIR lives on the stack, so the map would be left with a dangling pointer if it
    // stored the address it was given.
    EXPECT_NE(static_cast<PAIR*>(it->element), &first) << "the map keeps its own copy";
    EXPECT_EQ(map_erase_node(&map_, key(1)), SUCCESS);
    EXPECT_EQ(map_size(&map_), 0u);
}

TEST_F(MapTest, EveryFailedInsertGivesBackItsPairRecord) {
    PAIR pair = {key(1), key(10)};
    ASSERT_EQ(map_insert_node(&map_, &pair), SUCCESS);
    {
        // The first insert happened before the counters were installed, so they see only the
        // duplicate. Its pair record is allocated before the key is found to exist, then released:
        // one allocation, one release and no node.
        kxm_test::ScopedEmbedder embedder;
        kxm_test::CountingAllocator::install(embedder);
        EXPECT_EQ(map_insert_node(&map_, &pair), ERR_ELEMENT_EXISTS);
        EXPECT_EQ(kxm_test::CountingAllocator::allocations.load(), 1u);
        EXPECT_EQ(kxm_test::CountingAllocator::releases.load(), 1u);
    }
    kxm_test::ScopedEmbedder embedder;
    // The hook stays replaced until the end of the test body. TearDown runs after that, so the
    // surviving pair is freed through the same default allocator that supplied it.
    embedder.fill(CI_MEM_ALLOC, failing_alloc);
    PAIR other = {key(2), key(20)};
    EXPECT_EQ(map_insert_node(&map_, &other), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(keys_in_order(&map_), std::vector<uintptr_t>{1});
}

TEST_F(MapTest, ClearAndEraseFreeNodesAndPairsButNotKeysOrValues) {
    kxm_test::ScopedEmbedder embedder;
    kxm_test::CountingAllocator::install(embedder);
    for (uintptr_t k = 1; k <= 20; ++k) {
        PAIR pair = {key(k), key(k * 10)};
        ASSERT_EQ(map_insert_node(&map_, &pair), SUCCESS);
    }
    // Keys and values are integers in pointers and own no memory, so 20 inserts cost 2 blocks
    // each, 40 in all.
    EXPECT_EQ(kxm_test::CountingAllocator::allocations.load(), 40u);  // a node and a pair each
    SET_NODE* it = nullptr;
    map_find_iterator(&map_, key(5), &it);
    ASSERT_EQ(map_erase_iterator(&map_, it), SUCCESS);
    ASSERT_EQ(map_erase_node(&map_, key(6)), SUCCESS);
    // Erasing by iterator and erasing by key each free a node and its pair, which makes 2 x 2 = 4
    // releases.
    EXPECT_EQ(kxm_test::CountingAllocator::releases.load(), 4u);
    // Clearing frees the other 18 entries, 36 blocks, and brings the total to 40. It is done while
    // the counters are installed, so TearDown finds nothing left to free.
    ASSERT_EQ(map_clear(&map_), SUCCESS);
    EXPECT_EQ(kxm_test::CountingAllocator::releases.load(), 40u);
    EXPECT_EQ(map_size(&map_), 0u);
    EXPECT_EQ(map_.set.end.left, &map_.set.end);
}

TEST_F(MapTest, RandomOperationsMatchStdMap) {
    // The fixed seed repeats the same 20000 operations on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    std::map<uintptr_t, uintptr_t> model;
    for (int op = 0; op < 20000; ++op) {
        uintptr_t k = rng() % 500 + 1;
        if (rng() % 2) {
            // The value is op + 1 and so is never 0. A stored 0 would be a null pointer, which
            // map_find_node also gives for a missing key.
            PAIR pair = {key(k), key(op + 1)};
            int ret = map_insert_node(&map_, &pair);
            // The model is asked before it is changed. emplace then leaves an existing value
            // alone, as the map does when it refuses a duplicate.
            ASSERT_EQ(ret, model.count(k) ? ERR_ELEMENT_EXISTS : SUCCESS);
            model.emplace(k, op + 1);
        } else {
            ASSERT_EQ(map_erase_node(&map_, key(k)), model.erase(k) ? SUCCESS : ERR_ELEMENT_NOT_FOUND);
        }
        uintptr_t probe = rng() % 500 + 1;
        void* value = nullptr;
        ASSERT_EQ(map_find_node(&map_, key(probe), &value), SUCCESS);
        // model[probe] is evaluated only when the key is present; otherwise operator[] would add
        // an entry and spoil the model.
        ASSERT_EQ(key_of(value), model.count(probe) ? model[probe] : 0u);
    }
    std::vector<uintptr_t> expected;
    for (const auto& kv : model) expected.push_back(kv.first);
    EXPECT_EQ(keys_in_order(&map_), expected);
}

TEST_F(MapTest, CustomSearchSeesThePairAndFindsByValue) {
    for (uintptr_t k = 1; k <= 9; ++k) {
        PAIR pair = {key(k), key(k * 100)};
        ASSERT_EQ(map_insert_node(&map_, &pair), SUCCESS);
    }
    // Values grow with the keys, so a search by value descends the same way.
    auto by_value = [](void* user, void* element) { return ascending(user, static_cast<PAIR*>(element)->value); };
    void* value = nullptr;
    // The custom function receives the searched value and the whole PAIR, whereas the map's own
    // comparator receives two keys. It must order the elements as the tree does, or the descent
    // takes a wrong branch.
    EXPECT_EQ(map_find_node_by_custom_compare_function(by_value, &map_, key(700), &value), SUCCESS);
    EXPECT_EQ(value, key(700));
    // 750 falls between the values of keys 7 and 8, so the search ends without a match, again with
    // SUCCESS and null.
    EXPECT_EQ(map_find_node_by_custom_compare_function(by_value, &map_, key(750), &value), SUCCESS);
    EXPECT_EQ(value, nullptr);
    SET_NODE* it = nullptr;
    EXPECT_EQ(map_find_iterator_by_custom_compare_function(by_value, &map_, key(300), &it), SUCCESS);
    ASSERT_NE(it, &map_.set.end);
    EXPECT_EQ(static_cast<PAIR*>(it->element)->key, key(3));
}

// Two threads, each with its own map ordered the opposite way: if one saw the other's comparator,
// its walk would come out in the wrong order or lose keys.
TEST_F(MapTest, TwoThreadsNeverUseEachOthersComparator) {
    auto run = [](set_compare_fn comparator, bool ascending_order, std::atomic<bool>* ok) {
        MAP map;
        map_init(&map, comparator);
        // The map is initialised once and reused for 20 rounds, so map_clear has to leave it ready
        // for new inserts.
        for (int round = 0; round < 20; ++round) {
            for (uintptr_t k = 1; k <= 300; ++k) {
                PAIR pair = {key(k), key(k)};
                if (map_insert_node(&map, &pair) != SUCCESS) ok->store(false);
            }
            for (uintptr_t k = 1; k <= 300; ++k) {
                void* value = nullptr;
                map_find_node(&map, key(k), &value);
                if (value != key(k)) ok->store(false);
            }
            std::vector<uintptr_t> keys = keys_in_order(&map);
            // The first key in the walk tells the order apart: 1 for ascending, 300 for
            // descending. A lost key shows in the size.
            if (keys.size() != 300 || keys.front() != (ascending_order ? 1u : 300u)) ok->store(false);
            for (uintptr_t k = 1; k <= 300; k += 2)
                if (map_erase_node(&map, key(k)) != SUCCESS) ok->store(false);
            // The loop above erased the 150 odd keys, so the clear still has 150 entries to free.
            map_clear(&map);
        }
    };
    // These flags live on this stack frame, and the threads hold pointers to them. Both joins must
    // come before the flags are read and go out of scope.
    std::atomic<bool> up_ok{true}, down_ok{true};
    std::thread up(run, ascending, true, &up_ok);
    std::thread down(run, descending, false, &down_ok);
    up.join();
    down.join();
    EXPECT_TRUE(up_ok.load());
    EXPECT_TRUE(down_ok.load());
}
