// Command formats of the peer transport layer: builders and readers over the platform's byte
// cursors. Pure functions; any thread.

#include "engine/p2p/ptl_cmd.h"

#include <string.h>

#include "engine/p2p/p2p_errors.h"
#include "engine/p2p/ptl_cmd_cursor.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Turns peer-layer commands into exact-size heap blocks and parses received bytes into plain
// structs. On the sending side, each builder checks its peer ids and then passes a lambda of field
// writes to build(), which allocates, runs it and accepts the block only if the fields fill it
// exactly. On the receiving side, a reader walks the bytes with one cursor whose failure sticks,
// and refused() turns its final state into the result. Field order is the wire format, so a change
// must keep order, widths and the size constant in step. For a TCP stream, ptl_first_cmd_state
// tells how many bytes a first command needs before its reader can run.
constexpr u64 kFnvBasis = 0xcbf29ce484222325ULL;
constexpr u64 kFnvPrime = 0x100000001b3ULL;
// put_address copies the four bytes as they lie in memory, so on a little-endian machine this
// value goes out as FF FF FF 00.
constexpr u32 kPingNetMask = 0x00FFFFFF;  // 255.255.255.0 as held in memory (network order)
constexpr u32 kNotFoundFormVersion = 51;   // the not-found form of 255 is read from this version on
constexpr u32 kPort3Version = 59;          // ICALLSOMEONE_RESP carries port 3 from this version on

// strnlen stops after PEER_ID_LEN characters, so the id needs no terminator. A longer string also
// passes, and the writer then takes just its first 16 characters.
bool is_peer_id(const char* id) { return id != nullptr && strnlen(id, PEER_ID_LEN) == PEER_ID_LEN; }

// Shared body of the builders: `fields` is called once with a writer over the new block. Ownership
// passes to the caller only on SUCCESS; *out and *length are cleared first, so every later failure
// leaves them null and 0.
template <typename Fields>
int build(u32 size, char** out, u32* length, const Fields& fields) {
    if (out == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *length = 0;
    void* block = nullptr;
    if (yb_malloc(size, &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    auto* buffer = static_cast<char*>(block);
    PtlCmdWriter w(buffer, size);
    fields(w);
    // whole() demands that no write failed and that no byte is left over, so a size constant that
    // is too small or too large is caught here. Without this, a short command would carry
    // uninitialised heap bytes at its end.
    if (!w.whole()) {
        yb_free(buffer);
        return -1;
    }
    *out = buffer;
    *length = size;
    return SUCCESS;
}

// The readers' common ending: one failed read anywhere in the sequence, or a wrong code in the
// head, gives -1.
int refused(const PtlCmdReader& r) { return r.ok() ? SUCCESS : -1; }

}  // namespace

// ---- builders ----

int ptl_build_get_peersn_cmd(const char* wanted_peer_id, char** out, u32* length) {
    // The size works out as 5 bytes of head, 4 of id length and 16 of id: 25.
    if (!is_peer_id(wanted_peer_id)) return ERR_INVALID_ARGUMENT;
    return build(PTL_GET_PEERSN_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_header(PTL_CMD_GET_PEERSN);
        w.put_peer_id(wanted_peer_id);
    });
}

// The word after the own id tells the two forms apart: 0 ends the command at 5 + 20 + 4 = 29
// bytes, 1 announces a second id of 20 more bytes, 49 in all.
int ptl_build_get_mysn_cmd(const char* own_peer_id, const char* leaving_sn_peer_id, char** out, u32* length) {
    if (!is_peer_id(own_peer_id)) return ERR_INVALID_ARGUMENT;
    if (leaving_sn_peer_id != nullptr && !is_peer_id(leaving_sn_peer_id)) return ERR_INVALID_ARGUMENT;
    const bool leaving = leaving_sn_peer_id != nullptr;
    // The size and the last write hang on the same flag; if they disagreed, build() would reject
    // the command.
    return build(leaving ? PTL_GET_MYSN_LEAVING_SIZE : PTL_GET_MYSN_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_header(PTL_CMD_GET_MYSN);
        w.put_peer_id(own_peer_id);
        w.put_u32(leaving ? 1 : 0);
        if (leaving) w.put_peer_id(leaving_sn_peer_id);
    });
}

int ptl_build_ping_sn_cmd(const char* own_peer_id, char** out, u32* length) {
    if (!is_peer_id(own_peer_id)) return ERR_INVALID_ARGUMENT;
    return build(PTL_PING_SN_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_header(PTL_CMD_PING_SN);
        w.put_peer_id(own_peer_id);
        // Fourteen zero bytes (4 + 2 + 4 + 4) bring the 25 bytes so far to the required 39.
        w.put_u32(0);
        w.put_u16(0);
        w.put_u32(0);
        w.put_u32(0);
    });
}

// The caller's own id goes first and the wanted one second. Both have the same length, so swapping
// them would still pass the size check in build().
int ptl_build_icallsomeone_cmd(const char* own_peer_id, const char* wanted_peer_id, u16 own_virtual_port, char** out,
                               u32* length) {
    if (!is_peer_id(own_peer_id) || !is_peer_id(wanted_peer_id)) return ERR_INVALID_ARGUMENT;
    return build(PTL_ICALLSOMEONE_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_header(PTL_CMD_ICALLSOMEONE);
        w.put_peer_id(own_peer_id);
        w.put_peer_id(wanted_peer_id);
        w.put_u16(own_virtual_port);
        // Fixed zero fields of 4, 2, 4 and 4 bytes: 47 bytes before them, 61 with them.
        w.put_u32(0);
        w.put_u16(0);
        w.put_u32(0);
        w.put_u32(0);
    });
}

int ptl_build_punch_hole_cmd(const char* own_peer_id, u16 sender_port, u16 receiver_port, char** out, u32* length) {
    if (!is_peer_id(own_peer_id)) return ERR_INVALID_ARGUMENT;
    return build(PTL_PUNCH_HOLE_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_header(PTL_CMD_PUNCH_HOLE);
        w.put_peer_id(own_peer_id);
        w.put_u16(sender_port);
        w.put_u16(receiver_port);
    });
}

int ptl_build_nn2sn_logout_cmd(const char* own_peer_id, char** out, u32* length) {
    if (!is_peer_id(own_peer_id)) return ERR_INVALID_ARGUMENT;
    return build(PTL_NN2SN_LOGOUT_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_header(PTL_CMD_NN2SN_LOGOUT);
        w.put_peer_id(own_peer_id);
    });
}

// local_ip must already be in network order because it is copied raw, while the port is a plain
// integer that the writer stores little-endian.
int ptl_build_ping_cmd(const char* own_peer_id, u32 local_ip, u16 tcp_port, u32 product_flag, u32 product_id,
                       char** out, u32* length) {
    if (!is_peer_id(own_peer_id)) return ERR_INVALID_ARGUMENT;
    // The eight words at 74: the server reads the third as 10240.
    static const u16 kTail[8] = {0, 0, 10240, 0, 0, 0, 0, 0};
    return build(PTL_PING_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_header(PTL_CMD_PING);
        w.put_peer_id(own_peer_id);
        w.put_address(local_ip);
        w.put_address(kPingNetMask);
        w.put_u16(tcp_port);
        w.put_u32(product_flag);
        w.put_u32(product_id);
        // From here to the last put_u8, 31 zero bytes fill offsets 43 to 73, so that the tail
        // words begin at 74. Changing the width of any of these fields would shift the 10240 away
        // from offset 78.
        w.put_u32(0);
        w.put_u32(0);
        w.put_address(0);
        w.put_u16(0);
        w.put_u32(0);
        w.put_u32(0);
        w.put_u32(0);
        w.put_u16(0);
        w.put_u8(0);
        w.put_u8(0);
        w.put_u8(0);
        for (u16 word : kTail) w.put_u16(word);
    });
}

// Here the address comes before the peer id, the reverse of the order in PING.
int ptl_build_logout_cmd(u32 local_ip, const char* own_peer_id, char** out, u32* length) {
    if (!is_peer_id(own_peer_id)) return ERR_INVALID_ARGUMENT;
    return build(PTL_LOGOUT_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_header(PTL_CMD_LOGOUT);
        w.put_address(local_ip);
        w.put_peer_id(own_peer_id);
    });
}

// The wanted peer's id is the only id sent; the call-back is matched by broker_seq, and the
// address and TCP port say where it should go.
int ptl_build_broker2_req_cmd(u32 broker_seq, u32 local_ip, u16 tcp_port, const char* wanted_peer_id, char** out,
                              u32* length) {
    if (!is_peer_id(wanted_peer_id)) return ERR_INVALID_ARGUMENT;
    return build(PTL_BROKER2_REQ_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_header(PTL_CMD_BROKER2_REQ);
        w.put_u32(broker_seq);
        w.put_address(local_ip);
        w.put_u16(tcp_port);
        w.put_peer_id(wanted_peer_id);
    });
}

// The wanted id precedes the own id, opposite to ICALLSOMEONE. The order matters because build()
// cannot notice two ids that changed places.
int ptl_build_udp_broker_req_cmd(u32 broker_seq, u32 local_ip, u16 udp_port, const char* wanted_peer_id,
                                 const char* own_peer_id, char** out, u32* length) {
    if (!is_peer_id(wanted_peer_id) || !is_peer_id(own_peer_id)) return ERR_INVALID_ARGUMENT;
    return build(PTL_UDP_BROKER_REQ_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_header(PTL_CMD_UDP_BROKER_REQ);
        w.put_u32(broker_seq);
        w.put_address(local_ip);
        w.put_u16(udp_port);
        w.put_peer_id(wanted_peer_id);
        w.put_peer_id(own_peer_id);
    });
}

// Built in two passes because the hash covers the command's own first 13 bytes: the 9-byte head
// and the 4-byte sequence. The length field holds 21 - 8 = 13.
int ptl_build_transfer_layer_control_cmd(u32 broker_seq, char** out, u32* length) {
    int ret = build(PTL_TRANSFER_LAYER_CONTROL_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_tcp_header(PTL_TRANSFER_LAYER_CONTROL_SIZE, PTL_CMD_TRANSFER_LAYER_CONTROL);
        w.put_u32(broker_seq);
        w.put_u64(0);  // the hash follows once the bytes it covers are written
    });
    // On failure *out holds no block, or out itself may be null, so the hash step must not run.
    if (ret != SUCCESS) return ret;
    // A second writer starts at offset 13 and has exactly 8 bytes, so it overwrites the zero
    // placeholder and nothing else.
    PtlCmdWriter hash(*out + PTL_HEADER_HASH_BYTES, PTL_TRANSFER_LAYER_CONTROL_SIZE - PTL_HEADER_HASH_BYTES);
    hash.put_u64(ptl_header_hash(reinterpret_cast<const u8*>(*out)));
    return SUCCESS;
}

int ptl_build_transfer_layer_control_resp_cmd(u32 result, char** out, u32* length) {
    return build(PTL_TRANSFER_LAYER_CONTROL_RESP_SIZE, out, length, [&](PtlCmdWriter& w) {
        w.put_tcp_header(PTL_TRANSFER_LAYER_CONTROL_RESP_SIZE, PTL_CMD_TRANSFER_LAYER_CONTROL_RESP);
        w.put_u32(result);
    });
}

// Reads exactly PTL_HEADER_HASH_BYTES bytes, so the caller must supply at least 13. The product
// wraps modulo 2^64, as the hash requires, which is well defined for an unsigned type.
u64 ptl_header_hash(const u8* bytes) {
    u64 hash = kFnvBasis;
    for (u32 i = 0; i < PTL_HEADER_HASH_BYTES; ++i) {
        // XOR before multiplying is what makes this FNV-1a; the other order is FNV-1 and gives
        // different values.
        hash ^= bytes[i];
        hash *= kFnvPrime;
    }
    return hash;
}

// ---- readers ----
// A reader that failed fails every later read, so the fields are read in order without checks
// between them; the result is the reader's state at the end.

int ptl_extract_cmd_header(const char* data, u32 length, PTL_CMD_HEADER* out) {
    // Neither the version nor the code is judged here, so the caller can choose a reader by the
    // code. *out is not cleared: with 4 bytes the version is written, the code stays as it was and
    // the result is -1.
    if (data == nullptr || out == nullptr) return -1;
    PtlCmdReader r(data, length);
    r.get_u32(&out->version);
    r.get_u8(&out->code);
    return refused(r);
}

int ptl_extract_tcp_cmd_header(const char* data, u32 length, PTL_TCP_CMD_HEADER* out) {
    if (data == nullptr || out == nullptr) return -1;
    PtlCmdReader r(data, length);
    r.get_u32(&out->version);
    r.get_u32(&out->length);
    r.get_u8(&out->code);
    return refused(r);
}

int ptl_extract_get_mysn_resp_cmd(const char* data, u32 length, PTL_GET_MYSN_RESP_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_GET_MYSN_RESP_CMD{};
    PtlCmdReader r(data, length);
    u16 unused = 0;
    r.get_header(PTL_CMD_GET_MYSN_RESP, &out->version);
    r.get_u8(&out->result);
    r.get_u16(&unused);
    r.get_u32(&out->count);
    // A failed read leaves count at its cleared 0, so this block is then skipped and refused()
    // still reports the failure. Whatever the count, just one super node is read.
    if (out->count != 0) {
        r.get_peer_id(out->sn_peer_id);
        r.get_address(&out->sn_ip);
        r.get_u16(&out->sn_port);
    }
    return refused(r);
}

int ptl_extract_get_peersn_resp_cmd(const char* data, u32 length, PTL_GET_PEERSN_RESP_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_GET_PEERSN_RESP_CMD{};
    PtlCmdReader r(data, length);
    r.get_header(PTL_CMD_GET_PEERSN_RESP, &out->version);
    r.get_u8(&out->result);
    r.get_u32(&out->count);
    // This check must come before count is used. A truncated packet leaves version and count at 0,
    // which would otherwise look like an old not-found answer and return SUCCESS below.
    if (!r.ok()) return -1;
    if (out->count != 0) {
        r.get_peer_id(out->peer_id);
        r.get_address(&out->sn_ip);
        r.get_u16(&out->sn_port);
        return refused(r);
    }
    if (out->version < kNotFoundFormVersion) return SUCCESS;
    if (!r.get_peer_id(out->peer_id)) return -1;
    u32 unused = 0;
    // The peer id is already in *out at this point, and the separate error lets a caller tell this
    // case from a broken command. At version 59 with count 0 the full form is 34 bytes; 30 to 33
    // bytes end here.
    if (!r.get_u32(&unused)) return P2P_ERR_BAD_CMD;
    return SUCCESS;
}

int ptl_extract_ping_sn_resp_cmd(const char* data, u32 length, PTL_SN_PEER_ID_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_SN_PEER_ID_CMD{};
    PtlCmdReader r(data, length);
    r.get_header(PTL_CMD_PING_SN_RESP, &out->version);
    r.get_peer_id(out->sn_peer_id);
    return refused(r);
}

int ptl_extract_sn2nn_logout_cmd(const char* data, u32 length, PTL_SN_PEER_ID_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_SN_PEER_ID_CMD{};
    PtlCmdReader r(data, length);
    r.get_header(PTL_CMD_SN2NN_LOGOUT, &out->version);
    r.get_peer_id(out->sn_peer_id);
    return refused(r);
}

int ptl_extract_icallsomeone_resp_cmd(const char* data, u32 length, PTL_ICALLSOMEONE_RESP_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_ICALLSOMEONE_RESP_CMD{};
    PtlCmdReader r(data, length);
    r.get_header(PTL_CMD_ICALLSOMEONE_RESP, &out->version);
    r.get_peer_id(out->peer_id);
    r.get_peer_id(out->wanted_peer_id);
    r.get_u8(&out->result);
    // One exit for two cases: a failed read gives -1, while a result of 0 gives SUCCESS with
    // address and ports left at 0. Such an answer needs only 46 bytes.
    if (!r.ok() || out->result == 0) return refused(r);
    u32 unused = 0;
    r.get_address(&out->peer_ip);
    r.get_u16(&out->peer_port1);
    r.get_u16(&out->virtual_port);
    r.get_u32(&unused);
    r.get_u16(&out->peer_port2);
    // An older answer is complete at 60 bytes and leaves peer_port3 at 0; from version 59 on, 62
    // bytes are needed.
    if (out->version >= kPort3Version) r.get_u16(&out->peer_port3);
    return refused(r);
}

int ptl_extract_someonecallyou_cmd(const char* data, u32 length, PTL_SOMEONECALLYOU_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_SOMEONECALLYOU_CMD{};
    PtlCmdReader r(data, length);
    u32 unused = 0;
    r.get_header(PTL_CMD_SOMEONECALLYOU, &out->version);
    r.get_peer_id(out->caller_peer_id);
    r.get_address(&out->caller_ip);
    r.get_u16(&out->caller_port1);
    r.get_u16(&out->caller_virtual_port);
    r.get_u32(&unused);
    r.get_u16(&out->caller_port2);
    // Unlike in ICALLSOMEONE_RESP, port 3 is required whatever the version, so fewer than 41 bytes
    // are refused.
    r.get_u16(&out->caller_port3);
    return refused(r);  // the unused tail, when there, is left unread
}

int ptl_extract_punch_hole_cmd(const char* data, u32 length, PTL_PUNCH_HOLE_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_PUNCH_HOLE_CMD{};
    PtlCmdReader r(data, length);
    r.get_header(PTL_CMD_PUNCH_HOLE, &out->version);
    r.get_peer_id(out->peer_id);
    r.get_u16(&out->sender_port);
    r.get_u16(&out->receiver_port);
    return refused(r);
}

int ptl_extract_broker2_cmd(const char* data, u32 length, PTL_BROKER2_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_BROKER2_CMD{};
    PtlCmdReader r(data, length);
    r.get_header(PTL_CMD_BROKER2, &out->version);
    r.get_u32(&out->broker_seq);
    r.get_address(&out->caller_ip);
    r.get_u16(&out->caller_tcp_port);
    return refused(r);
}

int ptl_extract_udp_broker_cmd(const char* data, u32 length, PTL_UDP_BROKER_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_UDP_BROKER_CMD{};
    PtlCmdReader r(data, length);
    r.get_header(PTL_CMD_UDP_BROKER, &out->version);
    // Read as a full 32-bit word although it serves as a port, since it carries the caller's
    // broker sequence.
    r.get_u32(&out->caller_virtual_port);
    r.get_address(&out->caller_ip);
    r.get_u16(&out->caller_udp_port);
    r.get_peer_id(out->caller_peer_id);
    return refused(r);
}

int ptl_extract_transfer_layer_control_cmd(const char* data, u32 length, PTL_TRANSFER_LAYER_CONTROL_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_TRANSFER_LAYER_CONTROL_CMD{};
    PtlCmdReader r(data, length);
    r.get_u32(&out->header.version);
    r.get_u32(&out->header.length);
    r.get_u8(&out->header.code);
    // get_header cannot be used here because a TCP head has a length field between version and
    // code, so the code is compared by hand. The length field is stored but not compared with
    // `length`.
    if (r.ok() && out->header.code != PTL_CMD_TRANSFER_LAYER_CONTROL) return -1;
    r.get_u32(&out->broker_seq);
    r.get_u64(&out->header_hash);
    return refused(r);
}

int ptl_extract_transfer_layer_control_resp_cmd(const char* data, u32 length,
                                                PTL_TRANSFER_LAYER_CONTROL_RESP_CMD* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = PTL_TRANSFER_LAYER_CONTROL_RESP_CMD{};
    PtlCmdReader r(data, length);
    r.get_u32(&out->header.version);
    r.get_u32(&out->header.length);
    r.get_u8(&out->header.code);
    r.get_u32(&out->result);
    return refused(r);
}

// Decides from the head alone, without looking at the code. Fewer than 9 received bytes count as
// REFUSED, not MORE, so the caller must collect the head first. *total is written only when the
// head is accepted.
int ptl_first_cmd_state(const u8* buffer, u32 received, u32* total) {
    if (buffer == nullptr || total == nullptr) return PTL_FIRST_CMD_REFUSED;
    PTL_TCP_CMD_HEADER head;
    if (ptl_extract_tcp_cmd_header(reinterpret_cast<const char*>(buffer), received, &head) != SUCCESS)
        return PTL_FIRST_CMD_REFUSED;
    // A length field of 13 gives 21 bytes in all. The accepted fields run from 1 (just the 9-byte
    // head) to 248 (the full 256-byte buffer).
    const u64 whole = static_cast<u64>(head.length) + PTL_TCP_LENGTH_FIELD_END;
    if (head.version < PTL_FIRST_CMD_MIN_VERSION || head.version > PTL_FIRST_CMD_MAX_VERSION ||
        whole > PTL_FIRST_CMD_BUFFER_SIZE || whole < PTL_TCP_CMD_HEADER_SIZE)
        return PTL_FIRST_CMD_REFUSED;
    *total = static_cast<u32>(whole);
    // With a total of 21, 9 received bytes give MORE and 21 or more give WHOLE; bytes beyond
    // *total are not part of this command.
    return received < whole ? PTL_FIRST_CMD_MORE : PTL_FIRST_CMD_WHOLE;
}
