/*
 * Exercises the file layer: path forms, opening, positioned and staged reads and writes, copying
 * and moving, name checks, and keeping paths below a root folder. Most checks pair the returned
 * code with the state on disk, read back through the test helpers or system calls. Tables run from
 * top to bottom in one temporary folder, so a row can depend on what an earlier row made. Failures
 * that a real disk seldom gives are produced by filling embedder slots with functions that fail,
 * accept too little or record their arguments.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "tests/support/test_support.h"

using kxm_test::ScopedEmbedder;
using kxm_test::read_file_text;
using kxm_test::TempDir;
using kxm_test::write_file;

namespace {

// stat follows links, so this cannot tell a folder from a link to one. The tests use it to ask
// whether a folder was really made at a place.
bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(FilePath, NormalisationForms) {
    // In these C strings "\\\\" is two backslashes. A run of either separator becomes one '/', and
    // the directory form adds a final '/' only where there is none, so "a/b" becomes "a/b/" while
    // "a//b\\\\c/" ends with a single one.
    struct Case {
        const char* path;
        bool dir_form;
        int ret;
        const char* out;
    } cases[] = {
        {"a//b\\\\c/", false, SUCCESS, "a/b/c/"},
        {"a//b\\\\c/", true, SUCCESS, "a/b/c/"},
        {"a/b", true, SUCCESS, "a/b/"},
        {"./x/../y", false, SUCCESS, "./x/../y"},  // dots stay
        {"\\\\srv", false, SUCCESS, "/srv"},
        {"", false, ERR_INVALID_ARGUMENT, nullptr},
    };
    for (const Case& c : cases) {
        char out[64] = "untouched";
        u32 len = 0;
        int ret = c.dir_form ? yb_format_conv_dirpath(c.path, out, sizeof(out), &len)
                             : yb_format_conv_filepath(c.path, out, sizeof(out), &len);
        EXPECT_EQ(ret, c.ret) << c.path;
        // A row with a null out checks the code only; what the buffer and len hold after a refusal
        // is left open.
        if (c.out != nullptr) {
            EXPECT_STREQ(out, c.out) << c.path;
            EXPECT_EQ(len, strlen(c.out)) << c.path;
        }
    }
}

TEST(FilePath, LengthLimits) {
    char out[YB_PATH_BUFFER_SIZE];
    u32 len = 0;
    // 2048 characters are one too many. The longest accepted path has 2047, which with its
    // terminator takes 2048 bytes.
    std::string too_long(2048, 'a');
    EXPECT_EQ(yb_format_conv_filepath(too_long.c_str(), out, sizeof(out), &len), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_format_conv_filepath(nullptr, out, sizeof(out), &len), ERR_INVALID_ARGUMENT);

    std::string longest(2047, 'a');
    EXPECT_EQ(yb_format_conv_filepath(longest.c_str(), out, sizeof(out), &len), SUCCESS);
    // The same 2047 characters fail in the directory form, because the added '/' needs one byte
    // more.
    EXPECT_EQ(yb_format_conv_dirpath(longest.c_str(), out, sizeof(out), &len), ERR_DIR_PATH_TOO_LONG);

    // "abcd" needs five bytes with its terminator, so a buffer of four fails by exactly one.
    char small[4];
    EXPECT_EQ(yb_format_conv_filepath("abcd", small, sizeof(small), &len), ERR_PATH_TOO_LONG);
    EXPECT_EQ(len, 4u);  // out_size, not the needed size

    // The in-place form tells "characters do not fit" from "only the '/' does not".
    EXPECT_EQ(yb_format_dirpath("abcd", small, sizeof(small), &len), ERR_BUFFER_TOO_SMALL);
    // Five bytes hold "abcd" and the terminator but not the '/', which is the second of the two
    // cases.
    char five[5];
    EXPECT_EQ(yb_format_dirpath("abcd", five, sizeof(five), &len), ERR_DIR_PATH_TOO_LONG);
    // The room is measured after separators are joined. "ab//cd" becomes "ab/cd", which takes 6
    // bytes as a file path and 7 as a directory path.
    char six[6];
    EXPECT_EQ(yb_format_dirpath("ab//cd", six, sizeof(six), &len), ERR_DIR_PATH_TOO_LONG);
    EXPECT_EQ(yb_format_filepath("ab//cd", six, sizeof(six), &len), SUCCESS);
    EXPECT_STREQ(six, "ab/cd");
    char seven[7];
    EXPECT_EQ(yb_format_dirpath("ab//cd", seven, sizeof(seven), &len), SUCCESS);
    EXPECT_STREQ(seven, "ab/cd/");
    EXPECT_EQ(len, 6u);
}

TEST(FileOpen, FlagTable) {
    TempDir dir;
    const std::string existing = dir.file("existing");
    write_file(existing, "data");
    // A fixed mask makes the mode check below independent of the environment. The old mask is put
    // back because it belongs to the whole process.
    mode_t old_mask = umask(022);
    // Flags of 0 open an existing file for reading and writing but do not create a missing one, so
    // the two "missing" rows expect ENOENT.
    struct Case {
        std::string path;
        int flags;
        int ret;
        bool can_read;
        bool can_write;
    } cases[] = {
        {dir.file("made"), YB_OPEN_CREATE_RDWR, SUCCESS, true, true},
        {dir.file("missing"), YB_OPEN_READ_ONLY, ENOENT, false, false},
        {dir.file("missing"), 0, ENOENT, false, false},
        {existing, YB_OPEN_READ_ONLY, SUCCESS, true, false},
        {existing, YB_OPEN_WRITE_ONLY, SUCCESS, false, true},
        {existing, 0, SUCCESS, true, true},
        {dir.path() + "//existing", YB_OPEN_READ_ONLY, SUCCESS, true, false},
    };
    for (const Case& c : cases) {
        u32 fd = 0;
        ASSERT_EQ(yb_open_ex(c.path.c_str(), c.flags, &fd), c.ret) << c.path << " " << c.flags;
        // A row that expects a failure has no descriptor to test or close.
        if (c.ret != SUCCESS) continue;
        char byte;
        // Reading the newly made, empty file returns 0, which still counts as readable. Only a
        // descriptor opened for writing alone gives -1.
        EXPECT_EQ(read(static_cast<int>(fd), &byte, 1) >= 0, c.can_read) << c.path << " " << c.flags;
        // A write of no bytes leaves the content alone, yet still fails on a descriptor opened for
        // reading only.
        EXPECT_EQ(write(static_cast<int>(fd), "", 0) == 0, c.can_write) << c.path << " " << c.flags;
        // The close-on-exec flag keeps the descriptor from being inherited by programs that the
        // process starts.
        EXPECT_NE(fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC, 0);
        yb_close_ex(static_cast<int>(fd));
    }
    struct stat st;
    ASSERT_EQ(stat(dir.file("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file_text(existing), "data");  // no flag truncates by default
    umask(old_mask);

    u32 fd = 0;
    EXPECT_EQ(yb_open_ex(std::string(2048, 'a').c_str(), YB_OPEN_CREATE_RDWR, &fd), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_open_ex("", YB_OPEN_CREATE_RDWR, &fd), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_open_ex(existing.c_str(), YB_OPEN_READ_ONLY, nullptr), ERR_INVALID_ARGUMENT);
}

TEST(FileOpen, AdditionalFlagsTruncateAndRefuseLinks) {
    TempDir dir;
    const std::string target = dir.file("target");
    write_file(target, "old text");
    ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
    u32 fd = 0;
    // With the no-follow flag a link as the last part of the path is an error, so the file it
    // names is neither opened nor changed.
    EXPECT_EQ(yb_open_ex(dir.file("link").c_str(), YB_OPEN_CREATE_RDWR | YB_OPEN_NO_FOLLOW, &fd), ELOOP);
    ASSERT_EQ(yb_open_ex(target.c_str(), YB_OPEN_CREATE_RDWR | YB_OPEN_TRUNCATE, &fd), SUCCESS);
    yb_close_ex(static_cast<int>(fd));
    EXPECT_EQ(read_file_text(target), "");
}

TEST(FileOpen, NeverHandsOutDescriptorZero) {
    TempDir dir;
    const std::string path = dir.file("f");
    // Descriptor 0 is closed in a child process, so the standard input of the test program itself
    // stays open.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The system hands out the lowest free number, so after this close a plain open would
        // return 0.
        close(0);
        u32 fd = 0;
        int ret = yb_open_ex(path.c_str(), YB_OPEN_CREATE_RDWR, &fd);
        // Descriptor 0 must still be occupied after the call; otherwise the next open in the
        // process would receive it.
        bool zero_kept = fcntl(0, F_GETFD) >= 0;
        // _exit skips the exit handlers and stream flushing that the child copied from the test
        // program. The result travels back as the exit code.
        _exit(ret == SUCCESS && fd != 0 && zero_kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileStream, OpensCloseOnExec) {
    TempDir dir;
    FILE* stream = nullptr;
    ASSERT_EQ(yb_fopen(dir.file("s").c_str(), "w+", &stream), SUCCESS);
    EXPECT_NE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(yb_fputs("line\n", stream), SUCCESS);
    // A stream opened for update must be repositioned between writing and reading, and here it
    // also goes back to the start of the line.
    rewind(stream);
    char line[16];
    EXPECT_EQ(yb_fgets(line, sizeof(line), stream), SUCCESS);
    EXPECT_STREQ(line, "line\n");
    // The end of the file is reported as -1, so a loop over lines must not treat every non-success
    // as an I/O error.
    EXPECT_EQ(yb_fgets(line, sizeof(line), stream), -1);
    EXPECT_EQ(yb_fclose(stream), SUCCESS);
    EXPECT_EQ(yb_fopen(dir.file("none/s").c_str(), "r", &stream), ENOENT);
}

TEST(FileIo, PositionedReadAndWriteBeyondFourGiB) {
    TempDir dir;
    u32 fd = 0;
    ASSERT_EQ(yb_open_ex(dir.file("sparse").c_str(), YB_OPEN_CREATE_RDWR, &fd), SUCCESS);
    const int f = static_cast<int>(fd);
    const u64 five_gib = 5ull << 30;
    // The first offset lies two bytes below 4 GiB, so its four bytes straddle the 32-bit limit. An
    // offset cut to 32 bits would send the second write to byte 7 and the third to 1 GiB.
    const u64 offsets[] = {0x100000000ull - 2, 0x100000000ull + 7, five_gib};  // across, just above, far above
    for (u64 offset : offsets) {
        u32 written = 0;
        ASSERT_EQ(yb_pwrite(f, "tail", 4, offset, &written), SUCCESS) << offset;
        EXPECT_EQ(written, 4u);
    }
    u64 size = 0;
    ASSERT_EQ(yb_filesize(f, &size), SUCCESS);
    // The file ends where the last write ends. It is sparse, so the gaps need hardly any disk
    // space on file systems that support holes.
    EXPECT_EQ(size, five_gib + 4);
    for (u64 offset : offsets) {
        char back[4] = {};
        u32 got = 0;
        ASSERT_EQ(yb_pread(f, back, 4, offset, &got), SUCCESS);
        EXPECT_EQ(got, 4u);
        EXPECT_EQ(std::string(back, 4), "tail") << offset;
    }
    // The buffer starts with ones, so the zeros compared below must have come from the read. The
    // offset 0x120000000 is 4.5 GiB, between the second and the third write.
    char hole[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    u32 got = 0;
    ASSERT_EQ(yb_pread(f, hole, 8, 0x120000000ull, &got), SUCCESS);
    EXPECT_EQ(std::string(hole, 8), std::string(8, '\0'));
    // pos starts at 1, so the 0 expected below has to be stored by the call.
    u64 pos = 1;
    ASSERT_EQ(yb_filepos(f, &pos), SUCCESS);
    EXPECT_EQ(pos, 0u);  // positioned calls leave the file position alone
    // Reading at the end is a success with a count of 0, so callers must look at got to recognise
    // the end of the file.
    ASSERT_EQ(yb_pread(f, hole, 8, five_gib + 4, &got), SUCCESS);
    EXPECT_EQ(got, 0u);  // end of file
    ASSERT_EQ(yb_setfilepos(f, five_gib), SUCCESS);
    ASSERT_EQ(yb_filepos(f, &pos), SUCCESS);
    EXPECT_EQ(pos, five_gib);
    yb_close_ex(f);
}

TEST(FileIo, PositionedCallsCheckArguments) {
    TempDir dir;
    u32 fd = 0;
    ASSERT_EQ(yb_open_ex(dir.file("f").c_str(), YB_OPEN_CREATE_RDWR, &fd), SUCCESS);
    const int f = static_cast<int>(fd);
    // count starts at 9, so the 0 expected after the empty write shows that the call stores it.
    u32 count = 9;
    EXPECT_EQ(yb_pwrite(f, nullptr, 0, 0, &count), SUCCESS);  // nothing written
    EXPECT_EQ(count, 0u);
    // Null data is accepted only together with a length of zero.
    EXPECT_EQ(yb_pwrite(f, nullptr, 3, 0, &count), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_pwrite(f, "abc", 3, 0, nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_pread(f, nullptr, 3, 0, &count), ERR_INVALID_ARGUMENT);
    // A read of zero bytes succeeds without a place for the count, whereas the three-byte write
    // above is refused without one.
    EXPECT_EQ(yb_pread(f, &count, 0, 0, nullptr), SUCCESS);
    EXPECT_EQ(yb_pwrite(-1, "abc", 3, 0, &count), EBADF);
    yb_close_ex(f);
}

TEST(FileIo, EnlargeSetsTheLengthAndLogsIt) {
    TempDir dir;
    // The log folder is passed with its final '/', and it must be set before the first enlarge so
    // that both log entries land in this test's folder.
    set_urgent_file_path((dir.path() + "/").c_str());
    u32 fd = 0;
    ASSERT_EQ(yb_open_ex(dir.file("big").c_str(), YB_OPEN_CREATE_RDWR, &fd), SUCCESS);
    u64 size = 0;
    // 6 GiB is 6442450944, more than 32 bits can hold, so the log check below also shows that the
    // sizes are printed in full.
    const u64 wanted = 6ull << 30;
    ASSERT_EQ(yb_enlarge_file(static_cast<int>(fd), wanted, &size), SUCCESS);
    EXPECT_EQ(size, wanted);
    u64 real = 0;
    ASSERT_EQ(yb_filesize(static_cast<int>(fd), &real), SUCCESS);
    EXPECT_EQ(real, wanted);
    ASSERT_EQ(yb_enlarge_file(static_cast<int>(fd), 10, &size), SUCCESS);  // shrinks too
    EXPECT_EQ(size, 10u);
    yb_close_ex(static_cast<int>(fd));
    std::string log = read_file_text(dir.file("de_urgent_file.txt"));
    // The descriptor number is part of the logged text, so the search string is built from the one
    // in use.
    EXPECT_NE(log.find("]: yb_enlarge_file[" + std::to_string(fd) + "], !!!FTRUNCATE!!!\n"), std::string::npos) << log;
    EXPECT_NE(log.find(", >>>>>>>>>>> 0->6442450944\n"), std::string::npos) << log;
    // The second entry starts from the size that the first call set, which shows that the old
    // length is taken from the file each time.
    EXPECT_NE(log.find(", >>>>>>>>>>> 6442450944->10\n"), std::string::npos) << log;
    EXPECT_EQ(yb_enlarge_file(-1, 10, &size), EBADF);
}

namespace {

// Slot 4 that accepts at most three bytes per call, as a pipe or a full disk may.
std::vector<std::string> g_short_writes;
int short_write(u32 fd, const void* data, u32 len, u32* out_written) {
    // A request for 8 bytes writes 3 and reports 3. A caller that ignored the count would lose the
    // other 5.
    u32 n = len < 3 ? len : 3;
    ssize_t put = write(static_cast<int>(fd), data, n);
    if (put < 0) return errno;
    g_short_writes.emplace_back(static_cast<const char*>(data), n);
    *out_written = static_cast<u32>(put);
    return 0;
}

// This reports success with no progress. A caller that loops until all bytes are written would
// never end unless it treats a count of 0 as an error.
int stalled_write(u32, const void*, u32, u32* out_written) {
    *out_written = 0;
    return 0;
}

}  // namespace

TEST(FileIo, StagedWritesKeepEveryByteThroughShortWrites) {
    ScopedEmbedder embedder;
    embedder.fill(CI_FILE_WRITE, short_write);
    TempDir dir;
    u32 fd = 0;
    ASSERT_EQ(yb_open_ex(dir.file("staged").c_str(), YB_OPEN_CREATE_RDWR, &fd), SUCCESS);
    const int f = static_cast<int>(fd);
    // The stage holds 8 bytes. The first three pieces total 10 and so overflow it, and the fourth,
    // of 29 bytes, could not fit even when it is empty.
    char stage[8];
    u32 used = 0;
    std::string expected;
    const char* pieces[] = {"abcde", "fgh", "ij", "a piece longer than the stage", "k"};
    for (const char* piece : pieces) {
        ASSERT_EQ(yb_write_save_to_buffer(f, stage, sizeof(stage), &used, piece, static_cast<u32>(strlen(piece))),
                  SUCCESS);
        expected += piece;
    }
    // 39 bytes precede "k". Filling and emptying the stage strictly in eights would have left 7 of
    // them in it, making 8 with "k"; the 1 shows that the long piece left nothing behind.
    EXPECT_EQ(used, 1u);  // "k" waits in the stage
    // The caller has to write the remainder itself. yb_close_ex gets only the descriptor and
    // cannot know about bytes still in the stage.
    ASSERT_EQ(yb_write_all(f, stage, used), SUCCESS);
    yb_close_ex(f);
    EXPECT_EQ(read_file_text(dir.file("staged")), expected);

    embedder.fill(CI_FILE_WRITE, stalled_write);
    used = 0;
    // f is already closed, which does not matter here because stalled_write ignores its
    // descriptor. Zero progress comes back as EIO.
    EXPECT_EQ(yb_write_save_to_buffer(f, stage, sizeof(stage), &used, "a piece longer than the stage", 29), EIO);
}

namespace {

std::vector<std::string> g_opened_paths;
// The path is recorded and the made-up descriptor 77 is returned. No file stands behind it, so the
// close and delete slots are filled as well.
int recording_open(const char* path, int, u32* out_fd) {
    g_opened_paths.push_back(path);
    *out_fd = 77;
    return 0;
}
int fake_close(u32) { return 0; }
int fake_delete(const char*) { return 0; }
// Each of these returns its code without touching its arguments or the disk, so a caller must rely
// on the code and not on its output values.
int failing_open(const char*, int, u32*) { return EACCES; }
int failing_read(u32, void*, u32, u32*) { return EIO; }
int failing_size(u32, u64*) { return EIO; }
int failing_seek(u32, u64) { return ESPIPE; }
int failing_stat(const char*, u64*, u32*) { return EIO; }
int failing_rename(const char*, const char*) { return EXDEV; }
// This answers 0 for every path, so yb_file_exist must report even an existing file as absent.
int refusing_exists(const char*, int) { return 0; }

}  // namespace

TEST(FileSlots, ProbeFileSitsDirectlyInsideTheFolder) {
    ScopedEmbedder embedder;
    embedder.fill(CI_FILE_OPEN, recording_open);
    embedder.fill(CI_FILE_CLOSE, fake_close);
    embedder.fill(CI_FILE_DELETE, fake_delete);
    // The list is shared by the whole program, so it is emptied before the number of opens is
    // counted.
    g_opened_paths.clear();
    EXPECT_EQ(yb_test_path_writable("/data/"), SUCCESS);
    EXPECT_EQ(yb_test_path_writable("/data"), SUCCESS);
    ASSERT_EQ(g_opened_paths.size(), 2u);
    // With or without a final '/' the probe has the same path. Joining without a separator would
    // have probed a name beside the folder instead.
    EXPECT_EQ(g_opened_paths[0], "/data/kxm_test_0");
    EXPECT_EQ(g_opened_paths[1], "/data/kxm_test_0");
    EXPECT_EQ(yb_test_path_writable(""), -1);
}

TEST(FileSlots, InjectedFailuresSurfaceAsTheirCodes) {
    TempDir dir;
    const std::string source = dir.file("source");
    // 3000 bytes are far more than the three that short_write accepts at once, so the copy cannot
    // finish in a single write.
    write_file(source, std::string(3000, 's'));
    const std::string target = dir.file("target");
    char buf[8];
    u32 count = 0;

    // Slot functions have different signatures, so fn is kept as void*. The calls are lambdas
    // without captures, which convert to one plain function pointer type; each takes all four
    // arguments and uses what it needs. The three copy rows expect -1, while the other error codes
    // pass through unchanged.
    struct Case {
        const char* what;
        int slot;
        void* fn;
        int (*call)(const std::string& source, const std::string& target, char* buf, u32* count);
        int expected;
    } cases[] = {
        {"open of the probe", CI_FILE_OPEN, reinterpret_cast<void*>(failing_open),
         [](const std::string&, const std::string&, char*, u32*) { return yb_test_path_writable("/tmp"); }, EACCES},
        {"copy: source cannot be opened", CI_FILE_OPEN, reinterpret_cast<void*>(failing_open),
         [](const std::string& s, const std::string& t, char*, u32*) { return yb_copy_file(s.c_str(), t.c_str()); }, -1},
        {"copy: read fails", CI_FILE_READ, reinterpret_cast<void*>(failing_read),
         [](const std::string& s, const std::string& t, char*, u32*) { return yb_copy_file(s.c_str(), t.c_str()); }, -1},
        {"copy: short write", CI_FILE_WRITE, reinterpret_cast<void*>(short_write),
         [](const std::string& s, const std::string& t, char*, u32*) { return yb_copy_file(s.c_str(), t.c_str()); }, -1},
        {"append: size fails", CI_FILE_SIZE, reinterpret_cast<void*>(failing_size),
         [](const std::string& s, const std::string&, char*, u32*) { return yb_append(s.c_str(), "x", 1); }, EIO},
        {"pread through a failing seek", CI_FILE_SEEK, reinterpret_cast<void*>(failing_seek),
         [](const std::string& s, const std::string&, char* b, u32* n) {
             // Only the seek slot is filled in this row, so the open itself works. The result is
             // kept in ret so that the file is closed before returning.
             u32 fd = 0;
             yb_open_ex(s.c_str(), YB_OPEN_READ_ONLY, &fd);
             int ret = yb_pread(static_cast<int>(fd), b, 8, 0, n);
             yb_close_ex(static_cast<int>(fd));
             return ret;
         },
         ESPIPE},
        {"stat", CI_PATH_STAT, reinterpret_cast<void*>(failing_stat),
         [](const std::string& s, const std::string&, char*, u32*) {
             return yb_get_file_size_and_modified_time(s.c_str(), nullptr, nullptr);
         },
         EIO},
        {"rename", CI_RENAME, reinterpret_cast<void*>(failing_rename),
         [](const std::string& s, const std::string& t, char*, u32*) { return yb_rename_file(s.c_str(), t.c_str()); },
         EXDEV},
        {"existence", CI_PATH_EXISTS, reinterpret_cast<void*>(refusing_exists),
         [](const std::string& s, const std::string&, char*, u32*) { return yb_file_exist(s.c_str()); }, 0},
    };
    for (const Case& c : cases) {
        // A fresh embedder for each row means that only the slot named in that row is replaced.
        ScopedEmbedder embedder;
        embedder.fill(c.slot, c.fn);
        EXPECT_EQ(c.call(source, target, buf, &count), c.expected) << c.what;
    }
    // None of the failed copies, the failed append or the failed rename may have altered the
    // source.
    EXPECT_EQ(read_file_text(source), std::string(3000, 's'));
}

TEST(FilePathOps, RenameMoveAndCopy) {
    TempDir dir;
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    write_file(a, "first");
    write_file(b, "second, and longer");
    // Rename refuses an existing target, whereas yb_move_file further down replaces it.
    EXPECT_EQ(yb_rename_file(a.c_str(), b.c_str()), -1);  // target exists: nothing changes
    EXPECT_EQ(read_file_text(a), "first");
    EXPECT_EQ(read_file_text(b), "second, and longer");

    EXPECT_EQ(yb_copy_file(a.c_str(), b.c_str()), SUCCESS);
    EXPECT_EQ(read_file_text(b), "first");  // the longer old target is cut, not kept behind the copy
    // The second spelling leads to the same file. Opening it as a target and cutting it would
    // empty the source before it had been read.
    EXPECT_EQ(yb_copy_file(a.c_str(), (dir.path() + "//a").c_str()), -1);  // same file
    EXPECT_EQ(yb_copy_file(dir.file("none").c_str(), b.c_str()), -1);
    // A target that cannot be opened gives the errno value, while a missing source gives -1.
    EXPECT_EQ(yb_copy_file(a.c_str(), dir.file("no/dir").c_str()), ENOENT);

    std::string big(5000, 'x');
    // The single different byte makes a misplaced part visible; in a run of equal letters only the
    // length would show an error.
    big[4321] = 'y';
    write_file(a, big);
    EXPECT_EQ(yb_copy_file(a.c_str(), b.c_str()), SUCCESS);
    EXPECT_EQ(read_file_text(b), big);

    EXPECT_EQ(yb_move_file(a.c_str(), b.c_str()), SUCCESS);  // replaces
    EXPECT_EQ(yb_file_exist(a.c_str()), 0);
    // The first move took the source away, so the repeat fails with -1, and b keeps what it
    // received.
    EXPECT_EQ(yb_move_file(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(yb_rename_file(b.c_str(), a.c_str()), SUCCESS);
    EXPECT_EQ(read_file_text(a), big);
    EXPECT_EQ(yb_delete_file(a.c_str()), SUCCESS);
    EXPECT_EQ(yb_delete_file(a.c_str()), ENOENT);
}

TEST(FilePathOps, ExistenceSizeAndAppend) {
    TempDir dir;
    const std::string f = dir.file("f");
    EXPECT_EQ(yb_get_file_size_and_modified_time(f.c_str(), nullptr, nullptr), -1);
    // Append creates the file when it is missing, and the next call continues at its end.
    EXPECT_EQ(yb_append(f.c_str(), "abc", 3), SUCCESS);
    EXPECT_EQ(yb_append(f.c_str(), "def", 3), SUCCESS);
    EXPECT_EQ(read_file_text(f), "abcdef");
    u64 size = 0;
    u32 mtime = 0;
    ASSERT_EQ(yb_get_file_size_and_modified_time(f.c_str(), &size, &mtime), SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_GT(mtime, 0u);
    EXPECT_EQ(yb_truncate(f.c_str(), 2), SUCCESS);
    EXPECT_EQ(read_file_text(f), "ab");
    EXPECT_EQ(yb_is_file_readable(f.c_str()), 1);
    EXPECT_EQ(yb_is_file_readable(dir.file("none").c_str()), 0);
    EXPECT_EQ(yb_is_path_writable(f.c_str()), 1);

    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("dir_link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("none").c_str(), dir.file("dangling").c_str()), 0);
    // With want_dir set to 1 only a real folder counts, so the plain file f gives 0 in its second
    // row.
    struct Case {
        std::string path;
        int want_dir;
        int expected;
    } cases[] = {
        {f, 0, 1},
        {f, 1, 0},
        {dir.path(), 1, 1},
        {dir.path() + "\\\\f", 0, 1},  // normalised
        {dir.file("dir_link"), 1, 0},  // the link itself is not a directory
        {dir.file("dangling"), 0, 1},  // a link exists even when its target does not
        {dir.file("none"), 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(yb_file_exist_ex(c.path.c_str(), c.want_dir), c.expected) << c.path;
    // This call answers with a result code and not with the 1 or 0 of yb_file_exist_ex, so the two
    // must not be tested in the same way.
    EXPECT_EQ(yb_is_path_exist(dir.path().c_str()), SUCCESS);
    EXPECT_EQ(yb_is_path_exist(dir.file("none").c_str()), ERR_PATH_NOT_EXIST);
}

TEST(FileNames, Validity) {
    // The refused punctuation is the set that Windows does not allow in file names. In the
    // control-byte rows the literal is split because a hex escape takes every hex digit after it:
    // "\x01b" would be the single byte 0x1B.
    struct Case {
        const char* name;
        int valid;
    } cases[] = {
        {"a_b", 1},
        {"movie.part1.mkv", 1},
        {"...", 1},
        {".hidden", 1},
        {"a:b", 0},
        {"a/b", 0},
        {"a\\b", 0},
        {"a<b", 0},
        {"a>b", 0},
        {"a|b", 0},
        {"a\"b", 0},
        {"a*b", 0},
        {"a?b", 0},
        {"a\tb", 0},
        {"a\rb", 0},
        {"a\nb", 0},
        {"a\x01" "b", 0},  // control bytes
        {"a\x7F" "b", 0},
        {".", 0},  // would name the folder itself
        {"..", 0},  // would leave the folder
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(yb_is_file_name_valid(c.name), c.valid) << (c.name ? c.name : "(null)");
}

TEST(FileNames, AppendPath) {
    // "dir/name" takes 9 of the 12 bytes with its terminator. Adding "/xyz" would need 13, so that
    // call fails and must leave the text as it was.
    char path[12] = "dir";
    EXPECT_EQ(yb_append_path(path, sizeof(path), "name"), SUCCESS);
    EXPECT_STREQ(path, "dir/name");
    char slash[12] = "dir/";
    EXPECT_EQ(yb_append_path(slash, sizeof(slash), "name"), SUCCESS);
    EXPECT_STREQ(slash, "dir/name");
    EXPECT_EQ(yb_append_path(path, sizeof(path), "xyz"), ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(path, "dir/name");
    // A null buffer is reported as having no room, not as an invalid argument.
    EXPECT_EQ(yb_append_path(nullptr, 4, "x"), ERR_BUFFER_TOO_SMALL);
}

TEST(FileConfinement, PathsFromOutsideStayInsideTheRoot) {
    TempDir dir;
    const std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("outside").c_str(), 0755), 0);
    // root2 begins with the same characters as root, so a comparison of text that does not stop at
    // a '/' would take it for a place inside.
    ASSERT_EQ(mkdir(dir.file("root2").c_str(), 0755), 0);
    // escape leads out of the root, and inner_link leads back into it, so a parent that is a link
    // must be judged by where it ends and not refused outright.
    ASSERT_EQ(symlink(dir.file("outside").c_str(), (root + "/escape").c_str()), 0);
    ASSERT_EQ(symlink((root + "/sub").c_str(), (root + "/inner_link").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (root + "/file_link").c_str()), 0);
    write_file(root + "/sub/kept", "x");

    // Relative paths start at the root. The last part may be new, but its parent must exist, which
    // is why "movie.mkv" is accepted and "missing/x" is not.
    struct Case {
        std::string path;
        int inside;
        const char* why;
    } cases[] = {
        {"movie.mkv", 1, "a new file directly inside"},
        {"sub/movie.mkv", 1, "a new file in a subfolder"},
        {"sub/kept", 1, "an existing file"},
        {"sub", 1, "a subfolder itself"},
        {".", 1, "the root itself"},
        {"sub/../movie.mkv", 1, "'..' that stays inside"},
        {"../outside/x", 0, "'..' escapes"},
        {"sub/../../outside/x", 0, "'..' escapes from a subfolder"},
        {"..", 0, "the root's parent"},
        {"sub\\..\\..\\outside\\x", 0, "backslashes separate too"},
        {"escape/x", 0, "a symlinked parent that leads out"},
        {"inner_link/x", 1, "a symlinked parent that stays inside"},
        {"file_link", 0, "a final link that leads out"},
        {"missing/x", 0, "a parent that does not exist"},
        {root + "/sub/x", 1, "an absolute path inside"},
        {dir.file("outside/x"), 0, "an absolute path outside"},
        {dir.file("root2/x"), 0, "a sibling sharing the root's name as a prefix"},
        {"/etc/passwd", 0, "an absolute system path"},
        {"", 0, "empty"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(yb_path_is_inside(root.c_str(), c.path.c_str(), nullptr, 0), c.inside) << c.why << ": " << c.path;

    char resolved[YB_PATH_BUFFER_SIZE];
    // The resolved path has the link replaced by its target and the doubled '/' joined, so
    // "inner_link//new" becomes "sub/new" below the real root.
    ASSERT_EQ(yb_path_is_inside(root.c_str(), "inner_link//new", resolved, sizeof(resolved)), 1);
    char real_root[4096];
    // The temporary folder may itself lie below a link, so the expected text is built from the
    // root's real path.
    ASSERT_NE(realpath(root.c_str(), real_root), nullptr);
    EXPECT_EQ(std::string(resolved), std::string(real_root) + "/sub/new");
    // A result that does not fit is answered with 0, just like a path outside. Passing null and 0
    // means that no result is wanted.
    EXPECT_EQ(yb_path_is_inside(root.c_str(), "sub/new", resolved, 4), 0);  // result does not fit
    EXPECT_EQ(yb_path_is_inside(dir.file("none").c_str(), "x", nullptr, 0), 0);
    // This root already ends in '/'. A check that simply added another one would look for "//" and
    // refuse every path.
    EXPECT_EQ(yb_path_is_inside("/", "/etc/passwd", nullptr, 0), 1);
}

// The folder opened for *at() calls: the same rules as yb_path_is_inside on what exists, plain
// names for what is made, and a walk that refuses a part that is a link by the time it is opened.
TEST(FilePaths, OpenDirBeneathStaysInsideAndNeverPassesALink) {
    TempDir dir;
    const std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("outside").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("outside").c_str(), (root + "/escape").c_str()), 0);
    ASSERT_EQ(symlink((root + "/sub").c_str(), (root + "/inner_link").c_str()), 0);
    write_file(root + "/sub/kept", "x");
    write_file(root + "/plain", "x");

    // The order of the rows matters: "new/deeper" must fail without create before the next row
    // makes it.
    struct Case {
        std::string path;
        int create;
        int result;  // 0, or what the open answers
        const char* made;  // a folder that must exist afterwards (root-relative), or null
        const char* why;
    } cases[] = {
        {"sub", 0, SUCCESS, nullptr, "a subfolder"},
        {root + "/sub/", 0, SUCCESS, nullptr, "absolute, with a final '/'"},
        {"", 0, ERR_INVALID_ARGUMENT, nullptr, "empty"},
        {".", 0, SUCCESS, nullptr, "the root itself"},
        {"inner_link", 0, SUCCESS, nullptr, "a link that stays inside is resolved at the check"},
        {"escape", 0, ERR_INVALID_ARGUMENT, nullptr, "a link out of the root"},
        {"escape/new", 1, ERR_INVALID_ARGUMENT, nullptr, "a folder made below a link out"},
        {"../outside", 0, ERR_INVALID_ARGUMENT, nullptr, "'..' out"},
        {"new/deeper", 0, ENOENT, nullptr, "missing without create"},
        {"new/deeper", 1, SUCCESS, "new/deeper", "made level by level"},
        {"new2/../x", 1, ERR_INVALID_ARGUMENT, nullptr, "'..' among the names to make"},
        {"plain", 0, ENOTDIR, nullptr, "a file"},
        {dir.file("outside"), 0, ERR_INVALID_ARGUMENT, nullptr, "an absolute path outside"},
    };
    for (const Case& c : cases) {
        // fd starts at -1 in each round, so the check below also shows that a failed call hands
        // out no descriptor.
        int fd = -1;
        EXPECT_EQ(yb_open_dir_beneath(root.c_str(), c.path.c_str(), c.create, &fd), c.result) << c.why;
        EXPECT_EQ(fd >= 0, c.result == SUCCESS) << c.why;
        if (fd >= 0) close(fd);
        if (c.made != nullptr) {
            EXPECT_TRUE(is_dir(root + "/" + c.made)) << c.why;
        }
    }
    EXPECT_FALSE(is_dir(dir.file("outside/new"))) << "nothing made through the link";

    // The walk from an open folder: a part that became a link is refused, not followed.
    int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root_fd, 0);
    int fd = -1;
    EXPECT_EQ(yb_open_dir_at(root_fd, "inner_link", 0, &fd), ENOTDIR);  // O_DIRECTORY with O_NOFOLLOW
    // Even with create set, nothing is made once a part of the path turns out to be a link.
    EXPECT_EQ(yb_open_dir_at(root_fd, "escape/x", 1, &fd), ENOTDIR);
    // This path would end up inside the folder, but the walk takes plain names only and refuses
    // '..' wherever it leads.
    EXPECT_EQ(yb_open_dir_at(root_fd, "sub/../x", 1, &fd), ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(is_dir(dir.file("outside/x")));
    ASSERT_EQ(yb_open_dir_at(root_fd, "sub", 0, &fd), SUCCESS);
    // Finding "kept" relative to fd proves that the descriptor stands for root/sub and not merely
    // for some open folder.
    EXPECT_EQ(faccessat(fd, "kept", F_OK, AT_SYMLINK_NOFOLLOW), 0);
    close(fd);
    close(root_fd);
}

TEST(FileHelpers, SmallCopies) {
    EXPECT_EQ(format_dir_split_char('\\'), '/');
    EXPECT_EQ(format_dir_split_char('a'), 0);
    char buf[8];
    // len is the capacity on the way in and the copied length on the way out, so it must be set
    // again before the next call.
    u32 len = 3;
    EXPECT_EQ(yb_conv_path("abc", 3, buf, &len), ERR_PATH_TOO_LONG);
    len = 4;
    // Only the given 3 characters are taken from the longer text. With the terminator they need
    // exactly the capacity of 4.
    EXPECT_EQ(yb_conv_path("abcdef", 3, buf, &len), SUCCESS);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(len, 3u);
    // Eight characters and a terminator need 9 bytes, one more than buf has, while the seven below
    // fit exactly. The code differs from the ERR_PATH_TOO_LONG that yb_conv_path gives for the
    // same shortage.
    EXPECT_EQ(realdir2vdir("abcdefgh", buf, sizeof(buf), &len), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vdir2realdir("abcdefg", buf, sizeof(buf), &len), SUCCESS);
    EXPECT_EQ(len, 7u);
}
