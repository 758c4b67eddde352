/*
 * Checks the arithmetic on data units and the lists of unit ranges and byte ranges built on it. A
 * unit is 16384 bytes, and a RANGE covers num units starting at index. Add, delete and the other
 * list operations must leave the nodes ordered, non-empty and at least one unit apart, which
 * well_formed verifies. Tables give the expected lists as text, one test limits the allocator to
 * see what a failed operation leaves behind, and a long random test compares a list with a plain
 * array of flags. Tests on the fixture need the settings loaded before the range module starts,
 * and undo both in reverse order.
 */
#include "platform/range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

using kxm_test::LimitedAllocator;
using kxm_test::ScopedEmbedder;

namespace {

// The ull on the first factor makes the product 64 bits wide, so that 5 * kGiB does not overflow.
constexpr u64 kGiB = 1024ull * 1024 * 1024;

// Follows the next links alone; the back links, tail and count are left to well_formed.
std::vector<RANGE> runs_of(const RANGE_LIST& list) {
    std::vector<RANGE> runs;
    for (const RANGE_NODE* n = list.head; n != nullptr; n = n->next) runs.push_back(n->range);
    return runs;
}

// Ranges are compared through this text, so a failing check prints both sides readably:
// {0,15}{16,2}. An empty list gives an empty string.
std::string text_of(const std::vector<RANGE>& runs) {
    std::string text;
    for (const RANGE& r : runs) text += "{" + std::to_string(r.index) + "," + std::to_string(r.num) + "}";
    return text;
}

std::string text_of(const RANGE_LIST& list) { return text_of(runs_of(list)); }

// A list owned by the test, cleared at the end.
class List {
public:
    List() { range_list_init(&list_); }
    explicit List(const std::vector<RANGE>& runs) : List() {
        // Appends each range as it is, with no sorting or merging, so the caller has to pass
        // ordered runs that do not touch if the list is to be well formed. One test uses this to
        // plant an empty node. EXPECT is used because the ASSERT macros return from the function,
        // which a constructor does not allow.
        for (const RANGE& r : runs) EXPECT_EQ(add_range_to_list(&list_, &r, nullptr), SUCCESS);
    }
    ~List() { range_list_clear(&list_); }
    // A copy would hold the same nodes, and both destructors would clear them.
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    // Lets a test write &list wherever the functions take a RANGE_LIST*. The price is that & no
    // longer gives the address of the List object itself.
    RANGE_LIST* operator&() { return &list_; }
    RANGE_LIST& get() { return list_; }
    std::string text() const { return text_of(list_); }

private:
    RANGE_LIST list_;
};

// Links both ways, counts, order, num > 0 and no touching neighbours.
::testing::AssertionResult well_formed(const RANGE_LIST& list) {
    // Walks once, with prev one node behind, and names the first rule that is broken.
    u32 count = 0;
    const RANGE_NODE* prev = nullptr;
    for (const RANGE_NODE* n = list.head; n != nullptr; prev = n, n = n->next) {
        count++;
        if (n->prev != prev) return ::testing::AssertionFailure() << "broken back link at " << count;
        if (n->range.num == 0) return ::testing::AssertionFailure() << "empty node " << count;
        // The sum is made in 64 bits because a node may end at 2^32, which would wrap to 0. With
        // >= a touching pair fails too: {0,5}{5,2} gives 5 >= 5 and should have been one node.
        if (prev != nullptr && static_cast<u64>(prev->range.index) + prev->range.num >= n->range.index) {
            return ::testing::AssertionFailure() << "touching or unordered nodes in " << text_of(list);
        }
    }
    // After the walk prev is the last node, or null for an empty list, so an empty list must have
    // a null tail.
    if (list.tail != prev) return ::testing::AssertionFailure() << "tail is not the last node";
    if (list.node_count != count) return ::testing::AssertionFailure() << "count " << list.node_count << " for " << count;
    return ::testing::AssertionSuccess();
}

// The module reads its settings at init: each test gets a store loaded from a scratch folder.
class RangeList : public ::testing::Test {
protected:
    // Runs once for each suite name. RangeModule is an alias of this fixture with a name of its
    // own, so kx_os_init is called again for it and has to succeed when repeated.
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    void SetUp() override {
        // The order matters: the folder must be set before the settings are loaded from it, and
        // the settings loaded before the range module reads its sizes.
        ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS);
        ASSERT_EQ(settings_initialize(), SUCCESS);
        ASSERT_EQ(init_range_module(), SUCCESS);
    }
    void TearDown() override {
        // Lists local to a test body are already destroyed here, so their nodes have gone back
        // before the module shuts down. The member dir_ is destroyed after this method, so it
        // outlives the settings store.
        uninit_range_module();
        settings_uninitialize();
        setting_cfg_dir(nullptr);
    }
    kxm_test::TempDir dir_;
};

}  // namespace

TEST(RangeUnits, ArithmeticAroundTheFileEndAndAbove4GiB) {
    EXPECT_EQ(get_data_unit_size(), 16384u);
    EXPECT_EQ(compute_unit_num(0), 0u);
    EXPECT_EQ(compute_unit_num(1), 1u);
    EXPECT_EQ(compute_unit_num(16384), 1u);
    EXPECT_EQ(compute_unit_num(16385), 2u);
    // 5 GiB is exactly 327680 units, and the 100 bytes left over take one more.
    EXPECT_EQ(compute_unit_num(5 * kGiB + 100), 327681u);
    // 262144 * 16384 is 2^32, the first position that does not fit in 32 bits.
    EXPECT_EQ(get_data_pos_from_index(262144), 4294967296ull);  // must not wrap at 32 bits
    EXPECT_EQ(get_data_pos_from_index(0xFFFFFFFFu), 0xFFFFFFFFull * 16384);

    struct Case {
        RANGE range;
        u64 file_size;
        u64 length;
    } lengths[] = {
        {{6, 1}, 100000, 1696},                    // short last unit
        {{6, 1}, 0, 16384},                        // no known file end
        {{0, 7}, 100000, 100000},
        {{2, 2}, 100000, 32768},                   // wholly inside the file
        {{327680, 1}, 5 * kGiB + 100, 100},        // last unit of a 5 GiB file
        {{262143, 65538}, 5 * kGiB + 100, 5 * kGiB + 100 - 262143ull * 16384},
        {{262144, 65536}, 0, 1 * kGiB},
    };
    // The length is cut at the file end. Unit 6 starts at 98304, so in a file of 100000 bytes it
    // holds 1696. With file size 0 nothing is cut and the unit counts in full. The row starting at
    // 262143 begins below 4 GiB and ends above it, so both ends need 64-bit arithmetic.
    for (const Case& c : lengths) {
        EXPECT_EQ(range_to_length(&c.range, c.file_size), c.length) << c.range.index << "+" << c.range.num;
    }
}

TEST(RangeUnits, BytesToUnits) {
    struct Case {
        u64 pos, length, file_size;
        // The outward range takes in units the span touches; the inward range takes those it
        // fills.
        RANGE outward, inward;
        const char* why;
    } cases[] = {
        {16384, 1, 100000, {1, 1}, {1, 0}, "one byte touches a unit but fills none"},
        {100, 0, 100000, {0, 1}, {1, 0}, "a zero span at an unaligned position"},
        {16384, 0, 100000, {1, 0}, {1, 0}, "a zero span at an aligned position"},
        {0, 0, 100000, {0, 0}, {0, 0}, "a zero span at the file start"},
        {100000, 5, 100000, {0, 0}, {0, 0}, "position at the file end"},
        {200000, 5, 100000, {0, 0}, {0, 0}, "position past the file end"},
        {100, 40000, 100000, {0, 3}, {1, 1}, "only unit 1 lies wholly inside"},
        {100, 99900, 100000, {0, 7}, {1, 6}, "reaching the end counts the short last unit"},
        {0, 1000000, 100000, {0, 7}, {0, 7}, "a span past the end is cut at it"},
        {0, ~0ull, 100000, {0, 7}, {0, 7}, "a length that would wrap the end"},
        {4 * kGiB + 1, 16384, 5 * kGiB, {262144, 2}, {262145, 0}, "above 4 GiB"},
        {4 * kGiB, 1 * kGiB, 5 * kGiB + 100, {262144, 65536}, {262144, 65536}, "1 GiB at 4 GiB"},
        {4 * kGiB + 1, 2 * kGiB, 5 * kGiB + 100, {262144, 65537}, {262145, 65536}, "to the end of a 5 GiB file"},
    };
    for (const Case& c : cases) {
        // Bytes 100 to 40100 show the two roundings. Outward, the start rounds down to unit 0 and
        // the end up to 3, giving {0,3}. Inward, the start rounds up to 1 and the end down to 2,
        // giving {1,1}. The file end is the exception: a span that reaches it also fills the short
        // last unit, so 99900 bytes from 100 give {1,6}.
        RANGE out = pos_length_to_range(c.pos, c.length, c.file_size);
        RANGE in = pos_length_to_range2(c.pos, c.length, c.file_size);
        EXPECT_EQ(text_of({out}), text_of({c.outward})) << c.why;
        EXPECT_EQ(text_of({in}), text_of({c.inward})) << c.why;
    }
}

TEST(RangeUnits, WholeBlocksOfASpan) {
    // Four units, 65536 bytes; the expected ranges still count units, not blocks.
    const u32 block = 4 * 16384;
    struct Case {
        u64 pos, length, file_size;
        u32 block;
        RANGE expected;
        const char* why;
    } cases[] = {
        {0, 3 * 65536, 1000000, block, {0, 12}, "three whole blocks"},
        {1, 3 * 65536, 1000000, block, {4, 8}, "from the first boundary after pos"},
        {1, 65536, 1000000, block, {0, 0}, "no boundary passed"},
        {65536, 1000000, 1000000, block, {4, 58}, "the partial rest at the file end counts"},
        {0, 100, 0, block, {0, 0}, "file size 0"},
        {0, 100, 1000, 0, {0, 0}, "block 0"},
        {0, 100000, 100000, 1000, {0, 0}, "block not a multiple of a unit"},
        {100000, 1, 100000, block, {0, 0}, "position at the end"},
        {4 * kGiB, 2 * kGiB, 5 * kGiB + 1, block, {262144, 65537}, "above 4 GiB"},
    };
    // The start moves up to a block boundary and the end down to one, unless the span reaches the
    // file end. From position 1 with three blocks of length, the boundaries are 65536 and 196608,
    // so units 4 to 11 remain. In a file of 1000000 bytes the rest counts: 62 units in all, less
    // the first 4, gives 58. Unusable input, such as block 0 or a block that is no multiple of a
    // unit, gives {0,0}.
    for (const Case& c : cases) {
        EXPECT_EQ(text_of({pos_length_to_valid_range(c.pos, c.length, c.file_size, c.block)}), text_of({c.expected}))
            << c.why;
    }
}

TEST(RangeSingle, OverlapIntersectionAndPlacement) {
    struct Case {
        RANGE a, b;
        bool overlap;
        RANGE intersection;
    } cases[] = {
        {{0, 10}, {10, 5}, false, {0, 0}},  // touching is not overlapping
        {{0, 10}, {9, 5}, true, {9, 1}},
        {{9, 5}, {0, 10}, true, {9, 1}},
        {{0, 10}, {2, 3}, true, {2, 3}},
        {{4, 10}, {0, 8}, true, {4, 4}},
        {{4, 10}, {6, 20}, true, {6, 8}},
        {{0xFFFFFFF0u, 0x10}, {0xFFFFFFFFu, 1}, true, {0xFFFFFFFFu, 1}},  // ends at 2^32
    };
    // Each pair goes through both functions, which have to agree: no overlap goes with an
    // intersection of {0,0}. In the last row 0xFFFFFFF0 + 0x10 is 2^32, so an end kept in 32 bits
    // would become 0 and the overlap would be missed.
    for (const Case& c : cases) {
        EXPECT_EQ(range_is_overlap(&c.a, &c.b), c.overlap) << text_of({c.a, c.b});
        EXPECT_EQ(text_of({relevant_range(&c.a, &c.b)}), text_of({c.intersection})) << text_of({c.a, c.b});
    }

    // Covers units 10 to 19, so its end, the first unit after it, is 20.
    RANGE_NODE node = {{10, 10}, nullptr, nullptr};
    struct Place {
        RANGE r;
        int code;
    } places[] = {
        {{10, 10}, 0}, {{20, 5}, -3}, {{25, 5}, -3}, {{5, 20}, 2},  {{5, 15}, 2}, {{15, 5}, -1},
        {{15, 9}, -1}, {{5, 10}, 1},  {{0, 10}, 3},  {{0, 5}, 3},   {{12, 3}, -2}, {{10, 3}, -2},
    };
    // The code places the range relative to the node. 0 is equal. Positive codes start before the
    // node: 3 stops at or before its start, 1 ends inside it, 2 reaches its end or passes it. Of
    // the negative codes, -3 starts at or after the node's end, -1 starts inside and reaches or
    // passes the end, and -2 ends before it. -4 reports a null argument.
    for (const Place& p : places) EXPECT_EQ(range_complete(&node, &p.r), p.code) << text_of({p.r});
    EXPECT_EQ(range_complete(nullptr, &places[0].r), -4);
    EXPECT_EQ(range_complete(&node, nullptr), -4);
}

TEST_F(RangeList, AddMergesTouchingAndAbsorbsWhatItReaches) {
    struct Case {
        std::vector<RANGE> before;
        RANGE add;
        const char* after;
        // A num of 0 here means that the out node must be null.
        RANGE held;  // the out node's range
    } cases[] = {
        {{{0, 10}}, {10, 5}, "{0,15}", {0, 15}},                       // touching merges
        {{{0, 15}}, {16, 2}, "{0,15}{16,2}", {16, 2}},                 // a gap of one unit stays
        {{{0, 10}, {12, 3}, {30, 5}}, {5, 20}, "{0,25}{30,5}", {0, 25}},
        {{{0, 10}, {12, 3}, {30, 5}}, {5, 25}, "{0,35}", {0, 35}},     // touches the last node too
        {{}, {3, 4}, "{3,4}", {3, 4}},
        {{{10, 5}}, {0, 5}, "{0,5}{10,5}", {0, 5}},                    // before the head
        {{{10, 5}}, {0, 10}, "{0,15}", {0, 15}},                       // touching the head from the left
        {{{10, 5}, {20, 5}}, {16, 2}, "{10,5}{16,2}{20,5}", {16, 2}},  // into a gap
        {{{10, 5}, {20, 5}}, {11, 2}, "{10,5}{20,5}", {10, 5}},        // already covered
        {{{10, 5}}, {10, 0}, "{10,5}", {0, 0}},                        // an empty range changes nothing
    };
    for (const Case& c : cases) {
        List list(c.before);
        // A marker that is neither null nor a node, so a call that forgets to set its out argument
        // is noticed even where null is expected.
        RANGE_NODE* held = reinterpret_cast<RANGE_NODE*>(0x1);
        // The new range takes in each node it overlaps or touches. Adding {5,25} to
        // {0,10}{12,3}{30,5} covers 5 to 29; it joins the first node, absorbs the second and
        // touches the third at 30, leaving {0,35}. The out node is the one that now holds the
        // added range, which may be larger than the range itself.
        EXPECT_EQ(range_list_add_range(&list, &c.add, nullptr, &held), SUCCESS);
        EXPECT_EQ(list.text(), c.after) << text_of(c.before) << " + " << text_of({c.add});
        EXPECT_TRUE(well_formed(list.get()));
        if (c.held.num == 0) {
            EXPECT_EQ(held, nullptr);
        } else {
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(text_of({held->range}), text_of({c.held}));
        }
    }
}

TEST_F(RangeList, DeleteCutsAndSplits) {
    struct Case {
        std::vector<RANGE> before;
        RANGE del;
        const char* after;
        int out_index;  // position of the out node in the list after, -1 for null
    } cases[] = {
        {{{0, 10}}, {3, 2}, "{0,3}{5,5}", 1},                     // split: out is the later part
        {{{0, 10}}, {0, 10}, "", -1},
        {{{0, 10}}, {8, 10}, "{0,8}", -1},                        // tail cut, walk runs off the list
        {{{0, 10}}, {0, 3}, "{3,7}", 0},                          // head cut
        {{{0, 10}}, {7, 3}, "{0,7}", 0},                          // tail cut ending at the node's end
        {{{0, 10}}, {10, 5}, "{0,10}", 0},                        // at the tail's end: out is the tail
        {{{0, 10}}, {30, 5}, "{0,10}", 0},
        {{{0, 10}, {20, 10}}, {12, 3}, "{0,10}{20,10}", 0},        // in a gap: out is the node before
        {{{10, 10}, {30, 5}}, {0, 5}, "{10,10}{30,5}", -1},       // before the head: null
        {{{0, 10}, {20, 10}}, {0, 10}, "{20,10}", 0},             // equal: out is the next node
        {{{0, 10}, {20, 10}, {40, 5}}, {15, 15}, "{0,10}{40,5}", 0},  // from the left to a node's end
        {{{0, 10}, {20, 10}, {40, 5}}, {5, 37}, "{0,5}{42,3}", 1},
        {{{0, 10}, {20, 10}, {40, 5}}, {0, 100}, "", -1},
    };
    for (const Case& c : cases) {
        List list(c.before);
        RANGE_NODE* out = reinterpret_cast<RANGE_NODE*>(0x1);
        // The out node is the place from which a delete of a later range can go on. After {3,2} is
        // cut from {0,10} the list is {0,3}{5,5}, and a later range can only meet the second node,
        // so that one is returned. Null means to start from the head again, as when the walk ran
        // off the list or the range lay before the head.
        EXPECT_EQ(range_list_delete_range(&list, &c.del, nullptr, &out), SUCCESS);
        EXPECT_EQ(list.text(), c.after) << text_of(c.before) << " - " << text_of({c.del});
        EXPECT_TRUE(well_formed(list.get()));
        RANGE_NODE* expected = nullptr;
        if (c.out_index >= 0) {
            // The position counts nodes of the list after the delete, so it is resolved here and
            // not before the call.
            expected = list.get().head;
            for (int i = 0; i < c.out_index; i++) expected = expected->next;
        }
        // Compared by address, because the out node has to be the list's own node and not just one
        // with an equal range.
        EXPECT_EQ(out, expected) << text_of(c.before) << " - " << text_of({c.del});
    }
}

TEST_F(RangeList, QueriesAgainstOneList) {
    List list({{0, 8}, {10, 5}, {30, 10}});
    struct Case {
        RANGE r;
        bool relevant, include;
        RANGE first_overlap;
        // head2 is the result of range_list_is_head_relevant2: 0 if the range starts inside a
        // node, 1 if it starts before one and reaches into it, 2 if it meets none, -1 for an empty
        // range. head1 is that of range_list_is_head_relevant, where the end counts as well: {2,3}
        // stops short of its node's end and gives 0, while {0,8} reaches it and gives 1.
        int head2, head1;
    } cases[] = {
        {{4, 10}, true, false, {4, 4}, 0, 1},    // starts inside and reaches the node's end
        {{2, 3}, true, true, {2, 3}, 0, 0},
        {{0, 8}, true, true, {0, 8}, 0, 1},
        {{6, 2}, true, true, {6, 2}, 0, 1},      // reaches the node's end
        {{8, 2}, false, false, {0, 0}, 2, 2},    // in the gap, ending at the next node's index
        {{8, 4}, true, false, {10, 2}, 1, 1},    // starts before a node and reaches into it
        {{8, 10}, true, false, {10, 5}, 1, 2},   // passes the node's end
        {{15, 15}, false, false, {0, 0}, 2, 2},  // fills the gap exactly
        {{50, 1}, false, false, {0, 0}, 2, 2},   // after the tail
        {{3, 0}, false, false, {0, 0}, -1, 0},   // empty
    };
    for (const Case& c : cases) {
        const std::string what = text_of({c.r});
        EXPECT_EQ(range_list_is_relevant(&list, &c.r), c.relevant) << what;
        EXPECT_EQ(range_list_is_include(&list, &c.r), c.include) << what;
        EXPECT_EQ(text_of({range_list_get_first_overlap_range(&list, &c.r)}), text_of({c.first_overlap})) << what;
        EXPECT_EQ(range_list_is_head_relevant2(&list, &c.r), c.head2) << what;
        // A 2 from this function does not prove that there is no overlap: {8,10} passes over the
        // whole of {10,5} and gives 2 as well. An empty or null range gives 0.
        EXPECT_EQ(range_list_is_head_relevant(&list, &c.r), c.head1) << what;
    }

    // With no nodes the answer is "meets none", which stays distinct from the -1 that a null list
    // gives.
    List empty;
    RANGE r = {4, 10};
    EXPECT_EQ(text_of({range_list_get_first_overlap_range(&empty, &r)}), "{0,0}");
    EXPECT_EQ(range_list_is_head_relevant2(&empty, &r), 2);
    EXPECT_EQ(range_list_is_head_relevant2(nullptr, &r), -1);
    EXPECT_EQ(range_list_is_head_relevant(&empty, &r), 2);
    EXPECT_FALSE(range_list_is_include(&empty, &r));
    EXPECT_FALSE(range_list_is_relevant(&list, nullptr));
    EXPECT_EQ(range_list_is_head_relevant(&list, nullptr), 0);

    EXPECT_EQ(range_list_size(&list), 3u);
    // 8 + 5 + 10 units.
    EXPECT_EQ(range_list_get_total_num(&list), 23u);
    RANGE_NODE* node = nullptr;
    EXPECT_EQ(range_list_get_max_node(&list, &node), 10u);
    EXPECT_EQ(node, list.get().tail);
    // Looks for a node by where it starts. Position 9 lies in a gap and gives the node at 10;
    // position 31 lies within the tail {30,10}, but no node starts there or later, so the result
    // is null.
    range_list_get_lasted_node(&list, 9, &node);
    EXPECT_EQ(node, list.get().head->next);
    range_list_get_lasted_node(&list, 31, &node);
    EXPECT_EQ(node, nullptr);
    range_list_get_next_node(&list, list.get().tail, &node);
    EXPECT_EQ(node, nullptr);
    range_list_get_next_node(&list, nullptr, &node);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(range_list_get_max_node(&empty, &node), 0u);
    EXPECT_EQ(node, nullptr);
    // The pick is random, so the test can only ask that some node is returned and that the number
    // belongs to it.
    for (int i = 0; i < 20; i++) {
        u32 num = range_list_get_rand_node(&list, &node);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(num, node->range.num);
    }
    EXPECT_EQ(range_list_get_rand_node(&empty, &node), 0u);
    EXPECT_EQ(node, nullptr);
}

TEST_F(RangeList, ContainmentAndEmptyListRules) {
    struct Case {
        std::vector<RANGE> big, small;
        bool contained;
    } cases[] = {
        {{{0, 10}}, {}, true},
        {{}, {}, true},
        {{}, {{1, 1}}, false},
        {{{0, 10}}, {{0, 3}, {5, 5}}, true},
        {{{0, 10}}, {{0, 3}, {5, 6}}, false},           // one node: the span check
        {{{0, 10}, {20, 5}}, {{2, 3}, {20, 5}}, true},
        {{{0, 10}, {20, 5}}, {{2, 3}, {8, 4}}, false},  // crosses the gap
        {{{0, 10}, {20, 5}}, {{12, 3}}, false},          // inside the gap
        {{{0, 10}, {20, 5}}, {{30, 1}}, false},
        {{{0, 10}, {20, 5}}, {{2, 3}, {9, 1}, {22, 3}}, true},
    };
    for (const Case& c : cases) {
        List big(c.big), small(c.small);
        // Each small range has to lie within a single node of the big list. {8,4} covers 8 to 11
        // and fails against {0,10}{20,5} because units 10 and 11 are in the gap. An empty small
        // list is contained in any list, even an empty one. Both functions must give the same
        // answer.
        EXPECT_EQ(range_list_is_contained(&big, &small), c.contained) << text_of(c.big) << " > " << text_of(c.small);
        EXPECT_EQ(range_list_is_contained2(&big, &small), c.contained) << text_of(c.big) << " > " << text_of(c.small);
    }
    // The raw add behind List plants a node of length 0. Unlike an empty list, an empty range does
    // not count as contained.
    List big({{0, 10}}), zero({{3, 0}});
    EXPECT_FALSE(range_list_is_contained(&big, &zero));

    List list({{0, 10}, {20, 5}}), empty;
    EXPECT_EQ(range_list_adjust(&list, &empty), SUCCESS);  // an empty keep leaves the list alone
    EXPECT_EQ(list.text(), "{0,10}{20,5}");
    EXPECT_EQ(range_list_adjust(&empty, &list), SUCCESS);
    EXPECT_EQ(empty.text(), "");
    // Null arguments give -1 here, not one of the named error codes.
    EXPECT_EQ(get_range_list_overlap_list(nullptr, &list, &empty), -1);
    EXPECT_EQ(get_range_list_overlap_list(&list, nullptr, &empty), -1);
    EXPECT_EQ(get_range_list_overlap_list(&list, &list, nullptr), -1);
}

TEST_F(RangeList, AdjustSplitsANodeAcrossGapsOfKeep) {
    List list({{0, 20}, {30, 10}, {50, 5}});
    List keep({{2, 3}, {8, 4}, {15, 20}, {60, 5}});
    // The list is cut down to what it shares with keep. The node {0,20} falls apart into
    // {2,3}{8,4}{15,5}. The keep range {15,20} ends at 35 and so also covers the first half of
    // {30,10}, which means it must still be considered when the walk reaches the next node. {50,5}
    // meets nothing and goes.
    EXPECT_EQ(range_list_adjust(&list, &keep), SUCCESS);
    EXPECT_EQ(list.text(), "{2,3}{8,4}{15,5}{30,5}");
    EXPECT_TRUE(well_formed(list.get()));
}

TEST_F(RangeList, ListOperationsAndRawNodes) {
    List dst({{0, 5}, {20, 5}});
    List src({{5, 2}, {10, 3}, {24, 10}});
    // {5,2} touches {0,5} and makes {0,7}, {10,3} stands alone, and {24,10} shares unit 24 with
    // {20,5} and makes {20,14}.
    EXPECT_EQ(range_list_add_range_list(&dst, &src), SUCCESS);
    EXPECT_EQ(dst.text(), "{0,7}{10,3}{20,14}");
    // Deleting the same list does not undo the add. Unit 24 was in dst before, but src has it too,
    // so {20,5} comes back as {20,4}.
    EXPECT_EQ(range_list_delete_range_list(&dst, &src), SUCCESS);
    EXPECT_EQ(dst.text(), "{0,5}{20,4}");

    // Holds a range beforehand to show that a copy replaces the old contents and does not add to
    // them.
    List copy({{100, 1}});
    EXPECT_EQ(range_list_cp_range_list(&src, &copy), SUCCESS);
    EXPECT_EQ(copy.text(), src.text());
    // Source and target are the same list from here to the delete below. Clearing the target first
    // would lose the ranges to be copied, and a delete that walks the source would step on nodes
    // it has just removed.
    EXPECT_EQ(range_list_cp_range_list(&copy, &copy), SUCCESS);
    EXPECT_EQ(copy.text(), src.text());
    EXPECT_EQ(range_list_add_range_list(&copy, &copy), SUCCESS);
    EXPECT_EQ(copy.text(), src.text());
    EXPECT_EQ(range_list_delete_range_list(&copy, &copy), SUCCESS);  // a list minus itself
    EXPECT_EQ(copy.text(), "");

    List overlap({{7, 1}});
    // dst is now {0,5}{20,4}. It touches {5,2} and {24,10} but shares no unit with them, so the
    // result is empty and the old {7,1} has to go.
    EXPECT_EQ(get_range_list_overlap_list(&dst, &src, &overlap), SUCCESS);
    EXPECT_EQ(overlap.text(), "");
    List wide({{0, 30}});
    EXPECT_EQ(get_range_list_overlap_list(&wide, &src, &overlap), SUCCESS);
    EXPECT_EQ(overlap.text(), "{5,2}{10,3}{24,6}");

    RANGE r = {50, 2};
    // The third argument is the node to insert before; with null the range goes to the end, as in
    // the List constructor.
    EXPECT_EQ(add_range_to_list(&overlap, &r, overlap.get().head), SUCCESS);  // raw: no order kept
    EXPECT_EQ(overlap.text(), "{50,2}{5,2}{10,3}{24,6}");
    EXPECT_EQ(range_list_pop_first_range(&overlap), SUCCESS);
    EXPECT_EQ(range_list_erase(&overlap, overlap.get().tail), SUCCESS);
    EXPECT_EQ(overlap.text(), "{5,2}{10,3}");
    // Popping {50,2} took away the node that was out of order, so the list is well formed again.
    EXPECT_TRUE(well_formed(overlap.get()));
    EXPECT_EQ(range_list_pop_first_range(nullptr), SUCCESS);
    EXPECT_EQ(out_put_range_list(&overlap), SUCCESS);
    EXPECT_EQ(force_out_put_range_list(&overlap), SUCCESS);

    RANGE_LIST* header = nullptr;
    ASSERT_EQ(alloc_range_list(&header), SUCCESS);
    EXPECT_EQ(range_list_size(header), 0u);
    EXPECT_EQ(range_list_add_range(header, &r, nullptr, nullptr), SUCCESS);
    // Gives back the nodes but leaves the header usable; the header goes back in a separate call.
    range_list_clear(header);
    EXPECT_EQ(free_range_list(header), SUCCESS);
}

using RangeModule = RangeList;

TEST_F(RangeModule, InitReadsItsSettingsAndKeepsTheSlabsWhenRepeated) {
    char value[SETTINGS_TEXT_SIZE] = {};
    // The scratch folder starts without these items, so reading them back shows that init stored
    // its defaults.
    ASSERT_EQ(settings_get_str_item("range.min_range_node_num", value, sizeof(value)), SUCCESS);
    EXPECT_STREQ(value, "4096");  // added with the default
    ASSERT_EQ(settings_get_str_item("range.min_range_list_num", value, sizeof(value)), SUCCESS);
    EXPECT_STREQ(value, "256");

    ASSERT_EQ(init_range_module(), SUCCESS);
    RANGE_NODE* node = nullptr;
    ASSERT_EQ(range_list_alloc_node(&node), SUCCESS);
    range_list_free_node(node);
    EXPECT_EQ(uninit_range_module(), SUCCESS);
    // A second shutdown has to be harmless, since TearDown makes yet another one after this test.
    EXPECT_EQ(uninit_range_module(), SUCCESS);
    EXPECT_EQ(range_list_alloc_node(&node), ERR_OUT_OF_MEMORY);  // no slab, no node

    // Without a settings store the second read fails, and so does the start-up, before any slab.
    settings_uninitialize();
    EXPECT_NE(init_range_module(), SUCCESS);
    EXPECT_EQ(range_list_alloc_node(&node), ERR_OUT_OF_MEMORY);
}

// ---- Running out of nodes ----


namespace {

// Turns runs into single units, so two lists can be compared by what they cover, however the
// ranges are split into nodes.
std::set<u32> units_of(const std::vector<RANGE>& runs) {
    std::set<u32> units;
    for (const RANGE& r : runs) {
        for (u32 i = 0; i < r.num; i++) units.insert(r.index + i);
    }
    return units;
}

bool includes(const std::set<u32>& big, const std::set<u32>& small) {
    // std::includes needs sorted input, which std::set provides.
    return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

// What a failed operation may leave behind.
enum Leaves { kUnchanged, kGrownPart, kShrunkPart };

}  // namespace

TEST_F(RangeList, NoNodeMeans1025AndNothingLost) {
    struct Case {
        const char* what;
        std::vector<RANGE> before;
        std::vector<RANGE> other;  // the second list of the operation, or {r} for single ranges
        // The first argument is the list that is checked afterwards, and the second supplies the
        // input. The copy and overlap rows therefore pass them on in swapped order, since those
        // functions take their target last. The lambdas capture nothing, so they convert to a
        // plain function pointer.
        int (*op)(RANGE_LIST* list, RANGE_LIST* other);
        // The exact number of new nodes the operation takes. For "add a list" {5,2} merges into
        // {0,5} and needs none, while {10,2}, {14,2} and {30,1} need one each. For "delete a list"
        // the head cut {0,2} is free and the three splits cost one each.
        int nodes_needed;
        std::vector<RANGE> after;
        Leaves on_failure;
    } cases[] = {
        {"add into a gap", {{0, 5}, {20, 5}}, {{10, 2}},
         [](RANGE_LIST* l, RANGE_LIST* o) { return range_list_add_range(l, &o->head->range, nullptr, nullptr); }, 1,
         {{0, 5}, {10, 2}, {20, 5}}, kUnchanged},
        {"add after the tail", {{0, 5}}, {{10, 2}},
         [](RANGE_LIST* l, RANGE_LIST* o) { return range_list_add_range(l, &o->head->range, nullptr, nullptr); }, 1,
         {{0, 5}, {10, 2}}, kUnchanged},
        {"add to an empty list", {}, {{10, 2}},
         [](RANGE_LIST* l, RANGE_LIST* o) { return range_list_add_range(l, &o->head->range, nullptr, nullptr); }, 1,
         {{10, 2}}, kUnchanged},
        {"delete splitting a node", {{0, 20}}, {{5, 2}},
         [](RANGE_LIST* l, RANGE_LIST* o) { return range_list_delete_range(l, &o->head->range, nullptr, nullptr); },
         1, {{0, 5}, {7, 13}}, kUnchanged},
        {"copy", {{0, 5}}, {{1, 1}, {3, 1}},
         [](RANGE_LIST* l, RANGE_LIST* o) { return range_list_cp_range_list(o, l); }, 2, {{1, 1}, {3, 1}}, kUnchanged},
        {"overlap list", {{50, 5}}, {{1, 1}, {3, 1}},
         [](RANGE_LIST* l, RANGE_LIST* o) { return get_range_list_overlap_list(o, o, l); }, 2, {{1, 1}, {3, 1}},
         kUnchanged},
        {"add a list", {{0, 5}, {20, 5}}, {{5, 2}, {10, 2}, {14, 2}, {30, 1}},
         [](RANGE_LIST* l, RANGE_LIST* o) { return range_list_add_range_list(l, o); }, 3,
         {{0, 7}, {10, 2}, {14, 2}, {20, 5}, {30, 1}}, kGrownPart},
        {"delete a list", {{0, 20}, {30, 10}}, {{0, 2}, {4, 2}, {8, 2}, {32, 2}},
         [](RANGE_LIST* l, RANGE_LIST* o) { return range_list_delete_range_list(l, o); }, 3,
         {{2, 2}, {6, 2}, {10, 10}, {30, 2}, {34, 6}}, kShrunkPart},
        {"adjust", {{0, 10}, {20, 20}}, {{1, 1}, {3, 1}, {25, 1}, {27, 1}, {29, 1}},
         [](RANGE_LIST* l, RANGE_LIST* o) { return range_list_adjust(l, o); }, 3,
         {{1, 1}, {3, 1}, {25, 1}, {27, 1}, {29, 1}}, kShrunkPart},
    };
    for (const Case& c : cases) {
        const std::set<u32> before = units_of(c.before);
        // Tries each budget from nothing up to the exact need. The smaller ones stop the operation
        // at a different point each time, and the last must succeed, which also proves that the
        // operation asks for no more nodes than stated.
        for (int budget = 0; budget <= c.nodes_needed; budget++) {
            // Built before the limit is installed, so that their own nodes do not use up the
            // budget.
            List list(c.before), other(c.other);
            int ret;
            {
                ScopedEmbedder embedder;
                LimitedAllocator::install(embedder, budget);
                ret = c.op(&list, &other);
            }
            const std::string what = std::string(c.what) + " with " + std::to_string(budget) + " nodes";
            EXPECT_TRUE(well_formed(list.get())) << what;
            if (budget == c.nodes_needed) {
                EXPECT_EQ(ret, SUCCESS) << what;
                EXPECT_EQ(list.text(), text_of(c.after)) << what;
                continue;
            }
            EXPECT_EQ(ret, ERR_OUT_OF_MEMORY) << what;
            const std::set<u32> left = units_of(runs_of(list.get()));
            const std::set<u32> after = units_of(c.after);
            switch (c.on_failure) {
                // For copy and overlap this is the strictest demand: with one of two nodes
                // granted, the target must still show its old ranges, so it cannot be emptied
                // before the new nodes are all there.
                case kUnchanged:
                    EXPECT_EQ(list.text(), text_of(c.before)) << what;
                    break;
                case kGrownPart:  // some ranges added whole, nothing else
                    // The units left lie between the two lists: all of before, and nothing outside
                    // the finished result.
                    EXPECT_TRUE(includes(left, before) && includes(after, left)) << what << ": " << list.text();
                    break;
                case kShrunkPart:  // nothing removed that the full operation keeps
                    // The reverse order: the finished result is still fully there, and no unit has
                    // appeared that was not in before.
                    EXPECT_TRUE(includes(before, left) && includes(left, after)) << what << ": " << list.text();
                    break;
            }
        }
    }

    List list;
    RANGE r = {1, 1};
    // Declared after the list, so it is destroyed first and the list is cleared without it.
    ScopedEmbedder embedder;
    LimitedAllocator::install(embedder, 0);
    EXPECT_EQ(add_range_to_list(&list, &r, nullptr), ERR_OUT_OF_MEMORY);
    RANGE_LIST* header = nullptr;
    EXPECT_EQ(alloc_range_list(&header), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(list.text(), "");
}

// ---- Exact ranges ----

namespace {

std::string text_of(const EXACT_RANGE_LIST& list) {
    std::string text;
    // Positions are bytes, not units, and the square brackets keep this form apart from that of
    // unit ranges.
    for (const EXACT_RANGE_NODE* n = list.head; n != nullptr; n = n->next) {
        text += "[" + std::to_string(n->range.position) + "," + std::to_string(n->range.length) + "]";
    }
    return text;
}

void clear(EXACT_RANGE_LIST* list) {
    while (list->head != nullptr) exact_range_list_erase(list, list->head);
}

}  // namespace

// A plain TEST without the fixture: nodes for exact ranges are allocated here without
// init_range_module having been called.
TEST(ExactRange, DeleteCutsBytesAbove4GiB) {
    // Equal to 5368709120, so positions in this test need more than 32 bits.
    const u64 base = 5 * kGiB;
    struct Case {
        EXACT_RANGE del;
        const char* after;
    } cases[] = {
        {{base + 10, 5}, "[5368709120,10][5368709135,85][5368709320,50]"},  // split
        {{base, 100}, "[5368709320,50]"},
        {{base + 50, 300}, "[5368709120,50]"},
        {{base + 50, 0}, "[5368709120,100][5368709320,50]"},  // zero length
        {{base + 150, 20}, "[5368709120,100][5368709320,50]"},  // in the gap
    };
    for (const Case& c : cases) {
        EXACT_RANGE_LIST list;
        exact_range_list_init(&list);
        EXACT_RANGE first = {base, 100}, second = {base + 200, 50};
        // The later range goes in first and the earlier one is then inserted before the head,
        // giving [base,100][base + 200,50].
        ASSERT_EQ(add_exact_range_to_list(&list, &second, nullptr), SUCCESS);
        ASSERT_EQ(add_exact_range_to_list(&list, &first, list.head), SUCCESS);
        // Cutting {base + 10, 5} leaves 10 bytes in front and 85 from base + 15. {base + 50, 300}
        // ends at base + 350, so it shortens the first node and removes the second completely.
        EXPECT_EQ(exact_range_list_delete_range(&list, &c.del, nullptr, nullptr), SUCCESS);
        EXPECT_EQ(text_of(list), c.after) << c.del.position << "+" << c.del.length;
        // Nothing clears these lists on its own, unlike List, so each one is emptied by hand
        // before it goes out of scope.
        clear(&list);
        EXPECT_EQ(list.node_count, 0u);
    }

    EXACT_RANGE_LIST list;
    exact_range_list_init(&list);
    EXACT_RANGE whole = {0, 100}, middle = {10, 5};
    ASSERT_EQ(add_exact_range_to_list(&list, &whole, nullptr), SUCCESS);
    {
        // A cut in the middle turns one node into two and needs a new one. With none to be had,
        // the delete must fail before it shortens the old node.
        ScopedEmbedder embedder;
        LimitedAllocator::install(embedder, 0);
        EXPECT_EQ(exact_range_list_delete_range(&list, &middle, nullptr, nullptr), ERR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(text_of(list), "[0,100]");
    clear(&list);
}

// ---- Against a bit-set model ----

namespace {

constexpr u32 kModelUnits = 1000;

using Bits = std::vector<u8>;  // one unit per byte: cheap under the sanitizers

Bits bits_of(const RANGE_LIST& list) {
    // Ranges from Model end at unit 1000 at the latest, so the 64 spare units should stay 0. Units
    // from 1064 up would be written past the end of the vector, so such a list must not be passed
    // in.
    Bits bits(kModelUnits + 64, 0);
    for (const RANGE_NODE* n = list.head; n != nullptr; n = n->next) {
        for (u32 i = 0; i < n->range.num; i++) bits[n->range.index + i] = 1;
    }
    return bits;
}

std::vector<RANGE> runs_of(const Bits& bits) {
    std::vector<RANGE> runs;
    for (u32 i = 0; i < bits.size(); i++) {
        if (!bits[i]) continue;
        // A unit that follows the last run directly extends it, so the result holds maximal runs.
        // That is the form the list under test must have too, which allows comparing the two node
        // by node.
        if (!runs.empty() && runs.back().index + runs.back().num == i) runs.back().num++;
        else runs.push_back({i, 1});
    }
    return runs;
}

bool all_set(const Bits& bits, const RANGE& r) {
    // An empty range gives true here, so the caller has to rule it out separately.
    for (u32 i = 0; i < r.num; i++) {
        if (!bits[r.index + i]) return false;
    }
    return true;
}

class Model {
public:
    // One seed fixes the whole sequence, so the seed and step in a failure message are enough to
    // repeat it. std::mt19937 gives the same numbers with each standard library.
    explicit Model(u32 seed) : rng_(seed) {}

    RANGE random_range(u32 max_num) {
        RANGE r;
        r.index = pick(kModelUnits);
        // From 0 to max_num, so empty ranges come up as well. The cut below keeps the range within
        // the model: index 990 with 30 units becomes 10 units.
        r.num = pick(max_num + 1);
        if (r.index + r.num > kModelUnits) r.num = kModelUnits - r.index;
        return r;
    }

    // A random list with up to `runs` ranges, built by adds so it keeps the invariants.
    void fill(RANGE_LIST* list, u32 runs) {
        // May be 0, so some of the lists stay empty.
        u32 count = pick(runs + 1);
        for (u32 i = 0; i < count; i++) {
            RANGE r = random_range(20);
            range_list_add_range(list, &r, nullptr, nullptr);
        }
    }

    // Any node up to the first that ends at or after `limit` (strict: after) is a valid start.
    RANGE_NODE* random_start(const RANGE_LIST& list, u32 limit, bool touching_counts) {
        // Null is a candidate too and means to start from the head.
        std::vector<RANGE_NODE*> candidates = {nullptr};
        for (RANGE_NODE* n = list.head; n != nullptr; n = n->next) {
            candidates.push_back(n);
            u64 end = static_cast<u64>(n->range.index) + n->range.num;
            // An add must not start past a node that ends exactly at the limit, because it has to
            // merge with it; a delete may, as such a node loses nothing. With {0,5}{10,5} and
            // limit 5 the add may start at null or the first node, and the delete at the second as
            // well.
            if (touching_counts ? end >= limit : end > limit) break;
        }
        return candidates[pick(static_cast<u32>(candidates.size()))];
    }

    // Gives 0 to bound - 1; the test for 0 avoids a division by zero.
    u32 pick(u32 bound) { return bound == 0 ? 0 : static_cast<u32>(rng_() % bound); }

private:
    std::mt19937 rng_;
};

bool same_runs(const std::vector<RANGE>& a, const std::vector<RANGE>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].index != b[i].index || a[i].num != b[i].num) return false;
    }
    return true;
}

int head_relevant2_model(const std::vector<RANGE>& runs, const RANGE& r) {
    for (const RANGE& n : runs) {
        // Runs that end at or before the start of r cannot matter, so the first one beyond that
        // decides. For runs {0,8}{10,5} and r {8,4} the first is skipped; r ends at 12, past 10,
        // but starts before it, so the answer is 1. An empty r is for the caller to handle. The
        // sums fit in 32 bits because the model stays small.
        if (n.index + n.num <= r.index) continue;
        if (r.index + r.num <= n.index) return 2;
        return r.index >= n.index ? 0 : 1;
    }
    return 2;
}

}  // namespace

TEST_F(RangeList, RandomSequencesMatchABitSet) {
    for (u32 seed = 1; seed <= 40; seed++) {
        Model model(seed);
        List list;
        Bits expected(kModelUnits + 64, 0);
        for (int step = 0; step < 300; step++) {
            // 0 and 1 add a range, 2 and 3 delete one, 4 adds a list, 5 deletes a list, 6 adjusts,
            // and 7 checks overlap and containment without changing the list. The list carries
            // over from step to step.
            const u32 op = model.pick(8);
            // Drawn for each operation but used by 0 to 3 alone; for the others the range in the
            // failure message plays no part.
            RANGE r = model.random_range(op < 2 ? 30 : 60);
            std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " +
                               std::to_string(op) + " " + text_of({r});
            if (op <= 1) {
                RANGE_NODE* held = nullptr;
                // Any valid start has to give the same result as a start from the head, so a
                // random one is used each time.
                RANGE_NODE* start = model.random_start(list.get(), r.index, true);
                ASSERT_EQ(range_list_add_range(&list, &r, start, &held), SUCCESS) << what;
                for (u32 i = 0; i < r.num; i++) expected[r.index + i] = 1;
                if (r.num > 0) {
                    ASSERT_NE(held, nullptr) << what;
                    // The node returned must hold the whole of r, though merging may have made it
                    // larger.
                    EXPECT_TRUE(held->range.index <= r.index &&
                                r.index + r.num <= static_cast<u64>(held->range.index) + held->range.num)
                        << what;
                }
            } else if (op <= 3) {
                RANGE_NODE* out = nullptr;
                RANGE_NODE* start = model.random_start(list.get(), r.index, false);
                ASSERT_EQ(range_list_delete_range(&list, &r, start, &out), SUCCESS) << what;
                for (u32 i = 0; i < r.num; i++) expected[r.index + i] = 0;
                // The out node must be a node of the list and a valid start for any range after r.
                if (out != nullptr) {
                    bool member = false;
                    for (const RANGE_NODE* n = list.get().head; n != nullptr; n = n->next) member = member || n == out;
                    EXPECT_TRUE(member) << what;
                    if (out->prev != nullptr) {
                        // Starting at out skips the nodes before it, so the last of those must end
                        // no later than r does. Otherwise a following delete could miss units it
                        // should remove.
                        EXPECT_LE(static_cast<u64>(out->prev->range.index) + out->prev->range.num,
                                  static_cast<u64>(r.index) + r.num)
                            << what;
                    }
                }
            } else {
                List other;
                model.fill(&other, 12);
                Bits other_bits = bits_of(other.get());
                if (op == 4) {
                    ASSERT_EQ(range_list_add_range_list(&list, &other), SUCCESS) << what;
                    for (size_t i = 0; i < expected.size(); i++) expected[i] = expected[i] || other_bits[i];
                } else if (op == 5) {
                    ASSERT_EQ(range_list_delete_range_list(&list, &other), SUCCESS) << what;
                    for (size_t i = 0; i < expected.size(); i++) expected[i] = expected[i] && !other_bits[i];
                } else if (op == 6) {
                    // Read before the call, which may itself empty the list. An empty keep list
                    // leaves the list as it was, so the flags must not be cut down then; if the
                    // list was empty, the flags are already 0.
                    bool was_empty = list.get().head == nullptr || other.get().head == nullptr;
                    ASSERT_EQ(range_list_adjust(&list, &other), SUCCESS) << what;
                    if (!was_empty) {
                        for (size_t i = 0; i < expected.size(); i++) expected[i] = expected[i] && other_bits[i];
                    }
                } else {
                    // Unit 3000 lies outside the model, so if the old contents survived they would
                    // show up in the text.
                    List out({{3000, 1}});
                    ASSERT_EQ(get_range_list_overlap_list(&list, &other, &out), SUCCESS) << what;
                    // Works on a copy, because this operation must leave the list and its flags as
                    // they are.
                    Bits both = expected;
                    for (size_t i = 0; i < both.size(); i++) both[i] = both[i] && other_bits[i];
                    EXPECT_TRUE(well_formed(out.get())) << what;
                    EXPECT_EQ(out.text(), text_of(runs_of(both))) << what;
                    // Nodes are maximal runs, so other is contained exactly when its units are a subset.
                    bool contained = true;
                    for (size_t i = 0; i < expected.size(); i++) contained = contained && (!other_bits[i] || expected[i]);
                    EXPECT_EQ(range_list_is_contained(&list, &other), contained) << what;
                    EXPECT_EQ(range_list_is_contained2(&list, &other), contained) << what;
                    ASSERT_EQ(range_list_cp_range_list(&other, &out), SUCCESS);
                    EXPECT_EQ(out.text(), other.text()) << what;
                }
            }
            // ASSERT ends the test at the first damage, since the later steps build on this list
            // and would only repeat the error.
            ASSERT_TRUE(well_formed(list.get())) << what;
            const std::vector<RANGE> runs = runs_of(expected);
            ASSERT_TRUE(same_runs(runs_of(list.get()), runs)) << what << ": " << list.text();

            // Queries on a fresh range against the model.
            RANGE q = model.random_range(50);
            bool relevant = false;
            RANGE first = {0, 0};
            for (const RANGE& n : runs) {
                if (q.num == 0) break;
                if (n.index < q.index + q.num && q.index < n.index + n.num) {
                    // Keeps the overlap with the first run met, as
                    // range_list_get_first_overlap_range must, and {0,0} if there is none.
                    if (!relevant) first = relevant_range(&n, &q);
                    relevant = true;
                }
            }
            EXPECT_EQ(range_list_is_relevant(&list, &q), relevant) << what << " q " << text_of({q});
            // The check on num is needed because all_set accepts an empty range, while the list
            // function must answer false for it.
            EXPECT_EQ(range_list_is_include(&list, &q), q.num > 0 && all_set(expected, q)) << what;
            EXPECT_EQ(text_of({range_list_get_first_overlap_range(&list, &q)}), text_of({first})) << what;
            EXPECT_EQ(range_list_is_head_relevant2(&list, &q), q.num == 0 ? -1 : head_relevant2_model(runs, q))
                << what << " q " << text_of({q});
            // Each flag is 0 or 1, so their sum is the number of units covered.
            u32 total = 0;
            for (u8 bit : expected) total += bit;
            EXPECT_EQ(range_list_get_total_num(&list), total);
        }
    }
}
