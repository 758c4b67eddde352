// test-labels: unit
// The server.met reader over files built by the stand-in's writer (tests/support/ed2k_server.py,
// from the file's layout): both versions, the refused one, records cut short or repeated, tags the
// reader does not know, long names, counts beyond the records and the size bounds; the file's
// place from the settings. Every server and tag record goes back to its pool.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/emule/emule_errors.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_server_list.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/settings.h"
#include "tests/engine/emule/emule_test_env.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::from_hex;

// The stand-in's writers, with a name tag and a UDP-flags tag at hand.
std::string stand_in(const std::string& code) {
    return kxm_test::ed2k_python("def name(t): return (b'\\x01', c.STRING, t.encode())\n"
                                 "def flags(v): return (b'\\x92', c.U32, v)\n" + code);
}

// One server as the test writes it: "203.0.113.1:4242 name flags".
std::vector<std::string> servers_of(SET* set) {
    std::vector<std::string> out;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) {
        const auto* server = static_cast<EMULE_SERVER*>(n->element);
        in_addr address = {};
        address.s_addr = server->ip;
        out.push_back(std::string(inet_ntoa(address)) + ":" + std::to_string(server->port) + " " + server->name + " " +
                      std::to_string(server->udp_flags));
    }
    return out;
}

class ServerList : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    void SetUp() override {
        ASSERT_EQ(emule_init_memory_slab(), SUCCESS);
        emule_server_set_init(&set_);
    }
    void TearDown() override {
        emule_server_set_clear(&set_);
        EXPECT_EQ(emule_pool_live_count(EMULE_POOL_SERVER), 0u);
        EXPECT_EQ(emule_pool_live_count(EMULE_POOL_TAG), 0u);
        emule_uninit_memory_slab();
    }
    SET set_;
};

struct Row {
    const char* why;
    std::string python;  // an expression giving the file's bytes
    int result;
    std::vector<std::string> servers;  // in address order
};

TEST_F(ServerList, ReadsWhatItCanAndStopsWhereTheFileGoesWrong) {
    const std::string two = "[('203.0.113.9', 4661, [name('nine'), flags(0x21)]), ('203.0.113.1', 4242, [name('one')])]";
    const std::vector<Row> rows = {
        {"version 0x0E, kept in address order", "s.server_met(" + two + ")", SUCCESS,
         {"203.0.113.1:4242 one 0", "203.0.113.9:4661 nine 33"}},
        {"version 0xE0 the same", "s.server_met(" + two + ", 0xE0)", SUCCESS,
         {"203.0.113.1:4242 one 0", "203.0.113.9:4661 nine 33"}},
        {"version 0x0F refused", "s.server_met(" + two + ", 0x0F)", ERR_EMULE_BAD_PROTOCOL, {}},
        {"a record cut short is not added",
         "s.server_met([('10.1.2.3', 1, [name('a')]), ('10.1.2.4', 2, [name('b'), flags(1)])])[:-3]",
         ERR_BUFFER_TOO_SMALL, {"10.1.2.3:1 a 0"}},
        {"a second record of an address keeps the first",
         "s.server_met([('10.1.2.3', 1, [name('first')]), ('10.1.2.3', 2, [name('second')]), ('10.1.2.5', 3, [])])",
         SUCCESS, {"10.1.2.3:1 first 0", "10.1.2.5:3  0"}},
        // Read on after the unknown tag's head, the next bytes would pass for a record of 10.1.2.4.
        {"a tag of an unknown type keeps the tags before it and ends the file",
         "bytes([0x0E]) + s.struct.pack('<I', 2) + s.ip_bytes('10.1.2.3') + s.struct.pack('<HI', 1, 3) + "
         "c.encode_tag(*name('a')) + bytes([7, 1, 0, 0x55]) + s.server_met([('10.1.2.4', 2, [])])[5:]",
         -1, {"10.1.2.3:1 a 0"}},
        {"only the first 32 bytes of a name",
         "s.server_met([('10.1.2.3', 1, [name('n' * 40), (b'\\x0b', c.STRING, b'a description')])])", SUCCESS,
         {"10.1.2.3:1 " + std::string(32, 'n') + " 0"}},
        {"a name that is no string and flags that are no u32 are not taken",
         "s.server_met([('10.1.2.3', 1, [(b'\\x01', c.U32, 5), (b'\\x92', c.U16, 0x20)])])", SUCCESS,
         {"10.1.2.3:1  0"}},
        {"a duplicate tag keeps the first", "s.server_met([('10.1.2.3', 1, [name('x'), name('y')])])", SUCCESS,
         {"10.1.2.3:1 x 0"}},
        {"a count larger than the records",
         "bytes([0x0E]) + s.struct.pack('<I', 5) + s.server_met([('10.1.2.3', 1, []), ('10.1.2.4', 2, [])])[5:]",
         ERR_BUFFER_TOO_SMALL, {"10.1.2.3:1  0", "10.1.2.4:2  0"}},
        {"a count of 2^32 - 1 is bounded by the bytes",
         "bytes([0xE0]) + s.struct.pack('<I', 0xFFFFFFFF) + s.server_met([('10.1.2.3', 1, [])])[5:]",
         ERR_BUFFER_TOO_SMALL, {"10.1.2.3:1  0"}},
        {"a tag count beyond the bytes", "bytes([0x0E, 1, 0, 0, 0]) + s.ip_bytes('10.1.2.3') + b'\\x01\\x00' + "
         "s.struct.pack('<I', 1000000)", ERR_BUFFER_TOO_SMALL, {}},
        {"the version alone", "bytes([0x0E])", ERR_BUFFER_TOO_SMALL, {}},
        {"a record reaching past the first MiB is not read",
         "s.server_met([('10.1.2.3', 1, []), ('10.1.2.4', 2, [(bytes([0x0b, i]), c.STRING, b'd' * 65000) "
         "for i in range(17)])])",
         ERR_BUFFER_TOO_SMALL, {"10.1.2.3:1  0"}},
    };
    std::string program = "for b in [\n";
    for (const Row& row : rows) program += "  " + row.python + ",\n";
    program += "]:\n  print(b.hex())\n";
    std::istringstream files(stand_in(program));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::string hex;
        ASSERT_TRUE(std::getline(files, hex));
        const std::vector<u8> bytes = from_hex(hex);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(emule_server_met_read(&set_, bytes.data(), static_cast<u32>(bytes.size())), row.result);
        EXPECT_EQ(servers_of(&set_), row.servers);
        emule_server_set_clear(&set_);
    }
}

// A file of more servers than are kept: the first 1024 addresses read; the UDP queries go to each.
TEST_F(ServerList, KeepsAtMostTheBoundOfServers) {
    const std::string hex = stand_in(
        "print(s.server_met([('10.%d.%d.1' % (i // 256, i % 256), 4000 + i, []) for i in range(1100)]).hex())");
    const std::vector<u8> bytes = from_hex(hex);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(emule_server_met_read(&set_, bytes.data(), static_cast<u32>(bytes.size())), SUCCESS);
    EXPECT_EQ(set_size(&set_), static_cast<u32>(EMULE_SERVERS_MAX));
    EXPECT_NE(emule_server_set_find(&set_, inet_addr("10.3.255.1")), nullptr) << "record 1023";
    EXPECT_EQ(emule_server_set_find(&set_, inet_addr("10.4.0.1")), nullptr) << "record 1024";
}

// The file comes from the settings' system folder, or from the engine's cfg folder; the loader
// reads it (only reading: the file is the same afterwards) and a missing file leaves the set empty.
TEST_F(ServerList, FileOfTheSystemFolder) {
    kxm_test::TempDir dir;
    ASSERT_EQ(setting_cfg_dir(dir.path().c_str()), SUCCESS);
    ASSERT_EQ(settings_initialize(), SUCCESS);
    char path[SETTINGS_PATH_SIZE] = "";
    ASSERT_EQ(emule_server_met_path(path, sizeof path), SUCCESS);
    EXPECT_STREQ(path, "../cfg/server.met") << "no system folder set";
    ASSERT_EQ(settings_set_str_item("system.system_path", dir.path().c_str()), SUCCESS);
    ASSERT_EQ(emule_server_met_path(path, sizeof path), SUCCESS);
    EXPECT_EQ(std::string(path), dir.file("server.met"));
    ASSERT_EQ(settings_set_str_item("system.system_path", (dir.path() + "/").c_str()), SUCCESS);
    ASSERT_EQ(emule_server_met_path(path, sizeof path), SUCCESS);
    EXPECT_EQ(std::string(path), dir.file("server.met")) << "no second '/'";

    EXPECT_NE(emule_server_met_load(&set_, path), SUCCESS) << "no file yet";
    EXPECT_EQ(set_size(&set_), 0u);
    const std::vector<u8> bytes = from_hex(stand_in("print(s.server_met([('203.0.113.1', 4242, [name('one')])]).hex())"));
    ASSERT_TRUE(kxm_test::write_file(path, bytes));
    EXPECT_EQ(emule_server_met_load(&set_, path), SUCCESS);
    EXPECT_EQ(servers_of(&set_), std::vector<std::string>{"203.0.113.1:4242 one 0"});
    EXPECT_EQ(kxm_test::read_file_bytes(path), bytes);
    settings_uninitialize();
    setting_cfg_dir(nullptr);
}

}  // namespace
