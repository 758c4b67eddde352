// The remote-control command set: sizes the service fixes, every command the box sends read back by
// the independent python reading, every command it receives written by that reading and parsed
// here, the per-command rule for bodies that end early, the rooms of received texts, hostile counts,
// and builders that cannot allocate.

#include "manager/cloud/rc_cmd.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "manager/cloud/rc_packet.h"
#include "manager/core/task_list_errors.h"
#include "platform/errors.h"
#include "tests/manager/cloud/cloud_cross.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// The id is 20 characters long, and the size table below depends on that: the address query's 48
// plain bytes include these 20, so an id of another length would change the expected sizes.
const char kPeerId[] = "ABCDEF012345215X0001";

// Copies by the stored length, so a text needs no terminator and may hold zero bytes. A
// std::string cannot be built from a null pointer, so an absent text is read from "" instead; this
// relies on a null text having length 0.
std::string text_of(const CLOUD_TEXT& text) {
    return std::string(text.data == nullptr ? "" : text.data, text.length);
}

// ---- packets the box sends ----

using Builder = std::function<int(char**, u32*)>;

// Runs one builder and returns the plain packet, head included. It uses EXPECT because gtest's
// ASSERT macros need a function returning void, so after a failure the caller goes on with
// whatever the packet holds.
std::string build(const Builder& builder) {
    Owned packet;
    EXPECT_EQ(builder(&packet.data, &packet.length), 0);
    return packet.bytes();
}

// Builds the plain packet first and then enciphers it, giving the bytes as they would be sent.
// Each call runs the builder again, so a builder must give the same packet whenever it is called.
std::string wire(const Builder& builder) {
    const std::string plain = build(builder);
    Owned encoded;
    const int length = rc_msg_encode(plain.data(), static_cast<u32>(plain.size()), &encoded.data, 0);
    EXPECT_GT(length, 0);
    // The encoder returns a signed length. A failure is stored as 0, because casting a negative
    // value to u32 would claim a huge buffer.
    encoded.length = length > 0 ? static_cast<u32>(length) : 0;
    return encoded.bytes();
}

// A BitTorrent task of two files and its python reading.
const RC_SUB_TASK_INFO kSubFiles[] = {
    {0, cloud_text("a.mkv"), 700, 5000, 1, 1, 0},
    {3, cloud_text("sub/b.srt"), 12, 10000, 2, 0, 9217},
};
// The record only points at kSubFiles, which has static storage, so the returned copy stays valid
// after this function ends. Any value changed here must also be changed in kBtTaskValues, which
// spells out the same record for the python side.
RC_TASK_INFO bt_task() {
    RC_TASK_INFO task{};
    task.task_id = 41;
    task.url = cloud_text("magnet:?xt=urn:btih:00112233445566778899AABBCCDDEEFF00112233");
    task.file_name = cloud_text("show");
    task.directory = cloud_text("/tmp/quillon/volumes/C:/tv");
    task.kind = RC_TASK_KIND_BT;
    task.progress = 4321;
    task.speed = 65536;
    // Larger than 4294967295, so a size cut to 32 bits on its way through the packet would not
    // compare equal. The received count in the hsc block below has the same property.
    task.file_size = 5000000000ull;
    task.start_time = 1700000000;
    task.elapsed = 60;
    task.remaining = 3600;
    // The times agree with each other: 1700000000 + 60 elapsed + 3600 remaining = 1700003660.
    task.finish_time = 1700003660;
    task.state = RC_STATE_RUNNING;
    task.hsc = RC_HSC_BLOCK{2, 1, 2, 1000, 123456789012ull, 0};
    task.nimbo = RC_NIMBO_BLOCK{24583, 4, 7, 55, 2000, 99};
    task.sub_file_count = 2;
    task.sub_files = kSubFiles;
    return task;
}
// What the python reading must find for bt_task(), key by key. The symbolic values appear as
// numbers here: RC_TASK_KIND_BT is 2 and RC_STATE_RUNNING is 0. The two sub files have indexes 0
// and 3, so an index mistaken for a position in the list would show.
const char kBtTaskValues[] =
    "{'task_id': 41, 'url': b'magnet:?xt=urn:btih:00112233445566778899AABBCCDDEEFF00112233', 'ref_url': b'', "
    "'file_name': b'show', 'directory': b'/tmp/quillon/volumes/C:/tv', 'kind': 2, 'progress': 4321, "
    "'speed': 65536, 'file_size': 5000000000, 'start_time': 1700000000, 'elapsed': 60, 'remaining': 3600, "
    "'finish_time': 1700003660, 'state': 0, 'failure_code': 0, "
    "'hsc': {'commit_outcome': 2, 'channel_available': 1, 'channel_state': 2, 'speed': 1000, "
    "'received': 123456789012, 'error': 0}, "
    "'nimbo': {'error': 24583, 'state': 4, 'cloud_status': 7, 'cloud_progress': 55, 'speed': 2000, 'received': 99}, "
    "'sub_files': [{'file_index': 0, 'name': b'a.mkv', 'file_size': 700, 'progress': 5000, 'status': 1, "
    "'selected': 1, 'failure_code': 0}, {'file_index': 3, 'name': b'sub/b.srt', 'file_size': 12, "
    "'progress': 10000, 'status': 2, 'selected': 0, 'failure_code': 9217}]}";

// A URL task with texts of 10, 0, 5 and 20 bytes: its record is 155 bytes after the length word.
RC_TASK_INFO url_task() {
    // The empty initialiser leaves ref_url, the times, both channel blocks and the sub files at
    // zero. Of the 155 bytes, 35 are text (10 + 0 + 5 + 20), so lengthening any text here changes
    // the sizes expected in SizesTheServiceFixes.
    RC_TASK_INFO task{};
    task.task_id = 7;
    task.url = cloud_text("http://a/b");
    task.file_name = cloud_text("b.iso");
    task.directory = cloud_text("/tmp/quillon/C:/iso/");
    task.kind = RC_TASK_KIND_P2SP;
    // The deleted mark is added to the state rather than replacing it; the sum is the 73 in
    // kUrlTaskValues, so a reader can still tell that the task was paused.
    task.state = RC_STATE_PAUSED + RC_STATE_MARKED_DELETED;
    task.failure_code = 102436;
    return task;
}
// Keys left out stand for fields that are zero or empty in url_task(), such as ref_url and
// progress, and the empty braces for hsc and nimbo stand for blocks of zeros.
const char kUrlTaskValues[] =
    "{'task_id': 7, 'url': b'http://a/b', 'file_name': b'b.iso', 'directory': b'/tmp/quillon/C:/iso/', "
    "'kind': 1, 'state': 73, 'failure_code': 102436, 'hsc': {}, 'nimbo': {}}";

// Checks each builder twice, as a plain packet and as the enciphered one. The first 12 bytes stay
// as they are and the rest grows to a multiple of 16: the unbind request has 20 - 12 = 8 bytes,
// which become 16, giving 28 on the wire; the address query has 48 - 12 = 36, which become 48,
// giving 60.
TEST(RemoteControlBuilders, SizesTheServiceFixes) {
    RC_KEEP_ALIVE unset{};
    unset.max_running_tasks = 5;  // not sent without the settings flag
    const RC_TASK_INFO task = url_task();
    // One record, no further batch to follow, and the full-list flag set. The last two values are
    // the two single bytes that end the packet, the "+ 2" in its expected size.
    const RC_TASK_LIST_REQ list{1, &task, 0, 1};
    struct Case {
        const char* name;
        Builder builder;
        // The whole plain packet with its 20-byte head. For the task list that is 20 for the head,
        // 4 for the count, 4 for the record's length word, 155 for the record and 2 for the flags,
        // 185 in all.
        u32 plain;
        // For the task list, 185 - 12 = 173 bytes are enciphered and grow to 176, hence 12 + 176.
        u32 on_wire;
    };
    const std::vector<Case> cases = {
        {"BOX_UNBIND_REQ", [](char** b, u32* l) { return rc_build_unbind_req(b, l); }, 20, 28},
        {"BOX_KEEP_ALIVE without settings", [&](char** b, u32* l) { return rc_build_box_keep_alive(&unset, b, l); },
         41, 44},
        {"BOX_QUERY_SERVER_ADDR_REQ",
         [](char** b, u32* l) { return rc_build_query_server_addr_req(cloud_text(kPeerId), b, l); }, 48, 60},
        {"TASK_LIST_REQ of one task", [&](char** b, u32* l) { return rc_build_task_list_req(&list, b, l); },
         20 + 4 + 4 + 155 + 2, 12 + 176},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plain = build(c.builder);
        EXPECT_EQ(plain.size(), c.plain);
        // The head's length word counts what follows the first 12 bytes, not the whole packet: a
        // 20-byte unbind request carries 8 there.
        EXPECT_EQ(cloud_length_field(plain.data()), c.plain - 12);
        EXPECT_EQ(wire(c.builder).size(), c.on_wire);
    }
    const std::string keep_alive = build([&](char** b, u32* l) { return rc_build_box_keep_alive(&unset, b, l); });
    // After the 20-byte head come 21 zero bytes, the settings flag among them. The 5 set in
    // max_running_tasks would show up here if the builder wrote settings without looking at the
    // flag.
    EXPECT_EQ(keep_alive.substr(20), std::string(21, '\0'));
    const std::string task_list = build([&](char** b, u32* l) { return rc_build_task_list_req(&list, b, l); });
    // The record's length word lies at offset 24, after the 20-byte head and the 4-byte count.
    // cloud_length_field looks 8 bytes past the pointer it is given, where a head keeps its
    // length, so the pointer is moved back by 8 to make it land on 24.
    EXPECT_EQ(cloud_length_field(task_list.data() + 24 - 8), 155u) << "the record's length word";
}

// Builds and enciphers each command, then has python decipher it and compare the fields with a
// literal. The two sides share no packing code, so a mistake in field order or width cannot cancel
// itself out as it could if the same C++ code did both the writing and the reading.
TEST(RemoteControlBuilders, EveryCommandReadsBackInPython) {
    const RC_TASK_INFO bt = bt_task();
    const RC_TASK_INFO url = url_task();
    const RC_TASK_INFO tasks[] = {bt, url};
    const CLOUD_TEXT extras[] = {cloud_text("e1"), cloud_text("ext2")};
    const u8 address[4] = {192, 168, 1, 20};
    RC_CTRL_REQ control{cloud_text(kPeerId), 2, extras, 0, CLOUD_TEXT{nullptr, 0}};
    // Copying bytes keeps 192, 168, 1, 20 in that order in memory, which is how the python side
    // expects them: c0 a8 01 14. Assigning a number instead would make the order depend on the
    // host.
    memcpy(&control.local_ip, address, 4);
    const RC_KEEP_ALIVE keep_alive{1, 5, 1, 0, 300, 40, 60, 1380, 1};
    // The eight bytes of the user id all differ, so a swapped, shortened or shifted id cannot pass
    // for the right one.
    const RC_BIND_REQ bind{cloud_text(kPeerId), 0x1122334455667788ull, cloud_text("alice"), cloud_text("T1CKET")};
    // The record holds bare volume letters; the builder turns each into a path, so 'C' must be
    // read back as "C:/".
    const RC_PATH_INFO_REQ paths{2, {'C', 'D'}};
    // The same two files as in kSubFiles, reduced to index, progress, status and failure code. A
    // progress report leaves out the name, size and selection that the task list carries.
    const RC_DYNAMIC_SUB_ENTRY entries[] = {{0, 5000, 1, 0}, {3, 10000, 2, 9217}};
    RC_DYNAMIC_TASK_INFO progress{};
    progress.task_id = 41;
    progress.file_name = cloud_text("show");
    progress.progress = 4321;
    progress.speed = 65536;
    progress.file_size = 5000000000ull;
    progress.start_time = 1700000000;
    progress.state = RC_STATE_RUNNING;
    // The channel blocks are taken from the full task record, so a progress report must write them
    // in a form that reads back to the same values as in a task list.
    progress.hsc = bt.hsc;
    progress.nimbo = bt.nimbo;
    progress.entry_count = 2;
    progress.entries = entries;
    // Both flags are set here, while the size test clears the first. The two records differ in
    // length, so the second is read correctly only if the first one's length word is right.
    const RC_TASK_LIST_REQ list{2, tasks, 1, 1};
    const RC_TASK_PROCESS_REQ process{1, &progress, 0};
    RC_TASK_NEW_RESP created{0, CLOUD_TEXT{nullptr, 0}, bt, 77};
    // A refused task has no id, so task_id stays 0. The failure is given twice, in the answer's
    // result and in the task's failure_code, and the URL goes back with it.
    RC_TASK_NEW_RESP refused{};
    refused.result = 202;
    refused.task.kind = RC_TASK_KIND_P2SP;
    refused.task.url = cloud_text("http://dup/x");
    refused.task.failure_code = 202;
    refused.request_no = 78;
    // One failed task without a message and one successful task with a message, so neither field
    // can be taken from the other. The overall result in the answer below is 0 even though task 5
    // failed with 302.
    const RC_TASK_RESULT results[] = {{5, 302, CLOUD_TEXT{nullptr, 0}}, {6, 0, cloud_text("ok")}};
    const RC_TASK_STANDARD_RESP standard{0, CLOUD_TEXT{nullptr, 0}, 2, results, 9};
    // One record serves the five answers made of a result, a message and a request number. Their
    // expected values are therefore the same and only the command differs.
    const RC_RESULT_RESP short_answer{1624, cloud_text("client internal error"), 5};
    // 5 << 40 needs more than 32 bits, and the second volume has no free space at all; its zero is
    // left out of the expected literal.
    const RC_SPACE_ENTRY spaces[] = {{cloud_text("C:/movies"), 5ull << 40}, {cloud_text("D"), 0}};
    const RC_BOX_SPACE_RESP space{8, 2, spaces};
    const std::string results_values =
        "{'entries': [{'task_id': 5, 'result': 302}, {'task_id': 6, 'message': b'ok'}], 'request_no': 9}";
    const std::string short_values = "{'result': 1624, 'message': b'client internal error', 'request_no': 5}";
    using std::string;
    // Each row holds the protocol, the command name, the enciphered bytes and the python literal
    // to compare with. The wire() calls run while the vector is being built, so the records they
    // capture by reference need to live only until then.
    const std::vector<BuiltPacket> packets = {
        {"rc", "BOX_QUERY_SERVER_ADDR_REQ",
         wire([](char** b, u32* l) { return rc_build_query_server_addr_req(cloud_text(kPeerId), b, l); }),
         string("{'peer_id': b'") + kPeerId + "'}"},
        {"rc", "REMOTE_CTRL_REQ", wire([&](char** b, u32* l) { return rc_build_ctrl_req(&control, b, l); }),
         string("{'peer_id': b'") + kPeerId + "', 'extras': [b'e1', b'ext2'], 'local_ip': b'\\xc0\\xa8\\x01\\x14'}"},
        {"rc", "BOX_KEEP_ALIVE", wire([&](char** b, u32* l) { return rc_build_box_keep_alive(&keep_alive, b, l); }),
         "{'has_settings': 1, 'max_running_tasks': 5, 'auto_nimbo': 1, 'download_limit': 300, "
         "'upload_limit': 40, 'period_start': 60, 'period_end': 1380, 'auto_subtitle': 1}"},
        {"rc", "BOX_BIND_REQ", wire([&](char** b, u32* l) { return rc_build_bind_req(&bind, b, l); }),
         string("{'peer_id': b'") + kPeerId + "', 'user_id': 0x1122334455667788, 'user_name': b'alice', "
                                              "'login_ticket': b'T1CKET'}"},
        {"rc", "BOX_UNBIND_REQ", wire([](char** b, u32* l) { return rc_build_unbind_req(b, l); }), "{}"},
        {"rc", "PATH_INFO_REQ", wire([&](char** b, u32* l) { return rc_build_pathinfo_req(&paths, b, l); }),
         "{'paths': [b'C:/', b'D:/']}"},
        {"rc", "TASK_LIST_REQ", wire([&](char** b, u32* l) { return rc_build_task_list_req(&list, b, l); }),
         string("{'tasks': [") + kBtTaskValues + ", " + kUrlTaskValues + "], 'more': 1, 'full_list': 1}"},
        {"rc", "TASK_PROCESS_REQ", wire([&](char** b, u32* l) { return rc_build_task_process_req(&process, b, l); }),
         "{'tasks': [{'task_id': 41, 'file_name': b'show', 'progress': 4321, 'speed': 65536, "
         "'file_size': 5000000000, 'start_time': 1700000000, "
         "'hsc': {'commit_outcome': 2, 'channel_available': 1, 'channel_state': 2, 'speed': 1000, "
         "'received': 123456789012}, "
         "'nimbo': {'error': 24583, 'state': 4, 'cloud_status': 7, 'cloud_progress': 55, 'speed': 2000, "
         "'received': 99}, "
         "'entries': [{'file_index': 0, 'progress': 5000, 'status': 1}, "
         "{'file_index': 3, 'progress': 10000, 'status': 2, 'failure_code': 9217}]}], 'more': 0}"},
        {"rc", "TASK_NEW_RESP", wire([&](char** b, u32* l) { return rc_build_task_new_resp(&refused, b, l); }),
         "{'result': 202, 'task': {'kind': 1, 'url': b'http://dup/x', 'failure_code': 202, 'hsc': {}, "
         "'nimbo': {}}, 'request_no': 78}"},
        {"rc", "BT_TASK_NEW_RESP", wire([&](char** b, u32* l) { return rc_build_bt_task_new_resp(&created, b, l); }),
         string("{'task': ") + kBtTaskValues + ", 'request_no': 77}"},
        {"rc", "TASK_START_RESP",
         wire([&](char** b, u32* l) { return rc_build_task_standard_resp(RC_CMD_TASK_START_RESP, &standard, b, l); }),
         results_values},
        {"rc", "TASK_PAUSE_RESP",
         wire([&](char** b, u32* l) { return rc_build_task_standard_resp(RC_CMD_TASK_PAUSE_RESP, &standard, b, l); }),
         results_values},
        {"rc", "TASK_DELETE_RESP",
         wire([&](char** b, u32* l) { return rc_build_task_standard_resp(RC_CMD_TASK_DELETE_RESP, &standard, b, l); }),
         results_values},
        {"rc", "TASK_RESTORE_RESP",
         wire([&](char** b, u32* l) { return rc_build_task_standard_resp(RC_CMD_TASK_RESTORE_RESP, &standard, b, l); }),
         results_values},
        {"rc", "OPEN_HIGHSPEED_CHANNEL_RESP",
         wire([&](char** b, u32* l) { return rc_build_open_high_speed_channel_resp(&short_answer, b, l); }),
         short_values},
        {"rc", "OPEN_NIMBO_CHANNEL_RESP",
         wire([&](char** b, u32* l) { return rc_build_open_nimbo_channel_resp(&short_answer, b, l); }), short_values},
        {"rc", "ADD_NIMBO_RESOURCE_RESP",
         wire([&](char** b, u32* l) { return rc_build_add_nimbo_resource_resp(&short_answer, b, l); }), short_values},
        {"rc", "ADD_SENDORA_RESOURCE_RESP",
         wire([&](char** b, u32* l) { return rc_build_add_sendora_resource_resp(&short_answer, b, l); }),
         short_values},
        {"rc", "SETTING_RESP", wire([&](char** b, u32* l) { return rc_build_setting_resp(&short_answer, b, l); }),
         short_values},
        {"rc", "BOX_SPACE_RESP", wire([&](char** b, u32* l) { return rc_build_box_space_resp(&space, b, l); }),
         "{'request_no': 8, 'entries': [{'path': b'C:/movies', 'free_bytes': 5 << 40}, {'path': b'D'}]}"},
    };
    expect_python_reads(packets);
}

// The refusals run first, with the ordinary allocator, so that ERR_INVALID_ARGUMENT can come only
// from the arguments. The allocator that gives nothing is installed afterwards for the memory
// case.
TEST(RemoteControlBuilders, RefuseWhatTheCommandCannotCarryAndFailWithoutMemory) {
    // Seven real, empty elements stand behind the count of 7. The refusal is thus due to the
    // number alone and not to what the texts contain; the arrays of eleven records below are made
    // in the same way.
    const CLOUD_TEXT extras[7] = {};
    const RC_CTRL_REQ control{cloud_text(kPeerId), 7, extras, 0, CLOUD_TEXT{nullptr, 0}};
    const RC_PATH_INFO_REQ paths{7, {'C', 'D', 'E', 'F', 'G', 'H'}};
    const RC_TASK_INFO tasks[11] = {};
    const RC_TASK_LIST_REQ list{11, tasks, 0, 0};
    const RC_DYNAMIC_TASK_INFO progress[11] = {};
    const RC_TASK_PROCESS_REQ process{11, progress, 0};
    // An empty answer is used because its contents do not matter here. What is refused is the code
    // RC_CMD_TASK_NEW_RESP, which is not one of the start, pause, delete and restore codes this
    // builder is used with above.
    const RC_TASK_STANDARD_RESP standard{};
    struct Case {
        const char* why;
        Builder builder;
    };
    const std::vector<Case> cases = {
        {"seven extra texts", [&](char** b, u32* l) { return rc_build_ctrl_req(&control, b, l); }},
        {"seven volumes", [&](char** b, u32* l) { return rc_build_pathinfo_req(&paths, b, l); }},
        {"eleven task records", [&](char** b, u32* l) { return rc_build_task_list_req(&list, b, l); }},
        {"eleven progress records", [&](char** b, u32* l) { return rc_build_task_process_req(&process, b, l); }},
        {"a standard answer under another code",
         [&](char** b, u32* l) { return rc_build_task_standard_resp(RC_CMD_TASK_NEW_RESP, &standard, b, l); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Starts as null so that the check after the call means something: a refused builder must
        // hand nothing back, which leaves the caller nothing to free.
        char* buffer = nullptr;
        u32 length = 0;
        EXPECT_EQ(c.builder(&buffer, &length), ERR_INVALID_ARGUMENT);
        EXPECT_EQ(buffer, nullptr);
    }
    ScopedEmbedder embedder;
    // With a limit of 0 the first allocation already fails. The unbind request suits this because
    // it takes no input, so memory is the only thing that can be missing.
    LimitedAllocator::install(embedder, 0);
    char* buffer = nullptr;
    u32 length = 0;
    EXPECT_EQ(rc_build_unbind_req(&buffer, &length), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(buffer, nullptr);
}

// ---- packets the box receives ----

// Each parser's record as "field=value" words, for tables of expected outcomes.
struct Parsed {
    // The parser's return value, 0 or an error code. It is kept beside the fields because a failed
    // parse still has a defined record, and the tables check both.
    int result;
    std::string fields;
};

// Brings parsers with different record types to one shape. The record is declared without an
// initialiser on purpose of the check: a field expected to be 0 after a short body must have been
// set to 0 by the parser itself.
template <typename Record, typename Describe>
Parsed run(int (*parse)(const char*, u32, Record*), const std::string& body, Describe describe,
           void (*release)(Record*) = nullptr) {
    Record record;
    const int result = parse(body.data(), static_cast<u32>(body.size()), &record);
    std::ostringstream out;
    describe(record, out);
    // Released only after the description is made, since describing reads the arrays that release
    // gives back. It also runs after a failed parse, so the release functions must accept a record
    // whose parse stopped early.
    if (release != nullptr) release(&record);
    return Parsed{result, out.str()};
}

// With a count of 0 the pointer is never read, so a record without an array is fine and gives
// "[]".
std::string ids(const u64* values, u32 count) {
    std::string text = "[";
    for (u32 i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return text + "]";
}

// Maps a command's name to a function from body to Parsed, so tables can choose a parser by text.
// The map is built at the first call and shared afterwards. Look-ups use at(), which throws on a
// name that is not here, so a new command needs an entry before a table can use it.
const std::map<std::string, std::function<Parsed(const std::string&)>>& parsers() {
    static const std::map<std::string, std::function<Parsed(const std::string&)>> table = {
        {"BOX_QUERY_SERVER_ADDR_RESP",
         [](const std::string& b) {
             return run(rc_parse_query_server_addr_resp, b, [](const RC_QUERY_SERVER_ADDR_RESP& r, std::ostream& o) {
                 o << "result=" << r.result << " address=" << r.server_address << " port=" << r.server_port;
             });
         }},
        {"REMOTE_CTRL_RESP",
         [](const std::string& b) {
             return run(rc_parse_remote_ctrl_resp, b, [](const RC_REMOTE_CTRL_RESP& r, std::ostream& o) {
                 // Key and name are printed as C strings with the stored length after a slash. An
                 // unterminated text, or a length that disagrees with it, therefore changes the
                 // words compared.
                 o << "result=" << r.result << " key=" << r.active_key << "/" << r.active_key_length
                   << " user=" << r.user_id << " name=" << r.user_name << "/" << r.user_name_length;
             });
         }},
        {"BOX_BIND_USER_RESP",
         [](const std::string& b) {
             return run(rc_parse_box_bind_user_resp, b,
                        [](const RC_BOX_BIND_USER_RESP& r, std::ostream& o) { o << "result=" << r.result; });
         }},
        {"BOX_BIND_SUCCESS_NOTICE",
         [](const std::string& b) {
             return run(rc_parse_box_bind_success_notice, b, [](const RC_BOX_BIND_SUCCESS_NOTICE& r, std::ostream& o) {
                 o << "user=" << r.user_id << " name=" << r.user_name;
             });
         }},
        {"BOX_UNBIND_RESP",
         [](const std::string& b) {
             return run(rc_parse_box_unbind_resp, b, [](const RC_BOX_UNBIND_RESP& r, std::ostream& o) {
                 o << "result=" << r.result << " key=" << r.active_key;
             });
         }},
        {"PATH_INFO_RESP",
         [](const std::string& b) {
             return run(rc_parse_path_info_resp, b,
                        [](const RC_PATH_INFO_RESP& r, std::ostream& o) { o << "result=" << r.result; });
         }},
        {"TASK_LIST_RESP",
         [](const std::string& b) {
             return run(rc_parse_task_list_resp, b, [](const RC_REPORT_RESP& r, std::ostream& o) {
                 o << "result=" << r.result << " interval=" << r.interval;
             });
         }},
        {"TASK_PROCESS_RESP",
         [](const std::string& b) {
             return run(rc_parse_task_process_resp, b, [](const RC_REPORT_RESP& r, std::ostream& o) {
                 o << "result=" << r.result << " interval=" << r.interval;
             });
         }},
        {"TASK_LIST_WAKE_UP",
         [](const std::string& b) {
             return run(rc_parse_task_list_wake_up, b, [](const RC_TASK_LIST_WAKE_UP& r, std::ostream& o) {
                 // The cast makes the level print as a number; a byte-sized integer sent to a
                 // stream comes out as a character.
                 o << "user=" << r.user_id << " key=" << text_of(r.jump_key) << " vip=" << int(r.vip_level);
             });
         }},
        {"TASK_NEW_REQ",
         [](const std::string& b) {
             return run(rc_parse_task_new_req, b, [](const RC_TASK_NEW_REQ& r, std::ostream& o) {
                 // Only the first 20 characters are printed, to keep the expected words short,
                 // while the full length in front still shows a text that was cut or dropped.
                 o << "url=" << r.url_length << ":" << std::string(r.url).substr(0, 20) << " ref=" << text_of(r.ref_url)
                   << " name=" << r.file_name_length << " dir=" << r.directory_length << ":"
                   << std::string(r.directory).substr(0, 20) << " req=" << r.request_no;
             });
         }},
        {"BT_TASK_NEW_REQ",
         [](const std::string& b) {
             return run(
                 rc_parse_bt_task_new_req, b,
                 [](const RC_BT_TASK_NEW_REQ& r, std::ostream& o) {
                     // The request's second text is not part of these words. It still matters to
                     // the parser, which must step over it to reach the torrent and refuses it
                     // when it is too long.
                     o << "dir=" << r.directory_length << ":" << std::string(r.directory).substr(0, 20)
                       << " torrent=" << text_of(r.torrent) << " indexes=[";
                     for (u32 i = 0; i < r.index_count; ++i) o << (i ? "," : "") << r.indexes[i];
                     o << "] req=" << r.request_no;
                 },
                 rc_free_bt_task_new_req);
         }},
        {"TASK_START_REQ",
         [](const std::string& b) {
             return run(
                 rc_parse_task_start_req, b,
                 [](const RC_TASK_OP_REQ& r, std::ostream& o) { o << "ids=" << ids(r.task_ids, r.count) << " req=" << r.request_no; },
                 rc_free_task_op_req);
         }},
        {"TASK_PAUSE_REQ",
         [](const std::string& b) {
             return run(
                 rc_parse_task_pause_req, b,
                 [](const RC_TASK_OP_REQ& r, std::ostream& o) { o << "ids=" << ids(r.task_ids, r.count) << " req=" << r.request_no; },
                 rc_free_task_op_req);
         }},
        {"TASK_RESTORE_REQ",
         [](const std::string& b) {
             return run(
                 rc_parse_task_restore_req, b,
                 [](const RC_TASK_OP_REQ& r, std::ostream& o) { o << "ids=" << ids(r.task_ids, r.count) << " req=" << r.request_no; },
                 rc_free_task_op_req);
         }},
        {"TASK_DELETE_REQ",
         [](const std::string& b) {
             return run(
                 rc_parse_task_delete_req, b,
                 [](const RC_TASK_OP_REQ& r, std::ostream& o) {
                     // Delete shares its record with start, pause and restore but has two more
                     // flags after the request number, so only this entry prints them.
                     o << "ids=" << ids(r.task_ids, r.count) << " req=" << r.request_no << " files=" << int(r.delete_files)
                       << " recycle=" << int(r.recycle);
                 },
                 rc_free_task_op_req);
         }},
        {"OPEN_GREEN_CHANNEL_REQ",
         [](const std::string& b) {
             return run(rc_parse_open_green_channel_req, b, [](const RC_CHANNEL_REQ& r, std::ostream& o) {
                 o << "req=" << r.request_no << " task=" << r.task_id;
             });
         }},
        {"OPEN_NIMBO_CHANNEL_REQ",
         [](const std::string& b) {
             return run(rc_parse_open_nimbo_channel_req, b, [](const RC_CHANNEL_REQ& r, std::ostream& o) {
                 o << "req=" << r.request_no << " task=" << r.task_id << " open=" << int(r.open);
             });
         }},
        {"ADD_NIMBO_RESOURCE_REQ",
         [](const std::string& b) {
             return run(rc_parse_add_nimbo_resource_req, b, [](const RC_ADD_RESOURCE_REQ& r, std::ostream& o) {
                 o << "req=" << r.request_no << " url=" << text_of(r.url) << " ref=" << text_of(r.ref_url)
                   << " cookie=" << text_of(r.cookie);
             });
         }},
        {"ADD_SENDORA_RESOURCE_REQ",
         [](const std::string& b) {
             return run(rc_parse_add_sendora_resource_req, b, [](const RC_ADD_RESOURCE_REQ& r, std::ostream& o) {
                 o << "req=" << r.request_no << " url=" << text_of(r.url) << " ref=" << text_of(r.ref_url)
                   << " cookie=" << text_of(r.cookie);
             });
         }},
        {"BOX_SPACE_REQ",
         [](const std::string& b) {
             return run(rc_parse_box_space_req, b, [](const RC_BOX_SPACE_REQ& r, std::ostream& o) {
                 o << "req=" << r.request_no << " paths=[";
                 // Each directory is shown as its length and its first 12 characters, so a path of
                 // 5000 bytes stays readable in a failure message.
                 for (u32 i = 0; i < r.count; ++i)
                     o << (i ? "," : "") << r.path_lengths[i] << ":" << std::string(r.paths[i]).substr(0, 12);
                 o << "]";
             });
         }},
        {"SETTING_REQ",
         [](const std::string& b) {
             return run(rc_parse_setting_req, b, [](const RC_SETTING_REQ& r, std::ostream& o) {
                 o << "req=" << r.request_no << " down=" << r.download_limit << " up=" << r.upload_limit
                   << " max=" << int(r.max_running_tasks) << " nimbo=" << int(r.auto_nimbo)
                   << " hsc=" << int(r.auto_high_speed_channel) << " period=" << r.period_start << "-" << r.period_end
                   << " time=" << r.server_time << " subtitle=" << int(r.auto_subtitle);
             });
         }},
    };
    return table;
}

// A received packet: deciphered, its head read, its body parsed by the parser of its name.
Parsed parse_wire(const std::string& name, const std::string& wire_bytes, u16* command = nullptr) {
    Owned plain;
    const int total = rc_msg_decode(wire_bytes.data(), static_cast<u32>(wire_bytes.size()), &plain.data);
    EXPECT_GT(total, 0);
    // Without a decoded packet there is no head to read, so the function stops here. The -1 with
    // empty words matches no expected outcome in the tables, so the caller's comparison fails as
    // well.
    if (total <= 0) return Parsed{-1, ""};
    plain.length = static_cast<u32>(total);
    char* position = plain.data;
    i32 remaining = total;
    CLOUD_CMD_HEADER header;
    // Reading the head moves position forward and lowers remaining by the same amount, so the two
    // then describe the body alone.
    EXPECT_EQ(rc_parse_cmd_head(&position, &remaining, &header), 0);
    EXPECT_EQ(header.version, static_cast<u32>(CLOUD_VERSION_RC));
    if (command != nullptr) *command = header.command;
    // The parser is chosen by the caller's name, not by the command in the head. A wrong command
    // number would go unnoticed here, which is why it is handed back for the caller to check.
    return parsers().at(name)(std::string(position, static_cast<size_t>(remaining)));
}

struct Incoming {
    const char* name;
    // Backslashes are doubled where python is to see an escape: "\\r\\n" in the cookie row reaches
    // python as text on one line and becomes two bytes there, while the expected words hold the
    // real characters.
    std::string values;  // python literal
    Parsed expected;
};

// One row for each command in parsers(). Some values pass the limits of narrower types: the user
// id 2**63 + 5 must print as 9223372036854775813, which a signed 64-bit field could not do, and
// the task id 2**40 does not fit in 32 bits.
const std::vector<Incoming>& incoming() {
    static const std::vector<Incoming> cases = {
        {"BOX_QUERY_SERVER_ADDR_RESP", "{'server_address': b'127.0.0.1', 'server_port': 8000}",
         {0, "result=0 address=127.0.0.1 port=8000"}},
        {"REMOTE_CTRL_RESP", "{'result': 1, 'text': b'x' * 32, 'active_key': b'K1K2K3K4', 'user_name': b''}",
         {0, "result=1 key=K1K2K3K4/8 user=0 name=/0"}},
        {"BOX_BIND_USER_RESP", "{'result': 3, 'text': b'why'}", {0, "result=3"}},
        {"BOX_BIND_SUCCESS_NOTICE", "{'user_id': 2**63 + 5, 'user_name': b'bob'}",
         {0, "user=9223372036854775813 name=bob"}},
        {"BOX_UNBIND_RESP", "{'result': 0, 'text': b'skipped', 'active_key': b'NEWKEY'}", {0, "result=0 key=NEWKEY"}},
        {"PATH_INFO_RESP", "{'result': 7}", {0, "result=7"}},
        {"TASK_LIST_RESP", "{'text': b'batch', 'interval': 30}", {0, "result=0 interval=30"}},
        {"TASK_PROCESS_RESP", "{'result': 2, 'interval': 5}", {0, "result=2 interval=5"}},
        {"TASK_LIST_WAKE_UP", "{'user_id': 77, 'jump_key': b'J' * 300, 'vip_level': 6}",
         {0, "user=77 key=" + std::string(300, 'J') + " vip=6"}},
        {"TASK_NEW_REQ",
         "{'url': b'ftp://h/f.iso', 'ref_url': b'http://r/', 'file_name': b'f.iso', 'directory': b'C:/iso', "
         "'request_no': 4}",
         {0, "url=13:ftp://h/f.iso ref=http://r/ name=5 dir=6:C:/iso req=4"}},
        {"BT_TASK_NEW_REQ",
         "{'directory': b'D:/bt', 'second': b'unused', 'torrent': b'd4:infod', 'indexes': [0, 4, 9], "
         "'request_no': 12}",
         {0, "dir=5:D:/bt torrent=d4:infod indexes=[0,4,9] req=12"}},
        {"TASK_START_REQ", "{'task_ids': [1, 2**40], 'request_no': 3}", {0, "ids=[1,1099511627776] req=3"}},
        {"TASK_PAUSE_REQ", "{'task_ids': [], 'request_no': 4}", {0, "ids=[] req=4"}},
        {"TASK_RESTORE_REQ", "{'task_ids': [9], 'request_no': 5}", {0, "ids=[9] req=5"}},
        {"TASK_DELETE_REQ", "{'task_ids': [], 'request_no': 6, 'delete_files': 0, 'recycle': 1}",
         {0, "ids=[] req=6 files=0 recycle=1"}},
        {"OPEN_GREEN_CHANNEL_REQ", "{'request_no': 7, 'task_id': 12}", {0, "req=7 task=12"}},
        {"OPEN_NIMBO_CHANNEL_REQ", "{'request_no': 8, 'task_id': 13, 'open': 1}", {0, "req=8 task=13 open=1"}},
        {"ADD_NIMBO_RESOURCE_REQ",
         "{'request_no': 9, 'url': b'http://c/?fid=x&n=y', 'ref_url': b'', 'cookie': b'k=v\\r\\nX: y'}",
         {0, "req=9 url=http://c/?fid=x&n=y ref= cookie=k=v\r\nX: y"}},
        {"ADD_SENDORA_RESOURCE_REQ", "{'request_no': 10, 'url': b'http://s/n?fid=z', 'cookie': b'c'}",
         {0, "req=10 url=http://s/n?fid=z ref= cookie=c"}},
        {"BOX_SPACE_REQ", "{'request_no': 11, 'paths': [b'C:/a', b'D:/']}", {0, "req=11 paths=[4:C:/a,3:D:/]"}},
        {"SETTING_REQ",
         "{'request_no': 12, 'download_limit': 500, 'upload_limit': 50, 'max_running_tasks': 3, 'auto_nimbo': 1, "
         "'auto_high_speed_channel': 1, 'period_start': 0, 'period_end': 1440, 'server_time': 1700000000, "
         "'auto_subtitle': 1}",
         {0, "req=12 down=500 up=50 max=3 nimbo=1 hsc=1 period=0-1440 time=1700000000 subtitle=1"}},
    };
    return cases;
}

TEST(RemoteControlParsers, ReadEveryCommandAsAnIndependentImplementationWritesIt) {
    std::vector<std::string> lines;
    // Each packet gets its own sequence number, from 1000 upwards. The parsers do not report it,
    // so it has no part in the expected words.
    u32 sequence = 1000;
    for (const Incoming& c : incoming()) lines.push_back(std::string("rc ") + c.name + " " +
                                                         std::to_string(sequence++) + " " + c.values);
    const std::vector<std::string> wires = python_packets(lines);
    // The loop uses one index for both lists, so a missing packet must end the test here instead
    // of pairing answers with the wrong rows.
    ASSERT_EQ(wires.size(), incoming().size());
    for (size_t i = 0; i < wires.size(); ++i) {
        const Incoming& c = incoming()[i];
        SCOPED_TRACE(c.name);
        u16 command = 0;
        const Parsed parsed = parse_wire(c.name, wires[i], &command);
        EXPECT_EQ(parsed.result, c.expected.result);
        EXPECT_EQ(parsed.fields, c.expected.fields);
        // The library's command names carry the suffix "_CODE", except BOX_QUERY_SERVER_ADDR_RESP,
        // which has none. The number read from the head is checked through its name, so this fails
        // if python and the library disagree about a command's code.
        EXPECT_STREQ(rc_cmd_name(command), (std::string(c.name) + (std::string(c.name) == "BOX_QUERY_SERVER_ADDR_RESP"
                                                                       ? ""
                                                                       : "_CODE"))
                                               .c_str());
    }
}

// Plain bodies from python, without head.
std::map<std::string, std::string> bodies(const std::vector<std::pair<std::string, std::string>>& values) {
    // Unlike "rc", the "rc_plain" form gives packets that are not enciphered, so they can be cut
    // at any byte without breaking the decoding.
    std::vector<std::string> lines;
    for (const auto& v : values) lines.push_back("rc_plain " + v.first + " 0 " + v.second);
    const std::vector<std::string> packets = python_packets(lines);
    std::map<std::string, std::string> out;
    // Drops the 20-byte head. The result is keyed by command name, so a second body for the same
    // command would replace the first. If python returns too few packets the name is simply
    // absent, and the later at() throws.
    for (size_t i = 0; i < packets.size() && i < values.size(); ++i) out[values[i].first] = packets[i].substr(20);
    return out;
}

TEST(RemoteControlParsers, BodiesThatEndEarlyReadAsZeroAndFailByCommand) {
    // Complete bodies whose fields are nearly all non-zero, so that a 0 in a cut body's words
    // shows a missing field and not one that was sent as 0.
    const std::map<std::string, std::string> full = bodies({
        {"REMOTE_CTRL_RESP", "{'result': 1, 'text': b'', 'active_key': b'KEY', 'user_id': 99, 'user_name': b'n'}"},
        {"SETTING_REQ",
         "{'request_no': 12, 'download_limit': 500, 'upload_limit': 50, 'max_running_tasks': 3, 'auto_nimbo': 1, "
         "'auto_high_speed_channel': 1, 'period_start': 10, 'period_end': 20, 'server_time': 0x41414141, "
         "'auto_subtitle': 1}"},
        {"BOX_BIND_SUCCESS_NOTICE", "{'user_id': 5, 'user_name': b'bob'}"},
        {"BOX_UNBIND_RESP", "{'result': 4, 'text': b'', 'active_key': b'AK'}"},
        {"BOX_QUERY_SERVER_ADDR_RESP", "{'server_address': b'10.0.0.1', 'server_port': 8000}"},
        {"TASK_LIST_WAKE_UP", "{'user_id': 7, 'jump_key': b'JK', 'vip_level': 3}"},
        {"TASK_START_REQ", "{'task_ids': [1, 2], 'request_no': 3}"},
        {"ADD_NIMBO_RESOURCE_REQ", "{'request_no': 9, 'url': b'u', 'ref_url': b'r', 'cookie': b'cookie'}"},
        {"TASK_NEW_REQ", "{'url': b'http://a/', 'file_name': b'n', 'directory': b'C:/', 'request_no': 4}"},
        {"BT_TASK_NEW_REQ", "{'directory': b'C:/', 'torrent': b'tt', 'indexes': [1], 'request_no': 5}"},
        {"TASK_DELETE_REQ", "{'task_ids': [8], 'request_no': 6, 'delete_files': 1, 'recycle': 1}"},
        {"OPEN_NIMBO_CHANNEL_REQ", "{'request_no': 8, 'task_id': 13, 'open': 1}"},
        {"BOX_SPACE_REQ", "{'request_no': 11, 'paths': [b'C:/a', b'D:/bb']}"},
        {"TASK_PROCESS_RESP", "{'result': 2, 'text': b'', 'interval': 5}"},
    });
    struct Case {
        const char* name;
        // Written as a sum of field widths in wire order; a text is a 4-byte length word and then
        // its bytes. For the first row, 4 result + 4 empty text + 4 and 3 for "KEY" + 5 of the
        // user id's 8 bytes = 20.
        u32 keep;  // bytes of the full body kept
        Parsed expected;
        const char* why;
    };
    // A cut field reads as 0 and is not filled with the bytes that remain. In the SETTING_REQ row
    // three bytes of the server time are left, each 0x41, so a parser that went on to read the
    // next flag from them would show subtitle=65. In the TASK_START_REQ row two ids need 16 bytes
    // and only 11 are left, so no id is kept, not even the whole first one.
    const std::vector<Case> cases = {
        // Accepted short: the missing fields are 0.
        {"REMOTE_CTRL_RESP", 4 + 4 + 4 + 3 + 5, {0, "result=1 key=KEY/3 user=0 name=/0"}, "ends inside the user id"},
        {"REMOTE_CTRL_RESP", 0, {0, "result=0 key=/0 user=0 name=/0"}, "an empty body"},
        {"SETTING_REQ", 4 + 4 + 4 + 3 + 4 + 4 + 3,
         {0, "req=12 down=500 up=50 max=3 nimbo=1 hsc=1 period=10-20 time=0 subtitle=0"},
         "ends inside the server time: the flag after it is not read from its bytes"},
        {"BOX_BIND_SUCCESS_NOTICE", 8 + 4 + 2, {0, "user=5 name="}, "the name's bytes cut short"},
        {"BOX_UNBIND_RESP", 4 + 4, {0, "result=4 key="}, "the key missing"},
        // Failed at the first missing field.
        {"BOX_QUERY_SERVER_ADDR_RESP", 4 + 4 + 8 + 1, {1424, "result=0 address=10.0.0.1 port=0"}, "half a port"},
        {"TASK_LIST_WAKE_UP", 8 + 4 + 2, {1424, "user=7 key=JK vip=0"}, "the VIP level missing"},
        {"TASK_START_REQ", 4 + 8 + 3, {1424, "ids=[] req=0"}, "the ids run out: nothing sized for them"},
        {"ADD_NIMBO_RESOURCE_REQ", 4 + 5 + 5 + 4 + 2, {1424, "req=9 url=u ref=r cookie="}, "the cookie cut short"},
        // Failed when the last field is missing.
        {"TASK_NEW_REQ", 4 + 9 + 4 + 4 + 1 + 4 + 3 + 2, {1424, "url=9:http://a/ ref= name=1 dir=3:C:/ req=0"},
         "the request number cut short"},
        {"BT_TASK_NEW_REQ", 4 + 3 + 4 + 4 + 2, {1424, "dir=3:C:/ torrent=tt indexes=[] req=0"},
         "the torrent takes every byte left"},
        {"TASK_DELETE_REQ", 4 + 8 + 4 + 1, {1424, "ids=[8] req=6 files=1 recycle=0"}, "the recycle flag missing"},
        {"OPEN_NIMBO_CHANNEL_REQ", 4 + 8, {1424, "req=8 task=13 open=0"}, "the open flag missing"},
        {"BOX_SPACE_REQ", 4 + 4 + 8 + 4 + 2, {1424, "req=11 paths=[]"}, "the last directory cut short"},
        {"TASK_PROCESS_RESP", 4 + 4, {1424, "result=2 interval=0"}, "the interval missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.why);
        const std::string& body = full.at(c.name);
        // substr() accepts a length beyond the end and would quietly return the whole body, so a
        // wrong sum in the table could test nothing. This stops that.
        ASSERT_LE(c.keep, body.size());
        const Parsed parsed = parsers().at(c.name)(body.substr(0, c.keep));
        EXPECT_EQ(parsed.result, c.expected.result);
        EXPECT_EQ(parsed.fields, c.expected.fields);
        // Shows that the failure above comes from the cut and not from the values in the body.
        EXPECT_EQ(parsers().at(c.name)(body).result, 0) << "the whole body parses";
    }
}

TEST(RemoteControlParsers, TextsStayInTheirRooms) {
    struct Case {
        const char* name;
        std::string values;
        Parsed expected;
        const char* why;
    };
    // An oversized text meets one of two rules. A new task's URL, name or directory is dropped
    // whole and the parse fails, yet reading goes on, so the request number is still there. Keys,
    // user names, addresses and space directories are cut to their room and the parse succeeds.
    // The first row sits exactly on the limits: 9 + 2038 = 2047 bytes of URL. In the key row,
    // going on after 8 of the 12 key bytes would put "IJKL" into the user id.
    const std::vector<Case> cases = {
        {"TASK_NEW_REQ", "{'url': b'http://h/' + b'u' * 2038, 'file_name': b'n' * 1024, 'directory': b'd' * 4095, "
                         "'request_no': 1}",
         {0, "url=2047:http://h/uuuuuuuuuuu ref= name=1024 dir=4095:dddddddddddddddddddd req=1"}, "every text at its limit"},
        {"TASK_NEW_REQ", "{'url': b'u' * 2048, 'ref_url': b'r', 'directory': b'C:/', 'request_no': 2}",
         {DT_ERR_BAD_URL, "url=0: ref=r name=0 dir=3:C:/ req=2"}, "a URL over 2047 bytes"},
        {"TASK_NEW_REQ", "{'url': b'http://a/', 'file_name': b'n' * 1025, 'directory': b'C:/', 'request_no': 3}",
         {DT_ERR_BAD_PATH, "url=9:http://a/ ref= name=0 dir=3:C:/ req=3"}, "a name over 1024 bytes"},
        {"TASK_NEW_REQ", "{'url': b'http://a/', 'directory': b'd' * 4096, 'request_no': 4}",
         {DT_ERR_BAD_PATH, "url=9:http://a/ ref= name=0 dir=0: req=4"}, "a directory over 4095 bytes"},
        {"BT_TASK_NEW_REQ", "{'directory': b'C:/', 'second': b's' * 4096, 'torrent': b't', 'indexes': [2], "
                            "'request_no': 5}",
         {DT_ERR_BAD_PATH, "dir=3:C:/ torrent=t indexes=[2] req=5"}, "the second text over 4095 bytes"},
        {"REMOTE_CTRL_RESP", "{'result': 0, 'text': b'x' * 40, 'active_key': b'ABCDEFGHIJKL', 'user_id': 0, "
                             "'user_name': b'N' * 40}",
         {0, "result=0 key=ABCDEFGH/8 user=0 name=NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN/32"},
         "cut to 8 and 32; the user id is read after the whole key, so the box stays unbound"},
        {"BOX_QUERY_SERVER_ADDR_RESP", "{'server_address': b'a' * 200, 'server_port': 443}",
         {0, "result=0 address=" + std::string(127, 'a') + " port=443"}, "an address over 127 bytes"},
        {"BOX_SPACE_REQ", "{'request_no': 1, 'paths': [b'p' * 5000, b'D:/']}",
         {0, "req=1 paths=[4096:pppppppppppp,3:D:/]"}, "a directory cut to 4096; the next read after it whole"},
        {"BOX_SPACE_REQ", "{'request_no': 2, 'paths': [b'C:/'] * 8}",
         {0, "req=2 paths=[3:C:/,3:C:/,3:C:/,3:C:/,3:C:/,3:C:/]"}, "at most six directories read"},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) lines.push_back(std::string("rc_plain ") + c.name + " 0 " + c.values);
    const std::vector<std::string> packets = python_packets(lines);
    ASSERT_EQ(packets.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.why);
        // Skips the 20-byte head, which rc_plain packets still carry, since the parsers take the
        // body alone.
        const Parsed parsed = parsers().at(c.name)(packets[i].substr(20));
        EXPECT_EQ(parsed.result, c.expected.result);
        EXPECT_EQ(parsed.fields, c.expected.fields);
    }
}

TEST(RemoteControlParsers, HostileCountsAreRefusedBeforeAnythingIsSized) {
    // The explicit length of 4 keeps zero bytes, which building a string from a plain C string
    // would cut off.
    auto u32_bytes = [](u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    ScopedEmbedder embedder;
    CountingAllocator::install(embedder);
    struct Case {
        const char* name;
        std::string body;
        Parsed expected;
    };
    // The counts are picked to go wrong in careless arithmetic. 0x80000000 ids of 8 bytes come to
    // 0 in 32 bits and would seem to fit in any body; 0xFFFFFFFF is -1 when taken as signed. In
    // the torrent row three empty texts come first, so the parser reaches the index count with
    // only 4 bytes left.
    const std::vector<Case> cases = {
        {"TASK_START_REQ", u32_bytes(0x80000000u) + std::string(64, '\1'), {1424, "ids=[] req=0"}},
        {"TASK_DELETE_REQ", u32_bytes(0xFFFFFFFFu) + std::string(16, '\1'), {1424, "ids=[] req=0 files=0 recycle=0"}},
        {"BT_TASK_NEW_REQ", u32_bytes(0) + u32_bytes(0) + u32_bytes(0) + u32_bytes(0x80000000u) + u32_bytes(1),
         {1424, "dir=0: torrent= indexes=[] req=0"}},
        {"TASK_NEW_REQ", u32_bytes(0xFFFFFFF0u) + "http://", {1424, "url=0: ref= name=0 dir=0: req=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is cleared for each row, so an allocation made in one case is not charged to
        // the next.
        CountingAllocator::reset();
        const Parsed parsed = parsers().at(c.name)(c.body);
        EXPECT_EQ(parsed.result, c.expected.result);
        EXPECT_EQ(parsed.fields, c.expected.fields);
        // The error code alone would not show when the refusal came. A count of 0 shows that the
        // number was compared with the bytes left before any memory was asked for.
        EXPECT_EQ(CountingAllocator::allocations.load(), 0u);
    }
}

}  // namespace
}  // namespace kxm_test
