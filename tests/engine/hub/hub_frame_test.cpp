// The hub frame: the reserve block as servers read it, the POST head, a whole request as the
// builders make it, where an answer ends in the received bytes, and where its answer code sits.
#include "engine/hub/hub_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/hub/hub_errors.h"
#include "engine/hub/res_query.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::TempDir;
using kxm_test::to_hex;

// Little-endian field writer for fixtures.
struct Bytes {
    std::vector<u8> data;
    Bytes& u8_(u32 v) {
        data.push_back(static_cast<u8>(v));
        return *this;
    }
    // Low byte first, and u8_ keeps just eight bits of what it gets, so no masking is needed here:
    // 4002 (0x0FA2) goes out as A2 0F.
    Bytes& u16_(u32 v) { return u8_(v).u8_(v >> 8); }
    Bytes& u32_(u32 v) { return u16_(v & 0xFFFF).u16_(v >> 16); }
    Bytes& text(const std::string& s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& zeros(size_t n) {
        data.insert(data.end(), n, 0);
        return *this;
    }
};

// Settings of two hubs, read through the module's own reader.
class HubFrame : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    // The order matters: the file has to exist and its folder be set before the settings are
    // loaded, and the hub entries are picked out of the loaded settings last.
    void SetUp() override {
        ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"),
                                         "res_query_setting.shub_addr=127.0.0.1\n"
                                         "res_query_setting.shub_port=8081\n"
                                         "res_query_setting.phub_addr=localhost\n"
                                         "res_query_setting.phub_port=70000\n"));
        ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS);
        ASSERT_EQ(settings_initialize(), SUCCESS);
        ASSERT_EQ(init_res_query_setting(), SUCCESS);
    }
    // Undoes SetUp while the folder still exists: dir_ is a member, so it is destroyed after
    // TearDown has run, and each test gets a new one.
    void TearDown() override {
        settings_uninitialize();
        setting_cfg_dir(nullptr);
    }
    TempDir dir_;
};

TEST_F(HubFrame, ReserveBlockEndsFourBytesShortAndIsBuiltOnce) {
    const u8* block = nullptr;
    u32 length = 0;
    ASSERT_EQ(build_reservce_60ver(&block, &length), SUCCESS);
    // L = 8 + 10 + 12; the version text "2.215.3.50" loses its last four characters.
    Bytes expected;
    // The 34 bytes are the 4-byte L and the 30 bytes it counts: three words and the length 8 make
    // 16 with their... 8 characters 24, the length 10 makes 28, and six characters of text remain.
    expected.u32_(30).u32_(0).u32_(339967).u32_(8).text("20000215").u32_(10).text("2.215.");
    EXPECT_EQ(length, 34u);
    EXPECT_EQ(to_hex(block, length), to_hex(expected.data));

    const u8* again = nullptr;
    u32 again_length = 0;
    ASSERT_EQ(build_reservce_60ver(&again, &again_length), SUCCESS);
    // Pointers are compared because a rebuilt block would hold the same bytes. All callers share
    // this one block, so none of them may free or change it.
    EXPECT_EQ(again, block) << "later requests reuse the first build";
    EXPECT_EQ(again_length, length);
}

TEST_F(HubFrame, PostHeadNamesTheKindsServer) {
    char head[HUB_HTTP_HEAD_AREA];
    u32 length = 0;
    ASSERT_EQ(build_http_header(HUB_KIND_SHUB, 60, nullptr, 0, head, sizeof(head), &length), SUCCESS);
    // The string is built from the returned length, so the test does not depend on a terminating
    // zero, and the length must leave out any such zero.
    EXPECT_EQ(std::string(head, length),
              "POST http://127.0.0.1:8081/ HTTP/1.1\r\n"
              "Host: 127.0.0.1:8081\r\n"
              "Content-Length: 60\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Connection: Close\r\n"
              "User-Agent: Mozilla/4.0\r\n"
              "Accept: */*\r\n\r\n");
    // The settings give this kind port 70000, which does not fit 16 bits: 70000 - 65536 = 4464,
    // and both the POST line and the Host line must show that value.
    ASSERT_EQ(build_http_header(HUB_KIND_PHUB, 76, nullptr, 0, head, sizeof(head), &length), SUCCESS);
    EXPECT_EQ(std::string(head, length).substr(0, 60),
              "POST http://localhost:4464/ HTTP/1.1\r\nHost: localhost:4464\r\n")
        << "a 32-bit port setting is used as u16";
    // A node device has no address in the settings, so the host and port passed by the caller go
    // into the head.
    ASSERT_EQ(build_http_header(HUB_KIND_DPHUB_NODE, 28, "node.example", 9000, head, sizeof(head), &length), SUCCESS);
    EXPECT_EQ(std::string(head, length).substr(0, 37), "POST http://node.example:9000/ HTTP/1");

    // Kinds 6, 7, 8 and 11 have no settings stem in kKeyStems, and 16 lies past its last entry, so
    // there is no server to name and the call must fail.
    for (u32 kind : {6u, 7u, 8u, 11u, 16u})
        EXPECT_EQ(build_http_header(kind, 28, nullptr, 0, head, sizeof(head), &length), -1) << kind;
    EXPECT_EQ(build_http_header(HUB_KIND_DPHUB_NODE, 28, nullptr, 0, head, sizeof(head), &length), -1);
    // The POST line alone takes 38 bytes, so a 40-byte area ends inside the Host line. The result
    // must be an error, not a shortened head.
    EXPECT_EQ(build_http_header(HUB_KIND_SHUB, 28, nullptr, 0, head, 40, &length), -1) << "a head cut short";
}

// The packet is a clear 12-byte head and a body padded to a multiple of 16, with a full extra
// block when it already is one: 32 becomes 48 (60 with the head), 61 becomes 64 (76), and 0
// becomes 16 (28).
TEST_F(HubFrame, RequestIsHeadThenEncipheredPacket) {
    struct Case {
        u32 body_length;
        u32 content_length;
    } cases[] = {{32, 60}, {61, 76}, {0, 28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body_length);
        HUB_REQUEST request;
        ASSERT_EQ(hub_request_begin(HUB_KIND_SHUB, nullptr, 0, 54, 77, c.body_length, &request), SUCCESS);
        // Writes exactly the announced number of bytes, which hub_request_finish demands. Counting
        // values make a shifted or swapped byte show up in the comparison below.
        for (u32 i = 0; i < c.body_length; ++i) yb_set_int8(&request.body, &request.remaining, static_cast<char>(i));
        ASSERT_EQ(hub_request_finish(&request), SUCCESS);
        std::string head(reinterpret_cast<char*>(request.buffer), request.head_length);
        EXPECT_NE(head.find("Content-Length: " + std::to_string(c.content_length) + "\r\n"), std::string::npos);
        EXPECT_EQ(request.length, request.head_length + c.content_length) << "Content-Length is what follows";
        u8* packet = request.buffer + request.head_length;
        u32 length = c.content_length;
        // Deciphers in place and lowers length from the padded size to the real one, for example
        // from 60 to 44 for a 32-byte body.
        ASSERT_EQ(vk_aes_decrypt(packet, &length), 0);
        ASSERT_EQ(length, 12 + c.body_length);
        Bytes expected;
        // The third word holds the enciphered body length, padding included, and keeps that value
        // after deciphering: 48 for a 32-byte body, not 32.
        expected.u32_(54).u32_(77).u32_(c.content_length - 12);
        for (u32 i = 0; i < c.body_length; ++i) expected.u8_(i);
        EXPECT_EQ(to_hex(packet, length), to_hex(expected.data));
        hub_request_free(&request);
    }

    HUB_REQUEST unfinished;
    ASSERT_EQ(hub_request_begin(HUB_KIND_SHUB, nullptr, 0, 54, 1, 4, &unfinished), SUCCESS);
    yb_set_int8(&unfinished.body, &unfinished.remaining, 1);
    EXPECT_EQ(hub_request_finish(&unfinished), -1) << "a body shorter than announced is refused";
    // After the refusal the request holds no buffer, which is why no hub_request_free follows
    // here, unlike in the loop above.
    EXPECT_EQ(unfinished.buffer, nullptr);
    HUB_REQUEST nowhere;
    // Without a server to address, the request already fails at begin, before any body could be
    // written.
    EXPECT_EQ(hub_request_begin(HUB_KIND_DHT, nullptr, 0, 54, 1, 4, &nowhere), -1);
}

// An answer: HTTP head, then the 12-byte packet head announcing body_length, then `body_bytes`.
std::vector<u8> answer_bytes(const std::string& http_head, u32 body_length, u32 body_bytes, u32 packet_head_bytes = 12) {
    Bytes b;
    b.text(http_head).u32_(65).u32_(1).u32_(body_length);
    // Cuts the packet head down from 12 bytes when fewer are asked for. With 11, the last byte of
    // the length word is gone, so the length cannot be read yet.
    b.data.resize(http_head.size() + packet_head_bytes);
    b.zeros(body_bytes);
    return b.data;
}

TEST(HubAnswerLocation, CompleteOnlyAtTheAnnouncedTotal) {
    const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";  // 19 bytes
    // The limit applies to the whole answer, not to the body. HTTP head and packet head take 19 +
    // 12 = 31 bytes, so a body of mib - 31 just fits and mib - 30 is one too many.
    const u32 mib = HUB_ANSWER_MAX_TOTAL;
    // The total is known once the packet head is in, even if the body is not: 19 + 12 + 16 = 47.
    // In the wrapping case, 31 + 0xFFFFFFF0 would be 15 in 32 bits, fewer than the 35 bytes
    // received, and the answer would pass for complete.
    struct Case {
        const char* why;
        std::vector<u8> bytes;
        int located;
        u32 total;
    } cases[] = {
        {"head not ended", std::vector<u8>(ok.begin(), ok.end() - 2), HUB_LOCATE_NEED_MORE, 0},
        {"packet head incomplete", answer_bytes(ok, 16, 0, 11), HUB_LOCATE_NEED_MORE, 0},
        {"packet head known", answer_bytes(ok, 16, 0), HUB_LOCATE_NEED_MORE, 47},
        {"whole", answer_bytes(ok, 16, 16), HUB_LOCATE_COMPLETE, 47},
        {"surplus is not part of it", answer_bytes(ok, 16, 21), HUB_LOCATE_COMPLETE, 47},
        {"status not examined", answer_bytes("HTTP/1.1 500 Oops\r\n\r\n", 4, 4), HUB_LOCATE_COMPLETE, 37},
        {"exactly 1 MiB", answer_bytes(ok, mib - 31, 0), HUB_LOCATE_NEED_MORE, mib},
        {"1 MiB and a byte", answer_bytes(ok, mib - 30, 0), RES_QUERY_ERR_TOO_LONG, 0},
        {"length that wraps a u32 total", answer_bytes(ok, 0xFFFFFFF0u, 4), RES_QUERY_ERR_TOO_LONG, 0},
        {"largest length", answer_bytes(ok, 0xFFFFFFFFu, 4), RES_QUERY_ERR_TOO_LONG, 0},
    };
    for (const Case& c : cases) {
        // Both start at 99 so that an expected total of 0 proves the function wrote it, both when
        // the total is still unknown and when the answer is refused.
        u32 head = 99, total = 99;
        EXPECT_EQ(hub_locate_answer(c.bytes.data(), static_cast<u32>(c.bytes.size()), &head, &total), c.located)
            << c.why;
        EXPECT_EQ(total, c.total) << c.why;
        if (c.located == HUB_LOCATE_COMPLETE) {
            EXPECT_GT(head, 0u) << c.why;
        }
    }
}

TEST(HubAnswerLocation, HeadMustEndWithin8KiB) {
    auto head_of = [](size_t size) {
        std::string head = "HTTP/1.1 200 OK\r\nX: ";
        // Pads the header value so that the head is exactly size bytes long, blank line included:
        // 20 bytes of text, size - 24 letters and 4 closing bytes. A size below 24 would wrap the
        // unsigned count.
        head.append(size - head.size() - 4, 'a');
        return head + "\r\n\r\n";
    };
    u32 head = 0, total = 0;
    std::vector<u8> at_limit = answer_bytes(head_of(HUB_ANSWER_HEAD_LIMIT), 0, 0);
    EXPECT_EQ(hub_locate_answer(at_limit.data(), static_cast<u32>(at_limit.size()), &head, &total),
              HUB_LOCATE_COMPLETE);
    // The reported head is the offset of the packet: the blank line counts as part of it, and the
    // packet head begins right after.
    EXPECT_EQ(head, static_cast<u32>(HUB_ANSWER_HEAD_LIMIT));
    // One byte longer, and the answer is refused although its blank line is in the buffer, so the
    // limit holds for finished heads too.
    std::vector<u8> over = answer_bytes(head_of(HUB_ANSWER_HEAD_LIMIT + 1), 0, 0);
    EXPECT_EQ(hub_locate_answer(over.data(), static_cast<u32>(over.size()), &head, &total), RES_QUERY_ERR_TOO_LONG);
    std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(HUB_ANSWER_HEAD_LIMIT, 'a');
    const auto* bytes = reinterpret_cast<const u8*>(endless.data());
    // One byte below the limit the caller is told to go on receiving. At the limit, with no blank
    // line found, it gets an error, so a server that never ends its head cannot keep it waiting.
    EXPECT_EQ(hub_locate_answer(bytes, HUB_ANSWER_HEAD_LIMIT - 1, &head, &total), HUB_LOCATE_NEED_MORE);
    EXPECT_EQ(hub_locate_answer(bytes, HUB_ANSWER_HEAD_LIMIT, &head, &total), RES_QUERY_ERR_TOO_LONG);
}

TEST(HubAnswerCode, SitsWhereTheKindsFamilyPutsIt) {
    // The code sits at 12 + 4 + 2 = 18. From version 60 on, a reserve length and R reserve bytes
    // come before it, which moves it to 22 + R. The announced and real reserve sizes are separate
    // so that a false length can be tested.
    auto shub = [](u32 version, u32 reserve, u32 reserve_bytes, u32 code) {
        Bytes b;
        b.u32_(version).u32_(1).u32_(0).u32_(0).u16_(0);
        if (version >= 60) b.u32_(reserve).zeros(reserve_bytes);
        return b.u16_(code).u8_(1).data;
    };
    // The code directly follows the 12-byte head, two bytes wide for the DPHub kinds and one byte
    // for the others. The return type is deduced as a value, so the vector is copied out before b
    // is gone.
    auto after_head = [](u32 version, bool wide, u32 code) {
        Bytes b;
        b.u32_(version).u32_(1).u32_(0);
        return (wide ? b.u16_(code) : b.u8_(code)).u8_(0).data;
    };
    // Works on its own copy. Cutting at 20 leaves two of the four bytes of the reserve length that
    // starts at 18.
    auto cut = [](std::vector<u8> bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // Same layout as the server hub below version 60, so its code is at 18 as well.
    auto bt = [] {
        Bytes b;
        return b.u32_(54).u32_(1).u32_(0).u32_(0).u16_(0).u16_(4002).u8_(1).data;
    };
    struct Case {
        const char* why;
        u32 kind;
        std::vector<u8> packet;
        int ret;
        u16 code;
    } cases[] = {
        {"server hub below 60: at 18", HUB_KIND_SHUB, shub(54, 0, 0, 2002), 0, 2002},
        {"server hub from 60: behind the reserve (R 5 puts it at 27)", HUB_KIND_SHUB, shub(61, 5, 5, 2022), 0, 2022},
        {"reserve length past the end", HUB_KIND_SHUB, shub(61, 0xFFFFFFF0u, 5, 2022), -1, 0},
        {"reserve length field cut", HUB_KIND_SHUB, cut(shub(61, 0, 0, 2022), 20), -1, 0},
        {"BT hub at 18", HUB_KIND_BT_HUB, bt(), 0, 4002},
        {"DPHub root: u16 at 12", HUB_KIND_DPHUB_ROOT, after_head(2, true, 22), 0, 22},
        {"DPHub node: u16 at 12", HUB_KIND_DPHUB_NODE, after_head(2, true, 74), 0, 74},
        {"peer hub: u8 at 12", HUB_KIND_PHUB, after_head(65, false, 60), 0, 60},
        {"tracker hub", HUB_KIND_TRACKER, after_head(65, false, 236), 0, 236},
        {"config hub", HUB_KIND_CONFIG_HUB, after_head(65, false, 149), 0, 149},
        {"eMule tracker hub", HUB_KIND_EMULE_TRACKER, after_head(1, false, 162), 0, 162},
        {"head only", HUB_KIND_PHUB, std::vector<u8>(12, 0), -1, 0},
        {"eMule hub answers have no code", HUB_KIND_EMULE_HUB, after_head(1, true, 5), -1, 0},
        {"nor does the CDN manager's page", HUB_KIND_CDN_MANAGER, after_head(1, true, 5), -1, 0},
        {"no hub", HUB_KIND_DHT, after_head(1, true, 5), -1, 0},
    };
    for (const Case& c : cases) {
        // Starts at 0, the value the failing cases expect, so a refused packet must not leave a
        // half-read code behind.
        u16 code = 0;
        EXPECT_EQ(hub_answer_code(c.kind, c.packet.data(), static_cast<u32>(c.packet.size()), &code), c.ret) << c.why;
        EXPECT_EQ(code, c.code) << c.why;
    }
}

}  // namespace
