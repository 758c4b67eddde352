// Commands of the own P2P protocol: builders behind the transport's head room, gated readers and
// the range blocks of the interested response. No state; engine thread (and the fuzz target).
#include "engine/p2p/p2p_cmd.h"

#include <string.h>

#include "engine/p2p/p2p_errors.h"
#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/ptl_cmd_cursor.h"
#include "platform/errors.h"
#include "platform/random.h"

namespace {

// Version gates: the lowest sender version from which a field group is read.
enum {
    // Gates are compared with the version in the received head. Fields were laid down so that
    // within one command a later group has a higher gate. The readers depend on this: once a gate
    // is not reached, nothing after it is read, and those record fields stay 0.
    GATE_RESERVED_AND_PUBLIC = 52,
    GATE_RESERVED_WORDS = 55,
    GATE_DATA_POSITION = 54,
    GATE_PRIORITY = 57,
    GATE_CAPABILITY = 58,
    GATE_RESERVED_FOUR = 59,
    // The same tail has two gates: a version 60 peer's handshake response is read with a tail, its
    // handshake without one.
    GATE_RESP_TAIL = 60,
    GATE_HANDSHAKE_TAIL = 61,
};

// The extract functions read or skip the fields these values go into and drop them, so a peer that
// sends other values is not refused. The two word counts also fix how many bytes the readers skip,
// and must stay in step with the size constants in the header.
enum {
    FLAG_WRITTEN = 1,
    PRIORITY_WRITTEN = 5,
    RESERVED_FOUR = 4,
    RESERVED_WORD_COUNT = 4,
    REQUEST_RESERVED_WORDS = 6,
};

// A command buffer of `size` bytes for the device, its head written and the writer placed
// behind it.
struct Built {
    // Held here between start and finish. There is no destructor, so a builder whose start
    // succeeded must go on to finish, which hands the buffer over or frees it; an early return in
    // between would leak it.
    char* buffer = nullptr;
    // Goes into the allocation as the command's size and is handed out as the size with the head
    // room included.
    u32 length = 0;
    u32 head_room = 0;
    PtlCmdWriter w{nullptr, 0};

    // On an error nothing is left to free, and the builders return the code as it is.
    int start(const PTL_DEVICE* device, u32 size, u8 code) {
        length = size;
        const int ret = ptl_malloc_cmd_buffer(&buffer, &length, &head_room, device->device_type);
        if (ret != SUCCESS) return yb_pass_up(ret);
        // The writer is bounded by the command's size and not by `length`, so that whole() in
        // finish tests the command alone, without the head room.
        w = PtlCmdWriter(buffer + head_room, size);
        put_header(&w, size, code);
        return SUCCESS;
    }
    // Static and given its writer, because the ranges builder writes the head a second time once
    // it knows the real length.
    static void put_header(PtlCmdWriter* w, u32 size, u8 code) {
        w->put_u32(P2P_PROTOCOL_VERSION);
        // The version and the length field itself are not counted: a 56-byte request carries 48, a
        // command of the head alone carries 1 (its code).
        w->put_u32(size - P2P_LENGTH_FIELD_END);
        w->put_u8(code);
    }
    // Hands the buffer over when the writer filled it exactly, else frees it.
    int finish(char** out, u32* out_length) {
        // Ties each size constant to the put calls of its builder. A field added without raising
        // the size, or the reverse, ends here with an error and no command goes out.
        if (!w.whole()) {
            ptl_free_cmd_buffer(buffer);
            return ERR_INVALID_ARGUMENT;
        }
        *out = buffer;
        *out_length = length;
        return SUCCESS;
    }
};

// Nulls *buffer before anything else can fail, so a caller that passed a valid pointer finds null
// there after every failed build. It has to run before the other argument checks, which is why the
// builders put it first in their conditions.
bool valid_out(const PTL_DEVICE* device, char** buffer, u32* length) {
    if (buffer != nullptr) *buffer = nullptr;
    return device != nullptr && buffer != nullptr && length != nullptr;
}

// A reader's answer: every field read or the command refused.
int read_result(bool ok) {
    if (!ok) return P2P_ERR_BAD_CMD;
    return SUCCESS;
}

// Shared by the commands without a body: the 9 bytes that start has written are already the whole
// command, so finish follows directly.
int build_header_only(const PTL_DEVICE* device, u8 code, char** buffer, u32* length) {
    if (!valid_out(device, buffer, length)) return ERR_INVALID_ARGUMENT;
    Built b;
    const int ret = b.start(device, P2P_HEADER_ONLY_SIZE, code);
    if (ret != SUCCESS) return ret;
    return b.finish(buffer, length);
}

// The builders cut before they add up the size, so the size, the announced length and the bytes
// copied agree: an extra of 300 bytes counts as 255 in all three.
u32 cut_extra(u32 extra_length) { return extra_length > P2P_MAX_EXTRA ? static_cast<u32>(P2P_MAX_EXTRA) : extra_length; }

void put_zero_words(PtlCmdWriter* w, u32 count) {
    for (u32 i = 0; i < count; ++i) w->put_u32(0);
}

// The reserved pair and public flag (52), four reserved words (55), the capability (58) and the
// reserved 4 (59): the same in a handshake and its response.
void put_middle(PtlCmdWriter* w, u8 public_flag, u32 capability) {
    // The group is 41 bytes (8 + 8 + 1 + 16 + 4 + 4), counted in both handshake base sizes. It is
    // written without gates because the version the box sends, 62, is above all of them.
    w->put_u64(0);
    w->put_u64(0);
    w->put_u8(public_flag);
    put_zero_words(w, RESERVED_WORD_COUNT);
    w->put_u32(capability);
    w->put_u32(RESERVED_FOUR);
}

// Five fixed bytes and then the extra. The length must already have gone through cut_extra, since
// it is announced here as given.
void put_tail(PtlCmdWriter* w, const u8* extra, u32 extra_length) {
    w->put_u8(0);
    w->put_u32(extra_length);
    if (extra_length > 0) w->put_bytes(extra, extra_length);
}

// The head of a whole command: its length must be what the bytes hold.
bool read_header(PtlCmdReader* r, P2P_CMD_HEADER* h) { return r->get_u32(&h->version) && r->get_u32(&h->length) && r->get_u8(&h->code); }

// Mirrors put_middle; reads stop at the first gate the sender's version does not reach.
bool read_middle(PtlCmdReader* r, u32 version, u8* public_flag, u32* capability) {
    // A missing group is no error: true is returned and the outputs keep the zeros the caller put
    // there. A version 56 sender, for example, gives the public flag, has its four reserved words
    // skipped, and leaves the capability at 0.
    if (version < GATE_RESERVED_AND_PUBLIC) return true;
    u64 reserved = 0;
    if (!r->get_u64(&reserved) || !r->get_u64(&reserved) || !r->get_u8(public_flag)) return false;
    if (version < GATE_RESERVED_WORDS) return true;
    if (!r->skip(RESERVED_WORD_COUNT * 4)) return false;
    if (version < GATE_CAPABILITY) return true;
    if (!r->get_u32(capability)) return false;
    u32 four = 0;
    // Version 58 ends with the capability. From 59 the four bytes must be present, but their value
    // is not compared with anything.
    return version < GATE_RESERVED_FOUR || r->get_u32(&four);
}

// At most P2P_MAX_EXTRA bytes are kept; the rest of a longer extra is not read.
bool read_tail(PtlCmdReader* r, u32* extra_length, u8* extra) {
    u8 flag = 0;
    u32 announced = 0;
    if (!r->get_u8(&flag) || !r->get_u32(&announced)) return false;
    *extra_length = cut_extra(announced);
    // Bounded by the cut length and not the announced one, because the record's array holds
    // P2P_MAX_EXTRA bytes. Leaving the rest unread does no harm to later fields, as the tail is
    // the last group of both commands.
    return r->get_bytes(extra, *extra_length);
}

// First byte position past the units p2p_walk_range_blocks will hand on. One factor is widened
// first, as the product does not fit 32 bits.
const u64 kUnitSpaceEnd = static_cast<u64>(0xFFFFFFFFu) * DATA_UNIT_SIZE;

// The fewest little-endian bytes that hold v, never fewer than one.
u32 bytes_needed(u64 v) {
    // Starting at 1 gives the value 0 a byte of its own, which the block format needs:
    // p2p_get_range_block refuses a count of 0. The n < 8 test must come before the shift, since
    // shifting a u64 by 64 is undefined. 65536 needs 3 bytes: shifted by 16 it is still 1, by 24
    // it is 0.
    u32 n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
}

}  // namespace

// The top bit makes every id at least 0x80000000, so 0 is never given out. *out is left untouched
// on an error.
int p2p_make_connection_id(u32* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    u32 id = 0;
    const int ret = yb_random_bytes(&id, sizeof(id));
    if (ret != SUCCESS) return yb_pass_up(ret);
    *out = id | 0x80000000u;
    return SUCCESS;
}

// ---- builders ----

int build_handshake_cmd(const PTL_DEVICE* device, const P2P_HANDSHAKE_CMD* cmd, char** buffer, u32* length) {
    if (!valid_out(device, buffer, length) || cmd == nullptr) return ERR_INVALID_ARGUMENT;
    // strnlen stops at 23 bytes even when the text has no terminator, and 23 is also the longest
    // text extract_handshake_cmd accepts.
    const u32 ip_length = static_cast<u32>(strnlen(cmd->ip_text, P2P_MAX_IP_TEXT));
    const u32 extra_length = cut_extra(cmd->extra_length);
    // An ip text of 11 characters and no extra give 136 bytes, and 128 in the length field.
    const u32 size = P2P_HANDSHAKE_BASE_SIZE + ip_length + extra_length;
    Built b;
    const int ret = b.start(device, size, P2P_CMD_HANDSHAKE);
    if (ret != SUCCESS) return ret;
    PtlCmdWriter& w = b.w;
    w.put_u32(cmd->connection_id);
    w.put_u8(FLAG_WRITTEN);
    // The GCID goes out behind its own length; the reader refuses any length but 20.
    w.put_u32(P2P_GCID_SIZE);
    w.put_bytes(cmd->gcid, P2P_GCID_SIZE);
    w.put_u64(cmd->file_size);
    w.put_u8(FLAG_WRITTEN);
    w.put_peer_id(cmd->peer_id);
    w.put_u32(ip_length);
    w.put_bytes(cmd->ip_text, ip_length);
    w.put_u32(cmd->tcp_port);
    w.put_u32(cmd->product_id);
    put_middle(&w, cmd->public_flag, cmd->capability);
    put_tail(&w, cmd->extra, extra_length);
    return b.finish(buffer, length);
}

int build_handshake_resp_cmd(const PTL_DEVICE* device, const P2P_HANDSHAKE_RESP_CMD* cmd, char** buffer,
                             u32* length) {
    if (!valid_out(device, buffer, length) || cmd == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 extra_length = cut_extra(cmd->extra_length);
    const u32 size = P2P_HANDSHAKE_RESP_BASE_SIZE + extra_length;
    Built b;
    const int ret = b.start(device, size, P2P_CMD_HANDSHAKE_RESP);
    if (ret != SUCCESS) return ret;
    PtlCmdWriter& w = b.w;
    // The whole body is sent whatever the result is, although extract_handshake_resp_cmd stops
    // after a result other than 0.
    w.put_u8(cmd->result);
    w.put_peer_id(cmd->peer_id);
    w.put_u32(cmd->product_id);
    put_middle(&w, cmd->public_flag, cmd->capability);
    put_tail(&w, cmd->extra, extra_length);
    return b.finish(buffer, length);
}

int build_interested_cmd(const PTL_DEVICE* device, const P2P_INTERESTED_CMD* cmd, char** buffer, u32* length) {
    if (!valid_out(device, buffer, length) || cmd == nullptr) return ERR_INVALID_ARGUMENT;
    Built b;
    const int ret = b.start(device, P2P_INTERESTED_SIZE, P2P_CMD_INTERESTED);
    if (ret != SUCCESS) return ret;
    PtlCmdWriter& w = b.w;
    w.put_u8(FLAG_WRITTEN);
    w.put_u32(cmd->min_range_length);
    w.put_u32(cmd->max_ranges);
    return b.finish(buffer, length);
}

int build_interested_resp_cmd(const PTL_DEVICE* device, char** buffer, u32* length) {
    if (!valid_out(device, buffer, length)) return ERR_INVALID_ARGUMENT;
    Built b;
    const int ret = b.start(device, P2P_EMPTY_INTERESTED_RESP_SIZE, P2P_CMD_INTERESTED_RESP);
    if (ret != SUCCESS) return ret;
    PtlCmdWriter& w = b.w;
    // A zero flag byte and a block count of 0: the same 14-byte front that
    // build_interested_resp_ranges_cmd puts before its blocks.
    w.put_u8(0);
    w.put_u32(0);
    return b.finish(buffer, length);
}

int build_keepalive_cmd(const PTL_DEVICE* device, char** buffer, u32* length) {
    return build_header_only(device, P2P_CMD_KEEPALIVE, buffer, length);
}

int build_request_cmd(const PTL_DEVICE* device, const P2P_REQUEST_CMD* cmd, char** buffer, u32* length) {
    if (!valid_out(device, buffer, length) || cmd == nullptr) return ERR_INVALID_ARGUMENT;
    Built b;
    const int ret = b.start(device, P2P_REQUEST_SIZE, P2P_CMD_REQUEST);
    if (ret != SUCCESS) return ret;
    PtlCmdWriter& w = b.w;
    w.put_u8(FLAG_WRITTEN);
    w.put_u64(cmd->position);
    w.put_u64(cmd->length);
    w.put_u32(cmd->piece_size);
    // The last 26 bytes are the priority, which readers take from version 57, and the six words
    // and one byte they skip from 58.
    w.put_u8(PRIORITY_WRITTEN);
    put_zero_words(&w, REQUEST_RESERVED_WORDS);
    w.put_u8(0);
    return b.finish(buffer, length);
}

int build_request_resp_cmd(const PTL_DEVICE* device, const P2P_REQUEST_RESP_CMD* cmd, char** buffer, u32* length,
                           u32* data_offset) {
    if (!valid_out(device, buffer, length) || cmd == nullptr || data_offset == nullptr) return ERR_INVALID_ARGUMENT;
    // Checked before the allocation. The upper bound also keeps the size sum below from wrapping.
    if (cmd->data_length == 0 || cmd->data_length > P2P_MAX_DATA_LENGTH) return ERR_INVALID_ARGUMENT;
    const u32 size = P2P_REQUEST_RESP_BASE_SIZE + cmd->data_length;
    Built b;
    const int ret = b.start(device, size, P2P_CMD_REQUEST_RESP);
    if (ret != SUCCESS) return ret;
    PtlCmdWriter& w = b.w;
    w.put_u8(cmd->result);
    w.put_u64(cmd->position);
    w.put_u32(cmd->data_length);
    // Takes up the data's place so that the trailer lands behind it and the writer ends exactly
    // full. With 8192 data bytes the command is 8239 bytes: data from 22, trailer from 8214. The
    // caller must fill the place before sending, or zeros go out as data.
    w.put_zeros(cmd->data_length);
    put_zero_words(&w, REQUEST_RESERVED_WORDS);
    w.put_u8(0);
    *data_offset = b.head_room + P2P_REQUEST_RESP_DATA_OFFSET;
    return b.finish(buffer, length);
}

int build_cancel_cmd(const PTL_DEVICE* device, char** buffer, u32* length) {
    return build_header_only(device, P2P_CMD_CANCEL, buffer, length);
}

int build_cancel_resp_cmd(const PTL_DEVICE* device, char** buffer, u32* length) {
    return build_header_only(device, P2P_CMD_CANCEL_RESP, buffer, length);
}

int build_choke_cmd(const PTL_DEVICE* device, int choke, char** buffer, u32* length) {
    return build_header_only(device, choke == 1 ? P2P_CMD_CHOKE : P2P_CMD_UNCHOKE, buffer, length);
}

int build_fin_resp_cmd(const PTL_DEVICE* device, char** buffer, u32* length) {
    return build_header_only(device, P2P_CMD_FIN_RESP, buffer, length);
}

int build_interested_resp_ranges_cmd(const PTL_DEVICE* device, const RANGE_LIST* checked, u64 file_size,
                                     u32 min_range_length, u32 max_ranges, char** buffer, u32* length) {
    if (!valid_out(device, buffer, length)) return ERR_INVALID_ARGUMENT;
    Built b;
    // Allocates for the largest answer; the head written here is provisional and is replaced after
    // the blocks.
    const int ret = b.start(device, P2P_INTERESTED_RESP_BUFFER, P2P_CMD_INTERESTED_RESP);
    if (ret != SUCCESS) return ret;
    u8* const start = reinterpret_cast<u8*>(b.buffer + b.head_room);
    // Leaves the first 14 bytes (head, flag and count) free; the blocks are written directly
    // behind them, past the writer.
    u32 used = P2P_EMPTY_INTERESTED_RESP_SIZE;
    u32 count = 0;
    // The whole-file answer ignores min_range_length and max_ranges.
    if (checked == nullptr) {
        used += p2p_put_range_block(start + used, 0, file_size);
        count = 1;
    } else {
        for (const RANGE_NODE* node = checked->head; node != nullptr && count < max_ranges; node = node->next) {
            // Tests for the largest block before each write, since p2p_put_range_block knows no
            // bound. With blocks of 17 bytes, 59 fit: they end at 1017, and the 7 bytes left stop
            // the loop. Runs that no longer fit are left out without an error.
            if (P2P_INTERESTED_RESP_BUFFER - used < P2P_RANGE_BLOCK_MAX) break;
            // Widened before the multiplication; in 32 bits, positions in large files would wrap.
            const u64 position = static_cast<u64>(node->range.index) * DATA_UNIT_SIZE;
            u64 bytes = static_cast<u64>(node->range.num) * DATA_UNIT_SIZE;
            // The minimum is compared with the run's whole units, before the cut at the file's
            // end, so a last run may be sent shorter than the minimum. The position test must come
            // before the subtraction below, which would otherwise wrap.
            if (bytes < min_range_length || position >= file_size) continue;
            // A file's last unit may be partly filled: in a file of two and a half units, a run of
            // one unit from index 2 is sent as half a unit.
            if (bytes > file_size - position) bytes = file_size - position;
            used += p2p_put_range_block(start + used, position, bytes);
            ++count;
        }
    }
    // The head again, now that the length and the count are known.
    b.w = PtlCmdWriter(b.buffer + b.head_room, P2P_EMPTY_INTERESTED_RESP_SIZE);
    Built::put_header(&b.w, used, P2P_CMD_INTERESTED_RESP);
    b.w.put_u8(0);
    b.w.put_u32(count);
    // The bytes to send, not the bytes allocated. For a finished file of 1000000 bytes the single
    // block takes 5 bytes (descriptor, 1 for the position, 3 for the length), so 19 are used and
    // the length field says 11.
    b.length = b.head_room + used;
    return b.finish(buffer, length);
}

// ---- readers ----

int extract_cmd_header(const char* data, u32 length, P2P_CMD_HEADER* out) {
    if (data == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = P2P_CMD_HEADER{};
    PtlCmdReader r(data, length);
    return read_result(read_header(&r, out));
}

int extract_handshake_cmd(const char* data, u32 length, P2P_HANDSHAKE_CMD* out) {
    if (data == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // Besides giving absent fields their 0, this terminates ip_text: at most 23 of its 24 bytes
    // are filled below. After an error the record may be partly filled.
    memset(out, 0, sizeof(*out));
    PtlCmdReader r(data, length);
    u8 flag = 0;
    u32 field = 0;
    if (!read_header(&r, &out->header) || !r.get_u32(&out->connection_id) || !r.get_u8(&flag)) return P2P_ERR_BAD_CMD;
    // The length is compared before the copy, so a peer's number never decides how much goes into
    // the fixed array. The ip text below is handled the same way.
    if (!r.get_u32(&field) || field != P2P_GCID_SIZE || !r.get_bytes(out->gcid, P2P_GCID_SIZE)) return P2P_ERR_BAD_CMD;
    if (!r.get_u64(&out->file_size) || !r.get_u8(&flag) || !r.get_peer_id(out->peer_id)) return P2P_ERR_BAD_CMD;
    if (!r.get_u32(&field) || field > P2P_MAX_IP_TEXT || !r.get_bytes(out->ip_text, field)) return P2P_ERR_BAD_CMD;
    if (!r.get_u32(&out->tcp_port) || !r.get_u32(&out->product_id)) return P2P_ERR_BAD_CMD;
    const u32 version = out->header.version;
    if (!read_middle(&r, version, &out->public_flag, &out->capability)) return P2P_ERR_BAD_CMD;
    if (version >= GATE_HANDSHAKE_TAIL && !read_tail(&r, &out->extra_length, out->extra)) return P2P_ERR_BAD_CMD;
    return SUCCESS;
}

int extract_handshake_resp_cmd(const char* data, u32 length, P2P_HANDSHAKE_RESP_CMD* out) {
    if (data == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    memset(out, 0, sizeof(*out));
    PtlCmdReader r(data, length);
    if (!read_header(&r, &out->header) || !r.get_u8(&out->result)) return P2P_ERR_BAD_CMD;
    // SUCCESS here means the command was readable, not that the peer agreed: callers must look at
    // `result`, and the peer id and all later fields are 0.
    if (out->result != 0) return SUCCESS;
    if (!r.get_peer_id(out->peer_id) || !r.get_u32(&out->product_id)) return P2P_ERR_BAD_CMD;
    const u32 version = out->header.version;
    if (!read_middle(&r, version, &out->public_flag, &out->capability)) return P2P_ERR_BAD_CMD;
    if (version >= GATE_RESP_TAIL && !read_tail(&r, &out->extra_length, out->extra)) return P2P_ERR_BAD_CMD;
    return SUCCESS;
}

int extract_interested_cmd(const char* data, u32 length, P2P_INTERESTED_CMD* out) {
    if (data == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = P2P_INTERESTED_CMD{};
    PtlCmdReader r(data, length);
    u8 flag = 0;
    // The chain reads in wire order and stops at the first field that runs past the end.
    const bool ok = read_header(&r, &out->header) && r.get_u8(&flag) && r.get_u32(&out->min_range_length) &&
                    r.get_u32(&out->max_ranges);
    return read_result(ok);
}

int extract_interested_resp_cmd(const char* data, u32 length, P2P_INTERESTED_RESP_CMD* out, const char** blocks,
                                u32* blocks_left) {
    if (data == nullptr || out == nullptr || blocks == nullptr || blocks_left == nullptr) return ERR_INVALID_ARGUMENT;
    *out = P2P_INTERESTED_RESP_CMD{};
    *blocks = nullptr;
    *blocks_left = 0;
    PtlCmdReader r(data, length);
    u8 flag = 0;
    // The count is the peer's claim and is not compared with the bytes here; p2p_walk_range_blocks
    // does that. The block pointer set below points into `data`, so it lives only as long as the
    // caller's buffer.
    if (!read_header(&r, &out->header) || !r.get_u8(&flag) || !r.get_u32(&out->block_count)) return P2P_ERR_BAD_CMD;
    *blocks = r.position();
    *blocks_left = r.left();
    return SUCCESS;
}

int extract_request_cmd(const char* data, u32 length, P2P_REQUEST_CMD* out) {
    if (data == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = P2P_REQUEST_CMD{};
    PtlCmdReader r(data, length);
    u8 flag = 0;
    if (!read_header(&r, &out->header) || !r.get_u8(&flag) || !r.get_u64(&out->position) ||
        !r.get_u64(&out->length) || !r.get_u32(&out->piece_size))
        return P2P_ERR_BAD_CMD;
    const u32 version = out->header.version;
    u8 priority = 0;
    // Read to move past it; the value is dropped. Position, length and piece size are returned as
    // the peer sent them, with no range check.
    if (version >= GATE_PRIORITY && !r.get_u8(&priority)) return P2P_ERR_BAD_CMD;
    // 25 bytes, which a sender of version 58 or later must include even though nothing is kept of
    // them.
    if (version >= GATE_CAPABILITY && !r.skip(REQUEST_RESERVED_WORDS * 4 + 1)) return P2P_ERR_BAD_CMD;
    return SUCCESS;
}

int extract_request_resp_cmd(const char* data, u32 length, P2P_REQUEST_RESP_CMD* out) {
    if (data == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = P2P_REQUEST_RESP_CMD{};
    PtlCmdReader r(data, length);
    // Needs only the bytes before the data, 22 or 10 by version, and does not test whether the
    // data itself is present.
    if (!read_header(&r, &out->header) || !r.get_u8(&out->result)) return P2P_ERR_BAD_CMD;
    // Older senders give no data length, so it is derived from the head: a length field of 8194
    // means 8192 data bytes, and one below 2 gives 0 instead of wrapping.
    if (out->header.version >= GATE_DATA_POSITION)
        return read_result(r.get_u64(&out->position) && r.get_u32(&out->data_length));
    // The code and the result are the two bytes of the length that are not data.
    out->data_length = out->header.length >= 2 ? out->header.length - 2 : 0;
    return SUCCESS;
}

int extract_cancel_resp_cmd(const char* data, u32 length, P2P_CMD_HEADER* out) {
    return extract_cmd_header(data, length, out);
}

// Must agree with the fields extract_request_resp_cmd reads: head and result make 10, and position
// (8) and data length (4) bring it to 22.
u32 p2p_request_resp_head_size(u32 version) {
    return version >= GATE_DATA_POSITION ? static_cast<u32>(P2P_REQUEST_RESP_DATA_OFFSET)
                                           : static_cast<u32>(P2P_REQUEST_RESP_OLD_DATA_OFFSET);
}

// Has its own gate, apart from the head's: a version 56 response has the 22-byte front but no
// bytes after its data.
u32 p2p_request_resp_trailer_size(u32 version) { return version >= GATE_CAPABILITY ? static_cast<u32>(P2P_REQUEST_RESP_TRAILER) : 0u; }

// ---- range blocks ----

u32 p2p_put_range_block(u8* out, u64 position, u64 length) {
    const u32 position_bytes = bytes_needed(position);
    const u32 length_bytes = bytes_needed(length);
    // Low four bits: bytes of the position; high four: bytes of the length. Position 65536 and
    // length 8192 take 3 and 2 bytes, so the descriptor is 0x23, followed by 00 00 01 and 00 20,
    // and 6 is returned.
    out[0] = static_cast<u8>(position_bytes | (length_bytes << 4));
    u32 at = 1;
    for (u32 i = 0; i < position_bytes; ++i) out[at++] = static_cast<u8>(position >> (8 * i));
    for (u32 i = 0; i < length_bytes; ++i) out[at++] = static_cast<u8>(length >> (8 * i));
    return at;
}

int p2p_get_range_block(const char** data, u32* left, u64* position, u64* length) {
    if (data == nullptr || *data == nullptr || left == nullptr || position == nullptr || length == nullptr)
        return ERR_INVALID_ARGUMENT;
    if (*left < 1) return P2P_ERR_BAD_CMD;
    const u8* p = reinterpret_cast<const u8*>(*data);
    const u32 position_bytes = p[0] & 0x0F;
    const u32 length_bytes = p[0] >> 4;
    // A nibble can say up to 15, but a u64 holds 8 bytes; more would shift past its width below.
    if (position_bytes == 0 || position_bytes > 8 || length_bytes == 0 || length_bytes > 8) return P2P_ERR_BAD_CMD;
    const u32 size = 1 + position_bytes + length_bytes;
    // All checks come before the first output is written, so a refused block leaves the cursor and
    // both values as they were.
    if (size > *left) return P2P_ERR_BAD_CMD;
    u64 v = 0;
    // The byte is widened before the shift, since a plain int cannot be shifted by up to 56 bits.
    for (u32 i = 0; i < position_bytes; ++i) v |= static_cast<u64>(p[1 + i]) << (8 * i);
    *position = v;
    v = 0;
    for (u32 i = 0; i < length_bytes; ++i) v |= static_cast<u64>(p[1 + position_bytes + i]) << (8 * i);
    *length = v;
    *data += size;
    *left -= size;
    return SUCCESS;
}

int p2p_walk_range_blocks(const char* blocks, u32 left, u32 count, u64 file_size,
                          int (*on_range)(void* context, RANGE range), void* context) {
    if (on_range == nullptr || (blocks == nullptr && left > 0)) return ERR_INVALID_ARGUMENT;
    // Refuses an impossible count before any callback runs: 1010 bytes can hold at most 336 blocks
    // of 3 bytes.
    if (count > left / P2P_RANGE_BLOCK_MIN) return P2P_ERR_BAD_CMD;
    for (u32 i = 0; i < count; ++i) {
        u64 position = 0;
        u64 length = 0;
        // Moves this function's own copies of the pointer and the count of bytes left. A bad block
        // ends the walk, but the ranges before it have already been handed to on_range and are not
        // taken back.
        const int ret = p2p_get_range_block(&blocks, &left, &position, &length);
        if (ret != SUCCESS) return ret;
        // ~position is the greatest length that can be added without wrapping: at the highest u64
        // position it is 0, so only an empty span passes.
        if (length > ~position) return P2P_ERR_BAD_CMD;  // position + length would wrap
        u64 end_of_file = file_size != 0 ? file_size : position + length;
        // A RANGE names units by u32 index: nothing past that is a unit of any file.
        if (end_of_file > kUnitSpaceEnd) end_of_file = kUnitSpaceEnd;
        // Also drops an empty span when the file size is unknown, as its end is then its position.
        // It must stand before the subtraction below, which relies on position being under the
        // end.
        if (position >= end_of_file) continue;
        // With a file of 10000 bytes, a span of 4000 from 8000 is cut to 2000.
        if (length > end_of_file - position) length = end_of_file - position;
        const RANGE range = pos_length_to_range2(position, length, end_of_file);
        if (range.num == 0) continue;
        // The callback's own value is returned unchanged, so one that answers P2P_ERR_BAD_CMD
        // cannot be told from a malformed block.
        const int stop = on_range(context, range);
        if (stop != 0) return stop;
    }
    // Reached even when every span was skipped, so success does not mean that on_range was called.
    // Bytes left after the last counted block are ignored.
    return SUCCESS;
}
