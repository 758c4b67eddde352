/*
 * Checks an ordered set of pointers, kept as a red-black tree whose header holds a sentinel node,
 * against fixed cases and a std::set model. Elements point into a global table whose slot i holds
 * i, so tests can compare both the value and the identity of what the set returns. The fixture
 * fills the table once, gives each test a freshly initialized set and clears it at the end.
 * check_tree checks the header, lets check_subtree recurse through the links, then walks the set
 * in both directions and compares the contents with the model, so a test must change the set and
 * its model in step.
 */
#include "platform/set.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "platform/errors.h"
#include "tests/support/test_support.h"

namespace {

// Elements are pointers into this table; they order by the u32 stored there.
u32 g_values[4096];
// The index is not checked, so i must stay below 4096. Equal indexes give the same pointer, which
// the identity checks rely on.
void* element(u32 i) { return &g_values[i]; }
u32 value_of(void* e) { return *static_cast<u32*>(e); }

// Compares instead of subtracting: 0xFFFFFFFF - 1 turned into an int would be -2 and would sort
// the largest value below 1.
int compare_u32(void* a, void* b) {
    u32 x = value_of(a), y = value_of(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Returns the black height of the subtree, checking parent links, colours and order on the way.
int check_subtree(SET* set, SET_NODE* node, SET_NODE* parent, const u32* low, const u32* high, u32* count) {
    SET_NODE* end = &set->end;
    // The sentinel stands for every missing child and counts as black height 1, so a black leaf
    // returns 2 and a red leaf returns 1.
    if (node == end) return 1;
    ++*count;
    EXPECT_EQ(node->parent, parent);
    EXPECT_TRUE(node->colour == SET_RED || node->colour == SET_BLACK);
    if (node->colour == SET_RED) {
        // The children can be read without a null test because a missing child is the sentinel,
        // which check_tree has already found to be black.
        EXPECT_NE(node->left->colour, static_cast<u32>(SET_RED)) << "red node with a red child";
        EXPECT_NE(node->right->colour, static_cast<u32>(SET_RED)) << "red node with a red child";
    }
    u32 v = value_of(node->element);
    if (low != nullptr) {
        EXPECT_GT(v, *low);
    }
    if (high != nullptr) {
        EXPECT_LT(v, *high);
    }
    // The bounds are handed down, so a node is held against all its ancestors and not just its
    // parent. In a tree with root 8 and left child 4, the right child of 4 must lie between 4 and
    // 8. A null bound leaves that side open.
    int left = check_subtree(set, node->left, node, low, &v, count);
    int right = check_subtree(set, node->right, node, &v, high, count);
    EXPECT_EQ(left, right) << "black heights differ below " << v;
    return left + (node->colour == SET_BLACK ? 1 : 0);
}

// Every invariant of the tree and its header, and the contents against the model.
void check_tree(SET* set, const std::set<u32>& model) {
    SET_NODE* end = &set->end;
    ASSERT_EQ(end->colour, static_cast<u32>(SET_BLACK));
    ASSERT_EQ(end->element, nullptr);
    ASSERT_EQ(set->size, model.size());
    // With no elements, all three links of the sentinel lead back to itself.
    if (model.empty()) {
        EXPECT_EQ(end->parent, end);
        EXPECT_EQ(end->left, end);
        EXPECT_EQ(end->right, end);
        return;
    }
    // The sentinel's links serve as the header: parent is the root, left the smallest element and
    // right the largest.
    SET_NODE* root = end->parent;
    EXPECT_EQ(root->colour, static_cast<u32>(SET_BLACK));
    u32 count = 0;
    check_subtree(set, root, end, nullptr, nullptr, &count);
    EXPECT_EQ(count, model.size());
    EXPECT_EQ(value_of(end->left->element), *model.begin());
    EXPECT_EQ(value_of(end->right->element), *model.rbegin());

    std::vector<u32> walked;
    // The step after the largest element must return the sentinel, which ends the walk. The
    // backward walk ends the same way after the smallest.
    for (SET_NODE* n = end->left; n != end; n = successor(set, n)) walked.push_back(value_of(n->element));
    EXPECT_EQ(walked, std::vector<u32>(model.begin(), model.end()));
    std::vector<u32> backwards;
    for (SET_NODE* n = end->right; n != end; n = predecessor(set, n)) backwards.push_back(value_of(n->element));
    EXPECT_EQ(backwards, std::vector<u32>(model.rbegin(), model.rend()));
}

class SetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (u32 i = 0; i < 4096; ++i) g_values[i] = i;
    }
    void SetUp() override {
        // Runs before each test in the same process, so a repeated call must succeed as well.
        ASSERT_EQ(set_alloctor_init(), SUCCESS);
        set_init(&set_, compare_u32);
    }
    // Some tests have already cleared the set by now, so clearing an empty one must also succeed.
    void TearDown() override { EXPECT_EQ(set_clear(&set_), SUCCESS); }

    SET set_;
};

}  // namespace

TEST_F(SetTest, EmptySetIteratesNothingAndFindsNothing) {
    check_tree(&set_, {});
    EXPECT_EQ(successor(&set_, set_.end.left), &set_.end);
    // Starts out non-null so that the check below proves a failed find sets it to null.
    void* out = element(1);
    EXPECT_EQ(set_find_node(&set_, element(1), &out), ERR_FIND_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    SET_NODE* it = nullptr;
    // The iterator form reports a miss as SUCCESS with the sentinel, while set_find_node returns
    // an error code.
    EXPECT_EQ(set_find_iterator(&set_, element(1), &it), SUCCESS);
    EXPECT_EQ(it, &set_.end);
    EXPECT_EQ(set_erase_node(&set_, element(1)), ERR_ELEMENT_NOT_FOUND);
    EXPECT_EQ(set_erase_iterator(&set_, &set_.end), ERR_INVALID_ITERATOR);
    EXPECT_EQ(set_clear(&set_), SUCCESS);
}

TEST_F(SetTest, DuplicateIsRefusedBeforeAnyAllocation) {
    ASSERT_EQ(set_insert_node(&set_, element(7)), SUCCESS);
    // Installed after the first insert, so only the refused one could raise the count.
    kxm_test::ScopedEmbedder embedder;
    kxm_test::CountingAllocator::install(embedder);
    u32 twin = 7;  // another pointer, equal value
    EXPECT_EQ(set_insert_node(&set_, &twin), ERR_ELEMENT_EXISTS);
    EXPECT_EQ(kxm_test::CountingAllocator::allocations.load(), 0u);
    void* out = nullptr;
    EXPECT_EQ(set_find_node(&set_, &twin, &out), SUCCESS);
    // The set hands back the pointer it stored, not the equal one used for the search.
    EXPECT_EQ(out, element(7));
    check_tree(&set_, {7});
}

TEST_F(SetTest, AscendingInsertThenEveryOtherErasedStaysValid) {
    std::set<u32> model;
    // Ascending order adds each new element at the right edge, which would turn an unbalanced tree
    // into a list.
    for (u32 i = 1; i <= 1000; ++i) {
        ASSERT_EQ(set_insert_node(&set_, element(i)), SUCCESS);
        model.insert(i);
    }
    check_tree(&set_, model);
    // Removes 1, 3, ... 999. The header's smallest link must therefore move from 1 to 2, while the
    // largest stays at 1000.
    for (u32 i = 1; i <= 1000; i += 2) {
        ASSERT_EQ(set_erase_node(&set_, element(i)), SUCCESS);
        model.erase(i);
    }
    check_tree(&set_, model);
    EXPECT_EQ(value_of(set_.end.left->element), 2u);
    EXPECT_EQ(value_of(set_.end.right->element), 1000u);
}

TEST_F(SetTest, ErasingANodeWithTwoChildrenMovesNoElement) {
    for (u32 i = 1; i <= 15; ++i) ASSERT_EQ(set_insert_node(&set_, element(i)), SUCCESS);
    std::map<u32, SET_NODE*> node_of;
    for (SET_NODE* n = set_.end.left; n != &set_.end; n = successor(&set_, n)) node_of[value_of(n->element)] = n;
    // A node with two children can also be erased by copying its successor's element into it.
    // Pointers held to the successor would then go stale, so this test asks that the nodes be
    // relinked instead.
    SET_NODE* root = set_.end.parent;
    ASSERT_NE(root->left, &set_.end);
    ASSERT_NE(root->right, &set_.end);
    u32 erased = value_of(root->element);
    ASSERT_EQ(set_erase_iterator(&set_, root), SUCCESS);
    node_of.erase(erased);
    for (const auto& [v, node] : node_of) {
        SET_NODE* found = nullptr;
        set_find_iterator(&set_, element(v), &found);
        EXPECT_EQ(found, node) << v;
        EXPECT_EQ(node->element, element(v));
    }
}

// Random inserts and erases against std::set with every invariant checked, and every node pointer
// handed out checked to keep its element until that element is erased.
TEST_F(SetTest, RandomOperationsMatchStdSetAndKeepNodesStable) {
    // The seed is fixed and mt19937's output is defined by the standard, so a failure can be
    // replayed.
    std::mt19937 rng(12345);
    std::set<u32> model;
    std::map<u32, SET_NODE*> node_of;
    const int kOperations = 100000;
    for (int op = 0; op < kOperations; ++op) {
        u32 v = rng() % 2048;
        int action = rng() % 3;
        if (action < 2) {  // insert twice as often as erase, so the tree grows
            int ret = set_insert_node(&set_, element(v));
            ASSERT_EQ(ret, model.count(v) ? ERR_ELEMENT_EXISTS : SUCCESS);
            if (ret == SUCCESS) {
                model.insert(v);
                SET_NODE* node = nullptr;
                set_find_iterator(&set_, element(v), &node);
                // Recorded once at insertion and compared with later lookups, which shows that
                // other inserts and erases do not move the node.
                node_of[v] = node;
            }
        } else if (rng() % 2 == 0) {
            // v may be absent here, so both answers of the erase are exercised.
            ASSERT_EQ(set_erase_node(&set_, element(v)), model.count(v) ? SUCCESS : ERR_ELEMENT_NOT_FOUND);
            model.erase(v);
            node_of.erase(v);
        } else if (!node_of.empty()) {
            // Takes the first held value not below v, or the smallest if there is none, so the
            // iterator is valid: with 5 and 900 held, v = 1000 picks 5.
            auto it = node_of.lower_bound(v);
            if (it == node_of.end()) it = node_of.begin();
            ASSERT_EQ(set_erase_iterator(&set_, it->second), SUCCESS);
            // The model goes first because erasing from node_of invalidates `it`.
            model.erase(it->first);
            node_of.erase(it);
        }
        ASSERT_EQ(set_.size, model.size());
        // The full check visits every node, so it runs only every 1000 operations and after the
        // last one.
        if (op % 1000 == 0 || op == kOperations - 1) {
            check_tree(&set_, model);
            for (const auto& [value, node] : node_of) {
                SET_NODE* found = nullptr;
                set_find_iterator(&set_, element(value), &found);
                ASSERT_EQ(found, node) << value;
            }
        }
        if (op == kOperations / 2) {  // drain once in the middle, so removal down to empty is covered
            while (!model.empty()) {
                u32 first = *model.begin();
                ASSERT_EQ(set_erase_node(&set_, element(first)), SUCCESS);
                model.erase(first);
                node_of.erase(first);
                if (model.size() % 97 == 0) check_tree(&set_, model);
            }
            check_tree(&set_, model);
        }
    }
}

TEST_F(SetTest, CallerSuppliedNodeIsLinkedAndRefusedWhenEqual) {
    ASSERT_EQ(set_insert_node(&set_, element(5)), SUCCESS);
    // A heap block, as a pool record is, so the set may free it later.
    auto* mine = static_cast<SET_NODE*>(malloc(sizeof(SET_NODE)));
    // Only the element is filled in. The insert has to write the links and the colour, which
    // check_tree then verifies.
    mine->element = element(3);
    ASSERT_EQ(set_insert_setnode(&set_, mine), SUCCESS);
    SET_NODE* found = nullptr;
    set_find_iterator(&set_, element(3), &found);
    EXPECT_EQ(found, mine);
    check_tree(&set_, {3, 5});
    // A node on the stack will do because the refused insert must not link it; the tree check that
    // follows would notice if it had.
    SET_NODE twin;
    twin.element = element(5);
    EXPECT_EQ(set_insert_setnode(&set_, &twin), ERR_ELEMENT_EXISTS);
    check_tree(&set_, {3, 5});
}

TEST_F(SetTest, CustomSearchUsesTheGivenFunctionWithUserFirst) {
    for (u32 i = 10; i <= 50; i += 10) ASSERT_EQ(set_insert_node(&set_, element(i)), SUCCESS);
    // Find the element whose value is a given tens digit.
    auto by_tens = [](void* user, void* e) {
        // The sign tells where the wanted value lies relative to the stored one, and it must agree
        // with the tree's own order for the descent to work. For 30 the tens digit is 3, so a
        // search for 3 ends there.
        u32 want = *static_cast<u32*>(user), tens = value_of(e) / 10;
        return want < tens ? -1 : want > tens ? 1 : 0;
    };
    u32 three = 3, nine = 9;
    void* out = nullptr;
    EXPECT_EQ(set_find_node_by_custom_compare_function(by_tens, &set_, &three, &out), SUCCESS);
    EXPECT_EQ(out, element(30));
    // Here a miss is SUCCESS with a null result, unlike set_find_node, which returns
    // ERR_FIND_NOT_FOUND.
    EXPECT_EQ(set_find_node_by_custom_compare_function(by_tens, &set_, &nine, &out), SUCCESS);
    EXPECT_EQ(out, nullptr);
    SET_NODE* it = nullptr;
    EXPECT_EQ(set_find_iterator_by_custom_compare_function(by_tens, &set_, &nine, &it), SUCCESS);
    EXPECT_EQ(it, &set_.end);
}

TEST_F(SetTest, ComparatorOfU32KeysHoldsOrderAboveTheSignBit) {
    u32 keys[] = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 1u};
    for (u32& k : keys) ASSERT_EQ(set_insert_node(&set_, &k), SUCCESS);
    std::vector<u32> walked;
    for (SET_NODE* n = set_.end.left; n != &set_.end; n = successor(&set_, n)) walked.push_back(value_of(n->element));
    // A signed comparison would put 0x80000000 and 0xFFFFFFFF ahead of 1.
    EXPECT_EQ(walked, (std::vector<u32>{1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}));
    // The elements point into the local array `keys`, which is gone by the time TearDown runs, so
    // the set is emptied while they are still valid.
    EXPECT_EQ(set_clear(&set_), SUCCESS);
}
