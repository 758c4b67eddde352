// test-labels: unit concurrency
#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using kxm_test::read_file_text;
using kxm_test::TempDir;
using kxm_test::write_file;

namespace {

// A failed stat gives 0, the same as an empty file, so a caller can poll a log that does not exist
// yet and treat it as having no bytes.
u64 file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_size) : 0;
}

// Points the running log at a fresh folder for one test and back at the default after it.
class RunningLogDir {
public:
    // The log gets the path of a folder inside the temporary directory. The destructor body runs
    // before the members are destroyed, so the log has left this folder by the time dir_ goes
    // away.
    RunningLogDir() : folder_(dir_.file("quillon")) { running_log_set_dir_for_test(folder_.c_str()); }
    ~RunningLogDir() { running_log_set_dir_for_test(nullptr); }
    // As a new process would: the next entry rotates the log again.
    void restart() { running_log_set_dir_for_test(folder_.c_str()); }
    std::string file(const std::string& name) const { return folder_ + "/" + name; }
    const std::string& folder() const { return folder_; }

private:
    // Must stay declared before folder_: members are initialised in declaration order, and the
    // initialiser of folder_ calls dir_.file().
    TempDir dir_;
    std::string folder_;
};

// Digits only, so it can be pasted into the regular expressions below without escaping.
const std::string kPid = std::to_string(getpid());

// Two threads log 200 messages each, of 100 times their own letter.
void log_from_two_threads(void (*log)(const char* message)) {
    // The function pointer is captured by value, so each thread works on its own copy. Two threads
    // of 200 calls give the 400 entries that the callers expect.
    auto writer = [log](char tag) {
        const std::string message(100, tag);
        for (int i = 0; i < 200; ++i) log(message.c_str());
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
}

// Number of lines of text, each of which must be `prefix` and one whole message of
// log_from_two_threads.
int count_lines_like(const std::string& text, const std::string& prefix) {
    // The prefix goes into the pattern unescaped, so callers must escape brackets themselves. A
    // line that mixes both letters, or has 99 or 101 of one, does not match, which is how torn
    // entries show up.
    std::regex line(prefix + "(a{100}|b{100})");
    std::istringstream lines(text);
    int count = 0;
    for (std::string one; std::getline(lines, one); ++count) {
        // The failure is recorded with the offending line, then -1 is returned. It can never equal
        // the expected count, and stopping at the first bad line keeps one torn entry from
        // flooding the output.
        EXPECT_TRUE(std::regex_match(one, line)) << one;
        if (!std::regex_match(one, line)) return -1;
    }
    return count;
}

}  // namespace

// Runs first in this binary: nothing has set the urgent-log path yet.
TEST(UrgentLog, BeforeStartUpNothingIsWritten) {
    // The path is process-wide, and the later UrgentLog tests set it without clearing it. This
    // test therefore has to stay ahead of them; with a path set, the write would return SUCCESS
    // and not -1.
    EXPECT_STREQ(yb_urgent_file_path(), "");
    EXPECT_EQ(write_urgent_to_file("set_critical_error:%d", 5), -1);
}

TEST(RunningLog, EntryFormatAndPercentSignsPassUnchanged) {
    RunningLogDir logs;
    ASSERT_EQ(running_logger("main begin"), SUCCESS);
    // The percent signs are in the argument and not in the format, so %20 and %n must reach the
    // file as plain text.
    ASSERT_EQ(running_logger("%s", "GET http://host/a%20b%n"), SUCCESS);
    std::string text = read_file_text(logs.file("running.log"));
    // The pattern starts with the line feed because a running-log entry opens with it and does not
    // end with one. The one-or-two-digit fields accept numbers without zero padding.
    std::regex entry("\n\\[\\d{4}-\\d{1,2}-\\d{1,2} \\d{1,2}:\\d{1,2}:\\d{1,2}:\\d{1,3}\\]\\[pid:" + kPid + "\\]: ");
    std::vector<std::string> messages;
    // Submatch -1 yields the text between the matches, that is, what is left once the entry
    // headers are cut out. Two entries give three pieces.
    for (std::sregex_token_iterator it(text.begin(), text.end(), entry, -1), end; it != end; ++it)
        messages.push_back(*it);
    ASSERT_EQ(messages.size(), 3u) << text;  // an empty piece before the first line feed
    EXPECT_EQ(messages[0], "");
    EXPECT_EQ(messages[1], "main begin");
    EXPECT_EQ(messages[2], "GET http://host/a%20b%n");

    std::string long_message(3000, 'm');
    ASSERT_EQ(running_logger("%s", long_message.c_str()), SUCCESS);
    // The text was read before the long entry was logged, so the difference is the size of that
    // one entry. Its line feed and header count towards the cut, so fewer than 1023 of the 3000
    // characters are kept.
    u64 before = text.size();
    EXPECT_EQ(file_size(logs.file("running.log")) - before, u64(LOG_ENTRY_SIZE - 1));  // cut to 1023
}

TEST(RunningLog, SecondStartKeepsTheFirstRunAsBackup) {
    RunningLogDir logs;
    ASSERT_EQ(running_logger("first run"), SUCCESS);
    // Without this the second entry would be appended to the same running.log, because rotation
    // happens at the first entry after the folder is set.
    logs.restart();
    ASSERT_EQ(running_logger("second run"), SUCCESS);
    std::string backup = read_file_text(logs.file("backup_running.log"));
    std::string current = read_file_text(logs.file("running.log"));
    EXPECT_NE(backup.find("first run"), std::string::npos);
    EXPECT_EQ(backup.find("second run"), std::string::npos);
    EXPECT_NE(current.find("second run"), std::string::npos);
    EXPECT_EQ(current.find("first run"), std::string::npos);

    // By now a backup exists already. The rotation has to replace it, so the backup then holds the
    // second run.
    logs.restart();
    ASSERT_EQ(running_logger("third run"), SUCCESS);
    EXPECT_NE(read_file_text(logs.file("backup_running.log")).find("second run"), std::string::npos);
}

TEST(RunningLog, StopsGrowingAtTwoMiB) {
    RunningLogDir logs;
    const std::string line(900, 'x');
    const std::string path = logs.file("running.log");
    while (file_size(path) < RUNNING_LOG_LIMIT) ASSERT_EQ(running_logger("%s", line.c_str()), SUCCESS);
    const u64 stopped_at = file_size(path);
    // The size is checked before an entry is written, so the last accepted entry may cross the
    // limit, but by less than one entry of at most LOG_ENTRY_SIZE - 1 bytes.
    EXPECT_LT(stopped_at, u64(RUNNING_LOG_LIMIT) + LOG_ENTRY_SIZE);
    // An entry dropped at the limit still reports SUCCESS, so a caller cannot tell from the result
    // that nothing was written.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(running_logger("dropped %d", i), SUCCESS);
    EXPECT_EQ(file_size(path), stopped_at);
    EXPECT_EQ(read_file_text(path).find("dropped"), std::string::npos);
}

TEST(RunningLog, EntriesOfThreadsStayWhole) {
    RunningLogDir logs;
    // The helper takes a plain function pointer to a void function with one argument. This
    // captureless lambda adapts the variadic logger to it, and the unary plus makes the conversion
    // to a pointer explicit.
    log_from_two_threads(+[](const char* message) { running_logger("%s", message); });
    std::string text = read_file_text(logs.file("running.log"));
    // This also guards the next line: for an empty text, text[0] is the null character, so the
    // test ends here before substr(1) could throw.
    ASSERT_EQ(text[0], '\n');  // each entry starts with its line feed
    // Dropping the leading line feed leaves one line per entry. With it, the first line would be
    // empty, fail the match and turn the count into -1.
    EXPECT_EQ(count_lines_like(text.substr(1), "\\[[^\\]]*\\]\\[pid:" + kPid + "\\]: "), 400);
}

TEST(RunningLog, RefusesAFolderThatIsALinkAndNeverFollowsAPlantedLogLink) {
    TempDir dir;
    const std::string real = dir.file("real");
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    const std::string link = dir.file("quillon");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    running_log_set_dir_for_test(link.c_str());
    EXPECT_EQ(running_logger("into a linked folder"), -1);
    // The refusal must come before anything is created, so no log may appear in the folder behind
    // the link.
    EXPECT_EQ(read_file_text(real + "/running.log"), "");

    // A planted running.log link is moved aside by the rotation; its target stays as it was.
    const std::string victim = dir.file("victim");
    write_file(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), (real + "/running.log").c_str()), 0);
    running_log_set_dir_for_test(real.c_str());
    EXPECT_EQ(running_logger("entry"), SUCCESS);
    EXPECT_EQ(read_file_text(victim), "precious");
    EXPECT_NE(read_file_text(real + "/running.log").find("entry"), std::string::npos);

    // A missing folder is created, as a real folder of this user.
    const std::string fresh = dir.file("fresh");
    running_log_set_dir_for_test(fresh.c_str());
    EXPECT_EQ(running_logger("entry"), SUCCESS);
    struct stat st;
    // lstat reports on the path itself, where stat would follow a link, so S_ISDIR here proves a
    // real folder.
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    // Closing an open log gives 0. With nothing open the argument comes back unchanged, so a
    // caller can pass in the result it wants to keep.
    EXPECT_EQ(close_running_log(7), 0);
    EXPECT_EQ(close_running_log(7), 7);  // nothing open
    running_log_set_dir_for_test(nullptr);
}

TEST(UrgentLog, LineFormat) {
    TempDir dir;
    // The last path component is dropped: given log.conf in this folder, the log writes
    // de_urgent_file.txt beside it. The other tests pass the folder with a trailing slash to the
    // same effect.
    set_urgent_file_path(dir.file("log.conf").c_str());
    ASSERT_EQ(write_urgent_to_file("set_critical_error:%d", 5), SUCCESS);
    ASSERT_EQ(write_urgent_to_file("%s", "a%20b"), SUCCESS);
    std::string text = read_file_text(dir.file("de_urgent_file.txt"));
    // The field is labelled tid but is matched against the process id.
    std::string stamp = "\\[\\d{4}-\\d{1,2}-\\d{1,2} \\d{1,2}:\\d{1,2}:\\d{1,2}:\\d{1,3},tid:" + kPid + "\\]: ";
    // An urgent entry ends with its line feed, where a running-log entry starts with one. The
    // whole file must match, so a stray byte between or after the two entries fails too.
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "set_critical_error:5\n" + stamp + "a%20b\n"))) << text;
}

TEST(UrgentLog, MessagesGoThroughThePlatformFormatter) {
    TempDir dir;
    set_urgent_file_path((dir.path() + "/").c_str());
    ASSERT_EQ(write_urgent_to_file("hex %x, width %5d", 255u, 6), SUCCESS);
    std::string text = read_file_text(dir.file("de_urgent_file.txt"));
    EXPECT_NE(text.find("]: hex FF, width %5d\n"), std::string::npos) << text;  // upper case; widths stay text
}

TEST(UrgentLog, CappedWithOneBackup) {
    TempDir dir;
    set_urgent_file_path((dir.path() + "/").c_str());
    const std::string path = dir.file("de_urgent_file.txt");
    const std::string backup = dir.file("backup_de_urgent_file.txt");
    ASSERT_EQ(write_urgent_to_file("oldest"), SUCCESS);
    // Growing the file with truncate brings it to one byte below the limit without writing
    // megabytes of entries.
    ASSERT_EQ(truncate(path.c_str(), URGENT_LOG_LIMIT - 1), 0);
    ASSERT_EQ(write_urgent_to_file("still below"), SUCCESS);  // the limit is checked before an entry
    EXPECT_FALSE(std::ifstream(backup).good());
    // The previous entry took the file over the limit, so this one moves it to the backup first
    // and then starts a new file.
    ASSERT_EQ(write_urgent_to_file("first after the cap"), SUCCESS);
    EXPECT_GE(file_size(backup), u64(URGENT_LOG_LIMIT));
    std::string fresh = read_file_text(path);
    EXPECT_NE(fresh.find("first after the cap"), std::string::npos);
    EXPECT_LT(fresh.size(), 200u);

    // Exactly at the limit is already enough to rotate. The earlier backup was larger than the
    // limit, because an entry had been added to LIMIT - 1 bytes, so the equality below shows that
    // it was replaced.
    ASSERT_EQ(truncate(path.c_str(), URGENT_LOG_LIMIT), 0);
    ASSERT_EQ(write_urgent_to_file("second rotation"), SUCCESS);
    EXPECT_EQ(file_size(backup), u64(URGENT_LOG_LIMIT));  // only one backup: the older one is gone
    EXPECT_NE(read_file_text(path).find("second rotation"), std::string::npos);
}

TEST(UrgentLog, PlantedLinkIsNotFollowed) {
    TempDir dir;
    set_urgent_file_path((dir.path() + "/").c_str());
    const std::string victim = dir.file("victim");
    write_file(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("de_urgent_file.txt").c_str()), 0);
    // The error number of the refused open comes back as the result. The running log behaves
    // differently: it moves such a link aside and succeeds.
    EXPECT_EQ(write_urgent_to_file("entry"), ELOOP);
    EXPECT_EQ(read_file_text(victim), "precious");
}

TEST(UrgentLog, EntriesOfThreadsDoNotInterleave) {
    TempDir dir;
    set_urgent_file_path((dir.path() + "/").c_str());
    log_from_two_threads(+[](const char* message) { write_urgent_to_file("%s", message); });
    EXPECT_EQ(count_lines_like(read_file_text(dir.file("de_urgent_file.txt")), "\\[[^\\]]*,tid:" + kPid + "\\]: "), 400);
}

TEST(Console, LineFormat) {
    TempDir dir;
    const std::string out = dir.file("stdout");
    // Text still buffered for the real standard output must leave before descriptor 1 is switched,
    // or it would land in the file and break the match.
    fflush(stdout);
    int saved = dup(1);
    int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    EXPECT_EQ(logger_printf("probe %s %05d", "eth0", 42), SUCCESS);
    // The probe may still sit in the stdio buffer. It has to be flushed while descriptor 1 is the
    // file, since after the next line it would go to the real output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    std::string text = read_file_text(out);
    // The date and time fields are zero padded here, unlike in the two log files, and %05d turns
    // 42 into 00042, so widths are honoured on the console.
    EXPECT_TRUE(std::regex_match(text, std::regex("\n\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3}\\]: probe eth0 00042")))
        << text;
}
