// test-labels: unit slow
// test-timeout: 300
// The eMule task through the real engine start (kx_init): the engine API's create checks, the task
// rules (duplicates, a finished file already there, a given name, a task whose source is gone),
// the KAD source handler's rules and the eMule hub's answer as the task takes it. The hub answers
// are built here byte by byte from their layout.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "engine/connect/connect_manager.h"
#include "engine/emule/emule_hub_query.h"
#include "engine/task/emule_task.h"
#include "engine/task/emule_task_query.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/task_manager.h"
#include "tests/engine/emule/emule_task_env.h"
#include "tests/engine/emule/emule_test_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::on_engine;
using kxm_test::wait_until;

// Sixteen bytes, the length of an ed2k file hash. No data written in these tests is made to match
// it, so it serves the tests that look at a task's rules and not at a finished download.
const std::vector<u8> kHash = kxm_test::from_hex("0123456789abcdef0123456789abcdef");

// The engine is not started by the fixture: each test calls start_engine first, before any other
// engine call. save_ is new for each test, so a file left by one test cannot count as already
// present in another.
class EmuleTask : public EngineTest {
protected:
    // The settings are written before kx_init so that they are in place when the engine starts.
    // The function returns void because the ASSERT macros need it; a failed one leaves this
    // helper, not the calling test.
    void start_engine(const std::string& extra = "") {
        // No server, KAD or hubs: the rules below are the task's own.
        ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"),
                                         "emule.enable_server=0\nemule.enable_kad=0\nemule.enable_p2sp=0\n" + extra));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }
    // The lookup runs through on_engine because the task table belongs to the engine. The cast
    // relies on a TASK standing at the start of each EMULE_TASK. The pointer is borrowed and must
    // not be used after kx_delete_task.
    EMULE_TASK* task_of(u32 id) {
        TASK* task = nullptr;
        on_engine([&] { return tm_get_task_by_id(id, &task); });
        return reinterpret_cast<EMULE_TASK*>(task);
    }
    // Two calls without arguments name the same file, which the duplicate test relies on. A
    // different name alone does not make it another file: the tasks are told apart by hash.
    std::string link(u64 size = 100, const std::vector<u8>& hash = kHash, const std::string& name = "e.bin") {
        return kxm_test::ed2k_link_of(name, size, hash);
    }
    kxm_test::TempDir save_;
};

TEST_F(EmuleTask, CreateChecksOfTheEngineApi) {
    start_engine();
    const std::string good = link();
    const std::string path = save_.path() + "/";
    // The long texts lie just past what is taken: 2049 against 2048 for the link, 4097 against
    // 4096 for the path.
    const std::string long_link(2049, 'x');
    const std::string long_path(4097, 'p');
    const std::string long_name(1016, 'n');
    u32 id = 0;
    // Each row spoils one argument and keeps the others good, so the code that comes back belongs
    // to that argument's check. Lengths go in apart from the texts, which lets one row claim 5
    // characters for the three of "abc".
    struct Case {
        const char* what;
        const char* link;
        u32 link_len;
        const char* path;
        u32 path_len;
        const char* name;
        u32 name_len;
        u32* id;
        int expected;
    } cases[] = {
        {"null link", nullptr, 0, path.c_str(), static_cast<u32>(path.size()), nullptr, 0, &id, 4112},
        {"link over 2048", long_link.c_str(), 2049, path.c_str(), static_cast<u32>(path.size()), nullptr, 0, &id, 4112},
        {"null path", good.c_str(), static_cast<u32>(good.size()), nullptr, 0, nullptr, 0, &id, 4112},
        {"path over 4096", good.c_str(), static_cast<u32>(good.size()), long_path.c_str(), 4097, nullptr, 0, &id, 4112},
        {"null id", good.c_str(), static_cast<u32>(good.size()), path.c_str(), static_cast<u32>(path.size()), nullptr,
         0, nullptr, 4112},
        {"name of 1016", good.c_str(), static_cast<u32>(good.size()), path.c_str(), static_cast<u32>(path.size()),
         long_name.c_str(), 1016, &id, 4202},
        {"name length not the text's", good.c_str(), static_cast<u32>(good.size()), path.c_str(),
         static_cast<u32>(path.size()), "abc", 5, &id, 4202},
        {"not a link", "http://x/", 9, path.c_str(), static_cast<u32>(path.size()), nullptr, 0, &id, 20482},
        {"missing folder", good.c_str(), static_cast<u32>(good.size()), "/nonexistent/kxm/", 17, nullptr, 0, &id,
         4201},
    };
    // EXPECT and not ASSERT, so one wrong code does not hide the rows after it.
    for (const Case& c : cases)
        EXPECT_EQ(kx_create_emule_task(c.link, c.link_len, c.path, c.path_len, c.name, c.name_len, c.id), c.expected)
            << c.what;
    // The folder without its "/" is taken; the file lands inside it.
    ASSERT_EQ(kx_create_emule_task(good.c_str(), static_cast<u32>(good.size()), save_.path().c_str(),
                                   static_cast<u32>(save_.path().size()), nullptr, 0, &id),
              SUCCESS);
    EXPECT_STREQ(task_of(id)->data_manager->file_info.file_path, path.c_str());
}

// A task holds its hash only from start to stop. The creates ask for different file names, so a
// 4216 can come only from the hash and not from two tasks writing one file.
TEST_F(EmuleTask, DuplicatesOnlyWhileTheFirstIsStarted) {
    start_engine();
    u32 first = 0, second = 0, third = 0;
    ASSERT_EQ(kxm_test::create_emule_task(link(), save_.path(), "", &first), SUCCESS);
    EXPECT_EQ(kxm_test::create_emule_task(link(), save_.path(), "b.bin", &second), SUCCESS) << "first only created";
    ASSERT_EQ(kx_start_task(first), SUCCESS);
    EXPECT_EQ(kxm_test::create_emule_task(link(), save_.path(), "c.bin", &third), 4216) << "first started";
    // The hash in upper case is the same file.
    std::string upper = link();
    // The whole link is raised, its scheme and name included, so the parser has to take those in
    // either case as well: a text it does not know as a link gives 20482, not 4216. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(kxm_test::create_emule_task(upper, save_.path(), "d.bin", &third), 4216);
    ASSERT_EQ(kx_stop_task(first), SUCCESS);
    EXPECT_EQ(kx_stop_task(first), 4110) << "stopped already";
    // The second task still exists with the same hash, but it was never started and so does not
    // stand in the way.
    EXPECT_EQ(kxm_test::create_emule_task(link(), save_.path(), "e2.bin", &third), SUCCESS) << "first stopped";
}

TEST_F(EmuleTask, AGivenNameReplacesTheLinksAndStaysInTheFolder) {
    start_engine();
    struct Case {
        const char* given;
        // A null expected name means that the exact result is left open and only the absence of a
        // "/" is checked. The empty given name falls back to the link's "e.bin".
        const char* expected;
    } cases[] = {{"mine.iso", "mine.iso"}, {"", "e.bin"}, {"../up.iso", nullptr}};
    for (const Case& c : cases) {
        u32 id = 0;
        ASSERT_EQ(kxm_test::create_emule_task(link(100, kHash), save_.path(), c.given, &id), SUCCESS) << c.given;
        char name[1024] = {};
        // The size goes in as the room in the buffer, by address.
        u32 size = sizeof name;
        ASSERT_EQ(kx_get_task_file_name(id, name, &size), SUCCESS);
        if (c.expected != nullptr)
            EXPECT_STREQ(name, c.expected) << c.given;
        else
            EXPECT_EQ(std::string(name).find('/'), std::string::npos) << name;
        ASSERT_EQ(kx_delete_task(id), SUCCESS);
    }
}

TEST_F(EmuleTask, AFinishedFileCountsOnlyWithTheLinksHash) {
    start_engine();
    // Both files of two parts and a bit: the check reads across part ends.
    const std::vector<u8> data = kxm_test::random_bytes(EMULE_PART_SIZE + 70000, 3);
    const std::string right = save_.file("right.bin");
    ASSERT_TRUE(kxm_test::write_file(right, data));
    const kxm_test::Ed2kHashes& hashes = kxm_test::ed2k_hashes_of(right);
    std::vector<u8> other = data;
    // One bit in the sixth byte of the second part differs. Size and first part still agree with
    // the link, so only hashing past the first part's end can tell the two files apart.
    other[EMULE_PART_SIZE + 5] ^= 1;
    ASSERT_TRUE(kxm_test::write_file(save_.file("other.bin"), other));

    u32 id = 0;
    ASSERT_EQ(kxm_test::create_emule_task(link(data.size(), hashes.file_hash, "right.bin"), save_.path(), "", &id),
              SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return kxm_test::task_info_of(id).state == TASK_STATE_SUCCESS; }, 20000));
    // Zero means that no tracker query was begun, so the success came from the file on disk alone.
    // The second task below shows the same field leaving zero.
    EXPECT_EQ(on_engine([&] { return static_cast<int>(task_of(id)->emule_tracker_state); }), 0) << "no query";
    EXPECT_EQ(kxm_test::task_info_of(id).file_size, data.size());
    ASSERT_EQ(kx_stop_task(id), SUCCESS);  // a started task keeps the hash to itself

    u32 second = 0;
    // This link carries the hash of right.bin but names other.bin, so the file found there has the
    // right size and the wrong hash. With the first task still started, this create would return
    // 4216.
    ASSERT_EQ(kxm_test::create_emule_task(link(data.size(), hashes.file_hash, "other.bin"), save_.path(), "", &second),
              SUCCESS);
    ASSERT_EQ(kx_start_task(second), SUCCESS);
    // The check reads the whole file before the queries start.
    ASSERT_TRUE(wait_until([&] {
        // A null present_check is taken as the end of the check. The field is read through
        // on_engine because the engine changes it while the test polls.
        return on_engine([&] { return task_of(second)->present_check == nullptr ? 1 : 0; }) == 1;
    }, 20000));
    // A file with the wrong hash does not fail the task; it goes on to look for sources.
    EXPECT_EQ(kxm_test::task_info_of(second).state, static_cast<u32>(TASK_STATE_RUNNING));
    EXPECT_NE(on_engine([&] { return static_cast<int>(task_of(second)->emule_tracker_state); }), 0)
        << "the queries follow the check";
    EXPECT_TRUE(kxm_test::read_file_bytes(save_.file("other.bin")) == other) << "left as it was";
}

TEST_F(EmuleTask, ATaskWhoseOnlySourceIsGoneFailsWith130) {
    start_engine();
    u16 port = 0;
    {
        // The listener is there to obtain a real port number. It closes at the end of this block,
        // so the number outlives it and a connection to it is refused.
        kxm_test::LoopbackListener closed;  // the port nobody listens on any more
        port = closed.port();
    }
    u32 id = 0;
    // The link's one source is the only one possible, since server, KAD and hubs are all off.
    ASSERT_EQ(kxm_test::create_emule_task(kxm_test::ed2k_link_of("gone.bin", 5000, kHash,
                                                                 {"127.0.0.1:" + std::to_string(port)}),
                                          save_.path(), "", &id),
              SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    TASK_INFO info{};
    // The wait ends at any state other than running, so a task that ends the wrong way shows up in
    // the state check below and not as a timeout.
    ASSERT_TRUE(wait_until([&] {
        info = kxm_test::task_info_of(id);
        return info.state != TASK_STATE_RUNNING;
    }, 120000));
    EXPECT_EQ(info.state, static_cast<u32>(TASK_STATE_FAILED));
    EXPECT_EQ(info.failure_code, 130u);
}

// The KAD handler: 0xFE is the address in host order, 0xFD the port.
TEST_F(EmuleTask, KadSourcesByTheirTags) {
    start_engine();
    u32 id = 0;
    ASSERT_EQ(kxm_test::create_emule_task(link(), save_.path(), "", &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    EMULE_TASK* task = task_of(id);
    // The memory column is the address as its bytes lie in client_id. 0x01020304 would lie as 4,
    // 3, 2, 1 on a little-endian machine, so expecting 1, 2, 3, 4 shows that the handler turns it
    // to network order. 0x00FFFFFF is the highest low id; swapped first it would read 0xFFFFFF00
    // and pass for an address, so the low-id test must come before the swap. The ports given all
    // differ, so no row repeats an earlier source.
    struct Case {
        const char* what;
        bool has_ip;
        u8 ip_type;
        u32 ip;
        bool has_port;
        u16 port;
        bool added;
        u8 memory[4];
    } cases[] = {
        {"1.2.3.4 in host order", true, EMULE_TAG_TYPE_U32, 0x01020304, true, 4662, true, {1, 2, 3, 4}},
        {"0x00FFFFFF stays a low id and is dropped", true, EMULE_TAG_TYPE_U32, 0x00FFFFFF, true, 4663, false, {}},
        {"no 0xFD", true, EMULE_TAG_TYPE_U32, 0x05060708, false, 0, false, {}},
        {"0xFE not a u32", true, EMULE_TAG_TYPE_U16, 0x0506, true, 4664, false, {}},
        {"no 0xFE", false, 0, 0, true, 4665, false, {}},
    };
    for (const Case& c : cases) {
        // Sources stay in the list from row to row, so only the growth over one call counts.
        const int before = on_engine([&] { return static_cast<int>(task->connect_manager.idle_peer_res_list.size); });
        on_engine([&] {
            kxm_test::ScopedTagList tags;
            EMULE_TAG* tag = nullptr;
            // A tag's name here is a single byte and a closing zero. The cast is needed because
            // 0xFE does not fit a signed char and braces refuse the narrowing.
            const char ip_name[2] = {static_cast<char>(0xFE), 0};
            const char port_name[2] = {static_cast<char>(0xFD), 0};
            if (c.has_ip && c.ip_type == EMULE_TAG_TYPE_U32) emule_create_u32_tag(&tag, ip_name, c.ip);
            if (c.has_ip && c.ip_type == EMULE_TAG_TYPE_U16) emule_create_u16_tag(&tag, ip_name, static_cast<u16>(c.ip));
            if (tag != nullptr) emule_tag_list_add(&tags.list, tag);
            // Without this reset, a row that has no port would add its address tag a second time.
            tag = nullptr;
            if (c.has_port) emule_create_u16_tag(&tag, port_name, c.port);
            if (tag != nullptr) emule_tag_list_add(&tags.list, tag);
            const u8 source_id[16] = {};
            return emule_kad_notify_find_sources(&task->requester, source_id, &tags.list);
        });
        const int after = on_engine([&] { return static_cast<int>(task->connect_manager.idle_peer_res_list.size); });
        EXPECT_EQ(after - before, c.added ? 1 : 0) << c.what;
        // With nothing added, the tail of the list would be an earlier row's source or no source
        // at all.
        if (!c.added || after == before) continue;
        // The list head's prev is the tail, where the new source was appended.
        const auto* source = static_cast<const EMULE_RESOURCE*>(task->connect_manager.idle_peer_res_list.prev->element);
        EXPECT_EQ(memcmp(&source->client_id, c.memory, 4), 0) << c.what;
        EXPECT_EQ(source->port, c.port) << c.what;
    }
}

// ---- the eMule hub's answer ----

// A deciphered 5001 answer: head, u32, u16, code, result, found, then the texts.
struct HubAnswer {
    // The cases fill these fields by position, as in {1, 1, 20, parts, false}, so their order must
    // not change.
    u8 result = 1;
    u32 found = 1;
    u32 aich_length = 20;
    std::vector<u8> parts;
    // Leaves off the last four bytes, so that the answer ends inside its closing fields.
    bool cut = false;
    // Both ids must be 20 bytes long, as their length fields are fixed at 20. A full answer with
    // three part hashes has 21 bytes up to the result, 4 for found, 24 for the AICH, 52 for the
    // parts, 24 for each id and 12 at the end: 161 bytes.
    std::vector<u8> bytes(const std::vector<u8>& cid, const std::vector<u8>& gcid) const {
        std::vector<u8> out(12 + 4 + 2, 0);
        // Numbers go low byte first: 20 becomes 14 00 00 00 in hex.
        auto u32le = [&](u32 v) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
        };
        out.push_back(0x8A);
        out.push_back(0x13);  // the code, not compared
        out.push_back(result);
        // An answer without a record stops early: after 21 bytes for result 0, after 25 for found
        // 0. Neither counts as cut short.
        if (result == 0) return out;
        u32le(found);
        if (found == 0) return out;
        // The length and the bytes that follow always agree, so the row with length 0 is refused
        // for the length itself and not for a broken layout.
        u32le(aich_length);
        for (u32 i = 0; i < aich_length; ++i) out.push_back(static_cast<u8>(0xA0 + i));
        // A length in bytes, not a number of hashes: three parts give 48.
        u32le(static_cast<u32>(parts.size()));
        out.insert(out.end(), parts.begin(), parts.end());
        u32le(20);
        out.insert(out.end(), cid.begin(), cid.end());
        u32le(20);
        out.insert(out.end(), gcid.begin(), gcid.end());
        u32le(0);
        u32le(0);
        if (!cut) u32le(0);
        return out;
    }
};

// The callback gets no pointer of the caller's, so what it hears is kept at file scope.
i32 g_event_id = 0;
i32 g_event = 0;
void on_event(int id, int event) {
    g_event_id = id;
    g_event = event;
}

TEST_F(EmuleTask, TheEmuleHubsAnswerAsTheTaskTakesIt) {
    start_engine();
    ASSERT_EQ(kx_set_notify_event_callback(on_event), SUCCESS);
    // A file of three parts: its part-hash set is kept only when its MD4 is the file hash.
    const std::vector<u8> data = kxm_test::random_bytes(2 * EMULE_PART_SIZE + 1, 5);
    const std::string source = save_.file("source.bin");
    ASSERT_TRUE(kxm_test::write_file(source, data));
    const kxm_test::Ed2kHashes& hashes = kxm_test::ed2k_hashes_of(source);
    // Different fill bytes, so that mixing up the two ids would show.
    const std::vector<u8> cid(20, 0x11), gcid(20, 0x22);
    // Four of the rows fail the query, but only a plain "no record" sets no_record. A malformed
    // answer says nothing about what the hub knows, and the flag decides whether the file is
    // reported as new at completion.
    struct Case {
        const char* what;
        HubAnswer answer;
        u32 state;
        u32 no_record;
        bool mapped;
        bool parts_kept;
    } cases[] = {
        {"mapped with the part hashes", {1, 1, 20, hashes.part_hashes, false}, EMULE_QUERY_ANSWERED, 0, true, true},
        {"mapped, empty part-hash field", {1, 1, 20, {}, false}, EMULE_QUERY_ANSWERED, 0, true, false},
        {"no record (result 0)", {0, 1, 20, {}, false}, EMULE_QUERY_FAILED, 1, false, false},
        {"no record (result 1, found 0)", {1, 0, 20, {}, false}, EMULE_QUERY_FAILED, 1, false, false},
        {"AICH length 0", {1, 1, 0, {}, false}, EMULE_QUERY_FAILED, 0, false, false},
        {"cut short", {1, 1, 20, {}, true}, EMULE_QUERY_FAILED, 0, false, false},
    };
    // Raised while the file name is built, so the first row uses the name f0 but the external id
    // 701. The event check further down uses the same raised value.
    u32 n = 0;
    for (const Case& c : cases) {
        u32 id = 0;
        ASSERT_EQ(kxm_test::create_emule_task(link(data.size(), hashes.file_hash), save_.path(),
                                              "f" + std::to_string(n++), &id),
                  SUCCESS);
        ASSERT_EQ(kx_set_extern_id(id, 700 + n), SUCCESS);
        // Cleared so that an event from an earlier row cannot be read as this row's.
        g_event_id = g_event = 0;
        EMULE_TASK* task = task_of(id);
        std::vector<u8> packet = c.answer.bytes(cid, gcid);
        // The packet goes straight to the handler in its deciphered form, on the engine's side; no
        // hub and no connection take part.
        on_engine([&] {
            return emule_notify_query_emule_info_result(0, packet.data(), static_cast<i32>(packet.size()),
                                                        &task->requester);
        });
        EXPECT_EQ(on_engine([&] { return static_cast<int>(task->emule_info_state); }), static_cast<int>(c.state))
            << c.what;
        EXPECT_EQ(task->hub_has_no_record, c.no_record) << c.what;
        u8 got[20] = {};
        // The gcid can be asked for on a task that was never started; 4211 is the reply while no
        // mapping has been taken.
        EXPECT_EQ(kx_get_task_gcid(id, got), c.mapped ? 0 : 4211) << c.what;
        if (c.mapped) {
            EXPECT_EQ(std::vector<u8>(got, got + 20), gcid) << c.what;
            EXPECT_EQ(g_event_id, static_cast<i32>(700 + n)) << c.what;
            EXPECT_EQ(g_event, 1) << c.what;
        }
        // The mapping and the part hashes are judged apart: an empty part-hash field still leaves
        // a mapped task, only without a valid set.
        EXPECT_EQ(on_engine([&] { return emule_is_part_hash_valid(task->data_manager); }), c.parts_kept ? 1 : 0)
            << c.what;
        ASSERT_EQ(kx_delete_task(id), SUCCESS);
    }
}

// The request's bytes: 80 before enciphering, announced as 92.
TEST(EmuleHubRequest, TheInfoRequestIsFramedForTheEmuleHub) {
    HUB_REQUEST request{};
    // Exactly sixteen characters with no closing zero, so the id has to be read by length.
    const char peer_id[16] = {'P', 'E', 'E', 'R', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B'};
    ASSERT_EQ(emule_build_query_emule_info_cmd(kHash.data(), peer_id, 19456001, &request), SUCCESS);
    // Built by length because the buffer goes on with binary data after the HTTP head.
    const std::string head(reinterpret_cast<const char*>(request.buffer), request.head_length);
    EXPECT_NE(head.find("Content-Length: 92\r\n"), std::string::npos) << head;
    // The body length is 12 less than the 80 bytes before enciphering, while the bytes that really
    // follow the head must equal the announced 92, or the receiver would wait for more or stop too
    // soon.
    EXPECT_EQ(request.body_length, 68u);
    EXPECT_EQ(request.length - request.head_length, 92u);
    hub_request_free(&request);
}

}  // namespace
