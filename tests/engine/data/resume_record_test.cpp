// Resume records: python-built records of every readable version load, malformed ones are refused,
// saves round-trip and replace the old record whole, also when the saving process is killed.
// test-labels: unit
#include "engine/data/resume_record.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/customed_interface.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "tests/engine/data/data_side_env.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::DataSideEnv;

// A record that frees itself.
struct Record {
    Record() { resume_record_init(&rec); }
    ~Record() { resume_record_clear(&rec); }
    RESUME_RECORD rec;
};

std::vector<RANGE> ranges_of(const RESUME_RECORD& rec) {
    std::vector<RANGE> out;
    for (RANGE_NODE* n = rec.writed_range_list.head; n != nullptr; n = n->next) out.push_back(n->range);
    return out;
}

std::string show(const std::vector<RANGE>& ranges) {
    std::string s;
    for (const RANGE& r : ranges) s += "{" + std::to_string(r.index) + "," + std::to_string(r.num) + "}";
    return s;
}

void add_range(RESUME_RECORD* rec, u32 index, u32 num) {
    RANGE r = {index, num};
    ASSERT_EQ(range_list_add_range(&rec->writed_range_list, &r, nullptr, nullptr), SUCCESS);
}

void set_bitmap(RESUME_RECORD* rec, const std::vector<u8>& bits) {
    void* mem = nullptr;
    ASSERT_EQ(yb_malloc(static_cast<u32>(bits.size()), &mem), SUCCESS);
    memcpy(mem, bits.data(), bits.size());
    rec->bitmap = static_cast<u8*>(mem);
    rec->bitmap_len = static_cast<u32>(bits.size());
    rec->bitmap_flag = 1;
}

class ResumeRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.start();
        const std::string script = kxm_test::source_path("tests/engine/data/resume_record_reference.py");
        int status = -1;
        kxm_test::run_command("python3 '" + script + "' '" + env_.dir().path() + "'", &status);
        ASSERT_EQ(status, 0);
    }
    std::string path(const std::string& name) const { return env_.dir().file(name + ".qd.cfg"); }

    DataSideEnv env_;
};

TEST_F(ResumeRecordTest, ReferenceRecordsOfEveryVersionLoad) {
    struct Case {
        const char* name;
        u32 version;
        u64 size;
        std::vector<RANGE> ranges;   // in 16384-byte units
        u32 bitmap_len;              // bytes kept
        u32 write_mode;
        const char* why;
    };
    const u64 MIB = 1 << 20;
    const std::vector<Case> cases = {
        {"v3", 3, MIB, {{0, 32}}, 0, 0, "64 KiB units, no bitmap field"},
        {"v4", 4, MIB, {{0, 12}}, 1, 0, "{0,3} of 64 KiB is units 0..11"},
        {"v4_cut", 4, 1000000, {{0, 62}}, 0, 0, "the last 64 KiB unit passes the end: cut there"},
        {"v5", 5, MIB, {{1, 1}}, 0, 0, "16384-byte units from here on"},
        {"v6", 6, MIB, {{0, 4}, {10, 2}}, 1, 0, "write mode appears"},
        {"v7", 7, 4 * MIB, {{0, 32}, {40, 5}}, 1, 0, "user data skipped; bitmap cut to the blocks"},
        {"v8", 8, MIB, {{0, 16}}, 0, 0, "the validator follows the write mode"},
        {"v9", 9, MIB, {{0, 16}}, 0, 0, "later versions read like 8"},
        {"v8_block_mode", 8, MIB, {{0, 16}}, 0, 1, "block index array after the validator"},
        {"v7_trailing", 7, MIB, {{0, 2}}, 0, 0, "bytes after the record are not read"},
        {"v7_unknown_size", 7, 0, {{5, 5}}, 0, 0, "size unknown: the bitmap is not kept"},
        {"v7_name1016", 7, MIB, {{0, 1}}, 0, 0, "longest name"},
        {"v7_big_bitmap", 7, MIB, {{0, 16}}, 1, 0, "oversized bitmap skipped past its blocks"},
        {"v7_block_mode", 7, MIB, {{0, 16}}, 0, 1, "block index array follows"},
        {"v4_no_name", 4, MIB, {{0, 12}}, 1, 0, "no name stored: the file record keeps its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.why);
        Record r;
        ASSERT_EQ(resume_record_load(path(c.name).c_str(), &r.rec), SUCCESS);
        EXPECT_EQ(r.rec.version, c.version);
        EXPECT_EQ(r.rec.file_size, c.size);
        EXPECT_EQ(show(ranges_of(r.rec)), show(c.ranges));
        EXPECT_EQ(r.rec.bitmap_len, c.bitmap_len);
        EXPECT_EQ(r.rec.write_mode, c.write_mode);
        EXPECT_EQ(r.rec.qd_flag, 1);
        u64 written = 0;
        for (const RANGE& range : c.ranges) written += range_to_length(&range, c.size);
        EXPECT_EQ(resume_record_get_downsize(path(c.name).c_str()), written);
    }

    Record v7;
    ASSERT_EQ(resume_record_load(path("v7").c_str(), &v7.rec), SUCCESS);
    EXPECT_STREQ(v7.rec.file_name, "movie.mkv.qd");
    EXPECT_STREQ(v7.rec.origin_url, "http://127.0.0.1/movie.mkv");
    EXPECT_STREQ(v7.rec.origin_ref_url, "http://127.0.0.1/");
    EXPECT_EQ(v7.rec.block_size, 524288u);
    EXPECT_EQ(v7.rec.cid_valid, 1u);
    EXPECT_EQ(v7.rec.cid[0], 1);
    EXPECT_EQ(v7.rec.cid[19], 20);

    Record unnamed;
    ASSERT_EQ(resume_record_load(path("v4_no_name").c_str(), &unnamed.rec), SUCCESS);
    EXPECT_STREQ(unnamed.rec.file_name, "") << "an empty name is none, never a name for the file";

    EXPECT_STREQ(v7.rec.validator, "") << "records before version 8 carry none";

    for (const char* name : {"v7_block_mode", "v8_block_mode"}) {
        Record mode1;
        ASSERT_EQ(resume_record_load(path(name).c_str(), &mode1.rec), SUCCESS) << name;
        EXPECT_EQ(mode1.rec.tail_offset + 16, kxm_test::read_file_bytes(path(name)).size()) << name;
    }
    const std::vector<std::pair<const char*, const char*>> validators = {
        {"v8", "\"6f1e-5d2\""}, {"v9", "Sun, 27 Dec 2026 20:00:00 GMT"}, {"v8_block_mode", "W/\"x\""}};
    for (const auto& [name, validator] : validators) {
        Record r;
        ASSERT_EQ(resume_record_load(path(name).c_str(), &r.rec), SUCCESS) << name;
        EXPECT_STREQ(r.rec.validator, validator) << name;
    }
}

TEST_F(ResumeRecordTest, CheckBitsComeBackOnlyForWrittenVouchedBlocks) {
    struct Case {
        const char* name;
        u32 block_size;
        u32 block;
        int restored;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"v3", 262144, 0, 1, "version 3 vouches for every wholly written block"},
        {"v3", 262144, 1, 1, "units 16..31 written"},
        {"v3", 262144, 2, 0, "not written"},
        {"v4", 262144, 0, 0, "bit set but only 12 of 16 units written"},
        {"v5", 262144, 0, 0, "no bitmap: checked again"},
        {"v7", 524288, 0, 1, "bit 0 set, units 0..31 written"},
        {"v7", 524288, 1, 0, "bit 1 set but block 1 only partly written"},
        {"v7", 262144, 0, 0, "bitmap made with another block size"},
        {"v7_big_bitmap", 262144, 0, 1, "kept byte of an oversized bitmap"},
        {"v7_big_bitmap", 262144, 99 * 8, 0, "skipped bytes are gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(c.block) + ": " + c.why);
        Record r;
        ASSERT_EQ(resume_record_load(path(c.name).c_str(), &r.rec), SUCCESS);
        EXPECT_EQ(resume_record_block_restored(&r.rec, c.block_size, c.block), c.restored);
    }
    Record v5;
    ASSERT_EQ(resume_record_load(path("v5").c_str(), &v5.rec), SUCCESS);
    EXPECT_EQ(resume_record_has_check_state(&v5.rec, 262144), 0);
}

TEST_F(ResumeRecordTest, MalformedRecordsAreRefused) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"bad_version2", "below version 3"},
        {"bad_id16", "id length must be 20"},
        {"bad_name1017", "name over 1016"},
        {"bad_url2048", "origin URL over 2047"},
        {"bad_ref2048", "referrer over 2047"},
        {"bad_user1025", "user data over 1024"},
        {"bad_unit0", "unit size 0"},
        {"bad_unit_overflow", "units beyond 32 bits after conversion"},
        {"bad_range_past_end", "{0,100} in a 1 MiB file claims units it does not hold"},
        {"bad_range_starts_past_end", "a range after the last unit"},
        {"bad_range_order", "ranges out of order"},
        {"bad_range_overlap", "overlapping ranges"},
        {"bad_range_empty", "a range of no units"},
        {"bad_range_count", "count larger than the pairs stored"},
        {"bad_bitmap_len", "bitmap longer than the record"},
        {"bad_name_path", "a name that leaves the folder"},
        {"bad_name_nul", "a NUL inside the name"},
        {"bad_write_mode", "unknown write mode"},
        {"bad_validator256", "validator over 255 bytes"},
        {"bad_validator_crlf", "a validator with a line break would add a request header"},
        {"bad_validator_missing", "version 8 without its validator"},
        {"bad_empty", "empty file"},
        {"missing", "no record at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + ": " + c.second);
        Record r;
        add_range(&r.rec, 3, 3);   // stale content must not survive a refusal
        EXPECT_NE(resume_record_load(path(c.first).c_str(), &r.rec), SUCCESS);
        EXPECT_EQ(r.rec.writed_range_list.node_count, 0u);
        EXPECT_EQ(r.rec.bitmap, nullptr);
        // The downloaded-bytes reader stops after the ranges and never sees the later faults.
        const bool after_ranges = strcmp(c.first, "bad_bitmap_len") == 0 || strcmp(c.first, "bad_write_mode") == 0 ||
                                  strncmp(c.first, "bad_validator", 13) == 0;
        EXPECT_EQ(resume_record_get_downsize(path(c.first).c_str()), after_ranges ? 16384u : 0u);
    }
}

TEST_F(ResumeRecordTest, EveryTruncationIsRefused) {
    for (const char* name : {"v3", "v4", "v6", "v7", "v8"}) {
        const std::vector<u8> whole = kxm_test::read_file_bytes(path(name));
        ASSERT_FALSE(whole.empty());
        const std::string cut = env_.dir().file("cut.qd.cfg");
        for (size_t len = 0; len < whole.size(); ++len) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(len));
            ASSERT_TRUE(kxm_test::write_file(cut, std::vector<u8>(whole.begin(), whole.begin() + len)));
            Record r;
            EXPECT_EQ(resume_record_load(cut.c_str(), &r.rec), RESUME_ERR_UNREADABLE);
        }
    }
}

// A record with every field set; `long_form` makes it several kilobytes.
void fill_record(RESUME_RECORD* rec, bool long_form, const u8* user) {
    rec->user_data = user;
    rec->user_data_len = 10;
    rec->file_size = 3 * (1 << 20) + 20000;   // 194 units, the last one short
    rec->qd_flag = 1;
    strcpy(rec->file_name, long_form ? "a long name.mkv.qd" : "b.qd");
    std::string url = "http://127.0.0.1/" + std::string(long_form ? 2000 : 10, 'u');
    strcpy(rec->origin_url, url.c_str());
    strcpy(rec->origin_ref_url, long_form ? "http://127.0.0.1/ref" : "");
    rec->block_size = 262144;
    rec->cid_valid = long_form ? 1 : 0;
    for (int i = 0; i < RESUME_ID_LEN; ++i) rec->cid[i] = static_cast<u8>(0xA0 + i);
    if (long_form) {
        for (u32 i = 0; i < 90; ++i) add_range(rec, i * 2, 1);
        add_range(rec, 190, 4);
        strcpy(rec->validator, "\"v2\"");
        set_bitmap(rec, {0x05, 0x00, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a});
    } else {
        add_range(rec, 7, 2);
    }
}

TEST_F(ResumeRecordTest, SaveLoadRoundTripInTheStoredFormat) {
    const u8 user[10] = {'u', 's', 'e', 'r', 'd', 'a', 't', 'a', '!', '?'};
    Record saved;
    fill_record(&saved.rec, true, user);
    ASSERT_EQ(resume_record_save(path("round").c_str(), &saved.rec, nullptr, nullptr), SUCCESS);

    Record loaded;
    ASSERT_EQ(resume_record_load(path("round").c_str(), &loaded.rec), SUCCESS);
    EXPECT_EQ(loaded.rec.version, 8u);
    EXPECT_STREQ(loaded.rec.validator, saved.rec.validator);
    EXPECT_EQ(loaded.rec.file_size, saved.rec.file_size);
    EXPECT_STREQ(loaded.rec.file_name, saved.rec.file_name);
    EXPECT_STREQ(loaded.rec.origin_url, saved.rec.origin_url);
    EXPECT_STREQ(loaded.rec.origin_ref_url, saved.rec.origin_ref_url);
    EXPECT_EQ(loaded.rec.block_size, 262144u);
    EXPECT_EQ(loaded.rec.cid_valid, 1u);
    EXPECT_EQ(memcmp(loaded.rec.cid, saved.rec.cid, RESUME_ID_LEN), 0);
    EXPECT_EQ(show(ranges_of(loaded.rec)), show(ranges_of(saved.rec)));
    EXPECT_EQ(loaded.rec.bitmap_flag, 1u);
    ASSERT_EQ(loaded.rec.bitmap_len, 2u);   // 13 blocks need 2 bytes; the rest is skipped
    EXPECT_EQ(loaded.rec.bitmap[0], 0x05);
    EXPECT_EQ(loaded.rec.write_mode, 0u);
    EXPECT_EQ(access((path("round") + ".tmp").c_str(), F_OK), -1);

    // An independent reading of the bytes: every field where the format puts it.
    const std::string parsed = kxm_test::run_python3(
        "import struct\n"
        "d = open('" + path("round") + "', 'rb').read()\n"
        "v, ul = struct.unpack_from('<II', d, 0); p = 8\n"
        "user = d[p:p + ul]; p += ul\n"
        "unit, size, qd = struct.unpack_from('<IQB', d, p); p += 13\n"
        "texts = []\n"
        "for _ in range(3):\n"
        "    (n,) = struct.unpack_from('<I', d, p); texts.append(d[p + 4:p + 4 + n]); p += 4 + n\n"
        "block, idl, cv = struct.unpack_from('<III', d, p); p += 12\n"
        "cid = d[p:p + 20]; p += 20\n"
        "(rc,) = struct.unpack_from('<I', d, p); p += 4\n"
        "pairs = [struct.unpack_from('<II', d, p + 8 * i) for i in range(rc)]; p += 8 * rc\n"
        "bf, bl = struct.unpack_from('<II', d, p); p += 8 + bl\n"
        "(wm,) = struct.unpack_from('<I', d, p); p += 4\n"
        "(vl,) = struct.unpack_from('<I', d, p); val = d[p + 4:p + 4 + vl]; p += 4 + vl\n"
        "print(v, user.decode(), unit, size, qd, texts[0].decode(), len(texts[1]), block, idl, cv, cid.hex(),\n"
        "      rc, pairs[-1], bf, bl, wm, val.decode(), p == len(d))\n");
    EXPECT_EQ(parsed,
              "8 userdata!? 16384 3165728 1 a long name.mkv.qd 2017 262144 20 1 "
              "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3 91 (190, 4) 1 13 0 \"v2\" True\n");
}

TEST_F(ResumeRecordTest, ShorterRecordReplacesALongerOneWhole) {
    const u8 user[10] = {};
    Record long_rec;
    fill_record(&long_rec.rec, true, user);
    ASSERT_EQ(resume_record_save(path("shrink").c_str(), &long_rec.rec, nullptr, nullptr), SUCCESS);
    const size_t long_len = kxm_test::read_file_bytes(path("shrink")).size();

    Record short_rec;
    fill_record(&short_rec.rec, false, user);
    ASSERT_EQ(resume_record_save(path("shrink").c_str(), &short_rec.rec, nullptr, nullptr), SUCCESS);
    EXPECT_LT(kxm_test::read_file_bytes(path("shrink")).size(), long_len);

    Record loaded;
    ASSERT_EQ(resume_record_load(path("shrink").c_str(), &loaded.rec), SUCCESS);
    EXPECT_STREQ(loaded.rec.file_name, "b.qd");
    EXPECT_STREQ(loaded.rec.origin_ref_url, "");
    EXPECT_EQ(loaded.rec.cid_valid, 0u);
    EXPECT_EQ(show(ranges_of(loaded.rec)), "{7,2}");
    EXPECT_EQ(loaded.rec.bitmap_flag, 0u);
}

int failing_write(u32, const void*, u32, u32*) { return ENOSPC; }

int tail_ok(void*, int fd) {
    const char array[16] = {4, 0, 0, 0, 2};
    return yb_write_all(fd, array, sizeof(array));
}
int tail_fails(void*, int) { return EIO; }

TEST_F(ResumeRecordTest, FailedSaveLeavesNoRecordAndTheNextOneIsWhole) {
    const u8 user[10] = {};
    Record rec;
    fill_record(&rec.rec, true, user);
    ASSERT_EQ(resume_record_save(path("fail").c_str(), &rec.rec, nullptr, nullptr), SUCCESS);
    {
        kxm_test::ScopedEmbedder embedder;
        embedder.fill(CI_FILE_WRITE, failing_write);
        EXPECT_EQ(resume_record_save(path("fail").c_str(), &rec.rec, nullptr, nullptr), ENOSPC);
    }
    EXPECT_EQ(access(path("fail").c_str(), F_OK), -1);
    EXPECT_EQ(access((path("fail") + ".tmp").c_str(), F_OK), -1);

    ASSERT_EQ(resume_record_save(path("fail").c_str(), &rec.rec, nullptr, nullptr), SUCCESS);
    Record loaded;
    EXPECT_EQ(resume_record_load(path("fail").c_str(), &loaded.rec), SUCCESS);

    // A temporary file that cannot be opened (a folder in its place) fails the same way.
    ASSERT_EQ(mkdir((path("fail") + ".tmp").c_str(), 0700), 0);
    EXPECT_NE(resume_record_save(path("fail").c_str(), &rec.rec, nullptr, nullptr), SUCCESS);
    EXPECT_EQ(access(path("fail").c_str(), F_OK), -1);
    ASSERT_EQ(rmdir((path("fail") + ".tmp").c_str()), 0);
}

TEST_F(ResumeRecordTest, BlockModeAppendsTheIndexArray) {
    const u8 user[10] = {};
    Record rec;
    fill_record(&rec.rec, false, user);
    rec.rec.write_mode = RESUME_WRITE_MODE_BLOCK;
    EXPECT_EQ(resume_record_save(path("block").c_str(), &rec.rec, nullptr, nullptr), ERR_INVALID_ARGUMENT);

    ASSERT_EQ(resume_record_save(path("block").c_str(), &rec.rec, tail_ok, nullptr), SUCCESS);
    Record loaded;
    ASSERT_EQ(resume_record_load(path("block").c_str(), &loaded.rec), SUCCESS);
    EXPECT_EQ(loaded.rec.write_mode, 1u);
    const std::vector<u8> bytes = kxm_test::read_file_bytes(path("block"));
    ASSERT_EQ(loaded.rec.tail_offset + 16, bytes.size());
    EXPECT_EQ(bytes[loaded.rec.tail_offset], 4);

    EXPECT_EQ(resume_record_save(path("block").c_str(), &rec.rec, tail_fails, nullptr), EIO);
    EXPECT_EQ(access(path("block").c_str(), F_OK), -1);
}

TEST_F(ResumeRecordTest, SaveRefusesFieldsOverTheirBounds) {
    Record rec;
    memset(rec.rec.file_name, 'n', RESUME_MAX_NAME_LEN + 1);
    EXPECT_EQ(resume_record_save(path("over").c_str(), &rec.rec, nullptr, nullptr), ERR_INVALID_ARGUMENT);
    rec.rec.file_name[0] = '\0';
    rec.rec.user_data_len = RESUME_MAX_USER_DATA + 1;
    EXPECT_EQ(resume_record_save(path("over").c_str(), &rec.rec, nullptr, nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(access(path("over").c_str(), F_OK), -1);
}

TEST(ResumeRecordPath, NameAndBound) {
    struct Case {
        const char* dir;
        const char* name;
        u32 size;
        int ret;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"/mnt/disk/", "a.mkv.qd", RESUME_PATH_BUFFER_SIZE, SUCCESS, "/mnt/disk/a.mkv.qd.cfg"},
        {"/d/", "a.qd", 12, SUCCESS, "/d/a.qd.cfg"},          // exactly fits with its terminator
        {"/d/", "a.qd", 11, RESUME_ERR_PATH_TOO_LONG, ""},
    };
    for (const Case& c : cases) {
        char out[RESUME_PATH_BUFFER_SIZE] = {};
        EXPECT_EQ(resume_record_make_path(c.dir, c.name, out, c.size), c.ret) << c.dir << c.name << " " << c.size;
        EXPECT_STREQ(out, c.path);
    }
    std::string dir(4095, 'd');
    std::string name(1019, 'n');
    char out[RESUME_PATH_BUFFER_SIZE];
    EXPECT_EQ(resume_record_make_path(dir.c_str(), name.c_str(), out, sizeof(out)), RESUME_ERR_PATH_TOO_LONG);
}

// A child saves three different records in turn until it is killed; whatever moment the kill hits,
// the record on disk is one of them, whole. The two long ones differ in every range, so new bytes
// over old ones would show.
TEST_F(ResumeRecordTest, KilledSavesNeverLeaveATornRecord) {
    const u8 user[10] = {};
    Record records[3];
    fill_record(&records[0].rec, false, user);
    // Some 40 KB each, so that a save takes many writes and a kill can land between two of them.
    for (u32 k = 1; k < 3; ++k) {
        fill_record(&records[k].rec, true, user);
        records[k].rec.file_size = 1ull << 30;
        for (u32 i = 0; i < 5000; ++i) add_range(&records[k].rec, 1000 + k + i * 4, 1);
    }
    std::vector<std::string> expected;
    for (const Record& r : records) expected.push_back(std::string(r.rec.file_name) + show(ranges_of(r.rec)));
    const std::string record = path("killed");
    std::mt19937 rng(16);

    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(resume_record_save(record.c_str(), &records[0].rec, nullptr, nullptr), SUCCESS);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (u32 i = 0;; ++i) resume_record_save(record.c_str(), &records[i % 3].rec, nullptr, nullptr);
        }
        usleep(1000 + rng() % 30000);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        Record loaded;
        ASSERT_EQ(resume_record_load(record.c_str(), &loaded.rec), SUCCESS);
        const std::string got = std::string(loaded.rec.file_name) + show(ranges_of(loaded.rec));
        EXPECT_TRUE(got == expected[0] || got == expected[1] || got == expected[2]) << got.substr(0, 200);
    }
}

}  // namespace
