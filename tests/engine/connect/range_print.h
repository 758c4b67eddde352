// RANGE comparison and printing for the connections' tests, and a list's ranges as a vector.
#pragma once

#include <ostream>
#include <vector>

#include "platform/range.h"

inline bool operator==(const RANGE& a, const RANGE& b) { return a.index == b.index && a.num == b.num; }
inline void PrintTo(const RANGE& r, std::ostream* os) { *os << "{" << r.index << ", " << r.num << "}"; }

namespace kxm_test {

inline std::vector<RANGE> ranges_of(const RANGE_LIST& list) {
    std::vector<RANGE> out;
    for (const RANGE_NODE* n = list.head; n != nullptr; n = n->next) out.push_back(n->range);
    return out;
}

}  // namespace kxm_test
