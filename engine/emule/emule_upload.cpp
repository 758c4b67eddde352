// The eMule upload device: request splitting, the unit reads that fill a sending-part packet, and
// the send through the pipe device's gate with its resume. Engine thread only.

#include "engine/emule/emule_upload.h"

#include "engine/connect/pipe_interface.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_query.h"
#include "engine/emule/emule_data_manager.h"
#include "engine/emule/emule_errors.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_pipe.h"
#include "engine/emule/emule_pipe_device.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/string_util.h"

// Requests live in fixed-size slab slips, so a field added to the struct must still fit the slip's
// record size.
static_assert(sizeof(EMULE_UPLOAD_REQUEST) <= EMULE_UPLOAD_REQUEST_RECORD_SIZE, "upload request record");

namespace {

EMULE_DATA_MANAGER* dm_of(EMULE_PIPE* pipe) { return static_cast<EMULE_DATA_MANAGER*>(pipe->data_pipe.data_manager); }

int default_get_buffer(EMULE_PIPE* pipe, u8** buffer, u32* length) {
    return pi_get_data_buffer(&pipe->data_pipe, buffer, length);
}
int default_free_buffer(EMULE_PIPE* pipe, u8** buffer, u32 length) {
    return pi_free_data_buffer(&pipe->data_pipe, buffer, length);
}
int default_read(EMULE_PIPE* pipe, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user) {
    return emule_read_data(dm_of(pipe), request, callback, user);
}
// A pipe without a data manager gives -1 here, because there is no file to write the cached data
// to.
int default_flush(EMULE_PIPE* pipe) {
    return dm_of(pipe) != nullptr ? file_info_flush_data_to_file(&dm_of(pipe)->file_info, 1) : -1;
}
// The upload device goes along as the waiter: with a full gate the answer is ERR_EMULE_SEND_BUSY
// and the packet stays in the device.
int default_send(EMULE_PIPE* pipe, char* buffer, u32 length, EMULE_UPLOAD_DEVICE* upload) {
    if (pipe->device == nullptr) return -1;
    return emule_pipe_device_send_data(pipe->device, buffer, length, upload);
}
u64 default_file_size(EMULE_PIPE* pipe) { return emule_get_file_size(dm_of(pipe)); }
int default_file_hash(EMULE_PIPE* pipe, u8 out[16]) { return emule_get_file_id(dm_of(pipe), out); }

// Filled by position, so the order must stay that of the fields in EMULE_UPLOAD_IO.
const EMULE_UPLOAD_IO kDefaultIo = {default_get_buffer, default_free_buffer, default_read,     default_flush,
                                    default_send,       default_file_size,   default_file_hash};
EMULE_UPLOAD_IO g_io = kDefaultIo;

// Shifts out the low byte first, so the packet is little-endian whatever the host is: 0x12345678
// becomes 78 56 34 12.
void put_u32(char* at, u32 v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
void put_u64(char* at, u64 v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

// The exclusive end decides, not the start. A piece from 4294950912 of 16384 bytes ends at exactly
// 4294967296, which no longer fits 32 bits, so it takes the 38-byte head.
u32 head_size(const EMULE_UPLOAD_REQUEST* r) {
    return r->start + r->length < (1ull << 32) ? static_cast<u32>(EMULE_UPLOAD_HEAD_32) : static_cast<u32>(EMULE_UPLOAD_HEAD_64);
}

// Allocates head and payload as one block and writes the head; fill then stands at the first
// payload byte, where copy_unit goes on. On failure the request gets no packet and stays the
// caller's to free.
int write_head(EMULE_UPLOAD_DEVICE* device, EMULE_UPLOAD_REQUEST* r) {
    const u32 head = head_size(r);
    void* packet = nullptr;
    int ret = yb_malloc(head + r->length, &packet);
    if (ret != SUCCESS) return ret;
    char* p = static_cast<char*>(packet);
    u8 hash[16] = {};
    g_io.file_hash(device->pipe, hash);
    const u64 end = r->start + r->length;
    if (head == EMULE_UPLOAD_HEAD_32) {
        p[0] = static_cast<char>(0xE3);
        // The length field counts what follows its own 5 bytes: opcode 1, hash 16, two offsets of
        // 4, which is 25, plus the payload. A full piece gives 16409 in a packet of 16414 bytes.
        put_u32(p + 1, r->length + 25);
        p[5] = 0x46;
        yb_memcpy(p + 6, hash, 16);
        put_u32(p + 22, static_cast<u32>(r->start));
        put_u32(p + 26, static_cast<u32>(end));
    } else {
        p[0] = static_cast<char>(0xC5);
        // As above with two 8-byte offsets: 1 + 16 + 16 = 33.
        put_u32(p + 1, r->length + 33);
        p[5] = static_cast<char>(0xA2);
        yb_memcpy(p + 6, hash, 16);
        put_u64(p + 22, r->start);
        put_u64(p + 30, end);
    }
    r->packet = p;
    r->fill = head;
    r->packet_size = head + r->length;
    return SUCCESS;
}

void free_request(EMULE_UPLOAD_REQUEST* r) {
    if (r == nullptr) return;
    yb_free(r->packet);
    emule_free_upload_request_slip(r);
}

void free_read(EMULE_UPLOAD_DEVICE* device) {
    if (device->read == nullptr) return;
    // The buffer goes back through the pipe it came from; once the callback has cleared the pipe
    // pointer, it goes back as an orphan instead.
    if (device->read->buffer.buffer != nullptr && device->pipe != nullptr)
        g_io.free_buffer(device->pipe, &device->read->buffer.buffer, device->read->buffer.buffer_length);
    else if (device->read->buffer.buffer != nullptr)
        pi_drop_orphan_buffer(&device->read->buffer.buffer, device->read->buffer.buffer_length);
    yb_free(device->read);
    device->read = nullptr;
}

// The unit's bytes that fall into the request go to their place in the packet.
void copy_unit(EMULE_UPLOAD_DEVICE* device, u32 length) {
    EMULE_UPLOAD_REQUEST* r = device->current;
    const u32 head = head_size(r);
    const u64 unit_start = static_cast<u64>(device->read->unit) * EMULE_UPLOAD_BLOCK;
    // The file offset of the next missing byte follows from fill, so no separate read position is
    // kept. Example: a piece from 10000 of 16384 bytes takes 6384 bytes from unit 0 (10000 to
    // 16384), then 10000 from unit 1 (up to 26384), and fill goes 30, 6414, 16414.
    const u64 from = r->start + (r->fill - head);
    const u64 unit_end = unit_start + length;
    const u64 end = r->start + r->length;
    // A unit without the next missing byte is ignored: copying it would leave a hole in the
    // packet.
    if (from < unit_start || from >= unit_end) return;
    const u64 to = unit_end < end ? unit_end : end;
    const u32 n = static_cast<u32>(to - from);
    yb_memcpy(r->packet + r->fill, device->read->buffer.buffer + (from - unit_start), n);
    r->fill += n;
}

// Unused ring slots are zero and match nothing, since a queued piece has at least one byte.
bool sent_lately(const EMULE_UPLOAD_DEVICE* device, u64 start, u32 length) {
    for (u32 i = 0; i < EMULE_UPLOAD_SENT_KEPT; ++i)
        if (device->sent_length[i] == length && device->sent_start[i] == start) return true;
    return false;
}

void remember_sent(EMULE_UPLOAD_DEVICE* device, const EMULE_UPLOAD_REQUEST* r) {
    device->sent_start[device->sent_next] = r->start;
    device->sent_length[device->sent_next] = r->length;
    // After slot 63 comes slot 0, so the oldest piece is forgotten and can be sent again when
    // asked for.
    device->sent_next = (device->sent_next + 1) % EMULE_UPLOAD_SENT_KEPT;
}

void drop_sent_pieces(EMULE_UPLOAD_DEVICE* device) {
    for (LIST_NODE* n = device->requests.next; n != &device->requests;) {
        // Taken before the erase, because n is no longer in the list afterwards.
        LIST_NODE* next = n->next;
        auto* r = static_cast<EMULE_UPLOAD_REQUEST*>(n->element);
        if (sent_lately(device, r->start, r->length)) {
            list_erase(&device->requests, n);
            free_request(r);
        }
        n = next;
    }
}

// A full packet goes out; sent, its request is done and the next one starts. A full gate keeps
// it: the device waits in the gate's list until it is resumed.
int send_full(EMULE_UPLOAD_DEVICE* device) {
    EMULE_UPLOAD_REQUEST* r = device->current;
    int ret = g_io.send(device->pipe, r->packet, r->packet_size, device);
    // The request stays current with its packet whole. That blocks emule_upload_process_request
    // from starting another until emule_upload_process_call_back sends this one.
    if (ret == ERR_EMULE_SEND_BUSY) return SUCCESS;
    if (ret == SUCCESS) {
        r->packet = nullptr;  // the pipe device's now
        remember_sent(device, r);
    }
    // After a failed send the packet is still ours, so this frees it with the request; the piece
    // is not remembered and can be asked for again.
    free_request(r);
    device->current = nullptr;
    device->sending = 0;
    if (ret != SUCCESS) return ret;
    // Sending, starting the next request and reading call one another, until a read is queued, the
    // gate is full, the queue is empty or a step fails.
    return emule_upload_process_request(device);
}

// Start and length must both match; a piece that merely overlaps another counts as a different
// one.
bool same_piece(EMULE_UPLOAD_REQUEST* r, u64 start, u32 length) { return r->start == start && r->length == length; }

}  // namespace

// The table is copied and shared by all upload devices, so a change also reaches devices that
// already exist.
void emule_upload_set_io_for_test(const EMULE_UPLOAD_IO* io) { g_io = io != nullptr ? *io : kDefaultIo; }

int emule_upload_device_create(EMULE_UPLOAD_DEVICE** out, EMULE_PIPE* pipe) {
    if (out == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    void* record = nullptr;
    int ret = yb_malloc(sizeof(EMULE_UPLOAD_DEVICE), &record);
    if (ret != SUCCESS) return ret;
    yb_memset(record, 0, sizeof(EMULE_UPLOAD_DEVICE));
    *out = static_cast<EMULE_UPLOAD_DEVICE*>(record);
    list_init(&(*out)->requests);
    (*out)->pipe = pipe;
    // The pipe and the device point at each other from here on; closing the device clears the
    // pipe's side.
    pipe->upload_device = *out;
    return SUCCESS;
}

int emule_upload_device_close(EMULE_UPLOAD_DEVICE** slot) {
    if (slot == nullptr || *slot == nullptr) return SUCCESS;
    EMULE_UPLOAD_DEVICE* device = *slot;
    *slot = nullptr;
    // The pipe may hold another device by now; its pointer is cleared only when it still names
    // this one.
    if (device->pipe != nullptr && device->pipe->upload_device == device) device->pipe->upload_device = nullptr;
    void* element = nullptr;
    while (list_pop(&device->requests, &element) == SUCCESS && element != nullptr)
        free_request(static_cast<EMULE_UPLOAD_REQUEST*>(element));
    // The gate's waiting list must let go of the device before its memory is freed below.
    emule_pipe_remove_user(device);
    free_request(device->current);
    device->current = nullptr;
    device->closed = 1;
    // A queued read writes into the read buffer: the callback frees both.
    if (device->reading != 0) return SUCCESS;
    free_read(device);
    yb_free(device);
    return SUCCESS;
}

int emule_pipe_add_upload_req(LIST* requests, u64 start, u64 end) {
    // Testing start >= end first keeps end - start from wrapping. Ranges refused here count as
    // success, so an unused pair such as 0 and 0 does no harm.
    if (requests == nullptr || start >= end || end - start > EMULE_UPLOAD_RANGE_MAX) return SUCCESS;
    // Pieces are cut from the range's own start, not from file units: 0 to 40000 gives two of
    // 16384 bytes and one of 7232. The longest range gives 12. Pieces queued before a failure stay
    // queued.
    for (u64 at = start; at < end; at += EMULE_UPLOAD_BLOCK) {
        const u32 length = end - at < EMULE_UPLOAD_BLOCK ? static_cast<u32>(end - at) : static_cast<u32>(EMULE_UPLOAD_BLOCK);
        bool queued = false;
        for (LIST_NODE* n = requests->next; n != requests && !queued; n = n->next)
            queued = same_piece(static_cast<EMULE_UPLOAD_REQUEST*>(n->element), at, length);
        if (queued) continue;
        EMULE_UPLOAD_REQUEST* r = nullptr;
        int ret = emule_get_upload_request_slip(&r);
        if (ret != SUCCESS) return ret;
        r->start = at;
        r->length = length;
        ret = list_push(requests, r);
        if (ret != SUCCESS) {
            emule_free_upload_request_slip(r);
            return ret;
        }
    }
    return SUCCESS;
}

int emule_upload_recv_request(EMULE_UPLOAD_DEVICE* device, u64 start1, u64 end1, u64 start2, u64 end2, u64 start3,
                              u64 end3) {
    if (device == nullptr || device->closed != 0) return ERR_INVALID_ARGUMENT;
    const u64 ranges[3][2] = {{start1, end1}, {start2, end2}, {start3, end3}};
    // The piece being sent counts as queued too: a peer asking again gets it once.
    const bool held = device->current != nullptr &&
                      list_insert(&device->requests, device->current, device->requests.next) == SUCCESS;
    int ret = SUCCESS;
    for (const auto& range : ranges) {
        ret = emule_pipe_add_upload_req(&device->requests, range[0], range[1]);
        if (ret != SUCCESS) break;
    }
    // The current request was put in front and new pieces go to the end, so the first node is
    // still its own. It must come out again, or it would be popped and freed a second time.
    if (held) list_erase(&device->requests, device->requests.next);
    if (ret != SUCCESS) return ret;
    // Runs over the whole queue after all three ranges are in, so it also drops older entries that
    // match a sent piece.
    drop_sent_pieces(device);
    if (device->current != nullptr) return SUCCESS;
    return emule_upload_process_request(device);
}

// Starts the oldest queued request, one at a time: while current is set this does nothing, so it
// may be called at any moment.
int emule_upload_process_request(EMULE_UPLOAD_DEVICE* device) {
    if (device == nullptr || device->closed != 0 || device->current != nullptr) return SUCCESS;
    void* next = nullptr;
    list_pop(&device->requests, &next);
    if (next == nullptr) return SUCCESS;
    EMULE_UPLOAD_REQUEST* r = static_cast<EMULE_UPLOAD_REQUEST*>(next);
    int ret = write_head(device, r);
    if (ret != SUCCESS) {
        free_request(r);
        return ret;
    }
    // Set only once the head is written, so a current request has a packet and a valid fill.
    device->current = r;
    device->sending = 1;
    return emule_upload_read_data(device);
}

// Fills the current packet unit by unit, then sends it. It is entered for a new request and again
// from the read callback, and picks up at fill each time.
int emule_upload_read_data(EMULE_UPLOAD_DEVICE* device) {
    while (device->current != nullptr && device->current->fill < device->current->packet_size) {
        EMULE_UPLOAD_REQUEST* r = device->current;
        // One read record and its buffer serve all units and later requests, until free_read.
        if (device->read == nullptr) {
            void* record = nullptr;
            int ret = yb_malloc(sizeof(EMULE_UPLOAD_READ), &record);
            if (ret != SUCCESS) return ret;
            yb_memset(record, 0, sizeof(EMULE_UPLOAD_READ));
            device->read = static_cast<EMULE_UPLOAD_READ*>(record);
            device->read->buffer.buffer_length = EMULE_UPLOAD_BLOCK;  // the size asked for, then given
            ret = g_io.get_buffer(device->pipe, &device->read->buffer.buffer, &device->read->buffer.buffer_length);
            if (ret == SUCCESS && device->read->buffer.buffer == nullptr) ret = ERR_OUT_OF_MEMORY;
            if (ret != SUCCESS) {
                free_read(device);
                // Cached data written out makes room for the next try.
                if (ret == ERR_OUT_OF_MEMORY || ret == DATA_BUFFER_ERR_FULL) g_io.flush(device->pipe);
                return ret;
            }
        }
        const u64 next_byte = r->start + (r->fill - head_size(r));
        // Reads are aligned to 16-KiB file units while pieces need not be, so one piece touches at
        // most two units.
        const u32 unit = static_cast<u32>(next_byte / EMULE_UPLOAD_BLOCK);
        const u64 size = g_io.file_size(device->pipe);
        const u64 unit_start = static_cast<u64>(unit) * EMULE_UPLOAD_BLOCK;
        u32 length = EMULE_UPLOAD_BLOCK;
        // The file's last unit is shorter: with 20000 bytes, unit 1 starts at 16384 and has 3616.
        if (size > unit_start && size - unit_start < EMULE_UPLOAD_BLOCK) length = static_cast<u32>(size - unit_start);
        if (size <= next_byte || r->start + r->length > size) return -1;  // not inside the file
        EMULE_UPLOAD_READ* read = device->read;
        read->unit = unit;
        read->in_use = 1;
        read->length = length;
        read->buffer.range.index = unit;
        read->buffer.range.num = 1;
        read->buffer.data_length = length;
        int ret = g_io.read(device->pipe, &read->buffer, emule_upload_read_data_callback, device);
        if (ret == FILE_INFO_READ_QUEUED) {
            // The queued read holds the device pointer and writes into the read buffer, so both
            // must outlive it; this flag tells emule_upload_device_close to leave them.
            device->reading = 1;
            return SUCCESS;
        }
        if (ret != SUCCESS) return ret;
        copy_unit(device, length);
    }
    if (device->current == nullptr) return SUCCESS;
    return send_full(device);
}

int emule_upload_read_data_callback(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32 length) {
    // Returns before user is touched.
    if (result == FM_ERR_READ_CANCELLED) return SUCCESS;
    auto* device = static_cast<EMULE_UPLOAD_DEVICE*>(user);
    device->reading = 0;
    if (device->closed != 0) {
        device->pipe = nullptr;  // the pipe may be gone: the buffer goes back to the shared pool
        free_read(device);
        yb_free(device);
        return SUCCESS;
    }
    // An empty read would leave fill where it was and ask for the same unit again, so it ends as
    // an error.
    if (result != SUCCESS || length == 0) return result != SUCCESS ? result : -1;
    copy_unit(device, length < device->read->length ? length : device->read->length);
    return emule_upload_read_data(device);
}

int emule_upload_process_call_back(EMULE_UPLOAD_DEVICE* device) {
    if (device == nullptr || device->closed != 0 || device->current == nullptr) return SUCCESS;
    // Still being read: emule_upload_read_data sends the packet itself once it is full.
    if (device->current->fill < device->current->packet_size) return SUCCESS;
    return send_full(device);
}
