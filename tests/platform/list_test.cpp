/*
 * Exercises the circular list whose LIST object is itself the header: an empty list points to
 * itself both ways, and a walk ends on coming back to it. The fixture sets up the allocator and
 * one list before each test and clears that list afterwards, while other lists are cleared or
 * emptied by the tests that create them. elements() checks the whole structure after a change, and
 * replaced allocation hooks show how nodes are obtained and given back.
 */
#include "platform/list.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using kxm_test::ScopedEmbedder;

namespace {

class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(list_alloctor_init(), SUCCESS);
        list_init(&list_);
    }
    void TearDown() override { EXPECT_EQ(list_clear(&list_), SUCCESS); }

    LIST list_;
};

int g_items[8];
// Only the address matters, as an identity to compare; the integers are not read. The index must
// stay within 0 to 7.
void* item(int i) { return &g_items[i]; }

// The elements in walking order, checking on the way that both directions and the size agree.
std::vector<void*> elements(const LIST& list) {
    std::vector<void*> forward;
    for (const LIST_NODE* n = list.next; n != &list; n = n->next) forward.push_back(n->element);
    std::vector<void*> backward;
    // Inserting at the front turns the backward walk round, so both vectors can be compared
    // directly.
    for (const LIST_NODE* n = list.prev; n != &list; n = n->prev) backward.insert(backward.begin(), n->element);
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.size(), list.size);
    EXPECT_EQ(list.element, nullptr);
    return forward;
}

int failing_alloc(u32, void** out, int) {
    *out = nullptr;
    return ERR_OUT_OF_MEMORY;
}

}  // namespace

TEST_F(ListTest, EmptyListPopsNullAndNullListHasSizeZero) {
    // Starts non-null so that the null checked below must come from list_pop. Popping an empty
    // list is a SUCCESS, and only the null element tells the caller.
    void* out = item(0);
    EXPECT_EQ(list_pop(&list_, &out), SUCCESS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(list_size(nullptr), 0u);
    EXPECT_EQ(list_clear(nullptr), SUCCESS);
    EXPECT_EQ(list_.next, &list_);
    EXPECT_EQ(list_.prev, &list_);
}

TEST_F(ListTest, PushInsertPopAndEraseKeepOrder) {
    ASSERT_EQ(list_push(&list_, item(1)), SUCCESS);
    ASSERT_EQ(list_push(&list_, item(3)), SUCCESS);
    // At this point the list is 1, 3 and list_.prev is the node of 3, so 2 lands between them.
    ASSERT_EQ(list_insert(&list_, item(2), list_.prev), SUCCESS);  // before the last
    ASSERT_EQ(list_insert(&list_, item(4), &list_), SUCCESS);      // before the header: appends
    EXPECT_EQ(elements(list_), (std::vector<void*>{item(1), item(2), item(3), item(4)}));

    EXPECT_EQ(list_erase(&list_, &list_), ERR_INVALID_ITERATOR);
    EXPECT_EQ(list_size(&list_), 4u);

    // Erase while walking: the first and the third.
    for (LIST_NODE* n = list_.next; n != &list_;) {
        // The successor is read first because the erased node must not be followed afterwards.
        LIST_NODE* next = n->next;
        if (n->element == item(1) || n->element == item(3)) {
            ASSERT_EQ(list_erase(&list_, n), SUCCESS);
        }
        n = next;
    }
    EXPECT_EQ(elements(list_), (std::vector<void*>{item(2), item(4)}));

    void* out = nullptr;
    EXPECT_EQ(list_pop(&list_, &out), SUCCESS);
    EXPECT_EQ(out, item(2));
    EXPECT_EQ(elements(list_), (std::vector<void*>{item(4)}));
}

TEST_F(ListTest, ExhaustedPoolAddsNothing) {
    ASSERT_EQ(list_push(&list_, item(1)), SUCCESS);
    // Put in place only after the first push, which needs a working allocator. It goes out of
    // scope before TearDown clears the list.
    ScopedEmbedder embedder;
    embedder.fill(CI_MEM_ALLOC, failing_alloc);
    EXPECT_EQ(list_push(&list_, item(2)), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(list_insert(&list_, item(2), list_.next), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(elements(list_), (std::vector<void*>{item(1)}));
}

TEST_F(ListTest, ClearFreesEveryNode) {
    LIST other;
    list_init(&other);
    {
        // The block keeps the counting allocator in place for both the pushes and the clear, so
        // the nodes go back to where they came from.
        ScopedEmbedder embedder;
        kxm_test::CountingAllocator::install(embedder);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(list_push(&other, item(i)), SUCCESS);
        EXPECT_EQ(list_clear(&other), SUCCESS);
        // One allocation per node and none for the elements, which the list only points to.
        EXPECT_EQ(kxm_test::CountingAllocator::allocations.load(), 5u);
        EXPECT_EQ(kxm_test::CountingAllocator::releases.load(), 5u);
    }
    EXPECT_EQ(elements(other), std::vector<void*>{});
    EXPECT_EQ(other.next, &other);
}

TEST_F(ListTest, CatMovesTheSourceBehindTheDestination) {
    struct Case {
        std::vector<int> dst, src;
        const char* why;
    } cases[] = {
        {{1, 2}, {}, "empty source changes nothing"},
        {{}, {1, 2, 3}, "empty destination takes the source's nodes in order"},
        {{1}, {2, 3}, "appended behind the last node"},
    };
    for (const Case& c : cases) {
        LIST src;
        list_init(&src);
        std::vector<void*> expected;
        for (int i : c.dst) {
            ASSERT_EQ(list_push(&list_, item(i)), SUCCESS);
            expected.push_back(item(i));
        }
        std::vector<LIST_NODE*> src_nodes;
        for (int i : c.src) {
            ASSERT_EQ(list_push(&src, item(i)), SUCCESS);
            // A push appends, so the newest node is the one before the header.
            src_nodes.push_back(src.prev);
            expected.push_back(item(i));
        }
        list_cat_and_clear(&list_, &src);
        EXPECT_EQ(elements(list_), expected) << c.why;
        EXPECT_EQ(elements(src), std::vector<void*>{}) << c.why;
        EXPECT_EQ(src.next, &src) << c.why;
        // Moved, not copied.
        LIST_NODE* n = list_.prev;
        // Walks back from the tail in step with the source's nodes: for {1} and {2, 3} it meets 3,
        // then 2. The i-- > 0 form keeps the unsigned index from wrapping and does nothing for an
        // empty source.
        for (size_t i = src_nodes.size(); i-- > 0; n = n->prev) EXPECT_EQ(n, src_nodes[i]) << c.why;
        // The fixture's list is shared by the cases, so it must be empty before the next one.
        ASSERT_EQ(list_clear(&list_), SUCCESS);
    }
}

// The end nodes point to the address of their header, so exchanging the header fields alone would
// leave them tied to the old list. The first swap has one empty side, which must point to itself;
// the second has nodes on both.
TEST_F(ListTest, SwapExchangesContentsAndRehomesTheEnds) {
    LIST other;
    list_init(&other);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(list_push(&list_, item(i)), SUCCESS);

    list_swap(&list_, &other);
    EXPECT_EQ(elements(list_), std::vector<void*>{});
    EXPECT_EQ(list_.next, &list_);
    EXPECT_EQ(list_.prev, &list_);
    EXPECT_EQ(elements(other), (std::vector<void*>{item(1), item(2), item(3)}));
    EXPECT_EQ(other.next->prev, &other);
    EXPECT_EQ(other.prev->next, &other);

    ASSERT_EQ(list_push(&list_, item(4)), SUCCESS);
    list_swap(&list_, &other);
    EXPECT_EQ(elements(list_), (std::vector<void*>{item(1), item(2), item(3)}));
    EXPECT_EQ(elements(other), (std::vector<void*>{item(4)}));
    // The fixture clears only list_, so the node still held here has to be released by the test.
    EXPECT_EQ(list_clear(&other), SUCCESS);
}
