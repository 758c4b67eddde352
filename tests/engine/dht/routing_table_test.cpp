// test-labels: unit
// The routing table of an instance in the engine: the node files in both formats checked with the
// python3 reader written from their layout (tests/support/node_file.py), the cap on saved records,
// what loading does with odd files, the self lookup, readiness and the ping queue's bound.
#include "engine/dht/routing_table.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "dht_engine_env.h"

namespace {

using namespace kxm_test;

// What tests/support/node_file.py reads from a node file.
struct NodeFile {
    // Stays false when the tool's output is not JSON, which tells an unreadable result from an
    // empty file.
    bool read = false;
    std::string id;  // hex, empty when shorter than an id
    // The count written in the file's header, which may differ from the number of records; -1
    // means the reader gave none.
    long long count = -1;
    std::vector<std::string> records;  // "address:port:version"
    // What follows the records, as hex.
    std::string tail;
    long long size = 0;
};

std::string node_file_tool() { return "python3 " + source_path("tests/support/node_file.py"); }

// Runs the reader script and turns its JSON output into a NodeFile. Fields the output lacks keep
// their defaults, so callers compare them directly.
NodeFile read_node_file(const char* kind, const std::string& path) {
    NodeFile out;
    const std::string text = run_command(node_file_tool() + " read " + kind + " '" + path + "'");
    json_object* root = json_tokener_parse(text.c_str());
    if (root == nullptr) return out;
    out.read = true;
    json_object* value = nullptr;
    // json-c hands a JSON null back as a null pointer, and building a std::string from that would
    // be undefined, hence the second check here and for the count.
    if (json_object_object_get_ex(root, "id", &value) && value != nullptr) out.id = json_object_get_string(value);
    if (json_object_object_get_ex(root, "count", &value) && value != nullptr) out.count = json_object_get_int64(value);
    if (json_object_object_get_ex(root, "tail", &value)) out.tail = json_object_get_string(value);
    if (json_object_object_get_ex(root, "size", &value)) out.size = json_object_get_int64(value);
    if (json_object_object_get_ex(root, "records", &value)) {
        for (size_t i = 0; i < json_object_array_length(value); ++i) {
            json_object* r = json_object_array_get_idx(value, i);
            // A record is an array of address, port and version. It is joined in the same form
            // nearest_records() uses, so the two lists can be compared as they are.
            out.records.push_back(std::string(json_object_get_string(json_object_array_get_idx(r, 0))) + ":" +
                                  std::to_string(json_object_get_int(json_object_array_get_idx(r, 1))) + ":" +
                                  std::to_string(json_object_get_int(json_object_array_get_idx(r, 2))));
        }
    }
    // Frees the whole tree, including the values fetched above, which are only borrowed; every
    // string has been copied into the result by now.
    json_object_put(root);
    return out;
}

// A negative count leaves the header to the script; giving one makes a header that disagrees with
// the records. The raw bytes are hex, and a record is "address:port", with ":version" after it
// where the version matters.
void write_node_file(const char* kind, const std::string& path, const std::string& id_hex,
                     const std::vector<std::string>& records, int count = -1, const std::string& raw = "") {
    std::string command = node_file_tool() + " write " + kind + " '" + path + "' --id " + id_hex;
    if (count >= 0) command += " --count " + std::to_string(count);
    for (const std::string& r : records) command += " --record " + r;
    if (!raw.empty()) command += " --raw " + raw;
    int status = -1;
    run_command(command, &status);
    ASSERT_EQ(status, 0) << command;
}

class DkRoutingTable : public DhtEngineTest {
protected:
    // The own id, and the entries the table would save, nearest first, as the reader prints them.
    static std::string own_id(DK_INSTANCE instance) {
        // Copied to text on the engine thread, so the test keeps no pointer into a table that may
        // be destroyed later.
        return on_engine_value<std::string>([instance] {
            const K_DISTANCE* id = rt_get_local_id(rt_ptr(instance));
            return to_hex(id->bits, k_distance_length(id));
        });
    }
    // Must be taken while the table still exists: tests that compare it with a saved file call it
    // before destroying the instance.
    static std::vector<std::string> nearest_records(DK_INSTANCE instance, u32 count) {
        return on_engine_value<std::vector<std::string>>([instance, count] {
            ROUTING_TABLE* table = rt_ptr(instance);
            LIST nearest;
            list_init(&nearest);
            // Passed by address as the limit, so a copy is handed over and the caller's count is
            // left alone.
            u32 room = count;
            rt_get_nearest_nodes(table, rt_get_local_id(table), &nearest, &room);
            std::vector<std::string> out;
            // The list is circular with its head as the end mark, so an empty list ends the loop
            // at once.
            for (LIST_NODE* n = nearest.next; n != &nearest; n = n->next) {
                const auto* e = static_cast<const K_NODE*>(n->element);
                char dotted[16] = {};
                // The buffer starts zeroed and its last byte is kept out of the given size, so the
                // text is terminated even at the longest address, 15 characters.
                yb_inet_ntoa(e->ip, dotted, sizeof(dotted) - 1);
                out.push_back(std::string(dotted) + ":" + std::to_string(e->port) + ":" +
                              std::to_string(k_node_version(instance, e)));
            }
            list_clear(&nearest);
            return out;
        });
    }
    // n entries spread evenly over the 32 buckets of level 5 (distance bits 0-4 = i mod 32).
    static void add_spread_entries(DK_INSTANCE instance, u32 n, u16 first_port, u32 first = 0) {
        // Each id is the own id with a pattern flipped in, so the pattern is also its distance.
        // For i = 33 byte 0 is changed by 1 << 3 = 8, which puts it in bucket 1, and byte 2 by 33,
        // which keeps it apart from i = 1 in the same bucket. Bytes 1 and 2 carry i itself, so ids
        // differ for i up to 65535.
        on_engine([=] {
            ROUTING_TABLE* table = rt_ptr(instance);
            const K_DISTANCE* own = rt_get_local_id(table);
            // A later call passes the next free index as first; starting again at 0 would repeat
            // ids already in the table.
            for (u32 i = first; i < first + n; ++i) {
                std::vector<u8> id(own->bits, own->bits + k_distance_length(own));
                id[0] ^= static_cast<u8>((i % 32) << 3);
                id[1] ^= static_cast<u8>(i >> 8);
                id[2] ^= static_cast<u8>(i);
                EXPECT_EQ(add_entry(instance, id, htonl(0x7F000002 + i % 200), static_cast<u16>(first_port + i),
                                    static_cast<u8>(i % 7)),
                          SUCCESS)
                    << i;
            }
            return 0;
        });
    }
    static u32 state(DK_INSTANCE instance) {
        return on_engine_value<u32>([instance] { return rt_ptr(instance)->state; });
    }
    // The hash is fixed, so two owners registered through this would search for the same one; the
    // owner only selects the slot in g_owners.
    int register_kad(int owner) {
        const std::vector<u8> hash = id_of(DK_INSTANCE_KAD, {0x4B}, 0x21);
        return on_engine([&] { return res_query_kad(&g_owners[owner], hash.data(), 1); });
    }
    // After the expected pings it keeps listening for another 150 ms, so a surplus ping makes the
    // result too long instead of going unnoticed.
    static std::vector<std::string> pings(UdpPeer& peer, size_t expected) {
        std::vector<std::string> out;
        for (const UdpDatagram& d : peer.wait_for(expected)) out.push_back(d.bytes);
        for (const UdpDatagram& d : peer.take(150)) out.push_back(d.bytes);
        return out;
    }
};

TEST_F(DkRoutingTable, NodeFilesHoldTheOwnIdAndTheNearestEntriesInBothFormats) {
    start_node("", true);
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    ASSERT_EQ(register_kad(1), SUCCESS);
    struct Case {
        DK_INSTANCE instance;
        const char* kind;
        const char* file;
        long long record_size;
    };
    // A KAD record is one byte longer because it also holds the version; a DHT record is the
    // address and the port.
    const Case cases[] = {{DK_INSTANCE_DHT, "dht", "dht.cfg", 6}, {DK_INSTANCE_KAD, "kad", "kad.cfg", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        add_spread_entries(c.instance, 5, 7000);
        const std::string id = own_id(c.instance);
        // Asks for as many entries as a save may hold, and before the destroy below, which writes
        // the file and removes the table.
        const std::vector<std::string> expected = nearest_records(c.instance, 512);
        ASSERT_EQ(expected.size(), 5u);
        on_engine([&] { return dk_manager_destory(c.instance); });
        const NodeFile file = read_node_file(c.kind, dir_.file(c.file));
        ASSERT_TRUE(file.read);
        EXPECT_EQ(file.id, id);
        EXPECT_EQ(file.count, 5);
        EXPECT_EQ(file.records, expected) << "nearest to the own id first";
        EXPECT_EQ(file.tail, "");
        // The id is counted in hex digits, hence the halving. For the DHT this gives 20 + 4 + 5 *
        // 6 = 54 bytes, for KAD 16 + 4 + 5 * 7 = 55.
        EXPECT_EQ(file.size, static_cast<long long>(id.size() / 2) + 4 + 5 * c.record_size);
    }
}

TEST_F(DkRoutingTable, AtMost512RecordsAreSaved) {
    // 600 entries over 32 buckets put 19 in the fullest, so a bucket size of 64 lets every one in
    // and only the cap on saving can reduce them.
    start_node("dk_setting._dht_bucket_k=64\n");
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    add_spread_entries(DK_INSTANCE_DHT, 600, 10000);
    // Without this check a table that had refused entries could make the 512 below pass for the
    // wrong reason.
    ASSERT_EQ(on_engine_value<u32>([] { return rt_node_count(rt_ptr(DK_INSTANCE_DHT)); }), 600u);
    const std::vector<std::string> expected = nearest_records(DK_INSTANCE_DHT, 512);
    on_engine([] { return dk_manager_destory(DK_INSTANCE_DHT); });
    const NodeFile file = read_node_file("dht", dir_.file("dht.cfg"));
    EXPECT_EQ(file.count, 512);
    EXPECT_EQ(file.records, expected);
    // The id, the count and 512 records of 6 bytes: 3096 in all, so the 88 farthest entries are
    // left out.
    EXPECT_EQ(file.size, 20 + 4 + 512 * 6);
}

TEST_F(DkRoutingTable, LoadingOddFiles) {
    UdpPeer silent;
    const std::string port = std::to_string(silent.port());
    // 40 hex digits, the 20 bytes of a DHT id.
    const std::string stored_id = "0102030405060708090a0b0c0d0e0f1011121314";
    struct Case {
        const char* why;
        std::vector<std::string> records;
        int count;          // -1: the number of records
        std::string raw;    // bytes after the records
        size_t pings;
        bool keeps_id;
    };
    // The second case states 3 records but holds one and the first 3 bytes of another, half of the
    // 6 a record needs. The first states 50 and simply runs out after two.
    const Case cases[] = {
        {"a count larger than the records", {"127.0.0.1:" + port, "127.0.0.1:" + port}, 50, "", 2, true},
        {"a record cut short ends the list", {"127.0.0.1:" + port}, 3, "7f0000", 1, true},
        {"a plain file", {"127.0.0.1:" + port, "127.0.0.1:" + port, "127.0.0.1:" + port}, -1, "", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Written before the engine starts, because the file is read when registering the search
        // creates the table.
        write_node_file("dht", dir_.file("dht.cfg"), stored_id, c.records, c.count, c.raw);
        start_node();
        ASSERT_EQ(register_dht(0, 1), SUCCESS);
        EXPECT_EQ(own_id(DK_INSTANCE_DHT), stored_id);
        // All records name the same silent socket, so the number of pings is the number of records
        // read; repeated addresses are not merged.
        EXPECT_EQ(pings(silent, c.pings).size(), c.pings) << "one ping per record read";
        // Each case needs a fresh engine, or the next file would never be loaded.
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
}

TEST_F(DkRoutingTable, SavingOverALongerFileKeepsItsTail) {
    UdpPeer silent;
    const std::string id = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4";
    std::vector<std::string> records;
    for (int i = 0; i < 10; ++i) records.push_back("127.0.0.1:" + std::to_string(silent.port()));
    write_node_file("dht", dir_.file("dht.cfg"), id, records);
    // Kept as it was before the save: 20 bytes of id, 4 of count and 60 of records.
    const std::vector<u8> before = read_file_bytes(dir_.file("dht.cfg"));
    start_node();
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    // Waiting for all ten pings proves the file was loaded before the table is destroyed.
    EXPECT_EQ(pings(silent, 10).size(), 10u);
    on_engine([] { return dk_manager_destory(DK_INSTANCE_DHT); });  // nobody answered: no entries
    const NodeFile file = read_node_file("dht", dir_.file("dht.cfg"));
    EXPECT_EQ(file.id, id);
    EXPECT_EQ(file.count, 0);
    EXPECT_TRUE(file.records.empty());
    // Offset 24 is the end of id and count. A save without entries writes just those, so the 60
    // bytes behind them are unchanged and the file does not shrink.
    EXPECT_EQ(file.tail, to_hex(before.data() + 24, before.size() - 24)) << "the old records stay behind";
}

TEST_F(DkRoutingTable, FileShorterThanAnIdGivesANewId) {
    // Seven bytes, fewer than the 20 of an id, so there is nothing to take over.
    ASSERT_TRUE(write_file(dir_.file("dht.cfg"), std::string("short!!")));
    start_node();
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    const std::string id = own_id(DK_INSTANCE_DHT);
    EXPECT_EQ(id.substr(0, 6), "454d42") << "EMB, then the MAC's digits";
    on_engine([] { return dk_manager_destory(DK_INSTANCE_DHT); });
    const NodeFile file = read_node_file("dht", dir_.file("dht.cfg"));
    EXPECT_EQ(file.id, id);
    EXPECT_EQ(file.count, 0);
    // Id and count without a record, 20 + 4: the short file has grown to a complete one.
    EXPECT_EQ(file.size, 24);
}

TEST_F(DkRoutingTable, KadRecordsCarryTheVersion) {
    UdpPeer contact;
    // A KAD id has 16 bytes, so 32 hex digits here.
    write_node_file("kad", dir_.file("kad.cfg"), "00112233445566778899aabbccddeeff",
                    {"127.0.0.1:" + std::to_string(contact.port()) + ":5"});
    start_node("", true);
    ASSERT_EQ(register_kad(0), SUCCESS);
    EXPECT_EQ(own_id(DK_INSTANCE_KAD), "00112233445566778899aabbccddeeff");
    // The 5 stored in the record comes back in the ping, which shows that loading passes the
    // version on.
    EXPECT_EQ(pings(contact, 1), std::vector<std::string>{"PING 1 v5"});
}

TEST_F(DkRoutingTable, SelfLookupStartsAtThreeEntries) {
    UdpPeer silent;
    start_node();
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    add_spread_entries(DK_INSTANCE_DHT, 2, silent.port());
    tick(1);
    EXPECT_EQ(state(DK_INSTANCE_DHT), static_cast<u32>(RT_STARTING));
    EXPECT_EQ(on_engine_value<u32>([] { return list_size(&rt_ptr(DK_INSTANCE_DHT)->lookups); }), 0u);
    // Starts at index 2 so the third entry gets a new id; index 0 or 1 would repeat one of the
    // first two.
    add_spread_entries(DK_INSTANCE_DHT, 1, silent.port(), 2);
    tick(1);
    EXPECT_EQ(state(DK_INSTANCE_DHT), static_cast<u32>(RT_SELF_LOOKUP));
    on_engine([] {
        ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_DHT);
        EXPECT_GE(list_size(&table->lookups), 1u);
        // The expectation above does not stop the test, and on an empty list the next element
        // would be the head itself, which holds no lookup.
        if (list_size(&table->lookups) > 0) {
            const auto* self = static_cast<const FIND_NODE_HANDLER*>(table->lookups.next->element);
            EXPECT_EQ(k_distance_compare(&self->target, &table->own_id), 0) << "toward the own id";
        }
        return 0;
    });
}

TEST_F(DkRoutingTable, ReadyAt128EntriesItSavesAndNeverReloads) {
    UdpPeer router, listed;
    start_node("dk_setting._dht_bootstrap_hosts=127.0.0.1:" + std::to_string(router.port()) + ";\n");
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    EXPECT_EQ(router.wait_for(1).size(), 1u) << "pinged at the table's creation";
    // One entry short of the threshold, to show that the table is not ready too early.
    add_spread_entries(DK_INSTANCE_DHT, 127, 20000);
    tick(1);
    EXPECT_NE(state(DK_INSTANCE_DHT), static_cast<u32>(RT_READY));
    add_spread_entries(DK_INSTANCE_DHT, 1, 20000, 127);
    tick(1);
    ASSERT_EQ(state(DK_INSTANCE_DHT), static_cast<u32>(RT_READY));
    // A node file that a reload would read: nobody may ping its node.
    write_node_file("dht", dir_.file("dht.cfg"), std::string(40, 'e'), {"127.0.0.1:" + std::to_string(listed.port())});
    // The table ticked once at creation and twice since: its 24th tick is the node-file step.
    tick(21);
    // Tick 24 is also when a starting table would ping its routers a second time, so the silence
    // checked below covers both the file and the router.
    EXPECT_EQ(on_engine_value<u32>([] { return rt_ptr(DK_INSTANCE_DHT)->tick_count; }), 24u);
    EXPECT_TRUE(listed.take(200).empty());
    EXPECT_TRUE(router.take(100).empty()) << "a ready table pings no router";
    NodeFile file = read_node_file("dht", dir_.file("dht.cfg"));
    // The planted file had a single record and an id of repeated e's; 128 records under the own id
    // can only come from a save.
    EXPECT_EQ(file.count, 128) << "saved instead";
    EXPECT_EQ(file.id, own_id(DK_INSTANCE_DHT));
    // And again 24 ticks later.
    write_node_file("dht", dir_.file("dht.cfg"), std::string(40, 'e'), {});
    // Brings the count to 48. The file planted before it has no records, so 128 again proves a
    // second save.
    tick(24);
    EXPECT_EQ(read_node_file("dht", dir_.file("dht.cfg")).count, 128);
    EXPECT_TRUE(listed.take(100).empty());
}

TEST_F(DkRoutingTable, PingQueueHoldsAtMost151AndReadyTablesTakeOnlyForcedPings) {
    start_node();
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    on_engine([] {
        ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_DHT);
        // All 200 calls are made inside one engine call, so no tick empties the queue between
        // them. The 151st still finds 150 waiting and is taken; from the 152nd on they are
        // dropped, yet the result stays SUCCESS.
        for (u32 i = 0; i < 200; ++i) EXPECT_EQ(rt_ping_node(DK_INSTANCE_DHT, loopback_ip(), 9, 0, 0), SUCCESS);
        EXPECT_EQ(list_size(&table->ping.waiting), 151u) << "dropped once more than 150 wait";
        // Empties the queue, so the sizes checked next count only the pings that follow.
        ph_uninit(&table->ping);
        // Set directly, which spares the test from filling the table with 128 entries.
        table->state = RT_READY;
        // SUCCESS does not mean queued: an unforced ping to a ready table is passed over without
        // an error, and only the queue size tells.
        EXPECT_EQ(rt_ping_node(DK_INSTANCE_DHT, loopback_ip(), 9, 0, 0), SUCCESS);
        EXPECT_EQ(list_size(&table->ping.waiting), 0u);
        EXPECT_EQ(rt_ping_node(DK_INSTANCE_DHT, loopback_ip(), 9, 0, 1), SUCCESS);
        EXPECT_EQ(list_size(&table->ping.waiting), 1u);
        // No KAD search was registered, so that instance has no table and even a forced ping is
        // refused.
        EXPECT_EQ(rt_ping_node(DK_INSTANCE_KAD, loopback_ip(), 9, 0, 1), DK_ERR_NO_ROUTING_TABLE);
        return 0;
    });
}

}  // namespace
