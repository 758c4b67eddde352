// libFuzzer target: outside bytes as the answer to each hub command whose answer is read into
// sinks and callbacks. The first byte picks the command; the rest follows the answer code, result
// byte first, in a plain (not enciphered) packet with the command's sequence. Whatever the bytes,
// the sinks may only see terminated texts as long as they are said to be, peer ids of 16
// characters, and related-file blocks in order without overlaps; nothing may be read past the
// packet or left allocated.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/hub/hub_answer.h"
#include "engine/hub/res_query.h"
#include "platform/memory.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

struct Route {
    u32 kind;
    u16 command;
    u16 answer;
    u32 version;
};

const Route kRoutes[] = {
    {HUB_KIND_SHUB, 2021, 2022, 61},  {HUB_KIND_SHUB, 2023, 2024, 61}, {HUB_KIND_SHUB, 2001, 2002, 54},
    {HUB_KIND_SHUB, 2041, 2042, 50},  {HUB_KIND_SHUB, 1005, 1006, 54}, {HUB_KIND_PHUB, 59, 60, 65},
    {HUB_KIND_PARTNER_CDN, 59, 60, 65}, {HUB_KIND_VIP_HUB, 59, 60, 65}, {HUB_KIND_TRACKER, 22, 236, 65},
    {HUB_KIND_BT_HUB, 4001, 4002, 54},
};

// Reads every byte, so that ASan sees a pointer that runs past its data.
void touch(const u8* bytes, u32 n) {
    volatile u8 sum = 0;
    for (u32 i = 0; i < n; ++i) sum = static_cast<u8>(sum + bytes[i]);
}

void check_text(const char* text, i32 length, i32 max) {
    require(text != nullptr && length >= 0 && length <= max && strlen(text) == static_cast<size_t>(length));
}

int server_sink(RES_QUERY_REQUESTER*, const char* url, i32 url_length, const char* referrer, i32 referrer_length, i32,
                u8, i32 relation_flag, i32 relation_index) {
    check_text(url, url_length, 2047);
    check_text(referrer, referrer_length, 2047);
    require(relation_flag == 0 ? relation_index == 0 : relation_index == 3);
    return 0;
}

int peer_sink(RES_QUERY_REQUESTER*, const char* peer_id, const u8*, u64, u32, u32, u16, u16, u8, u8, u8) {
    check_text(peer_id, 16, 16);
    return 0;
}

int relation_sink(RES_QUERY_REQUESTER*, const u8* cid, const u8* gcid, u64, i32 count,
                  RES_QUERY_RELATION_BLOCK** blocks) {
    require(cid != nullptr && gcid != nullptr && count > 0 && blocks != nullptr && *blocks != nullptr);
    const RES_QUERY_RELATION_BLOCK* b = *blocks;
    for (i32 i = 0; i < count; ++i) {
        require(b[i].length >= 32768);
        if (i > 0) require(b[i - 1].position + b[i - 1].length <= b[i].position && b[i - 1].position < b[i].position);
    }
    // Take every other list, as a sink may.
    if (count % 2 == 0) {
        yb_free(*blocks);
        *blocks = nullptr;
    }
    return 3;
}

int shub_callback(RES_QUERY_REQUESTER*, i32 result, u8, u32, u64, const u8*, const u8*, u32, const u8* bcids,
                  u32 bcid_length, u32, u32, const char* suffix, u32) {
    require(result == 0 || result == -1);
    if (bcid_length > 0) require(bcids != nullptr);
    touch(bcids, bcid_length);
    if (suffix != nullptr) require(strlen(suffix) <= 16);
    return 0;
}

int peer_callback(RES_QUERY_REQUESTER*, i32 result, u8, u32) {
    require(result == 0 || result == -1);
    return 0;
}

int tracker_callback(RES_QUERY_REQUESTER*, i32 result, u8, u32, u32) {
    require(result == 0 || result == -1);
    return 0;
}

int bt_callback(RES_QUERY_REQUESTER*, i32 result, u8, u32, u64, const u8*, const u8*, u32, const u8* bcids,
                u32 bcid_length, u32, u32) {
    require(result == 0 || result == 8196);
    if (bcid_length > 0) require(bcids != nullptr);
    touch(bcids, bcid_length);
    return 0;
}

RES_QUERY_CALLBACK callback_of(u16 command) {
    switch (command) {
    case 59: return reinterpret_cast<RES_QUERY_CALLBACK>(peer_callback);
    case 22: return reinterpret_cast<RES_QUERY_CALLBACK>(tracker_callback);
    case 4001: return reinterpret_cast<RES_QUERY_CALLBACK>(bt_callback);
    default: return reinterpret_cast<RES_QUERY_CALLBACK>(shub_callback);
    }
}

void put(std::vector<u8>& out, u64 value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

bool start() {
    if (kx_os_init("./log.conf") != 0) return false;
    return res_query_register_add_resource_handler(server_sink, peer_sink, relation_sink) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    if (size < 1 || size > 262144) return 0;
    const Route& route = kRoutes[data[0] % (sizeof(kRoutes) / sizeof(kRoutes[0]))];
    constexpr u32 kSeq = 7;
    std::vector<u8> packet;
    put(packet, route.version, 4);
    put(packet, kSeq, 4);
    put(packet, size, 4);
    if (route.version == 65) {
        put(packet, route.answer, 1);
    } else {
        put(packet, 0, 4);
        put(packet, 0, 2);
        if (route.version >= 60) put(packet, 0, 4);  // an empty reserve block
        put(packet, route.answer, 2);
    }
    packet.insert(packet.end(), data + 1, data + size);
    // A length of 12 more than a multiple of 16 would be deciphered first.
    if (packet.size() % 16 == 12) packet.push_back(0);
    // The packet exactly fills a heap block, so ASan sees any read past it.
    std::vector<u8> exact(packet);
    HUB_DEVICE device = {};
    device.kind = route.kind;
    RES_QUERY_REQUESTER requester = {};
    HUB_COMMAND cmd = {};
    cmd.command = route.command;
    cmd.seq = kSeq;
    cmd.requester = &requester;
    cmd.callback = callback_of(route.command);
    handle_recv_resp_cmd(&device, &cmd, exact.data(), static_cast<u32>(exact.size()));
    return 0;
}
