// The pure parts of record construction: checking a given sub-file selection, and the scheme
// letters a URL keeps.
// test-labels: unit

#include "manager/core/task_build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/core/task_list_errors.h"
#include "platform/memory.h"

namespace {

TEST(TaskBuild, GivenSelectionIsCheckedAndSorted) {
    struct Case {
        // The indexes come in as u32 and go out as u16. In the last case 70000 is below the file
        // count of 70001 but does not fit 16 bits; cut to them it would name file 4464, so it has
        // to be dropped.
        std::vector<u32> given;
        // The number of indexes is compared before their range: {1, 2, 3} for 2 files is refused
        // outright, while {5, 2, 2, 9} for 6 files passes with its 4 entries and then shrinks to
        // {2, 5}.
        u32 file_count;
        int result;
        std::vector<u16> selected;
        const char* why;
    } cases[] = {
        {{5, 2, 2, 9}, 6, SUCCESS, {2, 5}, "out of range dropped, repeats merged, ascending"},
        {{0}, 1, SUCCESS, {0}, "the only file"},
        {{3, 1, 0, 2}, 4, SUCCESS, {0, 1, 2, 3}, "all of them"},
        {{}, 6, DT_ERR_BAD_BT_INDEXES, {}, "an empty selection"},
        {{1, 2, 3}, 2, DT_ERR_BAD_BT_INDEXES, {}, "more indexes than files"},
        {{1}, 0, DT_ERR_BAD_BT_INDEXES, {}, "a torrent without files"},
        {{7, 9}, 6, DT_ERR_NO_BT_FILE, {}, "none in range"},
        {{70000, 1}, 70001, SUCCESS, {1}, "an index no record can hold"},
    };
    for (const Case& c : cases) {
        u16* out = nullptr;
        u32 count = 99;
        const int result = dt_check_and_sort_bt_file_index(c.given.empty() ? nullptr : c.given.data(),
                                                           static_cast<u32>(c.given.size()), c.file_count, &out, &count);
        EXPECT_EQ(result, c.result) << c.why;
        // A null out gives an empty range, so the 99 that count starts with is not taken for a
        // length when the call hands back no array.
        EXPECT_EQ(std::vector<u16>(out, out + (out != nullptr ? count : 0)), c.selected) << c.why;
        yb_free(out);
    }
}

TEST(TaskBuild, SchemeLettersAreLowerCased) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"HTTP://127.0.0.1/A.ISO", "http://127.0.0.1/A.ISO"},
        {"HTTPS://127.0.0.1/", "httpS://127.0.0.1/"},  // the four letters of "HTTP" only
        {"QUILLON://QUJD", "quillon://QUJD"},
        {"ED2K://|file|A|1|X|/", "ed2k://|file|A|1|X|/"},
        {"Http://127.0.0.1/", "Http://127.0.0.1/"},
        {"FTP://127.0.0.1/", "FTP://127.0.0.1/"},
    };
    for (const Case& c : cases) {
        std::string url = c.url;
        // The letters change in place, in the string's own buffer. "Http" stays as it is because
        // the scheme is matched in capitals.
        mx_url_down_case(&url[0]);
        EXPECT_EQ(url, c.want);
    }
}

}  // namespace
