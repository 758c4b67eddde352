// test-labels: unit
// The range switch over torrents read by the torrent reader: one table of conversions with a line
// per case, from small multi-file torrents written here and from a torrent over 4 GiB that
// mktorrent makes from sparse files (units past 262,144, bytes past 2^32), so that the 32-bit build
// catches any position formed in 32 bits. Also the list calls' records and their pool failures.
#include "engine/bt/bt_range_switch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bt_test_env.h"
#include "engine/bt/bt_errors.h"
#include "torrent_tools.h"

namespace {

using bt_test::bdict;
using bt_test::bint;
using bt_test::blist;
using bt_test::bstr;

// Checks a range switch by running one operation at a time on it and comparing the answers as
// text. A layout's piece length and file sizes become a torrent file, build_switch parses that
// file into a switch, and run calls one conversion and prints its answer or its error code. The
// fixture shares the torrent files across the suite, while each test parses them into switches of
// its own. The later tests read the switch's fields, walk single units there and back, and repeat
// the list calls under a small allocation budget.
const u64 kFourGiB = 1ull << 32;

// A multi-file torrent with one piece hash per piece; files named f0, f1 ...
std::string torrent_text(u32 piece_length, const std::vector<u64>& sizes) {
    u64 total = 0;
    std::string files = "l";
    for (size_t i = 0; i < sizes.size(); ++i) {
        files += bdict({{"length", bint(static_cast<long long>(sizes[i]))}, {"path", blist({bstr("f" + std::to_string(i))})}});
        total += sizes[i];
    }
    files += "e";
    // Rounds up, so a short last piece gets a hash too: 50,000 bytes in pieces of 32,768 give
    // (50,000 + 32,767) / 32,768 = 2.
    const u64 pieces = (total + piece_length - 1) / piece_length;
    // The keys stand in the sorted order that bencoding demands of a dictionary. Each piece hash
    // is 20 filler bytes, which is enough because these tests parse the torrent and never compare
    // data with it.
    return bdict({{"announce", bstr("http://127.0.0.1:1/announce")},
                  {"info", bdict({{"files", files},
                                  {"name", bstr("t")},
                                  {"piece length", bint(piece_length)},
                                  {"pieces", bstr(std::string(pieces * 20, 'h'))}})}});
}

// Frees the parsed torrent on each return from build_switch. The tests use the switch after that,
// so a switch must not need its torrent once it is built.
struct TorrentHolder {
    TORRENT* torrent = nullptr;
    ~TorrentHolder() { tp_destroy(torrent); }
};

// The switch of the torrent file at path; empty (file_count 0) when it could not be read.
struct SwitchHolder {
    // Zeroed from the start, so the destructor hands brs_uninit_struct a defined struct even when
    // build_switch stopped before brs_init_struct.
    BT_RANGE_SWITCH sw{};
    ~SwitchHolder() { brs_uninit_struct(&sw); }
};

// Each step runs only while ret is SUCCESS, so the first failing call's code is returned. wanted
// holds file indices and may be empty, as it is for "pieces" and "short"; the count passed is then
// 0.
int build_switch(const std::string& path, const std::vector<u32>& wanted, BT_RANGE_SWITCH* sw) {
    TorrentHolder holder;
    int ret = tp_create(&holder.torrent, TORRENT_SWITCH_MODE_DEFAULT);
    if (ret == SUCCESS) ret = tp_parse_seed(holder.torrent, path.c_str());
    if (ret == SUCCESS) ret = brs_init_struct(sw, holder.torrent, wanted.data(), static_cast<u32>(wanted.size()));
    return ret;
}

// The expected column is written in these three formats: {index,count} for units, offset+length
// for bytes, and first-last for pieces, with both ends included.
std::string range_text(const RANGE& r) { return "{" + std::to_string(r.index) + "," + std::to_string(r.num) + "}"; }
std::string bt_text(const BT_RANGE& r) { return std::to_string(r.offset) + "+" + std::to_string(r.length); }
std::string pieces_text(u32 first, u32 last) { return std::to_string(first) + "-" + std::to_string(last); }

// The operation decides how a row's a, b and c are read, as noted beside each name; a row leaves
// the ones it does not need at 0.
enum class Op {
    kFileRange,        // a: file → its padding range
    kTail,             // a: file → tail padding
    kFilePos,          // a: file → padding start
    kFileSize,         // a: file → size
    kInner,            // a offset, b length → whole units inside
    kOuter,            // a offset, b length → covering units
    kPieceOuter,       // a: piece → covering units
    kToBt,             // a index, b num → torrent bytes
    kToPieces,         // a index, b num → pieces touched
    kFilePieces,       // a: file → pieces touching it
    kInnerPieces,      // a: file → pieces inside it
    kToSubFile,        // a index, b num → "file:range"
    kToFileRange,      // c file, a index, b num → file-relative range
    kFromFileRange,    // c file, a index, b num → padding range
    kExactToBt,        // c file, a offset, b length → torrent bytes
    kPaddingList,      // a index, b num → "file:first+count ..."
    kReadList,         // a offset, b length → "file:unit+count/bytes@offset+length[nw] ..."
};

// Turns any operation's answer into a string so that one table can hold them all. On failure the
// text is dropped for "err" and the code, so whatever a failed call left in its outputs is not
// compared.
std::string run(const BT_RANGE_SWITCH* sw, Op op, u64 a, u64 b, u32 c) {
    // The arguments are offered both as 32-bit unit, piece or file numbers and as a 64-bit byte
    // range. For a byte offset such as 4,294,987,301 the narrowed copy is 20,005, so byte
    // operations must use bt_in and not in or ua.
    const u32 ua = static_cast<u32>(a), ub = static_cast<u32>(b);
    RANGE range{0, 0};
    const RANGE in{ua, ub};
    BT_RANGE bytes{0, 0};
    const BT_RANGE bt_in{a, b};
    u32 first = 0, last = 0;
    u64 value = 0;
    int ret = SUCCESS;
    std::string text;
    switch (op) {
        case Op::kFileRange:
            ret = brs_get_padding_range_from_file_index(sw, ua, &range);
            text = range_text(range);
            break;
        case Op::kTail:
            return ua < sw->file_count ? std::to_string(sw->entries[ua].tail_padding) : "bad";
        case Op::kFilePos:
            ret = brs_get_file_p2sp_pos(sw, ua, &first);
            text = std::to_string(first);
            break;
        case Op::kFileSize:
            ret = brs_get_file_size(sw, ua, &value);
            text = std::to_string(value);
            break;
        case Op::kInner:
            // Gives the units wholly covered, while the next case gives the units touched. On
            // "tail", bytes 100 to 16,099 cover no whole unit here but give {0,1} there.
            ret = brs_bt_range_to_padding_range(sw, &bt_in, &range);
            text = range_text(range);
            break;
        case Op::kOuter:
            ret = brs_bt_range_to_extra_padding_range(sw, &bt_in, &range);
            text = range_text(range);
            break;
        case Op::kPieceOuter:
            ret = brs_piece_to_extra_padding_range(sw, ua, &range);
            text = range_text(range);
            break;
        case Op::kToBt:
            ret = brs_padding_range_to_bt_range(sw, &in, &bytes);
            text = bt_text(bytes);
            break;
        case Op::kToPieces:
            ret = brs_range_to_extra_piece(sw, &in, &first, &last);
            text = pieces_text(first, last);
            break;
        case Op::kFilePieces:
            ret = brs_get_piece_range_from_file_index(sw, ua, &first, &last);
            text = pieces_text(first, last);
            break;
        case Op::kInnerPieces:
            ret = brs_get_inner_piece_range_from_file_index(sw, ua, &first, &last);
            text = pieces_text(first, last);
            break;
        case Op::kToSubFile:
            // Here first receives a file index, and the range must lie in one file: two units from
            // unit 2 of "tail" are 1:{0,2}, but two units from unit 1 span both files and fail.
            ret = brs_padding_range_to_sub_file_range(sw, &in, &first, &range);
            text = std::to_string(first) + ":" + range_text(range);
            break;
        case Op::kToFileRange:
            ret = brs_padding_range_to_file_range(sw, c, &in, &range);
            text = range_text(range);
            break;
        case Op::kFromFileRange:
            ret = brs_file_range_to_padding_range(sw, c, &in, &range);
            text = range_text(range);
            break;
        case Op::kExactToBt:
            ret = brs_sub_file_exact_range_to_bt_range(sw, c, &bt_in, &bytes);
            text = bt_text(bytes);
            break;
        case Op::kPaddingList: {
            LIST list;
            list_init(&list);
            ret = brs_get_padding_range_file_index_list(sw, &in, &list);
            // The list is circular with its own head as the end mark, so an empty list, as after a
            // failure, skips the loop.
            for (LIST_NODE* n = list.next; n != &list; n = n->next) {
                const auto* info = static_cast<SUB_FILE_PADDING_RANGE_INFO*>(n->element);
                text += (text.empty() ? "" : " ") + std::to_string(info->file_index) + ":" +
                        std::to_string(info->first_unit) + "+" + std::to_string(info->unit_count);
            }
            brs_release_padding_range_file_index_list(&list);
            break;
        }
        case Op::kReadList: {
            LIST list;
            list_init(&list);
            ret = brs_bt_range_to_read_range_info_list(sw, &bt_in, &list);
            for (LIST_NODE* n = list.next; n != &list; n = n->next) {
                const auto* info = static_cast<READ_RANGE_INFO*>(n->element);
                // For 2 bytes at 19,999 of "tail" the first record prints 0:1+1/3616@19999+1: unit
                // 1 of file 0 holds 20,000 - 16,384 = 3,616 real bytes, and one of them is read,
                // at file offset 19,999. The mark nw shows a file that is not in the wanted list.
                text += (text.empty() ? "" : " ") + std::to_string(info->file_index) + ":" +
                        std::to_string(info->first_unit) + "+" + std::to_string(info->unit_count) + "/" +
                        std::to_string(info->unit_bytes) + "@" + std::to_string(info->offset) + "+" +
                        std::to_string(info->length) + (info->not_wanted ? "nw" : "");
            }
            brs_release_read_range_info_list(&list);
            break;
        }
    }
    return ret == SUCCESS ? text : "err " + std::to_string(ret);
}

struct Case {
    const char* torrent;
    Op op;
    u64 a, b;
    u32 c;
    const char* expected;
    const char* why;
};

// Torrents of the table: name → piece length and file sizes. "big" is made by mktorrent.
struct Layout {
    u32 piece_length;
    std::vector<u64> sizes;
    // Files left out of this list get nw in their reads; "empty" wants file 2 alone, which shows
    // the mark on file 0.
    std::vector<u32> wanted;
};
// A static inside the function is built on the first call, so nothing depends on the order in
// which globals are set up. table() looks layouts up by these names and treats "big" apart.
const std::map<std::string, Layout>& layouts() {
    static const std::map<std::string, Layout> table = {
        {"two", {32768, {16385, 1}, {0, 1}}},
        {"tail", {32768, {20000, 30000}, {0, 1}}},
        {"empty", {32768, {20000, 0, 30000}, {2}}},
        {"pieces", {32768, {10000, 60000, 5000}, {}}},
        {"short", {32768, {32768, 40000}, {}}},
        // 20,000 B, 4 GiB + 5 B, 3,125,723 B: the third file starts past byte 2^32 and unit 262,144,
        // and the 4,099 pieces of 1 MiB end exactly at its end.
        {"big", {1u << 20, {20000, kFourGiB + 5, 3125723}, {1, 2}}},
    };
    return table;
}

// Units are numbered over a padded space in which each file starts on a new 16,384-byte unit. In
// "two", 16,385 bytes take units 0 and 1 and leave a tail of 2 x 16,384 - 16,385 = 16,383, so
// torrent byte 16,385 is in unit 2, not 16,385 / 16,384 = 1. A file's short last unit counts as
// whole once the range reaches the file's end. The rows expect 15387 for no whole unit, 15388 for
// bytes past the end and 15401 for a file without a fitting piece.
const Case kCases[] = {
    // 16,385 and 1 bytes.
    {"two", Op::kFileRange, 0, 0, 0, "{0,2}", "a byte past one unit takes a second unit"},
    {"two", Op::kFileRange, 1, 0, 0, "{2,1}", "the next file starts on the next unit"},
    {"two", Op::kTail, 0, 0, 0, "16383", "tail padding of the first file"},
    {"two", Op::kTail, 1, 0, 0, "16383", "tail padding of the 1-byte file"},
    {"two", Op::kInner, 16385, 1, 0, "{2,1}", "torrent byte 16,385 is unit 2, padded tail counted"},
    {"two", Op::kToBt, 0, 2, 0, "0+16385", "both units of the first file are its 16,385 bytes"},
    {"two", Op::kToBt, 0, 3, 0, "0+16386", "every tail between is left out"},
    {"two", Op::kToBt, 1, 2, 0, "16384+2", "the first file's last unit and the second file"},
    {"two", Op::kToBt, 2, 2, 0, "err 15378", "past the padding space"},
    {"two", Op::kToBt, 0, 0, 0, "err 15378", "an empty range"},
    // 20,000 and 30,000 bytes: the padded tail.
    {"tail", Op::kInner, 0, 16384, 0, "{0,1}", "bytes 0 to 16,383 are one unit"},
    {"tail", Op::kInner, 100, 16000, 0, "err 15387", "16,000 bytes at 100 cover no whole unit"},
    {"tail", Op::kInner, 16384, 3616, 0, "{1,1}", "up to the file's last byte: its padded unit counts"},
    {"tail", Op::kInner, 16384, 3615, 0, "err 15387", "one byte short of the file's end"},
    {"tail", Op::kInner, 16384, 20000, 0, "{1,2}", "the last unit of one file and the first of the next"},
    {"tail", Op::kInner, 0, 50000, 0, "{0,4}", "the whole torrent"},
    {"tail", Op::kInner, 0, 50001, 0, "err 15388", "one byte past the end"},
    {"tail", Op::kInner, 50000, 1, 0, "err 15388", "starting at the end"},
    {"tail", Op::kInner, 0, 0, 0, "err 15387", "an empty range"},
    {"tail", Op::kOuter, 100, 16000, 0, "{0,1}", "covering units of a part of a unit"},
    {"tail", Op::kOuter, 19999, 2, 0, "{1,2}", "covering units across a file boundary"},
    {"tail", Op::kOuter, 0, 50001, 0, "err 15388", "covering units past the end"},
    {"tail", Op::kPieceOuter, 0, 0, 0, "{0,3}", "piece 0, bytes 0-32,767, reaches into the second file"},
    {"tail", Op::kPieceOuter, 1, 0, 0, "{2,2}", "the short last piece, bytes 32,768-49,999"},
    {"tail", Op::kPieceOuter, 2, 0, 0, "err 15378", "no such piece"},
    {"tail", Op::kToPieces, 1, 2, 0, "0-1", "units 1-2 are bytes 16,384-36,383"},
    {"tail", Op::kReadList, 19999, 2, 0, "0:1+1/3616@19999+1 1:0+1/16384@0+1", "one read per file"},
    {"tail", Op::kReadList, 0, 50000, 0, "0:0+2/20000@0+20000 1:0+2/30000@0+30000",
     "unit bytes stop at the file's end"},
    {"tail", Op::kReadList, 0, 50001, 0, "err 15388", "reads past the end"},
    {"tail", Op::kToSubFile, 2, 2, 0, "1:{0,2}", "inside the second file"},
    {"tail", Op::kToSubFile, 1, 2, 0, "err 15378", "across two files"},
    {"tail", Op::kToFileRange, 3, 1, 1, "{1,1}", "padding unit 3 is unit 1 of the second file"},
    {"tail", Op::kToFileRange, 1, 1, 1, "err 15378", "starting before the file"},
    {"tail", Op::kToFileRange, 1, 1, 2, "err 15378", "no such file"},
    {"tail", Op::kFromFileRange, 1, 1, 1, "{3,1}", "file unit 1 of the second file"},
    {"tail", Op::kFromFileRange, 1, 1, 7, "err 15378", "no such file"},
    {"tail", Op::kExactToBt, 5, 10, 1, "20005+10", "bytes of a file in the torrent"},
    {"tail", Op::kExactToBt, 5, 10, 2, "err 15378", "no such file"},
    {"tail", Op::kFileSize, 1, 0, 0, "30000", "file size"},
    {"tail", Op::kFileSize, 2, 0, 0, "err 15364", "file size of no file"},
    {"tail", Op::kFilePos, 2, 0, 0, "err 15364", "padding start of no file"},
    {"tail", Op::kFileRange, 2, 0, 0, "err 15378", "padding range of no file"},
    // 20,000, 0 and 30,000 bytes: a middle empty file.
    {"empty", Op::kFileRange, 1, 0, 0, "{2,0}", "an empty file owns no unit"},
    {"empty", Op::kTail, 1, 0, 0, "0", "and has no tail"},
    {"empty", Op::kPaddingList, 0, 4, 0, "0:0+2 1:2+0 2:2+2", "three records, the empty file's with 0 units"},
    {"empty", Op::kPaddingList, 2, 1, 0, "2:2+1", "the empty file never comes first"},
    {"empty", Op::kPaddingList, 0, 5, 0, "err 15378", "past the padding space"},
    {"empty", Op::kReadList, 0, 50000, 0, "0:0+2/20000@0+20000nw 2:0+2/30000@0+30000",
     "two reads, none for the empty file; only file 2 is wanted"},
    {"empty", Op::kInner, 20000, 16384, 0, "{2,1}", "the empty file shares the next file's key"},
    {"empty", Op::kToSubFile, 2, 1, 0, "2:{0,1}", "a unit of the file after the empty one"},
    {"empty", Op::kToBt, 0, 4, 0, "0+50000", "the whole padding space"},
    {"empty", Op::kFilePieces, 1, 0, 0, "err 15401", "an empty file touches no piece"},
    {"empty", Op::kInnerPieces, 1, 0, 0, "err 15401", "nor holds one"},
    // A file from byte 10,000 to 70,000 with pieces of 32,768.
    {"pieces", Op::kFilePieces, 1, 0, 0, "0-2", "touching pieces 0-2"},
    {"pieces", Op::kInnerPieces, 1, 0, 0, "1-1", "only piece 1 lies inside"},
    {"pieces", Op::kInnerPieces, 0, 0, 0, "err 15401", "a file shorter than a piece holds none"},
    {"pieces", Op::kToPieces, 1, 4, 0, "0-2", "units of the middle file"},
    // 32,768 and 40,000 bytes: a short last piece inside the last file.
    {"short", Op::kInnerPieces, 0, 0, 0, "0-0", "a file of exactly one piece"},
    {"short", Op::kInnerPieces, 1, 0, 0, "1-1", "the short last piece never counts as inside"},
    {"short", Op::kFilePieces, 1, 0, 0, "1-2", "though it touches the file"},
    {"short", Op::kPieceOuter, 2, 0, 0, "{4,1}", "the short last piece's units"},
    // Over 4 GiB.
    {"big", Op::kFileSize, 1, 0, 0, "4294967301", "a size over 2^32"},
    {"big", Op::kFileRange, 1, 0, 0, "{2,262145}", "a file of 262,145 units"},
    {"big", Op::kTail, 1, 0, 0, "16379", "its tail padding"},
    {"big", Op::kFilePos, 2, 0, 0, "262147", "the third file starts past unit 262,144"},
    {"big", Op::kInner, 4294987301ull, 16384, 0, "{262147,1}", "the first unit of the third file"},
    {"big", Op::kInner, 4294987296ull, 5, 0, "{262146,1}", "the last 5 bytes of the big file: its padded unit"},
    {"big", Op::kInner, 4298100261ull, 12763, 0, "{262337,1}", "the torrent's last unit"},
    {"big", Op::kInner, 4298113023ull, 1, 0, "err 15387", "its last byte alone is no whole unit"},
    {"big", Op::kInner, 4298113024ull, 1, 0, "err 15388", "a byte past the end"},
    {"big", Op::kOuter, 4294987296ull, 10, 0, "{262146,2}", "across the boundary past 2^32"},
    {"big", Op::kToBt, 262146, 2, 0, "4294987296+16389", "back to bytes past 2^32"},
    {"big", Op::kToBt, 262147, 191, 0, "4294987301+3125723", "the whole third file"},
    {"big", Op::kToBt, 1, 262146, 0, "16384+4294970917", "a range of more than 2^32 bytes"},
    {"big", Op::kPieceOuter, 4096, 0, 0, "{262144,66}", "the piece across the boundary"},
    {"big", Op::kPieceOuter, 4098, 0, 0, "{262273,65}", "the last piece, a whole one"},
    {"big", Op::kToPieces, 262147, 1, 0, "4096-4096", "pieces of a unit past 2^32"},
    {"big", Op::kFilePieces, 1, 0, 0, "0-4096", "pieces touching the big file"},
    {"big", Op::kInnerPieces, 1, 0, 0, "1-4095", "pieces inside it"},
    {"big", Op::kFilePieces, 2, 0, 0, "4096-4098", "pieces touching the third file"},
    {"big", Op::kInnerPieces, 2, 0, 0, "4097-4098", "the last piece ends at the file's end and counts"},
    {"big", Op::kReadList, 4294987296ull, 10, 0, "1:262144+1/5@4294967296+5 2:0+1/16384@0+5",
     "reads at file offsets past 2^32"},
    {"big", Op::kPaddingList, 262140, 10, 0, "1:262140+7 2:262147+3", "units past 262,144 per file"},
    {"big", Op::kToSubFile, 262146, 1, 0, "1:{262144,1}", "the big file's last unit"},
    {"big", Op::kFromFileRange, 262144, 1, 1, "{262146,1}", "and back"},
    {"big", Op::kExactToBt, 1, 5, 2, "4294987302+5", "an exact range in the third file"},
};

class RangeSwitch : public bt_test::BtModuleTest {
protected:
    // The torrent files live for the whole suite: mktorrent hashes the big one (over 4 GiB) once.
    static void SetUpTestSuite() {
        dir_ = new kxm_test::TempDir();
        memory_ = new bt_test::MemoryFolder();
        paths_ = new std::map<std::string, std::string>();
    }
    static void TearDownTestSuite() {
        delete paths_;
        delete memory_;
        delete dir_;
    }

    // The switch of a layout, made once per test.
    const BT_RANGE_SWITCH* table(const std::string& name) {
        auto found = switches_.find(name);
        if (found != switches_.end()) return &found->second->sw;
        const Layout& layout = layouts().at(name);
        // operator[] adds an empty path on the first request, and empty means not made yet. A
        // failed attempt that returned an empty path is therefore tried again on the next request.
        std::string& path = (*paths_)[name];
        if (path.empty()) path = name == "big" ? make_big_torrent() : write_torrent(name, layout);
        if (path.empty()) return nullptr;
        // Owned through a pointer because copying a SwitchHolder would leave two destructors
        // freeing the same switch.
        auto holder = std::make_unique<SwitchHolder>();
        // A failed build is reported but does not stop here: the holder is still stored, so the
        // build is tried once per test and the caller gets a pointer that is not null.
        EXPECT_EQ(build_switch(path, layout.wanted, &holder->sw), SUCCESS) << name;
        return &switches_.emplace(name, std::move(holder)).first->second->sw;
    }

    static std::string write_torrent(const std::string& name, const Layout& layout) {
        const std::string path = dir_->file(name + ".torrent");
        EXPECT_TRUE(kxm_test::write_file(path, torrent_text(layout.piece_length, layout.sizes)));
        return path;
    }

    // mktorrent over sparse files: only the small first file holds data.
    static std::string make_big_torrent() {
        // table() turns this empty path into null, so without the tools the tests that need the
        // big torrent fail rather than pass unnoticed.
        if (!bt_test::torrent_tools_present()) return "";
        const std::string folder = (memory_->path().empty() ? dir_->path() : memory_->path()) + "/big";
        const Layout& layout = layouts().at("big");
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        for (size_t i = 0; i < layout.sizes.size(); ++i) {
            // mktorrent orders files by name, so f0, f1 and f2 keep the layout's order and with it
            // the file indices.
            const std::string file = folder + "/f" + std::to_string(i);
            EXPECT_TRUE(kxm_test::write_file(file, kxm_test::random_bytes(i == 0 ? 20000 : 100, 7)));
            // The first file already has its full size; the others grow from 100 bytes by a hole
            // that reads as zeros and takes little space where sparse files are supported. off_t
            // must be 64-bit here, or the cast would lose the size 2^32 + 5.
            EXPECT_EQ(truncate(file.c_str(), static_cast<off_t>(layout.sizes[i])), 0);
        }
        const std::string path = dir_->file("big.torrent");
        // 20 is the exponent of the piece length, 2^20 = 1,048,576, and must match the layout's 1u
        // << 20, which PieceFields compares with the parsed value. An empty answer means success.
        const std::string failure = bt_test::make_torrent(folder, path, 20, {{"http://127.0.0.1:1/announce"}});
        EXPECT_EQ(failure, "");
        return failure.empty() ? path : "";
    }

    static kxm_test::TempDir* dir_;
    static bt_test::MemoryFolder* memory_;
    static std::map<std::string, std::string>* paths_;
    // Belongs to the fixture object, which GoogleTest makes anew for each test, so the switches
    // are freed between tests.
    std::map<std::string, std::unique_ptr<SwitchHolder>> switches_;
};
kxm_test::TempDir* RangeSwitch::dir_ = nullptr;
bt_test::MemoryFolder* RangeSwitch::memory_ = nullptr;
std::map<std::string, std::string>* RangeSwitch::paths_ = nullptr;

TEST_F(RangeSwitch, Conversions) {
    for (const Case& c : kCases) {
        const BT_RANGE_SWITCH* sw = table(c.torrent);
        if (sw == nullptr) {
            ADD_FAILURE() << "no torrent " << c.torrent << " (mktorrent missing?)";
            // Goes on to the next row, so a missing mktorrent fails the "big" rows alone and the
            // others are still checked.
            continue;
        }
        EXPECT_EQ(run(sw, c.op, c.a, c.b, c.c), c.expected) << c.torrent << ": " << c.why;
    }
}

TEST_F(RangeSwitch, PieceFields) {
    struct Row {
        const char* torrent;
        // The last piece is what remains after the whole ones: 50,000 - 32,768 = 17,232 for "tail"
        // and 72,768 - 2 x 32,768 = 7,232 for "short".
        u32 piece_count, last_piece_size;
        u64 total_size;
    } rows[] = {
        {"tail", 2, 17232, 50000},
        {"short", 3, 7232, 72768},
        {"big", 4099, 1u << 20, 4298113024ull},  // a multiple of the piece length: the last piece is whole
    };
    for (const Row& row : rows) {
        const BT_RANGE_SWITCH* sw = table(row.torrent);
        ASSERT_NE(sw, nullptr) << row.torrent;
        u32 count = 0, size = 0;
        EXPECT_EQ(brs_get_piece_num(sw, &count), SUCCESS);
        EXPECT_EQ(brs_get_piece_size(sw, &size), SUCCESS);
        EXPECT_EQ(count, row.piece_count) << row.torrent;
        EXPECT_EQ(size, layouts().at(row.torrent).piece_length) << row.torrent;
        EXPECT_EQ(sw->last_piece_size, row.last_piece_size) << row.torrent;
        EXPECT_EQ(sw->total_size, row.total_size) << row.torrent;
    }
}

// Every unit of every file converts to its bytes and back to itself, and the search finds the
// file for both keys: a walk over the tables (the big one only around its boundaries).
TEST_F(RangeSwitch, EveryUnitRoundTrips) {
    for (const char* name : {"two", "tail", "empty", "pieces", "short", "big"}) {
        const BT_RANGE_SWITCH* sw = table(name);
        ASSERT_NE(sw, nullptr) << name;
        for (u32 f = 0; f < sw->file_count; ++f) {
            const BT_RANGE_SWITCH_ENTRY& e = sw->entries[f];
            // An empty file has no units and is passed over, so the walk never expects the search
            // to answer with it. In "empty", files 1 and 2 both start at byte 20,000 and unit 2,
            // and the search must give file 2.
            for (u32 k = 0; k < e.unit_count; ++k) {
                // In a file of more than 8 units, jumps from the first three units to the last
                // three. With 262,145 units k takes 0, 1, 2, 262,142, 262,143 and 262,144. The
                // bound of 8 makes the target at least 6, so k moves forward.
                if (k == 3 && e.unit_count > 8) k = e.unit_count - 3;
                const RANGE unit{e.padding_start + k, 1};
                BT_RANGE bytes{0, 0};
                ASSERT_EQ(brs_padding_range_to_bt_range(sw, &unit, &bytes), SUCCESS);
                // The product must be 64-bit: in the big file k = 262,144 gives 2^32, which 32
                // bits would turn into 0.
                EXPECT_EQ(bytes.offset, e.offset + static_cast<u64>(k) * 16384) << name << " " << f << " " << k;
                RANGE back{0, 0};
                // A file's last unit may yield fewer than 16,384 bytes, yet it comes back as one
                // unit because its bytes end with the file.
                EXPECT_EQ(brs_bt_range_to_padding_range(sw, &bytes, &back), SUCCESS);
                EXPECT_EQ(range_text(back), range_text(unit)) << name << " " << f << " " << k;
                u32 first = 0, last = 0;
                EXPECT_EQ(brs_search_file_index(sw, unit.index, 1, brs_get_file_padding_pos, &first, &last), SUCCESS);
                EXPECT_EQ(first, f);
                EXPECT_EQ(brs_search_file_index(sw, bytes.offset, bytes.length, brs_get_file_bt_pos, &first, &last),
                          SUCCESS);
                EXPECT_EQ(first, f);
                EXPECT_EQ(last, f);
            }
        }
    }
}

// A record or list node that cannot be had ends the call with 1025 and leaves nothing behind.
TEST_F(RangeSwitch, PoolFailureFreesThePartialList) {
    // This layout gives the two lists different lengths: three padding records, since the empty
    // file has one of 0 units, and two reads, since that file needs none.
    const BT_RANGE_SWITCH* sw = table("empty");
    ASSERT_NE(sw, nullptr);
    const RANGE units{0, 4};
    const BT_RANGE bytes{0, 50000};
    for (long budget = 0; budget < 8; ++budget) {
        kxm_test::ScopedEmbedder embedder;
        bt_test::AllocationWatch watch(embedder, budget);
        LIST list;
        list_init(&list);
        const int padding = brs_get_padding_range_file_index_list(sw, &units, &list);
        // Both outcomes are allowed because the budget that suffices is not fixed here; what is
        // fixed is that the list ends up full or empty, never partial.
        EXPECT_TRUE(padding == SUCCESS || padding == ERR_OUT_OF_MEMORY) << padding;
        EXPECT_EQ(list_size(&list), padding == SUCCESS ? 3u : 0u) << budget;
        brs_release_padding_range_file_index_list(&list);
        // Sets the budget back, since the padding call may have used some of it, so that the read
        // call starts from the same number.
        bt_test::AllocationWatch::budget = budget;
        const int read = brs_bt_range_to_read_range_info_list(sw, &bytes, &list);
        EXPECT_TRUE(read == SUCCESS || read == ERR_OUT_OF_MEMORY) << read;
        EXPECT_EQ(list_size(&list), read == SUCCESS ? 2u : 0u) << budget;
        brs_release_read_range_info_list(&list);
        // Counted after both releases, so a record or node still held by either call would show
        // here.
        EXPECT_EQ(bt_test::AllocationWatch::outstanding.load(), 0) << budget;
        // Proves that the watch refuses allocations at all; without it the checks above would pass
        // even if no call ever failed.
        if (budget == 0) {
            EXPECT_EQ(padding, ERR_OUT_OF_MEMORY);
        }
    }
}

}  // namespace
