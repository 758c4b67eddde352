// test-labels: unit
// The shareable-file list and "cid_store.dat" against python3's reader and writer of the layout
// (tests/support/cid_store.py, CRC by python3-crcmod): files it writes load, ours read back equal,
// damaged or hostile files load what is sound, records of changed files drop out, the cap of 1000
// drops the oldest, and a writer killed mid-write leaves the previous list whole.
#include "engine/p2p/rc_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::TempDir;

// The command goes through a shell, hence the single quotes around the path.
std::string tool() { return "/usr/bin/python3 '" + kxm_test::source_path("tests/support/cid_store.py") + "'"; }

std::string py_read(const std::string& path) { return kxm_test::run_command(tool() + " read '" + path + "'"); }

struct Shared {
    u64 size;
    std::string gcid_hex;
    std::string cid_hex;
    std::string path;
};

// An id is one byte repeated, so a test can name it by a single number and its first byte is
// enough to recognise it.
std::string id_hex(u8 byte) { return kxm_test::to_hex(std::vector<u8>(RC_RECORD_ID_SIZE, byte)); }

std::vector<u8> id_bytes(u8 byte) { return std::vector<u8>(RC_RECORD_ID_SIZE, byte); }

// Writes a file of size bytes and its record.
Shared make_shared(const TempDir& dir, const std::string& name, u32 size, u8 id) {
    // The content is arbitrary but the length counts: a record is loaded only if its file still
    // has the recorded size.
    kxm_test::write_file(dir.file(name), std::vector<u8>(size, 'x'));
    // The CID is the id plus 0x40, so the two ids of a record differ and a mix-up shows: id 2 has
    // GCID 02.. and CID 42...
    return Shared{size, id_hex(id), id_hex(static_cast<u8>(id + 0x40)), dir.file(name)};
}

// Returns the tool's exit status, with 0 for success. The -1 it starts with keeps a run that set
// no status from passing as a success.
int py_write(const std::string& path, const std::vector<Shared>& records, const std::string& extra = "") {
    std::string command = tool() + " write '" + path + "'";
    for (const Shared& r : records) {
        // One record is size:gcid:cid:path, quoted as a single shell argument.
        command += " --record '" + std::to_string(r.size) + ":" + r.gcid_hex + ":" + r.cid_hex + ":" + r.path + "'";
    }
    int status = -1;
    kxm_test::run_command(command + " " + extra, &status);
    return status;
}

class RcListTest : public ::testing::Test {
protected:
    // The platform layer is started once for the suite, before the first list is created.
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }

    void SetUp() override {
        ASSERT_EQ(rclist_create(&kHooks, &list_), SUCCESS);
        ASSERT_EQ(rclist_set_file_path(list_, list_file().c_str()), SUCCESS);
        // The log is static and would carry calls over from the test before.
        closed().clear();
    }
    void TearDown() override { rclist_destroy(list_); }

    std::string list_file() const { return dir_.file(RC_LIST_FILE_NAME); }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        const LIST* records = rclist_records(list_);
        // The list is circular and its head holds no record, so the walk ends when it is back at
        // the head. An empty list yields no paths. The order is the list's own, oldest record
        // first.
        for (LIST_NODE* n = records->next; n != records; n = n->next) {
            out.push_back(static_cast<RC_RECORD*>(n->element)->path);
        }
        return out;
    }
    // The hooks are plain functions without a user argument, so their log has to be static and not
    // a member of the fixture.
    static std::vector<std::string>& closed() {
        static std::vector<std::string> log;
        return log;
    }
    // The two hooks log different words, so a test sees which of them the list chose. One byte of
    // the GCID is enough to name the record.
    static void close_file(const u8* gcid) { closed().push_back("file " + kxm_test::to_hex(gcid, 1)); }
    static void close_all(const u8* gcid) { closed().push_back("file+pipes " + kxm_test::to_hex(gcid, 1)); }
    static constexpr RC_LIST_HOOKS kHooks = {close_file, close_all};

    TempDir dir_;
    RC_LIST* list_ = nullptr;
};

TEST(CidStoreTool, KnownCheckValues) {
    // The other tests lean on this tool as the independent view of the format, so its own checksum
    // is tested against known values.
    EXPECT_EQ(kxm_test::run_command(tool() + " selftest"), "ok\n");
}

TEST_F(RcListTest, ThreeRecordsFromPythonLoadAndOurWriteReadsBackEqual) {
    const std::vector<Shared> three = {make_shared(dir_, "a.bin", 10, 1), make_shared(dir_, "b.bin", 20, 2),
                                       make_shared(dir_, "c.bin", 30, 3)};
    ASSERT_EQ(py_write(list_file(), three), 0);
    // The tool's dump of its own file is the reference that our rewritten file must match.
    const std::string theirs = py_read(list_file());
    ASSERT_NE(theirs.find("\"valid\": true"), std::string::npos) << theirs;

    ASSERT_EQ(rclist_load_data(list_), SUCCESS);
    ASSERT_EQ(paths(), (std::vector<std::string>{three[0].path, three[1].path, three[2].path}));
    const RC_RECORD* b = rclist_find(list_, id_bytes(2).data());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->file_size, 20u);
    EXPECT_EQ(kxm_test::to_hex(b->cid, RC_RECORD_ID_SIZE), id_hex(0x42));

    // No record changed, so the flag is set by hand to have the flush write the file again.
    list_->dirty = 1;
    ASSERT_EQ(rclist_flush(list_), SUCCESS);
    // The whole dump is compared as text, so order, sizes, ids and paths must all survive the
    // round trip.
    EXPECT_EQ(py_read(list_file()), theirs);
}

TEST_F(RcListTest, DamagedFilesLoadWhatIsSound) {
    const Shared a = make_shared(dir_, "a.bin", 10, 1);
    const Shared b = make_shared(dir_, "b.bin", 20, 2);
    struct Case {
        const char* what;
        std::string extra;
        std::vector<std::string> loaded;
    };
    const std::vector<Case> cases = {
        {"one flipped body byte", "--flip 9", {}},
        {"a stored path length of 5000 skips that record", "--path-length 5000", {}},
    };
    // A flipped byte: nothing is trusted.
    ASSERT_EQ(py_write(list_file(), {a, b}, cases[0].extra), 0);
    // The load reports success even for a damaged file. The damage shows as an empty list and not
    // as an error code, so callers must not expect one.
    ASSERT_EQ(rclist_load_data(list_), SUCCESS);
    EXPECT_EQ(paths(), cases[0].loaded) << cases[0].what;

    // A path length of 5000 over a path that is really 5000 bytes long: the record is skipped, the
    // next one loads.
    Shared long_one = a;
    // The checksum of this file is right, so the limit of 4096 characters for a path is what
    // rejects the record. To find the next one, the loader must still step over all 5000 bytes.
    long_one.path = std::string(5000, 'p');
    ASSERT_EQ(py_write(list_file(), {long_one, b}), 0);
    rclist_set_file_path(list_, list_file().c_str());
    ASSERT_EQ(rclist_load_data(list_), SUCCESS);
    EXPECT_EQ(paths(), std::vector<std::string>{b.path}) << cases[1].what;

    // Shorter than its head, or a body length beyond the file: empty.
    for (const std::vector<u8>& raw : {std::vector<u8>{1, 2, 3}, std::vector<u8>{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0x7F}}) {
        // The 3-byte file is shorter than the 8-byte head. The second has a whole head whose
        // length reads 0x7FFFFFFF, low byte first, with no body behind it, so trusting that number
        // would mean reading far past the end.
        kxm_test::write_file(list_file(), raw);
        rclist_set_file_path(list_, list_file().c_str());
        ASSERT_EQ(rclist_load_data(list_), SUCCESS);
        EXPECT_EQ(rclist_count(list_), 0u);
    }
    // A missing file has a code of its own, which tells it apart from a file that loaded as empty.
    rclist_set_file_path(list_, dir_.file("none").c_str());
    EXPECT_EQ(rclist_load_data(list_), RCLIST_ERR_NO_FILE);
}

TEST_F(RcListTest, ARecordWhoseFileChangedIsLeftOutAndGoneAfterTheNextWrite) {
    const Shared a = make_shared(dir_, "a.bin", 10, 1);
    const Shared b = make_shared(dir_, "b.bin", 20, 2);
    const Shared c = make_shared(dir_, "c.bin", 30, 3);
    ASSERT_EQ(py_write(list_file(), {a, b, c}), 0);
    // One record loses its file and the next gets a file of 21 bytes where 20 are recorded, so
    // both ways of being out of date are covered.
    unlink(a.path.c_str());
    kxm_test::write_file(b.path, std::vector<u8>(21, 'y'));  // another size
    ASSERT_EQ(rclist_load_data(list_), SUCCESS);
    EXPECT_EQ(paths(), std::vector<std::string>{c.path});
    // Leaving records out makes the list differ from the file, so the load itself marks it for
    // writing.
    EXPECT_EQ(list_->dirty, 1u);
    ASSERT_EQ(rclist_flush(list_), SUCCESS);
    const std::string after = py_read(list_file());
    EXPECT_EQ(after.find(a.gcid_hex), std::string::npos);
    EXPECT_EQ(after.find(b.gcid_hex), std::string::npos);
    EXPECT_NE(after.find(c.gcid_hex), std::string::npos);
}

TEST_F(RcListTest, TheThousandAndFirstRecordDropsTheOldest) {
    // All the records may share one small file, because a record is told apart by its GCID and the
    // load condition is just the file's size.
    const std::string path = make_shared(dir_, "f.bin", 4, 0).path;
    // Writing a thousand times is slow (each write syncs): the file is written at the last add only.
    yb_free(list_->file_path);
    // Without a path an add has nowhere to save to. The pointer is cleared after the free so that
    // setting a path later does not meet freed memory.
    list_->file_path = nullptr;
    // The bound is inclusive, which makes 1001 adds, numbered 0 to 1000.
    for (u32 i = 0; i <= RC_LIST_MAX_RECORDS; i++) {
        std::vector<u8> gcid(RC_RECORD_ID_SIZE, 0);
        // The number is stored low byte first: 1000 is 0x03e8, so the last GCID starts with e8 03,
        // which the search below relies on.
        gcid[0] = static_cast<u8>(i);
        gcid[1] = static_cast<u8>(i >> 8);
        // The path is set just before the last add, so the one file written already reflects the
        // dropped record.
        if (i == RC_LIST_MAX_RECORDS) rclist_set_file_path(list_, list_file().c_str());
        ASSERT_EQ(rclist_add_rc(list_, 4, gcid.data(), gcid.data(), 0, path.c_str()), SUCCESS) << i;
    }
    EXPECT_EQ(rclist_count(list_), RC_LIST_MAX_RECORDS);
    std::vector<u8> first(RC_RECORD_ID_SIZE, 0);
    EXPECT_EQ(rclist_find(list_, first.data()), nullptr);
    // The dropped record is number 0, and its file and pipes are closed along with it. One entry
    // in the log means no other record was touched.
    EXPECT_EQ(closed(), std::vector<std::string>{"file+pipes 00"});
    const std::string saved = py_read(list_file());
    EXPECT_NE(saved.find("\"valid\": true"), std::string::npos);
    // Oldest first: records 1 .. 1000.
    const size_t one = saved.find("\"gcid\": \"0100");
    const size_t last = saved.find("\"gcid\": \"e803");
    EXPECT_NE(one, std::string::npos);
    EXPECT_NE(last, std::string::npos);
    // The position in the dump shows the order of the records: number 1, now the oldest, comes
    // before number 1000.
    EXPECT_LT(one, last);
    EXPECT_EQ(saved.find("\"gcid\": \"0000"), std::string::npos);
}

TEST_F(RcListTest, AddDeleteAndPathChanges) {
    const Shared a = make_shared(dir_, "a.bin", 10, 1);
    const Shared b = make_shared(dir_, "b.bin", 20, 2);
    // The CID comes before the GCID in the arguments, so the record is known by 01 and not by 41.
    ASSERT_EQ(rclist_add_rc(list_, 10, id_bytes(0x41).data(), id_bytes(1).data(), 0, a.path.c_str()), SUCCESS);
    struct Case {
        const char* what;
        int result;
        int expected;
    };
    const std::string too_long(RC_RECORD_PATH_MAX + 1, 'q');
    // The calls run in order while the table is built, against a list holding just the first
    // record. They are meant to fail without changing anything, so a later call does not depend on
    // an earlier one. The length 14 is the true length of "/nonexistent/x", which leaves the
    // missing file as the sole reason for that refusal.
    const Case cases[] = {
        {"a listed GCID", rclist_add_rc(list_, 10, id_bytes(0).data(), id_bytes(1).data(), 0, b.path.c_str()),
         RCLIST_ERR_EXISTS},
        {"a path of 4097 characters", rclist_add_rc(list_, 1, id_bytes(0).data(), id_bytes(9).data(), 0, too_long.c_str()),
         RCLIST_ERR_BAD_PATH},
        {"delete of an unknown GCID", rclist_del_rc(list_, id_bytes(7).data()), RCLIST_ERR_NOT_FOUND},
        {"change by GCID to a missing file",
         rclist_change_rc_path(list_, id_bytes(1).data(), "/nonexistent/x", 14), RCLIST_ERR_BAD_PATH},
        {"change by GCID, length not the path's",
         rclist_change_rc_path(list_, id_bytes(1).data(), b.path.c_str(), static_cast<u32>(b.path.size() + 1)),
         RCLIST_ERR_BAD_PATH},
        {"change by size and old path, no match", rclist_change_file_path(list_, 11, a.path.c_str(), b.path.c_str()),
         RCLIST_ERR_BAD_PATH},
        {"change by size and old path to a too long path",
         rclist_change_file_path(list_, 10, a.path.c_str(), too_long.c_str()), RCLIST_ERR_BAD_PATH},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    // A refused call must not close anything either.
    EXPECT_TRUE(closed().empty());

    ASSERT_EQ(rclist_change_file_path(list_, 10, a.path.c_str(), b.path.c_str()), SUCCESS);
    EXPECT_EQ(paths(), std::vector<std::string>{b.path});
    // The file is b.bin and the lookup asks for B.BIN, so a match means that case was ignored.
    EXPECT_NE(rclist_find_by_path_nocase(list_, 10, (dir_.path() + "/B.BIN").c_str()), nullptr);
    ASSERT_EQ(rclist_change_rc_path(list_, id_bytes(1).data(), a.path.c_str(), static_cast<u32>(a.path.size())),
              SUCCESS);
    // A change found by size and old path closes the file and its pipes; a change by GCID closes
    // the file alone.
    EXPECT_EQ(closed(), (std::vector<std::string>{"file+pipes 01", "file 01"}));
    // There is no flush in this test, so finding the new path in the file shows that the change
    // saved itself.
    EXPECT_NE(py_read(list_file()).find(a.path), std::string::npos);

    ASSERT_EQ(rclist_del_rc(list_, id_bytes(1).data()), SUCCESS);
    EXPECT_EQ(rclist_count(list_), 0u);
    EXPECT_EQ(py_read(list_file()).find(a.gcid_hex), std::string::npos);
}

// A writer killed with SIGKILL in the middle of writing leaves a file that loads as the previous
// list or the new one, never as an empty or partial list.
TEST_F(RcListTest, AWriterKilledMidWriteLeavesThePreviousListWhole) {
    const Shared a = make_shared(dir_, "a.bin", 10, 1);
    ASSERT_EQ(py_write(list_file(), {a}), 0);
    // The file is kept from one round to the next, so later rounds start from a longer list that
    // an earlier kill left behind.
    for (int round = 0; round < 5; round++) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child never leaves this block: its loop runs until the kill, so it cannot go on into
        // the test framework's code.
        if (child == 0) {
            RC_LIST* mine = nullptr;
            rclist_create(nullptr, &mine);
            rclist_set_file_path(mine, list_file().c_str());
            rclist_load_data(mine);
            const std::string path = a.path;
            for (u32 i = 0;; i++) {
                // These GCIDs differ from record a's, which is all 01. After a reload the numbers
                // already in the list are refused as duplicates, and the loop runs on to new ones.
                std::vector<u8> gcid(RC_RECORD_ID_SIZE, 0x77);
                gcid[0] = static_cast<u8>(i);
                gcid[1] = static_cast<u8>(i >> 8);
                // A successful add rewrites the file, so the child spends much of its time writing
                // and the kill has a good chance of landing there.
                rclist_add_rc(mine, 10, gcid.data(), gcid.data(), 0, path.c_str());
            }
        }
        // The delay grows from 20 ms to 48 ms in steps of 7, so the kills fall at different
        // points. Much longer delays could let the adds reach the cap of 1000, which would drop
        // record a as the oldest and fail the check below.
        usleep(20000 + round * 7000);
        kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child makes sure that it has stopped writing before the file is read,
        // and leaves no zombie process behind.
        waitpid(child, &status, 0);
        const std::string now = py_read(list_file());
        EXPECT_NE(now.find("\"valid\": true"), std::string::npos) << now.substr(0, 200);
        EXPECT_NE(now.find(a.gcid_hex), std::string::npos);
        // The list's own loader must accept the file as well, not just the python reader.
        RC_LIST* check = nullptr;
        rclist_create(nullptr, &check);
        rclist_set_file_path(check, list_file().c_str());
        rclist_load_data(check);
        EXPECT_GE(rclist_count(check), 1u);
        rclist_destroy(check);
    }
}

}  // namespace
