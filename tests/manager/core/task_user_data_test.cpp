// User-data blobs as a disk brings them: the validity rule, the item walk and the 40-byte resource
// record, from hex fixtures written the way the stored files hold them (the same bytes on every
// build, so this runs alike on x86-64 and 32-bit ARM).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/core/task_list_errors.h"
#include "manager/core/task_user_data.h"
#include "platform/errors.h"
#include "tests/support/test_support.h"

namespace {

std::vector<u8> hex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    return kxm_test::from_hex(digits);
}

TEST(UserDataBlob, ValidityRule) {
    struct Case {
        const char* blob;
        int valid;
        const char* why;
    } cases[] = {
        {"0000 ffff 0000 0100 0000 0000", 1, "one empty item: 12 bytes"},
        {"0000 ffff 0000 0100 0000 0300 616263", 1, "one item of 3 bytes"},
        {"0000 ffff 0000 0200 0000 0100 61 0500 0200 7800", 1, "two items end to end"},
        {"0000 ffff 0000 0100 0000 0100 61 eeee", 1, "bytes after the last counted item"},
        {"0000 ffff 0000 0100", 0, "a head without its item"},
        {"0000 ffff 0000 0000 0000 0000", 0, "count 0"},
        {"0100 ffff 0000 0100 0000 0000", 0, "first word not 0"},
        {"0000 feff 0000 0100 0000 0000", 0, "second word not 0xFFFF"},
        {"0000 ffff 0000 0100 0000 0500 616263", 0, "item longer than the blob"},
        {"0000 ffff 0000 0100 0000 ffff 616263", 0, "item length 0xFFFF in a short blob"},
        {"0000 ffff 0000 0200 0000 0100 61 0500", 0, "second item head cut"},
        {"0000 ffff 0000 0300 0000 0100 61 0500 0200 7800", 0, "count above the items present"},
        {"", 0, "empty"},
    };
    for (const auto& c : cases) {
        std::vector<u8> blob = hex(c.blob);
        EXPECT_EQ(dt_is_user_data_valid(blob.data(), static_cast<u32>(blob.size())), c.valid) << c.why;
        DT_USER_DATA_ITEM item;
        int want = c.valid ? SUCCESS : static_cast<int>(DT_ERR_BAD_USER_DATA);
        EXPECT_EQ(dt_get_user_data_item(blob.data(), static_cast<u32>(blob.size()), 0, &item), want) << c.why;
    }
    EXPECT_EQ(dt_is_user_data_valid(nullptr, 12), 0);
}

// Item 0 holds the creator's 10 bytes; the quillon link after it is found by stepping 4 + 10.
TEST(UserDataBlob, ItemsAreWalkedByTheirLengths) {
    std::vector<u8> blob = hex("0000 ffff 0000 0200 0000 0a00 436f6f6b69653a613d31 0500 0c00 7175696c6c6f6e3a2f2f7800");
    const u32 len = static_cast<u32>(blob.size());
    DT_USER_DATA_ITEM item;
    ASSERT_EQ(dt_find_user_data_item(blob.data(), len, DT_USER_DATA_QUILLON_URL, &item), SUCCESS);
    EXPECT_EQ(item.length, 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.body)), "quillon://x");
    EXPECT_EQ(dt_find_user_data_item(blob.data(), len, DT_USER_DATA_MAGNET_URL, &item), -1);

    ASSERT_EQ(dt_get_user_data_item(blob.data(), len, 0, &item), SUCCESS);
    EXPECT_EQ(item.type, DT_USER_DATA_COMMON);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.body), item.length), "Cookie:a=1");
    ASSERT_EQ(dt_get_user_data_item(blob.data(), len, 1, &item), SUCCESS);
    EXPECT_EQ(item.type, DT_USER_DATA_QUILLON_URL);
    EXPECT_EQ(dt_get_user_data_item(blob.data(), len, 2, &item), -1);

    // A type the count does not cover is not found, even when its bytes follow.
    std::vector<u8> hidden = hex("0000 ffff 0000 0100 0000 0100 61 0600 0200 7800");
    EXPECT_EQ(dt_find_user_data_item(hidden.data(), static_cast<u32>(hidden.size()), DT_USER_DATA_MAGNET_URL, &item), -1);
}

// A server record: kind 0, file index, level, then (pointer 0, length) for URL, referrer and cookie,
// and the origin flag; its texts follow it in the item.
const char kServerItem[] =
    "00000000 ffffffff 03000000 00000000 04000000 00000000 02000000 00000000 03000000 01000000"
    "68747470 7266 633d31";
// A peer record: kind 1, file index 2, a 16-character id, capability, level, IPv4 127.0.0.1 (network
// order), TCP port 8080 and UDP port 4000.
const char kPeerItem[] =
    "01000000 02000000 30313233343536373839414243444546 0b000000 02000000 7f000001 901f a00f";

TEST(TaskResource, ServerRecordReadsAndWritesTheSameBytes) {
    std::vector<u8> body = hex(kServerItem);
    KX_TASK_RESOURCE r;
    ASSERT_EQ(dt_read_task_resource(body.data(), static_cast<u32>(body.size()), &r), SUCCESS);
    EXPECT_EQ(r.kind, static_cast<u32>(KX_TASK_RESOURCE_SERVER));
    EXPECT_EQ(r.file_index, 0xFFFFFFFFu);
    EXPECT_EQ(r.server.level, 3u);
    EXPECT_EQ(std::string(r.server.url, r.server.url_len), "http");
    EXPECT_EQ(std::string(r.server.ref_url, r.server.ref_url_len), "rf");
    EXPECT_EQ(std::string(r.server.cookie, r.server.cookie_len), "c=1");
    EXPECT_EQ(r.server.url, reinterpret_cast<const char*>(body.data()) + DT_TASK_RESOURCE_SIZE) << "into the item";
    EXPECT_EQ(r.server.origin, 1u);

    u8 out[DT_TASK_RESOURCE_SIZE];
    ASSERT_EQ(dt_write_task_resource(&r, out), SUCCESS);
    EXPECT_EQ(std::vector<u8>(out, out + sizeof out), std::vector<u8>(body.begin(), body.begin() + sizeof out));
}

TEST(TaskResource, PeerRecordReadsAndWritesTheSameBytes) {
    std::vector<u8> body = hex(kPeerItem);
    KX_TASK_RESOURCE r;
    ASSERT_EQ(dt_read_task_resource(body.data(), static_cast<u32>(body.size()), &r), SUCCESS);
    EXPECT_EQ(r.kind, static_cast<u32>(KX_TASK_RESOURCE_PEER));
    EXPECT_EQ(r.file_index, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.peer.peer_id), 16), "0123456789ABCDEF");
    EXPECT_EQ(r.peer.capability, 0x0Bu);
    EXPECT_EQ(r.peer.level, 2u);
    EXPECT_EQ(r.peer.ip, htonl(0x7F000001));
    EXPECT_EQ(r.peer.tcp_port, 8080);
    EXPECT_EQ(r.peer.udp_port, 4000);

    u8 out[DT_TASK_RESOURCE_SIZE];
    ASSERT_EQ(dt_write_task_resource(&r, out), SUCCESS);
    EXPECT_EQ(std::vector<u8>(out, out + sizeof out), body);
}

// The record's lengths come from the disk: together they must fit the item after the record.
TEST(TaskResource, LengthsBeyondTheItemAreRefused) {
    struct Case {
        u32 url, ref, cookie;
        u32 texts;  // bytes after the record in the item
        int want;
        const char* why;
    } cases[] = {
        {4, 2, 3, 9, SUCCESS, "exactly the texts"},
        {4, 2, 3, 20, SUCCESS, "room to spare"},
        {4, 2, 4, 9, DT_ERR_BAD_USER_DATA, "cookie one byte too long"},
        {10, 0, 0, 9, DT_ERR_BAD_USER_DATA, "URL past the end"},
        {0xFFFFFFFFu, 2, 0, 9, DT_ERR_BAD_USER_DATA, "lengths that wrap 32 bits"},
        {0x80000000u, 0x80000000u, 9, 9, DT_ERR_BAD_USER_DATA, "lengths that wrap to the item size"},
        {0, 2, 3, 9, DT_ERR_BAD_USER_DATA, "no URL"},
    };
    for (const auto& c : cases) {
        KX_TASK_RESOURCE r{};
        r.kind = KX_TASK_RESOURCE_SERVER;
        r.server.url_len = c.url;
        r.server.ref_url_len = c.ref;
        r.server.cookie_len = c.cookie;
        std::vector<u8> body(DT_TASK_RESOURCE_SIZE + c.texts, 'x');
        ASSERT_EQ(dt_write_task_resource(&r, body.data()), SUCCESS);
        KX_TASK_RESOURCE got;
        EXPECT_EQ(dt_read_task_resource(body.data(), static_cast<u32>(body.size()), &got), c.want) << c.why;
    }
    std::vector<u8> body = hex(kServerItem);
    KX_TASK_RESOURCE got;
    EXPECT_EQ(dt_read_task_resource(body.data(), DT_TASK_RESOURCE_SIZE - 1, &got), DT_ERR_BAD_USER_DATA)
        << "shorter than a record";
}

}  // namespace
