// test-labels: unit concurrency
// The box's eMule identity after the engine's start-up: the hello tags as a peer reads them (the
// python3 codec), with and without the engine's peer id, the nickname from the settings; the
// client software a user hash marks; the designated server.
#include <gtest/gtest.h>

#include <string>

#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_setting.h"
#include "platform/convert.h"
#include "platform/peer_id.h"
#include "tests/engine/emule/emule_test_env.h"
#include "tests/support/engine_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::on_engine;

// The hello tags as written into a hello, decoded by the codec: one line per tag.
std::string hello_tags_seen_by_a_peer() {
    // The list is serialised into 1024 bytes and the cursor moves past what was written, so the
    // distance from the buffer's start is the length to decode, and the unused tail never reaches
    // the codec.
    std::vector<char> buffer(1024);
    u32 written = 0;
    on_engine([&buffer, &written] {
        char* cursor = buffer.data();
        i32 remaining = static_cast<i32>(buffer.size());
        const int ret = emule_tag_list_to_buffer(&emule_get_local_peer()->hello_tags, &cursor, &remaining);
        written = static_cast<u32>(cursor - buffer.data());
        return ret;
    });
    // Hex lets arbitrary tag bytes sit inside the Python source text without quoting or escaping.
    const std::string hex = kxm_test::to_hex(reinterpret_cast<const u8*>(buffer.data()), written);
    // Each line is the name in hex, the type number and the value; byte strings are decoded to
    // text and numbers print as they are, so a number tag named 0x11 with value 60 reads "11 3
    // 60".
    return kxm_test::emule_python("for t in c.decode_tag_list(bytes.fromhex('" + hex +
                                  "'))[0]: print(t[0].hex(), t[1], t[2].decode() if isinstance(t[2], bytes) else t[2])");
}

// Read from the running engine because the expected tag text has to carry whatever port this start
// ended up with.
u16 udp_port() {
    return static_cast<u16>(on_engine([] { return static_cast<int>(emule_get_local_peer()->udp_port); }));
}

using EmuleLocalPeer = EngineTest;

TEST_F(EmuleLocalPeer, HelloTagsInNameOrder) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    EXPECT_EQ(on_engine([] { return static_cast<int>(emule_get_local_client_id()); }), 0);
    // The whole text is compared, so a missing, extra or reordered tag fails; with no settings
    // written there must be no d2 line.
    EXPECT_EQ(hello_tags_seen_by_a_peer(),
              "01 2 [CHN]yourname\n"
              "11 3 60\n"
              "55 2 VeryCD 090304\n"
              "f9 3 " + std::to_string(udp_port()) + "\n"
              "fa 3 603996672\n"   // 0x24004200
              "fb 3 49152\n"       // 0xC000
              "fe 3 16\n");
}

TEST_F(EmuleLocalPeer, PeerIdTagAndNicknameFromTheSettings) {
    // Written before kx_init, so that the start-up that builds the hello tags finds both settings.
    ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"),
                                     "emule.enable_quillon_tag=1\nemule.nickname=box on the shelf\n"));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    char peer_id[PEER_ID_SIZE] = {};
    get_peerid(peer_id, sizeof peer_id);
    EXPECT_EQ(hello_tags_seen_by_a_peer(),
              "01 2 box on the shelf\n"
              "11 3 60\n"
              "55 2 VeryCD 090304\n"
              "d2 2 " + std::string(peer_id) + "\n"  // between 0x55 and 0xF9
              "f9 3 " + std::to_string(udp_port()) + "\n"
              "fa 3 603996672\n"
              "fb 3 49152\n"
              "fe 3 16\n");
}

TEST(EmuleUserIdType, BytesFiveAndFourteenTellTheClient) {
    struct Row {
        u8 five;
        u8 fourteen;
        int type;
    };
    // The last three rows must be unknown: 'O' differs from 'o' only in case, and 13 with 'o'
    // mixes the aMule and eMule marks, so neither byte decides alone.
    const Row rows[] = {
        {14, 'o', EMULE_CLIENT_EMULE}, {13, 'n', EMULE_CLIENT_AMULE}, {'M', 'L', EMULE_CLIENT_MLDONKEY},
        {14, 'O', EMULE_CLIENT_UNKNOWN}, {13, 'o', EMULE_CLIENT_UNKNOWN}, {0, 0, EMULE_CLIENT_UNKNOWN},
    };
    for (const Row& row : rows) {
        // The other fourteen bytes stay zero, so the result can depend only on the two set here.
        u8 hash[16] = {};
        hash[5] = row.five;
        hash[14] = row.fourteen;
        EXPECT_EQ(emule_get_user_id_type(hash), row.type) << int(row.five) << " " << int(row.fourteen);
    }
    EXPECT_EQ(emule_get_user_id_type(nullptr), EMULE_CLIENT_UNKNOWN);
}

TEST_F(EmuleLocalPeer, DesignatedServerNeedsAddressAndPort) {
    struct Row {
        const char* settings;
        int designated;
        const char* ip;
        u16 port;
    };
    // Only the last row designates a server: an address without a port, port 0, a port without an
    // address and a host name in place of a numeric address all give 0.
    const Row rows[] = {
        {"", 0, "", 0},
        {"emule.server_ip=127.0.0.9\n", 0, "", 0},
        {"emule.server_ip=127.0.0.9\nemule.server_port=0\n", 0, "", 0},
        {"emule.server_port=4242\n", 0, "", 0},
        {"emule.server_ip=server.invalid\nemule.server_port=4242\n", 0, "", 0},
        {"emule.server_ip=127.0.0.9\nemule.server_port=4242\n", 1, "127.0.0.9", 4242},
    };
    // Each row gets a full start and stop, with its settings in place before the start.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings);
        ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"), row.settings));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        u32 ip = 0;
        u16 port = 0;
        EXPECT_EQ(on_engine([&ip, &port] { return emule_designate_server(&ip, &port); }), row.designated);
        // The outputs are compared only when a server is designated; what they hold otherwise is
        // left open.
        if (row.designated == 1) {
            EXPECT_EQ(ip, yb_inet_addr(row.ip));
            EXPECT_EQ(port, row.port);
        }
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
}

}  // namespace
