// The eMule hub's request 5001 and its answer reader.
#include "engine/emule/emule_hub_query.h"

#include <string.h>

#include "engine/hub/hub_answer.h"
#include "platform/errors.h"

// Writes the hub's info request field by field and reads the reply back in a fixed order. The
// reader copies no hash bytes: its pointers lead into the packet, which must outlive the answer.
int emule_build_query_emule_info_cmd(const u8 file_hash[EMULE_HUB_HASH_SIZE], const char peer_id[EMULE_HUB_HASH_SIZE],
                                     u64 file_size, HUB_REQUEST* out) {
    if (file_hash == nullptr || peer_id == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    auto fields = [&](HubFieldWriter& w) {
        w.put_u32(0);
        w.put_u16(0);
        w.put_u16(EMULE_HUB_CMD_QUERY_INFO);
        w.put_text(peer_id, EMULE_HUB_HASH_SIZE);
        w.put_text(file_hash, EMULE_HUB_HASH_SIZE);
        w.put_u64(file_size);
        w.put_u32(1);
        w.put_u32(0);  // the optional block's length: no block
        w.put_u32(0);
    };
    return hub_build_request(HUB_KIND_EMULE_HUB, EMULE_HUB_VERSION, 0, fields, out);
}

int emule_read_query_emule_info_answer(const u8* packet, u32 length, EMULE_HUB_INFO_ANSWER* out) {
    if (packet == nullptr || out == nullptr) return -1;
    memset(out, 0, sizeof *out);
    HubFieldReader r(packet, length);
    r.skip(HUB_CMD_HEADER_SIZE + 4 + 2);
    r.get_u16();  // the answer code, not compared
    out->result = r.get_u8();
    if (!r.ok()) return -1;
    if (out->result == 0) return SUCCESS;
    out->found = r.get_u32();
    if (!r.ok()) return -1;
    if (out->found == 0) return SUCCESS;
    u32 n = 0;
    const u8* aich = r.get_text(0xFFFFFFFFu, &n);
    if (!r.ok() || n != EMULE_HUB_ID_SIZE) return -1;
    // Any length is accepted here, zero included; whether the bytes form a usable part-hash set is
    // left to whoever takes the answer.
    const u8* parts = r.get_text(0xFFFFFFFFu, &out->part_hash_length);
    const u8* cid = r.get_text(0xFFFFFFFFu, &n);
    if (!r.ok() || n != EMULE_HUB_ID_SIZE) return -1;
    const u8* gcid = r.get_text(0xFFFFFFFFu, &n);
    if (!r.ok() || n != EMULE_HUB_ID_SIZE) return -1;
    r.skip(8);
    r.get_u32();
    if (!r.ok()) return -1;
    // Set only after the last field has been read, so a packet refused part-way leaves mapped 0
    // and the pointers null. part_hash_length may already hold a value by then, so go by mapped.
    out->mapped = 1;
    out->aich_root = aich;
    out->part_hashes = out->part_hash_length != 0 ? parts : nullptr;
    out->cid = cid;
    out->gcid = gcid;
    return SUCCESS;
}
