// The torrent reader over hand-built torrents: what it stores, the info-hash over the raw info
// bytes wherever the read blocks split them, the accessors and the summary, the charset switch
// modes, names from outside repaired into single file-name components, sizes over 4 GiB, and a
// table of malformed and hostile torrents refused with nothing left allocated.
#include "engine/bt/torrent_parser.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_test_env.h"
#include "engine/bt/bt_errors.h"
#include "platform/file.h"
#include "platform/sha1.h"

namespace {

using bt_test::AllocationWatch;
using bt_test::bdict;
using bt_test::bint;
using bt_test::blist;
using bt_test::bstr;
using bt_test::BtModuleTest;

// Torrents are put together here as bencoded text, written to a temporary file, read through
// tp_create and tp_parse_seed, and compared with what the accessors report. The expected info-hash
// is computed from the same info string that goes into the torrent, so the helpers pass that
// string on byte for byte. The fixture holds one torrent at a time and destroys the previous one
// before the next read. Tests that count allocations destroy the torrent themselves before looking
// at the count, and two tests feed the parser directly from memory instead of through a file.
const char kAnnounce[] = "http://127.0.0.1:1/announce";

// Twenty distinct bytes for each piece of total bytes.
std::string pieces_for(u64 total, u64 piece_length) {
    // Rounds up without adding to total first, so a large total cannot overflow: 100000 over 32768
    // is 3 with a remainder, so 4 pieces. A total of 0 gives no pieces.
    u64 count = total / piece_length + (total % piece_length != 0);
    std::string out;
    // Piece 0 holds bytes 0 to 19, piece 1 holds 7 to 26, so neighbouring hashes differ and a
    // shifted or swapped hash shows. The pattern contains zero bytes, so it must be compared by
    // length and not as a C string.
    for (u64 i = 0; i < count; ++i)
        for (int j = 0; j < 20; ++j) out += static_cast<char>((i * 7 + j) & 0xFF);
    return out;
}

// The values handed to bdict are already encoded, which is what lets other tests put broken text
// in their place. The piece hashes are made to fit the length, so the result passes the reader's
// piece count check.
std::string single_info(const std::string& name, u64 length, u64 piece_length) {
    return bdict({{"length", bint(static_cast<long long>(length))},
                  {"name", bstr(name)},
                  {"piece length", bint(static_cast<long long>(piece_length))},
                  {"pieces", bstr(pieces_for(length, piece_length))}});
}

// The last path item is the file's name and the ones before it are its folders.
struct FileEntry {
    u64 length;
    std::vector<std::string> path;
};

// The path list is joined by hand from a vector of any length: {"b"} becomes l1:be, and an empty
// vector would give le, a list with no items.
std::string file_entry(const FileEntry& f) {
    std::string path = "l";
    for (const std::string& item : f.path) path += bstr(item);
    path += "e";
    return bdict({{"length", bint(static_cast<long long>(f.length))}, {"path", path}});
}

// Pieces run over all files joined end to end, so their number comes from the sum of the lengths
// and not from each file: 16385 + 0 + 40000 = 56385 bytes need 4 pieces of 16384.
std::string multi_info(const std::string& name, const std::vector<FileEntry>& files, u64 piece_length) {
    std::string list = "l";
    u64 total = 0;
    for (const FileEntry& f : files) {
        list += file_entry(f);
        total += f.length;
    }
    list += "e";
    return bdict({{"files", list},
                  {"name", bstr(name)},
                  {"piece length", bint(static_cast<long long>(piece_length))},
                  {"pieces", bstr(pieces_for(total, piece_length))}});
}

// extra_before has to be a whole encoded key and value, or several, since it is pasted between two
// dictionary entries. info is pasted in unchanged, so info_hash_of on the same string gives the
// hash to expect.
std::string torrent_of(const std::string& info, const std::string& extra_before = "") {
    return "d" + bstr("announce") + bstr(kAnnounce) + extra_before + bstr("info") + info + "e";
}

// Hashes the bytes as they stand in the torrent, without parsing them, so it does not depend on
// the reader under test.
std::string info_hash_of(const std::string& info) {
    u8 digest[SHA1_DIGEST_SIZE];
    sha1_digest(reinterpret_cast<const u8*>(info.data()), static_cast<u32>(info.size()), digest);
    return kxm_test::to_hex(digest, sizeof digest);
}

// Returns text instead of the pointer into the torrent, so the result can still be compared after
// the torrent is destroyed.
std::string hash_hex(TORRENT* torrent) {
    const u8* hash = nullptr;
    tp_get_file_info_hash(torrent, &hash);
    return kxm_test::to_hex(hash, SHA1_DIGEST_SIZE);
}

// The list is circular and its head carries no URL: the walk starts after the head and ends on
// coming back to it, so an empty list gives an empty vector.
std::vector<std::string> trackers(TORRENT* torrent) {
    LIST* list = nullptr;
    tp_get_tracker_url(torrent, &list);
    std::vector<std::string> out;
    for (LIST_NODE* n = list->next; n != list; n = n->next) out.push_back(static_cast<const char*>(n->element));
    return out;
}

// dir "/" name of every file, and the sizes and offsets.
struct FileView {
    std::string dir, name;
    u64 offset, size;
    bool operator==(const FileView& o) const {
        return dir == o.dir && name == o.name && offset == o.offset && size == o.size;
    }
};
// gtest prints a FileView with this when a comparison fails; the bar keeps folder and name apart,
// which a slash would blur.
std::ostream& operator<<(std::ostream& os, const FileView& f) {
    return os << "{" << f.dir << " | " << f.name << " @" << f.offset << " +" << f.size << "}";
}

// Copies the files in index order. The strings are built from the stored lengths and not up to the
// terminator, so a wrong dir_len or name_len, or a NUL left inside a name, makes the comparison
// fail.
std::vector<FileView> files_of(TORRENT* torrent) {
    std::vector<FileView> out;
    for (u32 i = 0; i < tp_get_seed_file_num(torrent); ++i) {
        TORRENT_FILE_INFO* file = nullptr;
        EXPECT_EQ(tp_get_file_info(torrent, i, &file), SUCCESS);
        // A helper that returns a value cannot use ASSERT, so the loop is left by hand before a
        // null pointer would be followed.
        if (file == nullptr) break;
        EXPECT_EQ(file->file_index, i);
        out.push_back({std::string(file->dir, file->dir_len), std::string(file->name, file->name_len), file->offset,
                       file->size});
    }
    return out;
}

// Owns the torrent that read() leaves behind, whether or not the parse succeeded. A test that
// destroys torrent_ itself must also set it to null, or the next read() or TearDown would destroy
// it a second time.
class TorrentReader : public BtModuleTest {
protected:
    void TearDown() override {
        tp_destroy(torrent_);
        // The default mode is shared by the whole process. Putting it back here, and not at the
        // end of the test that changes it, also covers a test that stops early on a failed ASSERT.
        tp_set_default_switch_mode(TORRENT_SWITCH_MODE_UTF8);
        BtModuleTest::TearDown();
    }
    // Writes the bytes to a file and reads it as the engine does; the torrent stays for the test.
    int read(const std::string& bytes, u32 mode = TORRENT_SWITCH_MODE_DEFAULT) {
        tp_destroy(torrent_);
        // Cleared before tp_create, so that if creation fails TearDown finds null and not the
        // torrent just destroyed.
        torrent_ = nullptr;
        std::string path = dir_.file("t.torrent");
        EXPECT_TRUE(kxm_test::write_file(path, bytes));
        int ret = tp_create(&torrent_, mode);
        // An error from here means no torrent was made. An error from tp_parse_seed below leaves
        // torrent_ set to a partly filled torrent that still has to be destroyed.
        if (ret != SUCCESS) return ret;
        return tp_parse_seed(torrent_, path.c_str());
    }
    TORRENT* torrent_ = nullptr;
    kxm_test::TempDir dir_;
};

TEST_F(TorrentReader, SingleFileTorrent) {
    const std::string info = single_info("movie.mkv", 100000, 32768);
    const std::string tiers = blist({blist({bstr("http://127.0.0.1:2/a"), bstr("http://127.0.0.1:3/a"),
                                            bstr("http://127.0.0.1:4/a")}),
                                     blist({bstr("http://127.0.0.1:5/b"), bstr("http://127.0.0.1:6/b"),
                                            bstr("http://127.0.0.1:7/b")})});
    // The nodes go after "info" in the torrent, so the reader has to go on correctly past the info
    // value and leave them out of the hash.
    const std::string nodes = blist({blist({bstr("127.0.0.1"), bint(6881)}), blist({bstr("127.0.0.2"), bint(6882)})});
    // Written out by hand because torrent_of has no place for entries after "info". The creation
    // date of -5 shows that a negative integer is fine in a field like this, while a negative
    // length is refused.
    ASSERT_EQ(read("d" + bstr("announce") + bstr(kAnnounce) + bstr("announce-list") + tiers +
                   bstr("creation date") + bint(-5) + bstr("info") + info + bstr("nodes") + nodes + "e"),
              SUCCESS);
    char* title = nullptr;
    tp_get_seed_title_name(torrent_, &title);
    EXPECT_STREQ(title, "movie.mkv");
    EXPECT_EQ(hash_hex(torrent_), info_hash_of(info));
    EXPECT_EQ(tp_get_file_total_size(torrent_), 100000u);
    EXPECT_EQ(tp_get_piece_size(torrent_), 32768u);
    // 100000 / 32768 is a little over 3, so the last, partly filled piece makes 4.
    EXPECT_EQ(tp_get_piece_num(torrent_), 4u);
    const u8* pieces = nullptr;
    u32 pieces_len = 0;
    tp_get_piece_hash(torrent_, &pieces, &pieces_len);
    // Compared by length, since the first hash already starts with a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pieces), pieces_len), pieces_for(100000, 32768));
    // "announce" first, then the first URL of each tier.
    EXPECT_EQ(trackers(torrent_), (std::vector<std::string>{kAnnounce, "http://127.0.0.1:2/a", "http://127.0.0.1:5/b"}));
    EXPECT_EQ(tp_has_dir(torrent_), 0u);
    EXPECT_EQ(files_of(torrent_), (std::vector<FileView>{{"", "movie.mkv", 0, 100000}}));
    // The torrent has no "encoding" entry, which is stored as OTHER.
    EXPECT_EQ(torrent_->encoding, static_cast<u32>(TORRENT_ENCODING_OTHER));
}

TEST_F(TorrentReader, MultiFileTorrentPlacesFilesUnderTheTitle) {
    // The first file is one byte longer than a piece, so the next ones start inside the second
    // piece. The empty file takes up no bytes, so it shares offset 16385 with the file after it.
    const std::string info = multi_info(
        "album", {{16385, {"cd1", "track 1.flac"}}, {0, {"empty"}}, {40000, {"cd2", "extra", "notes.txt"}}}, 16384);
    ASSERT_EQ(read(torrent_of(info)), SUCCESS);
    EXPECT_EQ(hash_hex(torrent_), info_hash_of(info));
    EXPECT_EQ(tp_has_dir(torrent_), 1u);
    EXPECT_EQ(tp_get_file_total_size(torrent_), 56385u);
    // Three pieces cover 49152 of the 56385 bytes, so a fourth is needed.
    EXPECT_EQ(tp_get_piece_num(torrent_), 4u);
    EXPECT_EQ(files_of(torrent_), (std::vector<FileView>{{"album/cd1", "track 1.flac", 0, 16385},
                                                         {"album", "empty", 16385, 0},
                                                         {"album/cd2/extra", "notes.txt", 16385, 40000}}));
}

TEST_F(TorrentReader, AccessorsCopyWithinTheCallersBuffers) {
    ASSERT_EQ(read(torrent_of(multi_info("top", {{5, {"sub", "name.bin"}}, {7, {"x"}}}, 16384))), SUCCESS);
    char buf[64];
    u32 len = 8;  // "name.bin" is 8 bytes: no room for the terminator
    EXPECT_EQ(tp_get_file_name(torrent_, 0, buf, &len), ERR_BUFFER_TOO_SMALL);
    // The length reported here is 8, the name without its terminator, so a second try needs one
    // more than the reported value. The two accessors below report the size with the terminator
    // included.
    EXPECT_EQ(len, 8u);
    len = 9;
    ASSERT_EQ(tp_get_file_name(torrent_, 0, buf, &len), SUCCESS);
    EXPECT_STREQ(buf, "name.bin");

    u64 size = 0;
    len = static_cast<u32>(strlen("top/sub/name.bin"));  // one byte short
    EXPECT_EQ(tp_get_file_info_detail(torrent_, 0, buf, &len, &size), ERR_BUFFER_TOO_SMALL);
    // 16 characters and a terminator make 17. The call has written that into len, so the next call
    // can pass it straight back and succeed.
    EXPECT_EQ(len, strlen("top/sub/name.bin") + 1);
    ASSERT_EQ(tp_get_file_info_detail(torrent_, 0, buf, &len, &size), SUCCESS);
    EXPECT_STREQ(buf, "top/sub/name.bin");
    EXPECT_EQ(size, 5u);

    char dir[64], name[64];
    // The folder is too small while the name has ample room. Both lengths are still set to what is
    // needed, 8 for "top/sub" and 9 for "name.bin", so one retry is enough.
    u32 dir_len = 3, name_len = sizeof name;  // "top/sub" does not fit 3
    EXPECT_EQ(tp_get_file_path_and_name(torrent_, 0, dir, &dir_len, name, &name_len), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(dir_len, 8u);
    EXPECT_EQ(name_len, 9u);
    ASSERT_EQ(tp_get_file_path_and_name(torrent_, 0, dir, &dir_len, name, &name_len), SUCCESS);
    EXPECT_STREQ(dir, "top/sub");
    EXPECT_STREQ(name, "name.bin");

    char* ptr = nullptr;
    ASSERT_EQ(tp_get_file_name_ptr(torrent_, 1, &ptr), SUCCESS);
    EXPECT_STREQ(ptr, "x");
    ASSERT_EQ(tp_get_sub_file_size(torrent_, 1, &size), SUCCESS);
    EXPECT_EQ(size, 7u);
    TORRENT_FILE_INFO* file = nullptr;
    // There are two files, so index 2 is the first one out of range.
    EXPECT_EQ(tp_get_file_info(torrent_, 2, &file), TP_ERR_FILE_INDEX);
    EXPECT_EQ(tp_get_sub_file_size(torrent_, 2, &size), TP_ERR_FILE_INDEX);
    EXPECT_EQ(tp_get_file_name_ptr(torrent_, 9, &ptr), TP_ERR_FILE_INDEX);
}

TEST_F(TorrentReader, FileEntryWithoutPathMergesIntoTheNext) {
    // The first entry has a length of 3 and no path, so it makes no file. The length of the next
    // entry replaces the 3 and is not added to it, which leaves one file of 5 bytes at offset 0.
    const std::string files = "l" + bdict({{"length", bint(3)}}) + file_entry({5, {"b"}}) + "e";
    const std::string info = bdict({{"files", files}, {"name", bstr("t")}, {"piece length", bint(16384)},
                                    {"pieces", bstr(pieces_for(5, 16384))}});
    ASSERT_EQ(read(torrent_of(info)), SUCCESS);
    // The folder is empty and not "t": a file list that comes down to a single file is not placed
    // under the title.
    EXPECT_EQ(files_of(torrent_), (std::vector<FileView>{{"", "b", 0, 5}}));
}

TEST_F(TorrentReader, RepeatedFieldsKeepTheLastValue) {
    // The first "pieces" value is 5 bytes, not a multiple of 20, so the torrent is readable only
    // if the hashes are checked after the whole dictionary has been seen and not as each value
    // arrives.
    const std::string info = bdict({{"length", bint(10)}, {"name", bstr("first")}, {"name", bstr("second")},
                                    {"piece length", bint(16384)}, {"pieces", bstr("short")},
                                    {"pieces", bstr(pieces_for(10, 16384))}});
    ASSERT_EQ(read(torrent_of(info)), SUCCESS);
    EXPECT_STREQ(torrent_->title, "second");
    EXPECT_EQ(torrent_->piece_hashes_len, 20u);
}

TEST_F(TorrentReader, BytesAfterTheTorrentAreIgnored) {
    const std::string info = single_info("a", 1, 16384);
    // The bytes after the closing e are not valid bencoding and end in what looks like the start
    // of a dictionary, so reading on past the root would fail.
    ASSERT_EQ(read(torrent_of(info) + "\xff garbage d5:x"), SUCCESS);
    EXPECT_EQ(hash_hex(torrent_), info_hash_of(info));
}

// A torrent that is the same on every side of every split reads the same: strings, integers and
// the info value across the 80 KiB block boundary, and across any split of the reader's input.
TEST_F(TorrentReader, BlockBoundariesChangeNothing) {
    const std::string info = multi_info("split", {{40000, {"a", "b.bin"}}, {99, {"c"}}}, 16384);
    const std::string hash = info_hash_of(info);
    const std::vector<FileView> expected = {{"split/a", "b.bin", 0, 40000}, {"split", "c", 40000, 99}};
    // A comment before "info" moves the info value across the first block boundary, a byte at a time.
    const std::string lead = "d" + bstr("announce") + bstr(kAnnounce) + bstr("comment");
    // The 6 is right only while the comment's length has five digits. A block of 80 KiB is 81920
    // bytes, and taking off the few hundred bytes of the other entries keeps it so.
    const size_t fixed = lead.size() + bstr("info").size() + 6;  // plus the comment's "NNNNN:"
    for (size_t at = 0; at <= info.size() + 8; ++at) {
        // This makes the info value start at block size - info.size() - 4 + at. With at 0 it ends
        // 4 bytes before the boundary, with 4 it ends exactly on it, with info.size() + 4 it
        // starts on it, and the last round starts it 4 bytes after. In between, the boundary falls
        // at every position inside the value.
        const size_t comment = TP_READ_BLOCK_SIZE - fixed - info.size() - 4 + at;
        std::string bytes = lead + bstr(std::string(comment, 'c')) + bstr("info") + info + "e";
        ASSERT_EQ(read(bytes), SUCCESS) << at;
        EXPECT_EQ(hash_hex(torrent_), hash) << at;
        EXPECT_EQ(files_of(torrent_), expected) << at;
    }
    // The reader itself, fed in two parts split anywhere.
    const std::string small = torrent_of(info);
    // Both ends are included, so the parser is also given an empty part, first or last, and must
    // take it as 0 bytes without failing.
    for (size_t cut = 0; cut <= small.size(); ++cut) {
        TORRENT* t = nullptr;
        ASSERT_EQ(tp_create(&t, TORRENT_SWITCH_MODE_DEFAULT), SUCCESS);
        const u8* bytes = reinterpret_cast<const u8*>(small.data());
        // The return value is the number of bytes taken, so anything less than what was passed in
        // means the parser stopped.
        ASSERT_EQ(hptp_parse_torrent_part(t, bytes, static_cast<u32>(cut)), cut);
        ASSERT_EQ(hptp_parse_torrent_part(t, bytes + cut, static_cast<u32>(small.size() - cut)), small.size() - cut);
        // Feeding the bytes is not enough: hptp_finish gives the verdict on the whole torrent, and
        // the accessors are used only after it.
        ASSERT_EQ(hptp_finish(t), SUCCESS) << cut;
        EXPECT_EQ(hash_hex(t), hash) << cut;
        EXPECT_EQ(files_of(t), expected) << cut;
        tp_destroy(t);
    }
}

// Sizes and offsets beyond 4 GiB, and a piece length beyond 32 bits, stay whole on a 32-bit box.
TEST_F(TorrentReader, SizesBeyondFourGigabytes) {
    const u64 gib = 1ull << 30;
    // 5 GiB / 4 MiB = 1280 pieces. Cut to 32 bits, the length would be 1 GiB and the count 256.
    ASSERT_EQ(read(torrent_of(single_info("big.iso", 5 * gib, 4 << 20))), SUCCESS);
    EXPECT_EQ(tp_get_file_total_size(torrent_), 5 * gib);
    EXPECT_EQ(tp_get_piece_num(torrent_), 1280u);

    // The offsets pass 4 GiB between the second and the third file: 0, 3 GiB, 6 GiB. The total of
    // 6 GiB + 1 is less than one 8 GiB piece, so a single hash is right; a piece length cut to 32
    // bits would be 0.
    ASSERT_EQ(read(torrent_of(multi_info("d", {{3 * gib, {"a"}}, {3 * gib, {"b"}}, {1, {"c"}}}, 8 * gib))), SUCCESS);
    EXPECT_EQ(tp_get_piece_size(torrent_), 8 * gib);
    EXPECT_EQ(tp_get_piece_num(torrent_), 1u);
    EXPECT_EQ(files_of(torrent_), (std::vector<FileView>{{"d", "a", 0, 3 * gib}, {"d", "b", 3 * gib, 3 * gib},
                                                         {"d", "c", 6 * gib, 1}}));
}

// Names come from strangers: each path item and the title end up as one valid file-name
// component, so joined to the save folder they cannot leave it.
TEST_F(TorrentReader, NamesAreRepairedIntoSingleComponents) {
    // An item that is exactly . or .. is replaced as a whole, while dots next to other characters
    // stay: "c/../d" becomes "c_.._d". Slashes, backslashes and NUL bytes each turn into an
    // underscore. An empty folder item is dropped, but an empty last item becomes
    // UNKNOWN_FILE_NAME, because a file must have a name.
    struct Case {
        std::string title;
        std::vector<std::string> path;
        std::string dir, name;
        const char* why;
    } cases[] = {
        {"t", {"..", "..", "etc", "passwd"}, "t/UNKNOWN_FILE_NAME/UNKNOWN_FILE_NAME/etc", "passwd", "../ items"},
        {"t", {"a/b", "c/../d"}, "t/a_b", "c_.._d", "separators inside items"},
        {"t", {"x", "a\\b"}, "t/x", "a_b", "backslash"},
        {"t", {std::string("n\0ul", 4)}, "t", "n_ul", "NUL inside a name"},
        {"t", {"", ".", "f"}, "t/UNKNOWN_FILE_NAME", "f", "empty folder dropped, . replaced"},
        {"t", {"a", "", "b", "f"}, "t/a/b", "f", "empty folder between two"},
        {"t", {"f", ""}, "t/f", "UNKNOWN_FILE_NAME", "empty name"},
        {"..", {"f"}, "UNKNOWN_FILE_NAME", "f", "the title names the top folder"},
        {"../../x", {"f"}, ".._.._x", "f", "separators in the title"},
        {"/abs", {"f"}, "_abs", "f", "absolute title"},
        {std::string("a\0b", 3), {"f"}, "a_b", "f", "NUL in the title"},
    };
    for (const Case& c : cases) {
        // The second file is there so that the list keeps two files and the first one is placed
        // under the title folder; a list that yields a single file reports no folder.
        ASSERT_EQ(read(torrent_of(multi_info(c.title, {{1, c.path}, {1, {"second"}}}, 16384))), SUCCESS) << c.why;
        std::vector<FileView> files = files_of(torrent_);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].dir, c.dir) << c.why;
        EXPECT_EQ(files[0].name, c.name) << c.why;
        std::string joined = files[0].dir + "/" + files[0].name;
        // Checks each part between slashes by itself. The loop runs while start <= size, so a
        // slash at the very end would give one more, empty part to be checked. For "t/f" the parts
        // are [0,1) and [2,3), then start is 4 and the loop ends.
        for (size_t start = 0; start <= joined.size();) {
            size_t end = joined.find('/', start);
            if (end == std::string::npos) end = joined.size();
            EXPECT_EQ(yb_is_file_name_valid(joined.substr(start, end - start).c_str()), 1) << c.why << ": " << joined;
            start = end + 1;
        }
    }
    // A single-file torrent's title is its file name.
    ASSERT_EQ(read(torrent_of(single_info("../../etc/passwd", 1, 16384))), SUCCESS);
    // The slashes become underscores, so the title is one name and the dots in it no longer stand
    // for a parent folder.
    EXPECT_EQ(files_of(torrent_), (std::vector<FileView>{{"", ".._.._etc_passwd", 0, 1}}));
}

// Each refused torrent leaves nothing allocated once destroyed.
TEST_F(TorrentReader, RefusesMalformedAndHostileTorrents) {
    const std::string good_info = single_info("a", 100, 16384);
    // The arguments are encoded text and not numbers, so a row can swap one field for something
    // bint could not write, such as "ie" or "i1-00e", and leave the others good.
    auto info_with = [](const std::string& length, const std::string& piece_length, const std::string& pieces) {
        return bdict({{"length", length}, {"name", bstr("a")}, {"piece length", piece_length}, {"pieces", pieces}});
    };
    const std::string one_piece = bstr(pieces_for(100, 16384));
    // Builds 64 dictionaries inside each other, an empty one in the middle, and then the 64
    // closing bytes. That is 65 levels below the root, and since the text is otherwise well
    // formed, only the depth limit can refuse it.
    std::string deep = "d" + bstr("x");
    for (int i = 0; i < 63; ++i) deep += "d" + bstr("x");
    deep += "de" + std::string(64, 'e');
    // Limits are approached from just outside where possible. A length of 2^63 fits an unsigned
    // 64-bit number and is still refused, and two files of 6 * 10^18 bytes each fit below 2^63
    // while their sum does not. The hash count must match exactly: 20000 bytes need 2 hashes and
    // get 1, and 100 bytes need 1 and get 3. The string length 67108865 is one over 64 MiB.
    struct Case {
        std::string bytes;
        int expected;
        const char* why;
    } cases[] = {
        {"", TP_ERR_FORMAT, "empty file"},
        {"l" + good_info + "e", TP_ERR_FORMAT, "not a dictionary"},
        {torrent_of(info_with(bint(-100), bint(16384), one_piece)), TP_ERR_FORMAT, "negative length"},
        {torrent_of(info_with("i1-00e", bint(16384), one_piece)), TP_ERR_FORMAT, "a sign between the digits"},
        {torrent_of(info_with(bint(100), bint(-16384), one_piece)), TP_ERR_FORMAT, "negative piece length"},
        {torrent_of(info_with("i99999999999999999999e", bint(16384), one_piece)), TP_ERR_FORMAT, "length over 64 bits"},
        {torrent_of(info_with("i9223372036854775808e", bint(16384), one_piece)), TP_ERR_FORMAT, "length of 2^63"},
        {torrent_of(multi_info("m", {{6000000000000000000ull, {"a"}}, {6000000000000000000ull, {"b"}}}, 1ull << 62)),
         TP_ERR_FORMAT, "file sizes whose sum overflows"},
        {torrent_of(info_with(bint(100), bint(0), one_piece)), TP_ERR_FORMAT, "piece length 0"},
        {torrent_of(info_with(bint(100), "ie", one_piece)), TP_ERR_FORMAT, "piece length without digits"},
        {torrent_of(info_with(bint(20000), bint(16384), one_piece)), TP_ERR_FORMAT, "one hash short"},
        {torrent_of(info_with(bint(100), bint(16384), bstr(pieces_for(40000, 16384)))), TP_ERR_FORMAT, "hashes left over"},
        {torrent_of(info_with(bint(100), bint(16384), bstr(pieces_for(100, 16384) + "x"))), TP_ERR_FORMAT,
         "not 20 bytes a hash"},
        {torrent_of(bdict({{"length", bint(100)}, {"name", bstr("a")}, {"piece length", bint(16384)}})), TP_ERR_FORMAT,
         "no pieces"},
        {torrent_of(info_with(bint(100), bint(16384), bstr(""))), TP_ERR_FORMAT, "empty pieces"},
        {"d" + bstr("x") + good_info + "e", TP_ERR_FORMAT, "the fields outside any info: no info-hash"},
        {"d" + bstr("info") + bstr("abc") + bstr("x") + good_info + "e", TP_ERR_FORMAT, "info that is no dictionary"},
        {"d" + bstr("info") + good_info + bstr("info") + good_info + "e", TP_ERR_FORMAT, "two info values"},
        {torrent_of(bdict({{"files", blist({blist({bstr("a")})})}, {"length", bint(100)}, {"name", bstr("a")},
                           {"piece length", bint(16384)}, {"pieces", one_piece}})),
         TP_ERR_FORMAT, "a list of lists inside info"},
        {torrent_of(good_info, bstr("comment") + "67108865:abc"), TP_ERR_FORMAT, "string over 64 MiB"},
        {torrent_of(good_info, bstr("comment") + "1000:abc"), TP_ERR_FORMAT, "string longer than the file"},
        {torrent_of(good_info, bstr("comment") + "3x:abc"), TP_ERR_FORMAT, "bad byte in a length"},
        {torrent_of(good_info, bstr("deep") + deep), TP_ERR_FORMAT, "nesting over 64"},
        {torrent_of(good_info, bstr("l") + std::string(100000, 'l')), TP_ERR_FORMAT, "l only"},
        {torrent_of(info_with(bint(100), bint(16384), one_piece)).substr(0, 30), TP_ERR_FORMAT, "cut short"},
        {torrent_of(good_info).substr(0, torrent_of(good_info).size() - 1), TP_ERR_FORMAT, "root not closed"},
        {torrent_of(bdict({{"length", bint(100)}, {"name", bstr("")}, {"piece length", bint(16384)},
                           {"pieces", one_piece}})),
         TP_ERR_FORMAT, "empty title"},
        {torrent_of(bdict({{"length", bint(100)}, {"piece length", bint(16384)}, {"pieces", one_piece}})),
         TP_ERR_FORMAT, "no title"},
        {torrent_of(bdict({{"name", bstr("a")}, {"piece length", bint(16384)}, {"pieces", one_piece}})),
         TP_ERR_NO_FILES, "no length and no files"},
        {torrent_of(bdict({{"files", "l" + file_entry({100, {"a"}}) + bdict({{"length", bint(1)}}) + "e"},
                           {"name", bstr("a")}, {"piece length", bint(16384)}, {"pieces", one_piece}})),
         TP_ERR_NO_FILES, "last file without path"},
        {torrent_of(bdict({{"files", "l" + bdict({{"length", bint(100)}, {"path", "le"}}) + "e"}, {"name", bstr("a")},
                           {"piece length", bint(16384)}, {"pieces", one_piece}})),
         TP_ERR_FORMAT, "empty path"},
        {torrent_of(bdict({{"files", "l" + bdict({{"length", bint(100)}, {"path", blist({bint(1)})}}) + "e"},
                           {"name", bstr("a")}, {"piece length", bint(16384)}, {"pieces", one_piece}})),
         TP_ERR_FORMAT, "path item that is no string"},
    };
    kxm_test::ScopedEmbedder embedder;
    // Made after the embedder it works through, and so destroyed before it. The torrents read
    // under the watch are destroyed inside the loop, while both still exist.
    AllocationWatch watch(embedder);
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.bytes), c.expected) << c.why;
        // Destroyed now and not by the next read(), because a refused torrent still owns what was
        // read up to the error and the count could not be 0 yet.
        tp_destroy(torrent_);
        torrent_ = nullptr;
        EXPECT_EQ(AllocationWatch::outstanding, 0) << c.why;
    }
}

TEST_F(TorrentReader, EveryCutOfATorrentIsRefused) {
    const std::string bytes = torrent_of(multi_info("m", {{3, {"a", "b"}}, {4, {"c"}}}, 16384));
    // The whole torrent must read first; otherwise the refusals below could come from a bad
    // torrent and not from the cut.
    ASSERT_EQ(read(bytes), SUCCESS);
    // Has to happen before the watch starts. Left alone, the first read() in the loop would free
    // memory that the watch never saw allocated, and its count would be off.
    tp_destroy(torrent_);
    torrent_ = nullptr;
    kxm_test::ScopedEmbedder embedder;
    AllocationWatch watch(embedder);
    // Runs from the empty file up to one byte short, where just the root's closing e is missing.
    // The check asks for a refusal of any kind and not for one particular code.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_NE(read(bytes.substr(0, cut)), SUCCESS) << cut;
        tp_destroy(torrent_);
        torrent_ = nullptr;
        EXPECT_EQ(AllocationWatch::outstanding, 0) << cut;
    }
}

// Repeats the same read with an allocation budget one higher each time, so that the failure moves
// on through every allocation the read makes, and checks after each round that nothing is left.
TEST_F(TorrentReader, AllocationFailureAtAnyStepLeavesNothing) {
    const std::string bytes = torrent_of(multi_info("m", {{3, {"a", "b"}}, {4, {"c"}}}, 16384));
    kxm_test::ScopedEmbedder embedder;
    for (long budget = 0;; ++budget) {
        // A fresh watch for each round, so the budget and the counts belong to that read alone.
        AllocationWatch watch(embedder, budget);
        int ret = read(bytes);
        tp_destroy(torrent_);
        torrent_ = nullptr;
        EXPECT_EQ(AllocationWatch::outstanding, 0) << "budget " << budget;
        // Success by itself does not end the loop: a read that got by in spite of a refused
        // allocation is followed by another round, and the last round is the first in which
        // nothing was refused.
        if (ret == SUCCESS && AllocationWatch::refused == 0) break;
        // Ends the test with a failure if the read never succeeds, where the loop would otherwise
        // run for ever.
        ASSERT_LT(budget, 400);
    }
}

TEST_F(TorrentReader, StringsUpTo64MiBAreRead) {
    const std::string info = single_info("a", 100, 16384);
    // The longest string still accepted; the table of refused torrents has the length one byte
    // above it. The hash is checked to show that the info value after so long a string is still
    // read whole.
    ASSERT_EQ(read(torrent_of(info, bstr("comment") + bstr(std::string(TP_MAX_STRING_LENGTH, 'c')))), SUCCESS);
    EXPECT_EQ(hash_hex(torrent_), info_hash_of(info));
}

// The names as the switch modes and the torrent's "encoding" ask for them.
TEST_F(TorrentReader, SwitchModesConvertNames) {
    // One name in three charsets, so the expected result of each conversion is another of these
    // strings.
    const std::string gbk = "\xd6\xd0\xce\xc4", utf8 = "\xe4\xb8\xad\xe6\x96\x87", big5 = "\xa4\xa4\xa4\xe5";
    // The "encoding" value is matched without regard to case, but "utf8" without the hyphen is not
    // recognised and is stored as OTHER. Names declared as UTF-8 are converted to each target; GBK
    // names stay as they are for a Big5 target, and Big5 names for a GBK one. With no encoding
    // given, GBK bytes still become UTF-8 when that is the target. Bytes that are not valid in the
    // declared charset are kept unchanged.
    struct Case {
        std::string encoding;  // "" for none
        std::string name;
        u32 mode;
        std::string expected;
        u32 stored_encoding;
    } cases[] = {
        {"GBK", gbk, TORRENT_SWITCH_MODE_UTF8, utf8, TORRENT_ENCODING_GBK},
        {"gbk", gbk, TORRENT_SWITCH_MODE_GBK, gbk, TORRENT_ENCODING_GBK},
        {"gbk", gbk, TORRENT_SWITCH_MODE_BIG5, gbk, TORRENT_ENCODING_GBK},
        {"gbk", gbk, TORRENT_SWITCH_MODE_ANY_TO_UTF8, utf8, TORRENT_ENCODING_GBK},
        {"gbk", gbk, TORRENT_SWITCH_MODE_ANY_TO_UTF8_2, utf8, TORRENT_ENCODING_GBK},
        {"UTF-8", utf8, TORRENT_SWITCH_MODE_UTF8, utf8, TORRENT_ENCODING_UTF8},
        {"utf-8", utf8, TORRENT_SWITCH_MODE_GBK, gbk, TORRENT_ENCODING_UTF8},
        {"utf-8", utf8, TORRENT_SWITCH_MODE_BIG5, big5, TORRENT_ENCODING_UTF8},
        {"utf-8", utf8, TORRENT_SWITCH_MODE_ANY_TO_UTF8, utf8, TORRENT_ENCODING_UTF8},
        {"Big5", big5, TORRENT_SWITCH_MODE_UTF8, utf8, TORRENT_ENCODING_BIG5},
        {"big5", big5, TORRENT_SWITCH_MODE_GBK, big5, TORRENT_ENCODING_BIG5},
        {"", gbk, TORRENT_SWITCH_MODE_UTF8, utf8, TORRENT_ENCODING_OTHER},
        {"", utf8, TORRENT_SWITCH_MODE_GBK, utf8, TORRENT_ENCODING_OTHER},
        {"utf8", utf8, TORRENT_SWITCH_MODE_UTF8, utf8, TORRENT_ENCODING_OTHER},
        {"utf-8", std::string("\xff\xfe", 2), TORRENT_SWITCH_MODE_GBK, "\xff\xfe", TORRENT_ENCODING_UTF8},
    };
    for (const Case& c : cases) {
        // An empty encoding leaves the entry out altogether, which is not the same as an entry
        // with an empty value.
        std::string extra = c.encoding.empty() ? "" : bstr("encoding") + bstr(c.encoding);
        // The same name is used as title, folder and file name, so one row shows that all three
        // are converted alike. The second file keeps the title folder in the path.
        const std::string info = multi_info(c.name, {{1, {c.name, c.name + ".txt"}}, {1, {"b"}}}, 16384);
        ASSERT_EQ(read(torrent_of(info, extra), c.mode), SUCCESS) << c.encoding << " " << c.mode;
        EXPECT_EQ(torrent_->encoding, c.stored_encoding);
        EXPECT_EQ(std::string(torrent_->title), c.expected) << c.encoding << " " << c.mode;
        std::vector<FileView> files = files_of(torrent_);
        EXPECT_EQ(files[0].dir, c.expected + "/" + c.expected) << c.encoding << " " << c.mode;
        EXPECT_EQ(files[0].name, c.expected + ".txt") << c.encoding << " " << c.mode;
    }
    // Mode 5 takes the engine-wide default, read when the torrent is made.
    EXPECT_EQ(tp_set_default_switch_mode(6), TP_ERR_SWITCH_MODE);
    // The refused value 6 has left the earlier default in place.
    EXPECT_EQ(tp_get_default_encoding_mode(), static_cast<u32>(TORRENT_SWITCH_MODE_UTF8));
    ASSERT_EQ(tp_set_default_switch_mode(TORRENT_SWITCH_MODE_GBK), SUCCESS);
    // No mode is passed, so read() asks for the default, which is GBK since the line above.
    ASSERT_EQ(read(torrent_of(multi_info(utf8, {{1, {"a"}}, {1, {"b"}}}, 16384), bstr("encoding") + bstr("utf-8"))),
              SUCCESS);
    EXPECT_EQ(std::string(torrent_->title), gbk);
    TORRENT* t = nullptr;
    EXPECT_EQ(tp_create(&t, 6), TP_ERR_SWITCH_MODE);
    // A refused mode makes no torrent, so there is nothing to destroy here.
    EXPECT_EQ(t, nullptr);
}

TEST_F(TorrentReader, SummaryTakesTheFilesOver) {
    const std::string info = multi_info("pack", {{10, {"d", "x.bin"}}, {20, {"y.bin"}}}, 16384);
    const std::string path = dir_.file("s.torrent");
    ASSERT_TRUE(kxm_test::write_file(path, torrent_of(info)));
    TORRENT_SEED_INFO* seed = nullptr;
    // The summary belongs to the caller and is given back with tp_release_seed_info. It stays
    // usable although the caller never holds the torrent it was read from.
    ASSERT_EQ(tp_get_seed_info(path.c_str(), TORRENT_SWITCH_MODE_DEFAULT, &seed), SUCCESS);
    EXPECT_STREQ(seed->title, "pack");
    EXPECT_EQ(seed->title_len, 4u);
    EXPECT_EQ(seed->total_size, 30u);
    EXPECT_EQ(seed->file_count, 2u);
    EXPECT_EQ(seed->encoding, static_cast<u32>(TORRENT_ENCODING_OTHER));
    EXPECT_EQ(kxm_test::to_hex(seed->info_hash, 20), info_hash_of(info));
    EXPECT_STREQ(seed->files[0]->dir, "pack/d");
    EXPECT_STREQ(seed->files[0]->name, "x.bin");
    EXPECT_STREQ(seed->files[1]->dir, "pack");
    EXPECT_EQ(seed->files[1]->offset, 10u);
    EXPECT_EQ(tp_release_seed_info(seed), SUCCESS);
    // Null is accepted, so a caller can release without checking first.
    EXPECT_EQ(tp_release_seed_info(nullptr), SUCCESS);

    // A title longer than the field is cut before a character that does not fit whole.
    const std::string title = std::string(1014, 'a') + "\xe4\xb8\xad";
    ASSERT_TRUE(kxm_test::write_file(path, torrent_of(single_info(title, 5, 16384))));
    ASSERT_EQ(tp_get_seed_info(path.c_str(), TORRENT_SWITCH_MODE_DEFAULT, &seed), SUCCESS);
    EXPECT_EQ(seed->title_len, 1014u);
    EXPECT_EQ(std::string(seed->title), std::string(1014, 'a'));
    EXPECT_EQ(std::string(seed->files[0]->name), title);  // the file name is whole
    tp_release_seed_info(seed);

    // A value that is neither null nor a real pointer, so the check after the failed call proves
    // that the function itself wrote the null.
    seed = reinterpret_cast<TORRENT_SEED_INFO*>(1);
    // Well-formed bencoding whose info is the integer 1 and not a dictionary, so the file opens
    // and the parse is what fails.
    ASSERT_TRUE(kxm_test::write_file(path, "d4:infoi1ee"));
    EXPECT_EQ(tp_get_seed_info(path.c_str(), TORRENT_SWITCH_MODE_DEFAULT, &seed), TP_ERR_FORMAT);
    EXPECT_EQ(seed, nullptr);
    // A file that cannot be opened is reported with the system's own error number, not with one of
    // the parser's codes.
    EXPECT_EQ(tp_get_seed_info(dir_.file("missing.torrent").c_str(), 2, &seed), ENOENT);
    EXPECT_EQ(tp_get_seed_info(path.c_str(), 6, &seed), TP_ERR_SWITCH_MODE);
}

TEST_F(TorrentReader, ResetTorrentReadsAgain) {
    // Given null, the function makes a new torrent; given an existing one, as below, it empties
    // that one and returns the same pointer.
    TORRENT* t = hptp_torrent_init(nullptr);
    ASSERT_NE(t, nullptr);
    const std::string bytes = torrent_of(single_info("a", 5, 16384));
    const u8* data = reinterpret_cast<const u8*>(bytes.data());
    // The ten bytes are "d8:announc", so the reset comes in the middle of a string. If any of that
    // state survived, the full torrent fed next would be read as the rest of the key.
    ASSERT_EQ(hptp_parse_torrent_part(t, data, 10), 10u);  // half read, then reset
    ASSERT_EQ(hptp_torrent_init(t), t);
    ASSERT_EQ(hptp_parse_torrent_part(t, data, static_cast<u32>(bytes.size())), bytes.size());
    ASSERT_EQ(hptp_finish(t), SUCCESS);
    EXPECT_STREQ(t->title, "a");
    // These bytes would be a good start for a torrent, so taking 0 of them shows that a finished
    // reader stays closed; the resets above show the way to use it again.
    EXPECT_EQ(hptp_parse_torrent_part(t, data, 4), 0u);  // closed: nothing more is taken
    tp_destroy(t);
}

}  // namespace
