// The eMule peer pipe: its life, the client protocol's packets and handlers, the part requests, the
// queue with its UDP re-ask, source exchange, the two module lists and the function table of an
// eMule task's pipes. Called by the connect manager (through the pipe kind), the pipe devices
// (through their handlers) and the UDP socket. Engine thread only.

#include "engine/emule/emule_pipe.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "async/op_handlers.h"
#include "engine/connect/connect_manager.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/dispatcher.h"
#include "engine/connect/pipe_kind.h"
#include "engine/connect/resource_kind.h"
#include "engine/connect/upload_pipe_info.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_query.h"
#include "engine/emule/emule_data_manager.h"
#include "engine/emule/emule_errors.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_pipe_device.h"
#include "engine/emule/emule_upload.h"
#include "engine/emule/emule_upload_calls.h"
#include "engine/emule/emule_server.h"
#include "engine/emule/emule_setting.h"
#include "engine/emule/emule_udp_device.h"
#include "engine/hub/res_query.h"
#include "platform/bytebuffer.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/range.h"

namespace {

// Runs the connection to one eMule peer. The device hands in commands, a Reader takes their
// fields, a handler updates the pipe, and answers leave through a PacketBuilder. A download goes
// from hello answer to file requests, file status, slot request and accepted slot; then
// emule_pipe_request_data and emule_pipe_notify_recv_part_data follow each other until no assigned
// range is left. A queued pipe whose peer hangs up re-asks over UDP by timer and later connects
// again. Timers and UDP answers look pipes up in g_live, so a pipe must stay linked there until it
// is closed.
enum : u8 {
    OP_HELLO = 0x01,
    // Shares its value with OP_HELLO. The packet's protocol byte tells them apart, and
    // edonkey_with_pipe and emule_protocol each have their own switch.
    OP_EMULE_INFO = 0x01,
    OP_EMULE_INFO_ANSWER = 0x02,
    OP_SENDING_PART = 0x46,
    OP_REQUEST_PARTS = 0x47,
    OP_NO_SUCH_FILE = 0x48,
    OP_HELLO_ANSWER = 0x4C,
    OP_SET_REQUESTED_FILE = 0x4F,
    OP_FILE_STATUS = 0x50,
    OP_HASH_SET_REQUEST = 0x51,
    OP_HASH_SET_ANSWER = 0x52,
    OP_START_UPLOAD = 0x54,
    OP_ACCEPT_UPLOAD = 0x55,
    OP_CANCEL_TRANSFER = 0x56,
    OP_OUT_OF_PARTS = 0x57,
    OP_REQUEST_FILE_NAME = 0x58,
    OP_FILE_NAME_ANSWER = 0x59,
    OP_QUEUE_RANK = 0x5C,
    OP_QUEUE_RANKING = 0x60,
    OP_REQUEST_SOURCES = 0x81,
    OP_ANSWER_SOURCES = 0x82,
    OP_SECURE_IDENT_STATE = 0x87,
    OP_REASK = 0x90,
    OP_REASK_ANSWER = 0x91,
    OP_AICH_ANSWER = 0x9D,
    OP_AICH_REQUEST = 0x9E,
    OP_SENDING_PART_64 = 0xA2,
    OP_REQUEST_PARTS_64 = 0xA3,
};

enum : u32 {
    kHashSize = ED2K_FILE_HASH_SIZE,
    kAichSize = 20,
    kOneUnit = DATA_UNIT_SIZE,
};

// Finds the data manager for a file hash when an incoming peer names its file. While it is null,
// such a request is answered with ERR_EMULE_NO_SUCH_FILE.
EMULE_FIND_DATA_MANAGER g_finder = nullptr;
// emule_pipe_create skips 0 and ids still in use when the counter wraps, so an id names one live
// pipe.
u32 g_next_id = 1;

// The download queue and the re-ask timers find their pipes by id in this list of live pipes.
EMULE_PIPE* g_live = nullptr;

// Null for an incoming pipe until the peer has named a file in handle_request_file_name, so code
// that can run before that has to test it.
EMULE_DATA_MANAGER* dm_of(EMULE_PIPE* pipe) { return static_cast<EMULE_DATA_MANAGER*>(pipe->data_pipe.data_manager); }
// Null also when the pipe's resource is of another kind; the type test has to come before the
// cast. The cast relies on the common resource head being the first member of EMULE_RESOURCE.
EMULE_RESOURCE* resource_of(EMULE_PIPE* pipe) {
    RESOURCE* r = pipe->data_pipe.resource;
    return r != nullptr && r->resource_type == RESOURCE_TYPE_EMULE ? reinterpret_cast<EMULE_RESOURCE*>(r) : nullptr;
}
EMULE_PIPE* as_emule(DATA_PIPE* pipe) {
    return pipe != nullptr && pipe->pipe_type == PIPE_TYPE_EMULE ? reinterpret_cast<EMULE_PIPE*>(pipe) : nullptr;
}

void fail_pipe(EMULE_PIPE* pipe, int error);

// ---- live list and the pipe's own lists ----

void link_live(EMULE_PIPE* pipe) {
    pipe->next_live = g_live;
    g_live = pipe;
}
void unlink_live(EMULE_PIPE* pipe) {
    // Walks the links rather than the pipes, so removing the first pipe needs no special case. A
    // pipe that is not in the list changes nothing.
    for (EMULE_PIPE** p = &g_live; *p != nullptr; p = &(*p)->next_live) {
        if (*p == pipe) {
            *p = pipe->next_live;
            return;
        }
    }
}
// Lets a timer hold an id instead of a pointer: once the pipe is closed the lookup gives null and
// no freed memory is touched.
EMULE_PIPE* find_live(u32 id) {
    for (EMULE_PIPE* p = g_live; p != nullptr; p = p->next_live)
        if (p->id == id) return p;
    return nullptr;
}

// ---- packets ----

// A packet being built: the head written at the start, the body after it.
struct PacketBuilder {
    char* buffer = nullptr;
    char* cursor = nullptr;
    i32 remaining = 0;
    u32 length = 0;
    int error = SUCCESS;

    // The length field counts the opcode and the body but not the head. A 16-byte body makes a
    // 22-byte packet with 17 in the field: 1 protocol byte, 4 length bytes, 1 opcode byte and the
    // body. The caller must therefore know the exact body size beforehand.
    PacketBuilder(u8 protocol, u8 opcode, u32 body) {
        length = EMULE_PACKET_HEAD_SIZE + 1 + body;
        void* block = nullptr;
        error = yb_malloc(length, &block);
        if (error != SUCCESS) return;
        buffer = static_cast<char*>(block);
        cursor = buffer;
        remaining = static_cast<i32>(length);
        yb_set_int8(&cursor, &remaining, static_cast<char>(protocol));
        yb_set_int32_to_lt(&cursor, &remaining, static_cast<i32>(body + 1));
        yb_set_int8(&cursor, &remaining, static_cast<char>(opcode));
    }
    // Frees a packet that was not sent or whose send failed. After a successful send buffer is
    // null and the device has the block.
    ~PacketBuilder() { yb_free(buffer); }
    PacketBuilder(const PacketBuilder&) = delete;
    PacketBuilder& operator=(const PacketBuilder&) = delete;

    // The writers return nothing; the first failure stays in error and send reports it. A body
    // computed too small thus ends as an error from send and not as a cut packet.
    void u8v(u8 v) { keep(yb_set_int8(&cursor, &remaining, static_cast<char>(v))); }
    void u16v(u16 v) { keep(yb_set_int16_to_lt(&cursor, &remaining, static_cast<i16>(v))); }
    void u32v(u32 v) { keep(yb_set_int32_to_lt(&cursor, &remaining, static_cast<i32>(v))); }
    void u64v(u64 v) { keep(yb_set_int64_to_lt(&cursor, &remaining, static_cast<i64>(v))); }
    void bytes(const void* data, u32 n) {
        if (n > 0) keep(yb_set_bytes(&cursor, &remaining, data, n));
    }
    void tags(EMULE_TAG_LIST* list) {
        // An empty list is written as a bare count of 0, the 4 bytes that send_hello reserves for
        // it.
        if (emule_tag_list_count(list) == 0) return u32v(0);
        keep(emule_tag_list_to_buffer(list, &cursor, &remaining));
    }
    void keep(int ret) {
        if (error == SUCCESS) error = ret;
    }
    // Hands the packet to the device, which owns it on success.
    int send(EMULE_PIPE_DEVICE* device) {
        if (error != SUCCESS) return error;
        // Between connections (a queued pipe whose peer closed) there is nobody to tell.
        if (device == nullptr) return SUCCESS;
        int ret = emule_pipe_device_send(device, buffer, length);
        if (ret == SUCCESS) buffer = nullptr;
        return ret;
    }
};

// Rounds up to whole bytes: 8 parts need 1 byte, 9 parts need 2.
u32 part_map_bytes(u32 bits) { return (bits + 7) / 8; }
u32 local_part_map_bits(EMULE_DATA_MANAGER* dm) { return bitmap_bit_count(emule_get_part_map(dm)); }
void write_part_map(PacketBuilder& b, EMULE_DATA_MANAGER* dm) {
    const BITMAP* map = emule_get_part_map(dm);
    const u32 bits = bitmap_bit_count(map);
    b.u16v(static_cast<u16>(bits));
    b.bytes(bitmap_get_bits(map), part_map_bytes(bits));
}

// 0 stands for a peer without tags, without this tag or with a tag of another type. The version
// helpers then give 0 as well, so such a peer gets the plainest packets.
u32 peer_options(EMULE_PIPE* pipe) {
    if (!pipe->peer.tags_ready) return 0;
    EMULE_TAG* tag = emule_tag_list_get(&pipe->peer.tags, EMULE_TAG_NAME_OPTIONS_1);
    return tag != nullptr && emule_tag_is_u32(tag) ? tag->value.u32_value : 0;
}
u32 peer_tag_u32(EMULE_PIPE* pipe, const char* name) {
    if (!pipe->peer.tags_ready) return 0;
    EMULE_TAG* tag = emule_tag_list_get(&pipe->peer.tags, name);
    return tag != nullptr && emule_tag_is_u32(tag) ? tag->value.u32_value : 0;
}
// The version helpers cut 4-bit fields out of the options word. For 0x04003200 this one gives 3,
// peer_ext_version 2 and peer_udp_version 4.
u32 peer_sx_version(EMULE_PIPE* pipe) { return (peer_options(pipe) >> 12) & 0xF; }
u32 peer_ext_version(EMULE_PIPE* pipe) { return (peer_options(pipe) >> 8) & 0xF; }
u32 peer_udp_version(EMULE_PIPE* pipe) { return (peer_options(pipe) >> 24) & 0xF; }

void server_of_box(u32* ip, u16* port) {
    *ip = 0;
    *port = 0;
    emule_get_local_server(ip, port);
}

int send_hello(EMULE_PIPE* pipe, bool answer) {
    EMULE_LOCAL_PEER* local = emule_get_local_peer();
    u32 server_ip = 0;
    u16 server_port = 0;
    server_of_box(&server_ip, &server_port);
    const u32 tags = emule_tag_list_size(&local->hello_tags);
    // The parts are the hash-size byte, which only the opening hello has, then user hash, client
    // id, port, tags, and the server's address and port. The sum has to match the writes below
    // byte for byte.
    const u32 body = (answer ? 0 : 1) + EMULE_USER_HASH_SIZE + 4 + 2 + (tags == 0 ? 4 : tags) + 4 + 2;
    PacketBuilder b(EMULE_PROTOCOL_EDONKEY, answer ? OP_HELLO_ANSWER : OP_HELLO, body);
    if (!answer) b.u8v(EMULE_USER_HASH_SIZE);
    b.bytes(local->user_hash, EMULE_USER_HASH_SIZE);
    b.u32v(local->client_id);
    const bool low = local->client_id < EMULE_HIGH_ID_MIN;
    b.u16v(answer || low ? 0xFFFF : 0);
    b.tags(&local->hello_tags);
    b.u32v(server_ip);
    b.u16v(server_port);
    return b.send(pipe->device);
}

int send_hash_only(EMULE_PIPE* pipe, u8 protocol, u8 opcode) {
    PacketBuilder b(protocol, opcode, kHashSize);
    b.bytes(dm_of(pipe)->file_hash, kHashSize);
    return b.send(pipe->device);
}

int send_empty(EMULE_PIPE* pipe, u8 opcode) {
    PacketBuilder b(EMULE_PROTOCOL_EDONKEY, opcode, 0);
    return b.send(pipe->device);
}

// Sent once the hello is through, since the peer's extended version decides the layout: from 1 on
// the box's part map follows the hash, from 2 on another 16-bit field. An incoming pipe that has
// no file yet sends nothing.
int send_file_requests(EMULE_PIPE* pipe) {
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    if (dm == nullptr) return SUCCESS;
    const u32 ext = peer_ext_version(pipe);
    const u32 bits = local_part_map_bits(dm);
    u32 body = kHashSize;
    if (ext >= 1) body += 2 + part_map_bytes(bits);
    if (ext >= 2) body += 2;
    PacketBuilder name(EMULE_PROTOCOL_EDONKEY, OP_REQUEST_FILE_NAME, body);
    name.bytes(dm->file_hash, kHashSize);
    if (ext >= 1) write_part_map(name, dm);
    if (ext >= 2) name.u16v(0);
    int ret = name.send(pipe->device);
    if (ret == SUCCESS) ret = send_hash_only(pipe, EMULE_PROTOCOL_EDONKEY, OP_SET_REQUESTED_FILE);
    // Asked for only while source exchange is switched on; handle_answer_sources takes the answer.
    if (ret == SUCCESS && emule_enable_source_exchange()) ret = send_hash_only(pipe, EMULE_PROTOCOL_EMULE, OP_REQUEST_SOURCES);
    return ret;
}

int send_file_status(EMULE_PIPE* pipe) {
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    PacketBuilder b(EMULE_PROTOCOL_EDONKEY, OP_FILE_STATUS, kHashSize + 2 + part_map_bytes(local_part_map_bits(dm)));
    b.bytes(dm->file_hash, kHashSize);
    write_part_map(b, dm);
    return b.send(pipe->device);
}

int send_file_name(EMULE_PIPE* pipe) {
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    const char* name = dm->file_info.file_name;
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    const u32 length = static_cast<u32>(strnlen(name, FILE_INFO_NAME_SIZE));
    PacketBuilder b(EMULE_PROTOCOL_EDONKEY, OP_FILE_NAME_ANSWER, kHashSize + 2 + length);
    b.bytes(dm->file_hash, kHashSize);
    b.u16v(static_cast<u16>(length));
    b.bytes(name, length);
    return b.send(pipe->device);
}

int send_hash_set(EMULE_PIPE* pipe) {
    const u8* hashes = nullptr;
    u32 length = 0;
    // Without a set there is nothing to answer, and that is no error of the connection.
    if (emule_get_part_hash(dm_of(pipe), &hashes, &length) != SUCCESS || hashes == nullptr || length == 0) return SUCCESS;
    PacketBuilder b(EMULE_PROTOCOL_EDONKEY, OP_HASH_SET_ANSWER, kHashSize + 2 + length);
    b.bytes(dm_of(pipe)->file_hash, kHashSize);
    // The packet carries the number of hashes, not bytes: a set of 48 bytes is announced as 3.
    b.u16v(static_cast<u16>(length / kHashSize));
    b.bytes(hashes, length);
    int ret = b.send(pipe->device);
    // A large answer that finds the gate full is dropped: the peer may ask again.
    return ret == ERR_EMULE_SEND_BUSY ? SUCCESS : ret;
}

int send_aich(EMULE_PIPE* pipe) {
    const u8* root = nullptr;
    u32 length = 0;
    // Only a complete 20-byte root is sent. A shorter one held by the checker is treated like
    // none.
    if (emule_get_aich_hash(dm_of(pipe), &root, &length) != SUCCESS || root == nullptr || length != kAichSize) return SUCCESS;
    PacketBuilder b(EMULE_PROTOCOL_EMULE, OP_AICH_ANSWER, kHashSize + kAichSize);
    b.bytes(dm_of(pipe)->file_hash, kHashSize);
    b.bytes(root, kAichSize);
    return b.send(pipe->device);
}

// Tags of one-byte names: five u8 tags (type, u16 name length 1, name, value) and the UDP port as a
// u16 tag.
int send_emule_info_answer(EMULE_PIPE* pipe) {
    const u8 names[5] = {0x20, 0x23, 0x24, 0x25, 0x27};
    const u8 values[5] = {0, 4, 1, 2, 0};
    // 2 leading bytes, a 4-byte tag count, five tags of 5 bytes and one of 6: 37 bytes. Adding a
    // tag means changing this sum and the count of 6 written below.
    PacketBuilder b(EMULE_PROTOCOL_EMULE, OP_EMULE_INFO_ANSWER, 2 + 4 + 5 * 5 + 6);
    b.u8v(0x48);
    b.u8v(1);
    b.u32v(6);
    for (u32 i = 0; i < 5; ++i) {
        b.u8v(EMULE_TAG_TYPE_U8);
        b.u16v(1);
        b.u8v(names[i]);
        b.u8v(values[i]);
        // The port's tag is put in right after the first of the five, which fixes the order of the
        // tags in the packet.
        if (names[i] != 0x20) continue;
        b.u8v(EMULE_TAG_TYPE_U16);
        b.u16v(1);
        b.u8v(0x21);
        b.u16v(emule_get_local_peer()->udp_port);
    }
    return b.send(pipe->device);
}

// ---- reading ----

struct Reader {
    // The cursor points into the caller's packet, and nothing is copied. A Reader, and a pointer
    // taken from it, is good only as long as that packet.
    char* cursor;
    i32 remaining;
    // Keeps the first failure, while a failed getter returns 0. Handlers can thus read several
    // fields in a row and test once, but they must test before they use the values.
    int error = SUCCESS;

    Reader(char* data, u32 length) : cursor(data), remaining(static_cast<i32>(length)) {}
    u8 u8v() {
        char v = 0;
        keep(yb_get_int8(&cursor, &remaining, &v));
        return static_cast<u8>(v);
    }
    u16 u16v() {
        i16 v = 0;
        keep(yb_get_int16_from_lt(&cursor, &remaining, &v));
        return static_cast<u16>(v);
    }
    u32 u32v() {
        i32 v = 0;
        keep(yb_get_int32_from_lt(&cursor, &remaining, &v));
        return static_cast<u32>(v);
    }
    u64 u64v() {
        i64 v = 0;
        keep(yb_get_int64_from_lt(&cursor, &remaining, &v));
        return static_cast<u64>(v);
    }
    void bytes(void* out, u32 n) { keep(yb_get_bytes(&cursor, &remaining, out, n)); }
    void skip(u32 n) {
        // After an earlier failure the cursor no longer stands at a known field, so it is not
        // moved on.
        if (error != SUCCESS) return;
        if (remaining < 0 || static_cast<u32>(remaining) < n) {
            error = ERR_BUFFER_TOO_SMALL;
            return;
        }
        cursor += n;
        remaining -= static_cast<i32>(n);
    }
    void keep(int ret) {
        // Whatever a getter reports becomes ERR_BUFFER_TOO_SMALL, so a truncated packet looks the
        // same to every handler.
        if (error == SUCCESS && ret != SUCCESS) error = ERR_BUFFER_TOO_SMALL;
    }
};

// The file hash at the reader must be the task's: -1 otherwise.
int check_hash(EMULE_PIPE* pipe, Reader& r) {
    u8 hash[kHashSize];
    r.bytes(hash, kHashSize);
    if (r.error != SUCCESS) return r.error;
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    // This also covers an incoming pipe with no file yet. After success the caller may use
    // dm_of(pipe) without testing it again.
    if (dm == nullptr || memcmp(hash, dm->file_hash, kHashSize) != 0) return -1;
    return SUCCESS;
}

// Tests whole ranges of what the peer offers: one range not wholly received is enough. The pipe
// needs a data manager here.
bool peer_has_missing_units(EMULE_PIPE* pipe) {
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    RANGE_LIST* received = emule_get_recved_range_list(dm);
    for (RANGE_NODE* n = pipe->data_pipe.can_download_ranges.head; n != nullptr; n = n->next)
        if (!range_list_is_include(received, &n->range)) return true;
    return false;
}

int request_hashes(EMULE_PIPE* pipe) {
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    int ret = SUCCESS;
    // The hash set is requested only from a peer that offers some range, which is why the peer's
    // part map has to be read before this call.
    if (!emule_is_part_hash_valid(dm) && dp_get_can_download_ranges_list_size(&pipe->data_pipe) > 0)
        ret = send_hash_only(pipe, EMULE_PROTOCOL_EDONKEY, OP_HASH_SET_REQUEST);
    if (ret == SUCCESS && !emule_is_aich_hash_valid(dm)) ret = send_hash_only(pipe, EMULE_PROTOCOL_EMULE, OP_AICH_REQUEST);
    return ret;
}

// A box that was killed, or that ended without a goodbye, leaves the peer holding its upload
// session, and the peer grants the slot of the box's next connection but ignores its part
// requests until it hears that session cancelled. The session is the client's, whatever file it
// was for, and the box cannot know whether one is left; so the first slot request on a connection
// is preceded by a cancel (which a peer without a session ignores): asking again after the
// silence would cost a second request, and peers ban a client that asks too often.
int maybe_start_upload(EMULE_PIPE* pipe) {
    // Does nothing unless the pipe is connected and idle. A pipe that is choked, or already
    // downloading, does not ask again when another file status comes in.
    if (dp_get_state(&pipe->data_pipe) != PIPE_STATE_CONNECTED || !peer_has_missing_units(pipe)) return SUCCESS;
    EMULE_PIPE_DEVICE* device = pipe->device;
    // The mark sits on the device and not on the pipe, so it starts afresh with a new connection,
    // where an old session may again be left over.
    if (device != nullptr && device->upload_asked == 0) {
        device->upload_asked = 1;
        int ret = send_empty(pipe, OP_CANCEL_TRANSFER);
        if (ret != SUCCESS) return ret;
    }
    return send_hash_only(pipe, EMULE_PROTOCOL_EDONKEY, OP_START_UPLOAD);
}

// ---- queueing, errors and the re-ask ----

void cancel_reask(EMULE_PIPE* pipe) {
    if (pipe->reask_timer_id == 0) return;
    cancel_timer(pipe->reask_timer_id);
    pipe->reask_timer_id = 0;
}

// Both rank packets end here. The rank marks the pipe as queued for emule_pipe_handle_error,
// queue_time starts the count towards EMULE_RECONNECT_MS, and the queue flag lets a UDP answer
// find the pipe.
int queued(EMULE_PIPE* pipe, u32 rank) {
    pipe->queue_rank = static_cast<i32>(rank);
    emule_pipe_change_state(pipe, PIPE_STATE_CHOKED);
    yb_time_ms(&pipe->queue_time);
    return emule_download_queue_add(pipe);
}

void send_reask(EMULE_PIPE* pipe) {
    EMULE_RESOURCE* resource = resource_of(pipe);
    if (resource == nullptr || resource->client_id < EMULE_HIGH_ID_MIN || peer_options(pipe) == 0 ||
        pipe->peer.udp_port == 0 || dm_of(pipe) == nullptr)
        return;
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    const u32 udp = peer_udp_version(pipe);
    const u32 bits = local_part_map_bits(dm);
    u32 body = kHashSize;
    if (udp >= 4) body += 2 + part_map_bytes(bits);
    if (udp >= 3) body += 2;
    // A datagram carries the protocol byte and the opcode without a length.
    const u32 length = 2 + body;
    void* block = nullptr;
    if (yb_malloc(length, &block) != SUCCESS) return;
    char* cursor = static_cast<char*>(block);
    i32 remaining = static_cast<i32>(length);
    yb_set_int8(&cursor, &remaining, static_cast<char>(EMULE_PROTOCOL_EMULE));
    yb_set_int8(&cursor, &remaining, static_cast<char>(OP_REASK));
    yb_set_bytes(&cursor, &remaining, dm->file_hash, kHashSize);
    if (udp >= 4) {
        yb_set_int16_to_lt(&cursor, &remaining, static_cast<i16>(bits));
        yb_set_bytes(&cursor, &remaining, bitmap_get_bits(emule_get_part_map(dm)), part_map_bytes(bits));
    }
    if (udp >= 3) yb_set_int16_to_lt(&cursor, &remaining, 0);
    // The client id serves as the destination address, which is why low ids were turned away
    // above. The block is handed over and not freed here.
    emule_udp_sendto(static_cast<char*>(block), length, resource->client_id, pipe->peer.udp_port, 1);
}

int on_reask(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result == MSG_CANCELLED) return SUCCESS;
    // The timer carries the pipe's id. A pipe closed in the meantime is not found, and a differing
    // timer id marks a notice from an earlier timer.
    EMULE_PIPE* pipe = find_live(info->device_id);
    if (pipe == nullptr || pipe->reask_timer_id != msg_id) return SUCCESS;
    u32 now = 0;
    yb_time_ms(&now);
    // Every tick before this limit sends a UDP re-ask; the first one after it stops the timer,
    // leaves the queue and opens a new connection.
    if (yb_time_elapsed(pipe->queue_time, now) < EMULE_RECONNECT_MS) {
        send_reask(pipe);
        return SUCCESS;
    }
    cancel_reask(pipe);
    emule_download_queue_remove(pipe);
    int ret = emule_pipe_open(pipe);
    // This may free the pipe, so nothing may use it afterwards.
    if (ret != SUCCESS) fail_pipe(pipe, ret);
    return SUCCESS;
}

// The peer's upload slot lives on its connection: it ends with it, and the pipe leaves the upload
// manager (a peer that comes back asks again).
void stop_upload(EMULE_PIPE* pipe) {
    emule_upload_device_close(&pipe->upload_device);
    emule_upload_remove_pipe(&pipe->data_pipe);
}

void drop_device(EMULE_PIPE* pipe) {
    // Done even when no device is left, because the upload manager's entry must not outlive the
    // connection it was made for.
    stop_upload(pipe);
    EMULE_PIPE_DEVICE* device = pipe->device;
    if (device == nullptr) return;
    // Detached before the close, so that the pipe no longer points to the device while it is taken
    // down.
    emule_pipe_detach_emule_device(pipe);
    emule_pipe_device_close(device);
}

// An incoming pipe that no connect manager holds has nobody else to free it: it goes at once, and
// the caller does not touch it again.
void fail_pipe(EMULE_PIPE* pipe, int error) {
    // Decided first, because after emule_pipe_close there is no pipe left on which to record the
    // failure.
    if (pipe->owns_resource) {
        emule_pipe_close(pipe);
        return;
    }
    pipe->data_pipe.upload_state = 3;
    emule_pipe_change_state(pipe, PIPE_STATE_FAILED);
    // The error is left on the resource, which stays with the connect manager after this
    // connection has ended.
    if (pipe->data_pipe.resource != nullptr) set_resource_err_code(pipe->data_pipe.resource, error);
    cancel_reask(pipe);
    emule_download_queue_remove(pipe);
    drop_device(pipe);
}

// ---- peer record ----

void peer_reset(EMULE_PEER* peer) {
    // The old tags are released before the record is cleared, since the memset would lose them. On
    // a new pipe tags_ready is still 0 and there is nothing to release.
    if (peer->tags_ready) emule_tag_list_uninit(&peer->tags, 1);
    memset(peer, 0, sizeof *peer);
    emule_tag_list_init(&peer->tags);
    peer->tags_ready = 1;
}

// The hello tags between the cursor and the packet's last six bytes (the server address and port).
int read_tags(EMULE_PIPE* pipe, Reader& r, bool to_the_end) {
    if (r.error != SUCCESS) return r.error;
    // With 50 bytes left, the tags may use 44, and the last 6 stay for the server's 4-byte address
    // and 2-byte port.
    i32 span = to_the_end ? r.remaining : r.remaining - 6;
    if (span < 0) return ERR_BUFFER_TOO_SMALL;
    char* cursor = r.cursor;
    i32 left = span;
    int ret = emule_tag_list_from_buffer(&pipe->peer.tags, &cursor, &left);
    // A tag list that breaks off keeps the tags read before; the peer is taken as it is.
    (void)ret;
    if (to_the_end) {
        r.cursor = cursor;
        r.remaining = left;
    } else {
        // Moves over the whole span even if the tag list stopped early, so the caller's next read
        // begins exactly at the server address.
        r.skip(static_cast<u32>(span));
    }
    return SUCCESS;
}

void add_kad_contact(EMULE_PIPE* pipe) {
    // A low id is no address and could not be contacted.
    if (!emule_enable_kad() || pipe->peer.client_id < EMULE_HIGH_ID_MIN) return;
    // One tag holds two ports: for 0x1F401F41 the upper half, 8000, goes to the Kad contact, while
    // the hello handlers take the lower half, 8001, as the peer's UDP port.
    const u32 ports = peer_tag_u32(pipe, EMULE_TAG_NAME_UDP_PORTS);
    const u32 options2 = peer_tag_u32(pipe, EMULE_TAG_NAME_OPTIONS_2);
    res_query_add_kad_node(pipe->peer.client_id, static_cast<u16>(ports >> 16), static_cast<u8>(options2 & 0xF));
}

// ---- handlers of the eDonkey protocol ----

int handle_hello_answer(EMULE_PIPE* pipe, Reader& r) {
    // Drops what an earlier connection of this pipe had learned, so that tags of the old hello
    // cannot mix with the new ones.
    peer_reset(&pipe->peer);
    r.bytes(pipe->peer.user_hash, EMULE_USER_HASH_SIZE);
    pipe->peer.client_id = r.u32v();
    pipe->peer.tcp_port = r.u16v();
    if (r.error != SUCCESS) return r.error;
    // The result may be ignored: if fewer than 6 bytes are left, the cursor has not moved and the
    // two reads below fail and report it.
    read_tags(pipe, r, false);
    pipe->peer.server_ip = r.u32v();
    pipe->peer.server_port = r.u16v();
    if (r.error != SUCCESS) return r.error;
    // Read after the tags, as the port is one of them. It stays 0 if the peer sent no such tag,
    // and send_reask then stays silent.
    pipe->peer.udp_port = static_cast<u16>(peer_tag_u32(pipe, EMULE_TAG_NAME_UDP_PORTS) & 0xFFFF);
    add_kad_contact(pipe);
    return send_file_requests(pipe);
}

// The order matters: the part map gives the ranges, request_hashes looks at whether there are
// some, the assigned ranges are fitted to them, and only then is a slot requested if the peer has
// something the box lacks.
int handle_file_status(EMULE_PIPE* pipe, Reader& r) {
    int ret = check_hash(pipe, r);
    if (ret != SUCCESS) return ret;
    ret = emule_pipe_part_bitmap_to_can_download_ranges(pipe, &r.cursor, &r.remaining);
    if (ret != SUCCESS) return ret;
    ret = request_hashes(pipe);
    if (ret != SUCCESS) return ret;
    dp_adjust_uncomplete_2_can_download_ranges(&pipe->data_pipe);
    return maybe_start_upload(pipe);
}

int handle_request_file_name(EMULE_PIPE* pipe, Reader& r) {
    u8 hash[kHashSize];
    r.bytes(hash, kHashSize);
    if (r.error != SUCCESS) return r.error;
    // An incoming pipe learns here which file it is about. Unknown files, managers without a task
    // and paused tasks are refused before the pipe is bound to the manager.
    if (dm_of(pipe) == nullptr) {
        auto* dm = static_cast<EMULE_DATA_MANAGER*>(g_finder != nullptr ? g_finder(hash) : nullptr);
        if (dm == nullptr) return ERR_EMULE_NO_SUCH_FILE;
        if (dm->task == nullptr) return ERR_EMULE_NO_TASK;
        if (dm->task->connect_manager != nullptr && dm->task->connect_manager->is_paused) return ERR_EMULE_PIPES_PAUSED;
        pipe->data_pipe.data_manager = dm;
    }
    // A pipe stays with its first file; a request for another one on the same connection is an
    // error.
    if (memcmp(hash, dm_of(pipe)->file_hash, kHashSize) != 0) return -1;
    const u32 ext = peer_ext_version(pipe);
    if (ext == 0) return SUCCESS;
    int ret = emule_pipe_part_bitmap_to_can_download_ranges(pipe, &r.cursor, &r.remaining);
    if (ret == SUCCESS) ret = request_hashes(pipe);
    if (ret == SUCCESS) ret = maybe_start_upload(pipe);
    if (ret == SUCCESS && ext >= 2) {
        // The 16-bit field after the part map is read just to prove that it is there; its value is
        // not used.
        r.u16v();
        if (r.error != SUCCESS) return r.error;
    }
    if (ret == SUCCESS) ret = send_file_name(pipe);
    return ret;
}

int handle_file_name_answer(EMULE_PIPE* pipe, Reader& r) {
    int ret = check_hash(pipe, r);
    if (ret != SUCCESS) return ret;
    const u16 length = r.u16v();
    if (r.error != SUCCESS) return r.error;
    // The name itself is not used, only stepped over, but its announced length must still be
    // plausible and lie inside the packet.
    if (length > EMULE_NAME_MAX) return ERR_EMULE_NAME_TOO_LONG;
    r.skip(length);
    return r.error;
}

int handle_sending_part(EMULE_PIPE* pipe, EMULE_PIPE_DEVICE* device, Reader& r, bool wide) {
    if (device == nullptr) return -1;
    int ret = check_hash(pipe, r);
    if (ret != SUCCESS) return ret;
    // The 64-bit form differs only in the width of the two offsets, so both opcodes share this
    // handler. The end is exclusive.
    const u64 start = wide ? r.u64v() : r.u32v();
    const u64 end = wide ? r.u64v() : r.u32v();
    if (r.error != SUCCESS) return r.error;
    if (end < start) return ERR_EMULE_BAD_PROTOCOL;
    if (end == start) return emule_pipe_device_recv_data(device, 0);
    // Bytes outside the file, or a block longer than a packet can hold, break the framing.
    if (end > dm_of(pipe)->file_size || end - start > EMULE_PACKET_MAX) return ERR_EMULE_BAD_PROTOCOL;
    // Data nobody asked for is read and dropped.
    const bool asked = pipe->data_pipe.download_range.num > 0;
    // Tells the device whether this block goes on where the last one stopped. If the current unit
    // starts at byte 163,840 and 6,000 bytes of it are filled, only a block starting at 169,840
    // does.
    device->contiguous = asked && start == device->expected_offset + device->unit_fill ? 1 : 0;
    return emule_pipe_device_recv_data(device, static_cast<u32>(end - start));
}

int handle_hash_set_answer(EMULE_PIPE* pipe, Reader& r) {
    int ret = check_hash(pipe, r);
    if (ret != SUCCESS) return ret;
    // The announced number of hashes is passed over: the set is simply the rest of the packet, and
    // emule_set_part_hash judges it.
    r.u16v();
    if (r.error != SUCCESS) return r.error;
    // A set that fails its check is dropped: a later one may be the file's.
    emule_set_part_hash(dm_of(pipe), reinterpret_cast<const u8*>(r.cursor), static_cast<u32>(r.remaining));
    return SUCCESS;
}

int handle_accept_upload(EMULE_PIPE* pipe) {
    // A repeated accept must not restart a transfer that is already running.
    if (dp_get_state(&pipe->data_pipe) == PIPE_STATE_DOWNLOADING) return SUCCESS;
    if (pipe->queue_rank >= 0) emule_download_queue_remove(pipe);
    emule_pipe_change_state(pipe, PIPE_STATE_DOWNLOADING);
    // A peer that connected to the box has just granted a slot, so the task's connect manager
    // takes the pipe over as one of its own.
    if (pipe->device != nullptr && pipe->device->passive != 0 && dm_of(pipe) != nullptr && pipe->data_pipe.resource != nullptr) {
        TASK* task = dm_of(pipe)->task;
        if (task != nullptr && task->connect_manager != nullptr) {
            pipe->device->passive = 0;
            int ret = cm_add_passive_peer(task->connect_manager, -1, pipe->data_pipe.resource, &pipe->data_pipe);
            if (ret != SUCCESS) return ret;
            // The resource now belongs to the connect manager. Were this still 1, fail_pipe and
            // the module's uninit would free a pipe the manager holds. It is cleared only after
            // success, so a refused pipe is still freed here.
            pipe->owns_resource = 0;
        }
    }
    return emule_pipe_request_data(pipe);
}

// ---- the upload side ----

// A peer that asked for a slot is registered with the upload manager, which unchokes it at once
// while a slot is free (the choke call below answers 0x55) or later in its choking pass. While
// uploading is off the registration is refused and the peer hears nothing.
int handle_start_upload(EMULE_PIPE* pipe, Reader& r) {
    int ret = check_hash(pipe, r);
    if (ret != SUCCESS) return ret;
    if (pipe->upload_device != nullptr) return send_empty(pipe, OP_ACCEPT_UPLOAD);  // asked again
    if (emule_upload_add_pipe(dm_of(pipe)->file_hash, &pipe->data_pipe) != SUCCESS) return SUCCESS;
    ret = emule_upload_unchoke_pipe(&pipe->data_pipe);
    // These two results leave the peer waiting and are turned into success, so the connection goes
    // on.
    return ret == 1 || ret == EMULE_UPLOAD_ERR_OFF ? static_cast<int>(SUCCESS) : ret;
}

// Only what the box has verified goes out: a range reaching past the file or into a part not
// verified is dropped, as are all requests of a choked peer (it was told with 0x57).
bool servable(EMULE_PIPE* pipe, u64 start, u64 end) {
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    // Also turns away the unused slots of a request, which come as 0 to 0. The exclusive end is
    // why the last part is looked up at end - 1.
    if (start >= end || end > dm->file_size) return false;
    const u32 last = emule_get_part_of_byte(end - 1);
    for (u32 part = emule_get_part_of_byte(start); part <= last; ++part)
        if (emule_is_part_verified(dm, part) != 1) return false;
    return true;
}

int handle_request_parts(EMULE_PIPE* pipe, Reader& r, bool wide) {
    int ret = check_hash(pipe, r);
    if (ret != SUCCESS) return ret;
    u64 starts[3] = {};
    u64 ends[3] = {};
    // The packet lists three starts and then three ends, not three pairs, so they have to be read
    // in two passes.
    for (u64& v : starts) v = wide ? r.u64v() : r.u32v();
    for (u64& v : ends) v = wide ? r.u64v() : r.u32v();
    if (r.error != SUCCESS) return r.error;
    // Without an upload device the peer holds no slot, and its request is dropped without an
    // answer.
    if (pipe->upload_device == nullptr) return SUCCESS;
    if (emule_upload_is_pipe_unchoked(&pipe->data_pipe) != 1) return emule_pipe_choke_remote(pipe, 1);
    for (int i = 0; i < 3; ++i) {
        // A refused range becomes an unused slot, and the other ranges of the same packet are
        // still served.
        if (!servable(pipe, starts[i], ends[i])) starts[i] = ends[i] = 0;
    }
    return emule_upload_recv_request(pipe->upload_device, starts[0], ends[0], starts[1], ends[1], starts[2], ends[2]);
}

int handle_hello(EMULE_PIPE_DEVICE* device, char* packet, u32 length);

int edonkey_with_pipe(EMULE_PIPE* pipe, EMULE_PIPE_DEVICE* device, u8 opcode, Reader& r) {
    switch (opcode) {
        case OP_HELLO_ANSWER: return handle_hello_answer(pipe, r);
        case OP_SENDING_PART: return handle_sending_part(pipe, device, r, false);
        case OP_NO_SUCH_FILE: return -1;
        case OP_SET_REQUESTED_FILE: {
            if (dm_of(pipe) == nullptr) return ERR_EMULE_NO_SUCH_FILE;
            int ret = send_file_status(pipe);
            if (ret != SUCCESS) return ret;
            return check_hash(pipe, r);
        }
        case OP_FILE_STATUS: return handle_file_status(pipe, r);
        case OP_HASH_SET_REQUEST: {
            int ret = check_hash(pipe, r);
            return ret != SUCCESS ? ret : send_hash_set(pipe);
        }
        case OP_HASH_SET_ANSWER: return handle_hash_set_answer(pipe, r);
        case OP_START_UPLOAD: return handle_start_upload(pipe, r);
        case OP_ACCEPT_UPLOAD: return handle_accept_upload(pipe);
        case OP_CANCEL_TRANSFER: stop_upload(pipe); return SUCCESS;
        case OP_REQUEST_PARTS: return handle_request_parts(pipe, r, false);
        case OP_OUT_OF_PARTS: emule_pipe_change_state(pipe, PIPE_STATE_CHOKED); return SUCCESS;
        case OP_REQUEST_FILE_NAME: return handle_request_file_name(pipe, r);
        case OP_FILE_NAME_ANSWER: return handle_file_name_answer(pipe, r);
        case OP_QUEUE_RANK: {
            // A late rank during a transfer is ignored, since queued would set the pipe back to
            // choked.
            if (dp_get_state(&pipe->data_pipe) == PIPE_STATE_DOWNLOADING) return SUCCESS;
            const u32 rank = r.u32v();
            return r.error != SUCCESS ? r.error : queued(pipe, rank);
        }
        case OP_SENDING_PART_64: return handle_sending_part(pipe, device, r, true);
        default: return SUCCESS;
    }
}

// ---- source exchange ----

int handle_answer_sources(EMULE_PIPE* pipe, Reader& r) {
    int ret = check_hash(pipe, r);
    if (ret != SUCCESS) return ret;
    const u16 count = r.u16v();
    if (r.error != SUCCESS) return r.error;
    if (count == 0) return SUCCESS;
    const u32 v = peer_sx_version(pipe);
    const u32 left = static_cast<u32>(r.remaining);
    // The layout is recognised by its size, checked against the peer's version: with 2 sources and
    // 56 bytes left, a peer of version 2 or 3 uses 28-byte records. A size that fits no layout is
    // ignored without an error.
    u32 record = 0;
    if (left == count * 12u && v >= 1) record = 12;
    else if (left == count * 28u && (v == 2 || v == 3)) record = 28;
    else if (left == count * 29u && v >= 4) record = 29;
    if (record == 0) return SUCCESS;
    const bool swap = record == 29 || (record == 28 && v == 3);
    TASK* task = dm_of(pipe)->task;
    CONNECT_MANAGER* manager = task != nullptr ? task->connect_manager : nullptr;
    for (u32 i = 0; i < count; ++i) {
        u32 client_id = r.u32v();
        const u16 port = r.u16v();
        const u32 server_ip = r.u32v();
        const u16 server_port = r.u16v();
        // The four fields above take 12 bytes; the remaining 0, 16 or 17 bytes of a record are not
        // used.
        r.skip(record - 12);
        if (r.error != SUCCESS) return r.error;
        // In these layouts a high id comes in the opposite byte order and is turned into the
        // network order that client ids have here. Low ids, up to 0xFFFFFF, are plain numbers and
        // stay as they are.
        if (swap && client_id > 0xFFFFFF) client_id = htonl(client_id);
        if (manager != nullptr) cm_add_emule_resource(manager, client_id, port, server_ip, server_port);
    }
    return SUCCESS;
}

int emule_protocol(EMULE_PIPE* pipe, EMULE_PIPE_DEVICE* device, u8 opcode, Reader& r) {
    switch (opcode) {
        case OP_EMULE_INFO: return send_emule_info_answer(pipe);
        case OP_FILE_NAME_ANSWER: return handle_file_name_answer(pipe, r);
        case OP_QUEUE_RANKING: {
            const u16 rank = r.u16v();
            return r.error != SUCCESS ? r.error : queued(pipe, rank);
        }
        case OP_ANSWER_SOURCES: return handle_answer_sources(pipe, r);
        case OP_SECURE_IDENT_STATE:
            r.u8v();
            r.u32v();
            return r.error;
        case OP_AICH_ANSWER: {
            // A hash of another file leaves r.error at success, so that answer is ignored, while a
            // truncated packet is reported.
            if (check_hash(pipe, r) != SUCCESS) return r.error;
            u8 root[kAichSize];
            r.bytes(root, kAichSize);
            if (r.error != SUCCESS) return r.error;
            return emule_set_aich_hash(dm_of(pipe), root, kAichSize);
        }
        case OP_AICH_REQUEST: {
            int ret = check_hash(pipe, r);
            return ret != SUCCESS ? ret : send_aich(pipe);
        }
        case OP_SENDING_PART_64: return handle_sending_part(pipe, device, r, true);
        case OP_REQUEST_PARTS_64: return handle_request_parts(pipe, r, true);
        default: return SUCCESS;
    }
}

// ---- the incoming hello ----

int handle_hello(EMULE_PIPE_DEVICE* device, char* packet, u32 length) {
    Reader r(packet + 1, length - 1);
    r.u8v();
    u8 user_hash[EMULE_USER_HASH_SIZE];
    r.bytes(user_hash, EMULE_USER_HASH_SIZE);
    const u32 client_id = r.u32v();
    const u16 port = r.u16v();
    if (r.error != SUCCESS) return r.error;
    if (r.remaining < 6) return ERR_BUFFER_TOO_SMALL;
    // A second reader looks at the packet's end first: the server's address and port are needed to
    // find the waiting pipe, but they stand behind the tags, which can be read only once there is
    // a pipe to hold them.
    Reader tail(r.cursor + r.remaining - 6, 6);
    const u32 server_ip = tail.u32v();
    const u16 server_port = tail.u16v();

    EMULE_PIPE* pipe = emule_find_wait_accept_pipe(client_id, server_ip, server_port);
    bool waiting = pipe != nullptr;
    if (waiting) {
        emule_remove_wait_accept_pipe(pipe);
        // The waiting pipe still has the device of its own connection attempt, which the incoming
        // one replaces.
        drop_device(pipe);
        device->passive = 0;
    } else {
        EMULE_RESOURCE* resource = nullptr;
        int ret = emule_resource_create(&resource, client_id, port, server_ip, server_port);
        if (ret != SUCCESS) return ret;
        ret = emule_pipe_create(&pipe, nullptr, &resource->head, nullptr);
        if (ret != SUCCESS) {
            // No pipe took the resource, so it has to be destroyed here.
            emule_resource_destroy(&resource->head);
            return ret;
        }
        // From here on closing the pipe also destroys the resource, until a connect manager takes
        // the pipe over in handle_accept_upload.
        pipe->owns_resource = 1;
        emule_pipe_change_state(pipe, PIPE_STATE_CONNECTING);
    }
    peer_reset(&pipe->peer);
    memcpy(pipe->peer.user_hash, user_hash, EMULE_USER_HASH_SIZE);
    pipe->peer.client_id = client_id;
    pipe->peer.tcp_port = port;
    pipe->peer.server_ip = server_ip;
    pipe->peer.server_port = server_port;
    read_tags(pipe, r, false);
    pipe->peer.udp_port = static_cast<u16>(peer_tag_u32(pipe, EMULE_TAG_NAME_UDP_PORTS) & 0xFFFF);
    // The new device must be attached before the answer, because send_hello sends through
    // pipe->device.
    emule_pipe_attach_emule_device(pipe, device);
    emule_pipe_change_state(pipe, PIPE_STATE_CONNECTED);
    int ret = send_hello(pipe, true);
    // Only the waiting pipe already knows its file. A new one waits until the peer names one.
    if (ret == SUCCESS && waiting) ret = send_file_requests(pipe);
    return ret;
}

}  // namespace

// ---- life ----

int emule_pipe_create(EMULE_PIPE** out, PIPE_INTERFACE* pipe_interface, RESOURCE* resource, void* data_manager) {
    if (out == nullptr || resource == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(EMULE_PIPE), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* pipe = static_cast<EMULE_PIPE*>(block);
    memset(pipe, 0, sizeof *pipe);
    init_pipe_info(&pipe->data_pipe, PIPE_TYPE_EMULE, resource, data_manager);
    dp_set_pipe_interface(&pipe->data_pipe, pipe_interface);
    // A negative value means not queued. 0 is a rank a peer can send, so it cannot serve as the
    // empty value.
    pipe->queue_rank = -1;
    peer_reset(&pipe->peer);
    while (g_next_id == 0 || find_live(g_next_id) != nullptr) ++g_next_id;
    pipe->id = g_next_id++;
    link_live(pipe);
    *out = pipe;
    return SUCCESS;
}

int emule_pipe_open(EMULE_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    EMULE_RESOURCE* resource = resource_of(pipe);
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    // A pipe that is opened again, as on_reask does, may still have an upload entry or a device;
    // both end before the new connection is made.
    drop_device(pipe);
    // A low id on the box's server is asked to call back: the device's wait_accept handler puts the
    // pipe into the wait-accept list.
    EMULE_PIPE_DEVICE* device = nullptr;
    int ret = emule_pipe_device_create(&device);
    if (ret != SUCCESS) return ret;
    // Attached before the connect, so that wait_accept finds the pipe through the device.
    emule_pipe_attach_emule_device(pipe, device);
    ret = emule_pipe_device_connect(device, resource);
    if (ret != SUCCESS) {
        drop_device(pipe);
        return ret;
    }
    emule_pipe_change_state(pipe, PIPE_STATE_CONNECTING);
    return SUCCESS;
}

// Ends whatever could still reach the pipe, namely the timer, both lists, the live list and the
// upload manager, before the memory goes. The pointer is dead afterwards, also for callers inside
// this module.
int emule_pipe_close(EMULE_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    cancel_reask(pipe);
    emule_remove_wait_accept_pipe(pipe);
    emule_download_queue_remove(pipe);
    unlink_live(pipe);
    stop_upload(pipe);
    dp_set_pipe_interface(&pipe->data_pipe, nullptr);
    drop_device(pipe);
    if (pipe->peer.tags_ready) emule_tag_list_uninit(&pipe->peer.tags, 1);
    // Noted down before the pipe is freed and destroyed after it, because uninit_pipe_info still
    // works on a pipe that refers to the resource.
    RESOURCE* owned = pipe->owns_resource ? pipe->data_pipe.resource : nullptr;
    uninit_pipe_info(&pipe->data_pipe);
    yb_free(pipe);
    if (owned != nullptr) emule_resource_destroy(owned);
    return SUCCESS;
}

int emule_pipe_change_state(EMULE_PIPE* pipe, i32 state) {
    const i32 old = dp_get_state(&pipe->data_pipe);
    // The time is taken only on a real change into one of these three states, so setting the same
    // state again does not restart its clock.
    if (old != state && (state == PIPE_STATE_CONNECTING || state == PIPE_STATE_CHOKED || state == PIPE_STATE_DOWNLOADING))
        yb_time_ms(&pipe->data_pipe.state_change_time);
    return dp_set_state(&pipe->data_pipe, state);
}

int emule_pipe_change_ranges(EMULE_PIPE* pipe, const RANGE* range, u32) {
    if (pipe == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    // Ranges can be assigned only to a pipe that holds a slot; otherwise the old assignment stays
    // as it was.
    if (dp_get_state(&pipe->data_pipe) != PIPE_STATE_DOWNLOADING) return -1;
    dp_clear_uncomplete_ranges_list(&pipe->data_pipe);
    if (range->num > 0) dp_add_uncomplete_ranges(&pipe->data_pipe, range);
    // The units in flight come whatever the round says, and they stay listed as what the pipe
    // fetches, so that no round hands them to another pipe too.
    const RANGE in_flight = pipe->data_pipe.download_range;
    if (in_flight.num > 0) dp_add_uncomplete_ranges(&pipe->data_pipe, &in_flight);
    return emule_pipe_request_data(pipe);
}

// Called with choke set to take the peer's slot away and with 0 to grant it. The device check
// comes first when granting, since a slot without a connection could not be announced.
int emule_pipe_choke_remote(EMULE_PIPE* pipe, u32 choke) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (choke) {
        // Closed before the peer is told, so that no further block of its old requests goes out
        // behind the message.
        emule_upload_device_close(&pipe->upload_device);
        pipe->data_pipe.upload_state = 0;
        return pipe->device != nullptr ? send_empty(pipe, OP_OUT_OF_PARTS) : static_cast<int>(SUCCESS);
    }
    if (pipe->device == nullptr || dm_of(pipe) == nullptr) return -1;
    // An existing upload device is kept, so granting twice repeats the message and nothing more.
    if (pipe->upload_device == nullptr) {
        const int ret = emule_upload_device_create(&pipe->upload_device, pipe);
        if (ret != SUCCESS) return ret;
    }
    pipe->data_pipe.upload_state = 1;
    return send_empty(pipe, OP_ACCEPT_UPLOAD);
}

u32 emule_pipe_get_speed(EMULE_PIPE* pipe) {
    if (pipe == nullptr) return 0;
    u32 speed = 0;
    if (pipe->device != nullptr) calculate_speed(&pipe->device->speed, &speed);
    // Stored as well as returned, because emule_pipe_get_peer_pipe_info reports this value and
    // measures nothing itself.
    pipe->data_pipe.speed = speed;
    return speed;
}

int emule_pipe_get_peer_pipe_info(EMULE_PIPE* pipe, UPLOAD_PIPE_INFO* out) {
    if (pipe == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    memset(out, 0, sizeof *out);
    const u32 id = pipe->peer.client_id;
    // A high id is an address in network order, so its bytes are printed in memory order. For a
    // low id the text has the same form but is no address.
    const u8* b = reinterpret_cast<const u8*>(&id);
    snprintf(out->connected_ip, sizeof out->connected_ip, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    out->tcp_port = pipe->peer.tcp_port;
    out->download_speed = pipe->data_pipe.speed;
    out->upload_score = pipe->data_pipe.score;
    out->pipe_state = static_cast<u32>(pipe->data_pipe.state);
    return SUCCESS;
}

// ---- protocol entry points ----

int emule_handle_edonkey_cmd(EMULE_PIPE_DEVICE* device, char* packet, u32 length) {
    if (device == nullptr || packet == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    const u8 opcode = static_cast<u8>(packet[0]);
    EMULE_PIPE* pipe = device->pipe;
    // Until a hello has produced a pipe, other commands on the connection are ignored.
    if (pipe == nullptr) return opcode == OP_HELLO ? handle_hello(device, packet, length) : SUCCESS;
    Reader r(packet + 1, length - 1);
    return edonkey_with_pipe(pipe, device, opcode, r);
}

int emule_handle_emule_cmd(EMULE_PIPE* pipe, char* packet, u32 length) {
    if (pipe == nullptr || packet == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    Reader r(packet + 1, length - 1);
    return emule_protocol(pipe, pipe->device, static_cast<u8>(packet[0]), r);
}

int emule_pipe_notify_connect(EMULE_PIPE* pipe) {
    emule_pipe_change_state(pipe, PIPE_STATE_CONNECTED);
    return send_hello(pipe, false);
}

// A peer that granted the slot and then sends nothing of what was asked (amuled does so for a box
// that comes back while it still holds the upload session of the box's earlier connection, after a
// crash): the transfer is cancelled and the slot asked for again on the same connection, once
// until data comes. Connecting again at once would be refused as asking too often, and after a few
// such refusals the source would be given up.
static int ask_again_after_silence(EMULE_PIPE* pipe) {
    // Set before anything is sent and cleared when a unit arrives. A second silence without data
    // in between therefore fails the pipe instead of asking for ever.
    pipe->silence_reasked = 1;
    DATA_PIPE* head = &pipe->data_pipe;
    int ret = SUCCESS;
    if (head->download_range.num > 0) {
        // The units in flight go back to the assigned ranges before the record of them is cleared;
        // otherwise they would count neither as requested nor as still to fetch.
        ret = dp_add_uncomplete_ranges(head, &head->download_range);
        head->download_range = {0, 0};
        head->requested_end = 0;
    }
    if (ret == SUCCESS) ret = send_empty(pipe, OP_CANCEL_TRANSFER);
    // maybe_start_upload sends nothing in the downloading state, so the pipe must go back to
    // connected first.
    if (ret == SUCCESS) ret = emule_pipe_change_state(pipe, PIPE_STATE_CONNECTED);
    if (ret == SUCCESS) ret = maybe_start_upload(pipe);
    // The receive that timed out is over, so the device has to be set to wait for the next
    // packet's head and opcode.
    if (ret == SUCCESS) ret = emule_pipe_device_recv_cmd(pipe->device, EMULE_PACKET_HEAD_SIZE + 1);
    if (ret != SUCCESS) fail_pipe(pipe, ret);
    // Success even after a failure, which fail_pipe has already dealt with; the pipe may be gone
    // by now.
    return SUCCESS;
}

int emule_pipe_handle_error(EMULE_PIPE* pipe, int error) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (error == MSG_TIMEOUT && dp_get_state(&pipe->data_pipe) == PIPE_STATE_DOWNLOADING && pipe->device != nullptr &&
        pipe->device->cmd_fill == 0 && pipe->silence_reasked == 0)
        return ask_again_after_silence(pipe);
    pipe->data_pipe.upload_state = 3;
    // Both conditions are needed: a pipe choked by OP_OUT_OF_PARTS alone has no rank, and an error
    // fails it like a connected one.
    const bool queued_pipe = dp_get_state(&pipe->data_pipe) == PIPE_STATE_CHOKED && pipe->queue_rank >= 0;
    if (queued_pipe && error == MSG_TIMEOUT && pipe->device != nullptr && pipe->device->cmd_fill == 0) {
        // Silence is what a queue sounds like: keep listening for the next packet.
        return emule_pipe_device_recv_cmd(pipe->device, EMULE_PACKET_HEAD_SIZE + 1);
    }
    // Peers close connections to clients they have queued, so this is no failure. The pipe keeps
    // its rank and goes on without a device, with on_reask taking over.
    if (queued_pipe && error == ERR_PEER_CLOSED) {
        drop_device(pipe);
        if (pipe->reask_timer_id == 0)
            return start_timer(on_reask, MSG_NOTICE_FOREVER, EMULE_REASK_MS, pipe->id, nullptr, &pipe->reask_timer_id);
        return SUCCESS;
    }
    fail_pipe(pipe, error);
    return SUCCESS;
}

// The device delivers one unit at a time, the first of download_range. With {100, 8} in flight,
// unit 100 is stored, leaves the assigned ranges, and {101, 7} remains.
int emule_pipe_notify_recv_part_data(EMULE_PIPE* pipe, u8** unit, u32 length, u32 buffer_size) {
    DATA_PIPE* head = &pipe->data_pipe;
    const RANGE range = {head->download_range.index, 1};
    u32 now = 0;
    yb_time_ms(&now);
    head->last_data_time = now;
    // Data has come, so the next silence may again be met with one new slot request.
    pipe->silence_reasked = 0;
    pi_put_data(head, &range, unit, length, buffer_size, head->resource);
    dp_delete_uncomplete_ranges(head, &range);
    if (head->download_range.num > 0) {
        head->download_range.index++;
        head->download_range.num--;
    }
    if (head->download_range.num == 0) head->requested_end = 0;
    // Moves on with the unit even if the request below sends nothing; handle_sending_part compares
    // the next block with this offset.
    if (pipe->device != nullptr) pipe->device->expected_offset += kOneUnit;
    return emule_pipe_request_data(pipe);
}

// The first assigned run not asked for yet. The assigned ranges keep the units in flight (the
// dispatcher reads them as what the pipe still fetches, with requested_end the end of what it
// asked for); those are skipped.
static RANGE next_unasked(DATA_PIPE* head) {
    // With {100, 8} in flight, an assigned run {100, 20} gives {108, 12}, and a run {100, 6} is
    // passed over. A run that starts outside the units in flight is returned whole.
    const RANGE d = head->download_range;
    const u32 d_end = d.index + d.num;
    for (const RANGE_NODE* n = head->uncomplete_ranges.head; n != nullptr; n = n->next) {
        RANGE r = n->range;
        if (d.num > 0 && r.index >= d.index && r.index < d_end) {
            const u32 r_end = r.index + r.num;
            if (r_end <= d_end) continue;
            r = {d_end, r_end - d_end};
        }
        return r;
    }
    return {0, 0};
}

int emule_pipe_request_data(EMULE_PIPE* pipe) {
    DATA_PIPE* head = &pipe->data_pipe;
    RANGE d = head->download_range;
    // Enough is on its way. The next unit that arrives calls this function again.
    if (d.num >= EMULE_UNITS_IN_FLIGHT) return SUCCESS;
    RANGE h = next_unasked(head);
    if (h.num == 0) {
        // Nothing assigned is left and nothing is in flight, so the dispatcher is asked for more
        // work. While units are still coming, it is left alone.
        if (d.num == 0) return pi_notify_dispatch_data_finish(head);
        return SUCCESS;
    }
    u32 room = EMULE_UNITS_IN_FLIGHT;
    if (d.num > 0) {
        // download_range is a single run and can grow only at its end. A run elsewhere waits until
        // the units in flight have arrived.
        if (h.index != d.index + d.num) return SUCCESS;
        room = EMULE_UNITS_IN_FLIGHT - d.num;
    } else {
        d = {h.index, 0};
    }
    const u32 n = room < h.num ? room : h.num;
    // Peers serve a request block by block, so a small one costs nearly a large one's time: less
    // than a block is asked for only to finish an assigned range.
    if (d.num > 0 && n < EMULE_REQUEST_MIN_MORE && n < h.num) return SUCCESS;
    const RANGE asked = {d.index + d.num, n};
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    if (dm == nullptr) return -1;
    // The units go out as up to three blocks of a request-parts packet, unused slots 0 to 0.
    u64 starts[3] = {0, 0, 0};
    u64 ends[3] = {0, 0, 0};
    // Cuts the run into consecutive blocks of at most EMULE_BLOCK_UNITS. A run starting at unit
    // 100 has its first block start at byte 1,638,400.
    for (u32 i = 0, first = asked.index; i < 3 && first < asked.index + asked.num; ++i) {
        const u32 left = asked.index + asked.num - first;
        const u32 most = EMULE_BLOCK_UNITS;
        const RANGE block = {first, left < most ? left : most};
        starts[i] = static_cast<u64>(block.index) * kOneUnit;
        ends[i] = starts[i] + emule_get_range_size(dm->file_size, &block);
        first += block.num;
    }
    const u64 last_end = static_cast<u64>(asked.index) * kOneUnit + emule_get_range_size(dm->file_size, &asked);
    // Offsets from 4 GiB on do not fit the 32-bit packet; unit 262,144 starts exactly there. The
    // end is tested too, since a run can begin below the limit and reach it.
    const bool wide = asked.index >= EMULE_UNIT_64BIT_FROM || last_end >= 0xFFFFFFFFull;
    PacketBuilder b(wide ? EMULE_PROTOCOL_EMULE : EMULE_PROTOCOL_EDONKEY, wide ? OP_REQUEST_PARTS_64 : OP_REQUEST_PARTS,
                    kHashSize + (wide ? 48 : 24));
    b.bytes(dm->file_hash, kHashSize);
    auto put = [&](u64 value) { wide ? b.u64v(value) : b.u32v(static_cast<u32>(value)); };
    for (u64 start : starts) put(start);
    for (u64 end : ends) put(end);
    int ret = b.send(pipe->device);
    if (ret != SUCCESS) return ret;
    // Noted only after the send has succeeded, so a failed send leaves the units unasked and
    // next_unasked offers them again.
    head->download_range = {d.index, d.num + n};
    head->requested_end = d.index + d.num + n;
    // The start of the oldest unit still in flight, not of the new request. Bytes of it already
    // received are in unit_fill, which handle_sending_part adds.
    if (pipe->device != nullptr) pipe->device->expected_offset = static_cast<u64>(d.index) * kOneUnit;
    // Starts the clock at the first request, so that a peer that sends nothing at all also has a
    // time to measure from.
    if (head->last_data_time == DP_NO_DATA_TIME) yb_time_ms(&head->last_data_time);
    return SUCCESS;
}

// Turns the peer's part map into download ranges and moves the caller's cursor behind the map, so
// that fields after it can be read. The ranges are added to those the pipe already has.
int emule_pipe_part_bitmap_to_can_download_ranges(EMULE_PIPE* pipe, char** cursor, i32* remaining) {
    if (pipe == nullptr || cursor == nullptr || remaining == nullptr) return ERR_INVALID_ARGUMENT;
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    if (dm == nullptr) return -1;
    i16 raw = 0;
    if (yb_get_int16_from_lt(cursor, remaining, &raw) != SUCCESS) return ERR_BUFFER_TOO_SMALL;
    u32 count = static_cast<u16>(raw);
    const u32 parts = emule_get_part_count(dm->file_size);
    const u8* bits = nullptr;
    // A count of 0 means the peer has the whole file and sends no map; bits then stays null and
    // has answers true for each part.
    if (count != 0) {
        const u32 bytes = part_map_bytes(count);
        if (*remaining < 0 || static_cast<u32>(*remaining) < bytes) return ERR_BUFFER_TOO_SMALL;
        bits = reinterpret_cast<const u8*>(*cursor);
        *cursor += bytes;
        *remaining -= static_cast<i32>(bytes);
    } else {
        count = parts;
    }
    // Bits beyond the file's parts are ignored, and parts beyond a short map count as missing.
    const u32 last = count < parts ? count : parts;
    u32 part = 0;
    while (part < last) {
        // The lowest bit comes first: part 10 is bit 2 of byte 1.
        auto has = [&](u32 i) { return bits == nullptr || (bits[i / 8] >> (i % 8) & 1) != 0; };
        if (!has(part)) {
            ++part;
            continue;
        }
        // Neighbouring parts are converted together because they share a unit. With part 1 alone
        // the units are 594 to 1186; with parts 0 and 1 they are 0 to 1186, including unit 593,
        // which needs bytes of both.
        u32 run_end = part;
        while (run_end < last && has(run_end)) ++run_end;
        const u64 first_byte = emule_get_part_start(part);
        u64 end_byte = emule_get_part_start(run_end);
        if (end_byte > dm->file_size) end_byte = dm->file_size;
        // Units wholly inside the span; a span reaching the end keeps the file's partial last unit.
        const u64 first_unit = (first_byte + kOneUnit - 1) / kOneUnit;
        // A file of 10,000,000 bytes ends inside unit 610; rounding up gives 611 as the exclusive
        // end, and rounding down would leave that unit out for good.
        const u64 end_unit = end_byte == dm->file_size ? (end_byte + kOneUnit - 1) / kOneUnit : end_byte / kOneUnit;
        if (end_unit > first_unit) {
            const RANGE units = {static_cast<u32>(first_unit), static_cast<u32>(end_unit - first_unit)};
            dp_add_can_download_ranges(&pipe->data_pipe, &units);
        }
        part = run_end;
    }
    return SUCCESS;
}

int emule_pipe_recv_udp_cmd(const char* data, u32 length, u32 ip, u16 port) {
    if (data == nullptr || length < 1 || static_cast<u8>(data[0]) != OP_REASK_ANSWER) return SUCCESS;
    // The answer is matched by the sender's address and UDP port alone. A pipe that has left the
    // queue is not found, so a late answer changes nothing.
    EMULE_PIPE* pipe = emule_download_queue_find(ip, port);
    if (pipe == nullptr || length < 3) return SUCCESS;
    const u8* tail = reinterpret_cast<const u8*>(data) + length - 2;
    // The rank is the datagram's last 16 bits, low byte first, whatever stands before it: 0x2C
    // 0x01 gives 300.
    pipe->queue_rank = static_cast<i32>(tail[0] | tail[1] << 8);
    return SUCCESS;
}

// ---- lists ----

int emule_add_wait_accept_pipe(EMULE_PIPE* pipe) {
    // Both lists are flags on the live pipes, so adding twice does no harm and takes no memory.
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    pipe->in_wait_accept = 1;
    return SUCCESS;
}
int emule_remove_wait_accept_pipe(EMULE_PIPE* pipe) {
    // The -1 just says that the pipe was not listed; emule_pipe_close calls both removals without
    // asking first.
    if (pipe == nullptr || !pipe->in_wait_accept) return -1;
    pipe->in_wait_accept = 0;
    return SUCCESS;
}
EMULE_PIPE* emule_find_wait_accept_pipe(u32 client_id, u32 server_ip, u16 server_port) {
    for (EMULE_PIPE* p = g_live; p != nullptr; p = p->next_live) {
        EMULE_RESOURCE* r = resource_of(p);
        // Low ids are given out by a server and may repeat on another one, so server address and
        // port must match as well. High ids do not wait for a callback.
        if (p->in_wait_accept && r != nullptr && r->client_id < EMULE_HIGH_ID_MIN && r->client_id == client_id &&
            r->server_ip == server_ip && r->server_port == server_port)
            return p;
    }
    return nullptr;
}
int emule_download_queue_add(EMULE_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    pipe->in_download_queue = 1;
    return SUCCESS;
}
int emule_download_queue_remove(EMULE_PIPE* pipe) {
    if (pipe == nullptr || !pipe->in_download_queue) return -1;
    pipe->in_download_queue = 0;
    return SUCCESS;
}
EMULE_PIPE* emule_download_queue_find(u32 client_id, u16 udp_port) {
    for (EMULE_PIPE* p = g_live; p != nullptr; p = p->next_live) {
        EMULE_RESOURCE* r = resource_of(p);
        // The port compared is the one from the peer's hello, so a pipe whose peer named none can
        // match only port 0.
        if (p->in_download_queue && r != nullptr && r->client_id == client_id && p->peer.udp_port == udp_port) return p;
    }
    return nullptr;
}

// ---- the function table ----

namespace {

int ft_change_range(DATA_PIPE* pipe, const RANGE* range, u32 cancel) {
    if (pipe != nullptr && pipe->pipe_type == PIPE_TYPE_EMULE) return emule_pipe_change_ranges(as_emule(pipe), range, cancel);
    return common_pipe_change_range_handler(pipe, range, cancel);
}
u64 ft_get_file_size(DATA_PIPE* pipe) {
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(pipe->data_manager);
    return dm != nullptr ? emule_get_file_size(dm) : 0;
}
int ft_set_file_size(DATA_PIPE*, u64) { return SUCCESS; }
int ft_get_data_buffer(DATA_PIPE* pipe, u8** buffer, u32* length) {
    // A failed call may still lead to a flush of cached data, which can give buffers back. The
    // failure is returned all the same, so the caller has to try again later.
    int ret = dm_get_buffer_from_data_buffer(length, buffer);
    if ((ret == ERR_OUT_OF_MEMORY || ret == 6146) && pipe->data_manager != nullptr)
        file_info_flush_data_to_file(&static_cast<EMULE_DATA_MANAGER*>(pipe->data_manager)->file_info, 0);
    return ret;
}
int ft_free_data_buffer(DATA_PIPE*, u8** buffer, u32 size) { return dm_free_buffer_to_data_buffer(size, buffer); }
int ft_put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 length, u32 size, RESOURCE* resource) {
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(pipe->data_manager);
    // No data manager can take the buffer over, so it is given back here, and the result is -1
    // either way.
    if (dm == nullptr) return dm_free_buffer_to_data_buffer(size, buffer) == SUCCESS ? -1 : -1;
    return emule_write_data(dm, range, buffer, length, size, resource);
}
int ft_read_data(DATA_PIPE*, RANGE_DATA_BUFFER*, FM_READ_CALLBACK, void*) { return SUCCESS; }
int ft_dispatch_finish(DATA_PIPE* pipe) {
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(pipe->data_manager);
    // A pipe whose file or task is not known yet has no dispatcher, and finishing its ranges asks
    // for nothing.
    if (dm == nullptr || dm->task == nullptr || dm->task->dispatcher == nullptr) return SUCCESS;
    return ds_dispatch_at_pipe(dm->task->dispatcher, pipe);
}
int ft_file_type(DATA_PIPE*) { return 1; }
RANGE_LIST* ft_checked(DATA_PIPE* pipe, u32, u32) {
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(pipe->data_manager);
    return dm != nullptr ? file_info_get_checked_range_list(&dm->file_info) : nullptr;
}

// Filled by position, so the order must stay that of PIPE_FUNCTION_TABLE.
PIPE_FUNCTION_TABLE g_table = {
    ft_change_range,      common_pipe_get_dispatcher_range_handler, common_pipe_set_dispatcher_range_handler,
    ft_get_file_size,     ft_set_file_size,                         ft_get_data_buffer,
    ft_free_data_buffer,  ft_put_data,                              ft_read_data,
    ft_dispatch_finish,   ft_file_type,                             ft_checked,
};

// ---- the kinds ----

int kind_create(void* owner, RESOURCE* resource, DATA_PIPE** out) {
    // The pipe interface is left null here. out receives the embedded DATA_PIPE, and as_emule
    // later casts it back, which relies on data_pipe being the first member.
    EMULE_PIPE* pipe = nullptr;
    int ret = emule_pipe_create(&pipe, nullptr, resource, owner);
    if (ret != SUCCESS) return ret;
    *out = &pipe->data_pipe;
    return SUCCESS;
}
int kind_open(DATA_PIPE* pipe) { return emule_pipe_open(as_emule(pipe)); }
int kind_close(DATA_PIPE* pipe) { return emule_pipe_close(as_emule(pipe)); }
u32 kind_speed(DATA_PIPE* pipe) { return emule_pipe_get_speed(as_emule(pipe)); }
int kind_change(DATA_PIPE* pipe, const RANGE* range, u32 cancel) { return emule_pipe_change_ranges(as_emule(pipe), range, cancel); }
int kind_info(DATA_PIPE* pipe, UPLOAD_PIPE_INFO* out) { return emule_pipe_get_peer_pipe_info(as_emule(pipe), out); }

// For eMule pipes the owner handed to these calls is the data manager itself, so the cast holds
// only for the interfaces registered in emule_pipe_module_init.
TASK* owner_task(void* data_manager) {
    return data_manager != nullptr ? static_cast<EMULE_DATA_MANAGER*>(data_manager)->task : nullptr;
}
int owner_in_need(void*, const RANGE*) { return 1; }
int owner_shub_valid(void* data_manager) {
    return data_manager != nullptr ? static_cast<int>(static_cast<EMULE_DATA_MANAGER*>(data_manager)->hub_mapped) : 0;
}

// The device asks for this when the peer has to call back. emule_find_wait_accept_pipe then
// matches the peer's incoming hello to the pipe.
int wait_accept(EMULE_PIPE_DEVICE* device, const EMULE_RESOURCE*) {
    return device->pipe != nullptr ? emule_add_wait_accept_pipe(device->pipe) : SUCCESS;
}

// The way from the device back into this module, also filled by position. It is static data
// because the device module is given its address.
const EMULE_PIPE_DEVICE_HANDLERS kDeviceHandlers = {
    emule_handle_edonkey_cmd, emule_handle_emule_cmd, emule_pipe_notify_connect,
    emule_pipe_handle_error,  emule_pipe_notify_recv_part_data, emule_upload_process_call_back, wait_accept,
};

}  // namespace

PIPE_FUNCTION_TABLE* emule_get_pipe_function_table(void) { return &g_table; }

void emule_pipe_set_data_manager_finder(EMULE_FIND_DATA_MANAGER finder) { g_finder = finder; }

int emule_pipe_module_init(void) {
    g_live = nullptr;
    int ret = emule_resource_register_kind();
    if (ret != SUCCESS) return ret;
    PIPE_KIND_OPS ops = {};
    ops.create = kind_create;
    ops.open = kind_open;
    ops.close = kind_close;
    ops.get_speed = kind_speed;
    ops.change_ranges = kind_change;
    ops.get_peer_pipe_info = kind_info;
    // Kinds and owners are registered before the device handlers are set, so a connection that
    // delivers a command finds the pipe kind in place.
    ret = pk_register_pipe_kind(PIPE_TYPE_EMULE, &ops);
    if (ret != SUCCESS) return ret;
    PIPE_OWNER_OPS owner = {owner_task, owner_in_need, nullptr, owner_shub_valid};
    ret = pi_register_owner_ops(PIPE_INTERFACE_EMULE, &owner);
    if (ret == SUCCESS) ret = pi_register_owner_ops(PIPE_INTERFACE_EMULE_SUB, &owner);
    if (ret != SUCCESS) return ret;
    emule_pipe_device_set_handlers(&kDeviceHandlers);
    return SUCCESS;
}

int emule_pipe_module_uninit(void) {
    // The reverse of the init: the handlers go first, so that devices deliver nothing more while
    // the registrations are taken back.
    emule_pipe_device_set_handlers(nullptr);
    pi_register_owner_ops(PIPE_INTERFACE_EMULE, nullptr);
    pi_register_owner_ops(PIPE_INTERFACE_EMULE_SUB, nullptr);
    pk_register_pipe_kind(PIPE_TYPE_EMULE, nullptr);
    emule_resource_unregister_kind();
    // Incoming pipes nobody took are the module's; the others belong to their connect managers.
    EMULE_PIPE* p = g_live;
    while (p != nullptr) {
        // Read before the close, which may free p.
        EMULE_PIPE* next = p->next_live;
        // Done for pipes of the connect managers as well: they stay allocated, but a re-ask must
        // not fire after the module has stopped.
        cancel_reask(p);
        if (p->owns_resource) emule_pipe_close(p);
        p = next;
    }
    g_live = nullptr;
    g_finder = nullptr;
    return SUCCESS;
}
