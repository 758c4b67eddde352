// The eMule hub's info request (5001) and the reader of its answer: the hub maps an ed2k file hash
// to the engine's cid and gcid and gives the file's part-hash set and AICH root. Both are pure:
// the eMule task queues the request (res_query_commit_request) and hands the deciphered answer
// here. The answer comes from a server: every length is checked before it is used. Any thread.
#pragma once

#include "engine/hub/hub_frame.h"
#include "platform/types.h"

enum {
    EMULE_HUB_CMD_QUERY_INFO = 5001,
    EMULE_HUB_VERSION = 54,
    EMULE_HUB_ID_SIZE = 20,    // cid, gcid and the AICH root
    EMULE_HUB_HASH_SIZE = 16,  // the ed2k file hash and the peer id
};

// What a read answer holds; the pointers point into the answer packet.
typedef struct EMULE_HUB_INFO_ANSWER {
    u8 result;
    u32 found;
    u32 mapped;  // result and found both non-zero: the fields below are set
    const u8* aich_root;
    const u8* part_hashes;  // null when the field is empty
    u32 part_hash_length;
    const u8* cid;
    const u8* gcid;
} EMULE_HUB_INFO_ANSWER;

// The whole request: the POST head for hub kind 5, the version-54 head with sequence 0 and the
// enciphered body {u32 0, u16 0, u16 5001, L + peer id, L + file hash, u64 size, u32 1, u32 0,
// u32 0}. 0; the framing's or the allocator's error (out empty).
int emule_build_query_emule_info_cmd(const u8 file_hash[EMULE_HUB_HASH_SIZE], const char peer_id[EMULE_HUB_HASH_SIZE],
                                     u64 file_size, HUB_REQUEST* out);
// Reads a deciphered answer. 0 with *out filled (mapped 0: the hub holds no record); -1 for a short
// packet or an AICH, cid or gcid length other than 20.
int emule_read_query_emule_info_answer(const u8* packet, u32 length, EMULE_HUB_INFO_ANSWER* out);
