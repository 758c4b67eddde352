// Operation handlers. Each runs on the one thread that owns its message at the time (a reactor
// thread, or the engine thread trying a socket operation at once), so the parameter records need no
// lock; only the traffic counters are shared.

#include "async/op_handlers.h"

#include <errno.h>

#include <atomic>
#include <vector>

#include "async/async_errors.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

// Added to by the socket reactor thread and the engine thread, read by the limiter and the engine
// API anywhere: relaxed is enough for counters that are sampled, never used to publish other data.
std::atomic<u32> g_tcp_received{0};
std::atomic<u32> g_udp_received{0};
std::atomic<u32> g_tcp_sent{0};
std::atomic<u32> g_udp_sent{0};

const u32 NO_DESCRIPTOR = 0xFFFFFFFFu;
const u32 ASYN_CLOSE_STACK_SIZE = 0x8000;

int socket_of(const MSG_INFO* info) { return static_cast<int>(info->device_id); }

void add(std::atomic<u32>& counter, u32 bytes) { counter.fetch_add(bytes, std::memory_order_relaxed); }

bool stream_finished(const MSG_STREAM_PARAM* p) {
    return p->bytes_done >= p->length || (p->one_shot != 0 && p->bytes_done > 0);
}

void close_failed_open(MSG_INFO* info) {
    yb_close_ex(static_cast<int>(info->device_id));
    info->device_id = NO_DESCRIPTOR;
}

// A gathered write to its end: after a short write the rest of the pieces is written from where it
// stopped.
int write_pieces(int fd, MSG_FILE_RW_PARAM* p) {
    const YB_IO_PIECE* pieces = p->pieces;
    u32 count = p->piece_count;
    std::vector<YB_IO_PIECE> rest;
    while (p->bytes_done < p->length) {
        u32 written = 0;
        int rc = yb_pwritev(fd, pieces, count, p->offset + p->bytes_done, &written);
        if (rc != SUCCESS) return rc;
        if (written == 0) return EIO;  // would otherwise loop for ever on a device that takes nothing
        p->bytes_done += written;
        rest.clear();
        u32 skip = p->bytes_done;
        for (u32 i = 0; i < p->piece_count; ++i) {
            const YB_IO_PIECE& piece = p->pieces[i];
            if (skip >= piece.length) {
                skip -= piece.length;
                continue;
            }
            rest.push_back(YB_IO_PIECE{static_cast<const u8*>(piece.data) + skip, piece.length - skip});
            skip = 0;
        }
        pieces = rest.data();
        count = static_cast<u32>(rest.size());
    }
    return SUCCESS;
}

void* op_asyn_close_file_handler(void* arg) {
    yb_pthread_detach();
    yb_ignore_signal();
    yb_close_ex(static_cast<int>(reinterpret_cast<uintptr_t>(arg)));
    return nullptr;
}

}  // namespace

const MSG_OP_HANDLER_TABLE g_handler_table = {
    op_null_handler,  op_accept_handler, op_recv_handler, op_send_handler,  op_recvfrom_handler, op_sendto_handler,
    op_conn_handler,  op_open_handler,   op_read_handler, op_write_handler, op_close_handler,
    op_sync_handler,  op_hash_handler,
};

int handle_msg(MSG* m, int* done) {
    u16 type = m->info.operation_type;
    if (type == MSG_OP_NONE) return SUCCESS;
    // The proxy connect shares slot 0 with the lookups; run as the lookup no-op it would report a
    // connection that was never made.
    if (type == MSG_OP_PROXY_CONNECT) return op_proxy_conn_handler(&m->info, done);
    u32 code = type & 0xFFu;
    // Code 0 with a device bit set (such as 1024) has no slot either.
    if (code == 0 || code > MSG_OP_CODE_COUNT) return ASYN_ERR_BAD_OPERATION;
    return g_handler_table[code - 1](&m->info, done);
}

int op_null_handler(MSG_INFO*, int* done) {
    *done = 1;
    return SUCCESS;
}

int op_accept_handler(MSG_INFO* info, int* done) {
    auto* p = static_cast<MSG_ACCEPT_PARAM*>(info->parameter);
    int accepted = -1;
    int rc = yb_accept(socket_of(info), &accepted, &p->peer);
    *done = rc != YB_WOULD_BLOCK;
    if (rc == SUCCESS) p->accepted_socket = static_cast<u32>(accepted);
    return rc;
}

int op_recv_handler(MSG_INFO* info, int* done) {
    auto* p = static_cast<MSG_STREAM_PARAM*>(info->parameter);
    *done = 1;
    if (stream_finished(p)) return SUCCESS;
    do {
        u32 got = 0;
        int rc = yb_recv(socket_of(info), p->buffer + p->bytes_done, p->length - p->bytes_done, &got);
        p->bytes_done += got;
        add(g_tcp_received, got);
        if (p->one_shot != 0 && got > 0) return rc;
        if (rc != SUCCESS) {
            *done = rc != YB_WOULD_BLOCK;
            return rc;
        }
        if (got == 0) return ERR_PEER_CLOSED;
    } while (p->bytes_done < p->length);
    return SUCCESS;
}

int op_send_handler(MSG_INFO* info, int* done) {
    auto* p = static_cast<MSG_STREAM_PARAM*>(info->parameter);
    *done = 1;
    if (stream_finished(p)) return SUCCESS;
    do {
        u32 sent = 0;
        int rc = yb_send(socket_of(info), p->buffer + p->bytes_done, p->length - p->bytes_done, &sent);
        p->bytes_done += sent;
        add(g_tcp_sent, sent);
        if (p->one_shot != 0 && sent > 0) return rc;
        if (rc != SUCCESS) {
            *done = rc != YB_WOULD_BLOCK;
            return rc;
        }
    } while (p->bytes_done < p->length);
    return SUCCESS;
}

int op_recvfrom_handler(MSG_INFO* info, int* done) {
    auto* p = static_cast<MSG_DATAGRAM_PARAM*>(info->parameter);
    *done = 1;
    if (p->bytes_done != 0) return SUCCESS;
    u32 got = 0;
    int rc = yb_recvfrom(socket_of(info), p->buffer, p->length, &p->peer, &got);
    p->bytes_done = got;
    add(g_udp_received, got);
    if (got == 0 && rc == YB_WOULD_BLOCK) *done = 0;
    return rc;
}

int op_sendto_handler(MSG_INFO* info, int* done) {
    auto* p = static_cast<MSG_DATAGRAM_PARAM*>(info->parameter);
    *done = 1;
    if (p->bytes_done != 0) return SUCCESS;
    u32 sent = 0;
    int rc = yb_sendto(socket_of(info), p->buffer, p->length, &p->peer, &sent);
    p->bytes_done = sent;
    add(g_udp_sent, sent);
    if (sent == 0 && rc == YB_WOULD_BLOCK) *done = 0;
    return rc;
}

int op_conn_handler(MSG_INFO* info, int* done) {
    if (*done == 0) {  // writable again: the connect has ended one way or the other
        *done = 1;
        return get_socket_error(socket_of(info));
    }
    int rc = yb_connect(socket_of(info), static_cast<const SOCKET_ADDRESS*>(info->parameter));
    *done = rc != YB_WOULD_BLOCK;
    return rc;
}

int op_proxy_conn_handler(MSG_INFO* info, int* done) {
    if (*done == 0) {
        *done = 1;
        return get_socket_error(socket_of(info));
    }
    int rc = yb_asyn_proxy_connect(socket_of(info));
    *done = rc != YB_WOULD_BLOCK;
    return rc;
}

int op_open_handler(MSG_INFO* info, int* done) {
    auto* p = static_cast<MSG_FILE_OPEN_PARAM*>(info->parameter);
    if (*done != 0) {
        info->device_id = NO_DESCRIPTOR;
        u32 fd = 0;
        // A link put in place of a download's file (its temporary file, its record) must not take
        // the engine's writes to the file it names: the final name is opened as itself or not at all.
        int rc = yb_open_ex(p->path, static_cast<int>(p->open_flags & 1u) | YB_OPEN_NO_FOLLOW, &fd);
        if (rc != SUCCESS) return rc;
        info->device_id = fd;
        if (p->wanted_size != 0) {
            rc = yb_filesize(static_cast<int>(fd), &p->current_size);
            if (rc != SUCCESS) {
                close_failed_open(info);
                return rc;
            }
            u64 free_kb = 0;
            if (yb_get_free_disk(p->path, &free_kb) == SUCCESS && p->wanted_size > p->current_size &&
                (p->wanted_size - p->current_size) / 1024 + FS_DISK_RESERVE_KB > free_kb) {
                close_failed_open(info);
                return ERR_DISK_FULL;
            }
        }
    }
    *done = 1;
    if (p->wanted_size == 0 || p->current_size == p->wanted_size) return SUCCESS;
    if (p->current_size > p->wanted_size) {
        close_failed_open(info);
        return FS_ERR_FILE_TOO_LARGE;
    }
    int rc = yb_enlarge_file(static_cast<int>(info->device_id), p->wanted_size, &p->current_size);
    if (rc != SUCCESS) {
        close_failed_open(info);  // a failed open hands back no descriptor, so none may stay open
        return rc;
    }
    if (p->current_size < p->wanted_size) *done = 0;
    return SUCCESS;
}

int op_read_handler(MSG_INFO* info, int* done) {
    auto* p = static_cast<MSG_FILE_RW_PARAM*>(info->parameter);
    *done = 1;
    while (p->bytes_done < p->length) {
        u32 got = 0;
        int rc = yb_pread(static_cast<int>(info->device_id), p->buffer + p->bytes_done, p->length - p->bytes_done,
                          p->offset + p->bytes_done, &got);
        if (rc != SUCCESS) return rc;
        if (got == 0) return FS_ERR_END_OF_FILE;
        p->bytes_done += got;
    }
    return SUCCESS;
}

int op_write_handler(MSG_INFO* info, int* done) {
    auto* p = static_cast<MSG_FILE_RW_PARAM*>(info->parameter);
    *done = 1;
    if (p->piece_count != 0) return write_pieces(static_cast<int>(info->device_id), p);
    while (p->bytes_done < p->length) {
        u32 written = 0;
        int rc = yb_pwrite(static_cast<int>(info->device_id), p->buffer + p->bytes_done, p->length - p->bytes_done,
                           p->offset + p->bytes_done, &written);
        if (rc != SUCCESS) return rc;
        if (written == 0) return EIO;  // would otherwise loop for ever on a device that takes nothing
        p->bytes_done += written;
    }
    return SUCCESS;
}

int op_close_handler(MSG_INFO* info, int* done) {
    *done = 1;
    return yb_close_ex(static_cast<int>(info->device_id));
}

int op_hash_handler(MSG_INFO* info, int* done) {
    *done = 1;
    const auto* p = static_cast<const MSG_FILE_HASH_PARAM*>(info->parameter);
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    for (u32 i = 0; i < p->count; ++i) sha1_update(p->hashes[i].sha1, p->hashes[i].data, p->hashes[i].length);
    return SUCCESS;
}

int op_sync_handler(MSG_INFO* info, int* done) {
    *done = 1;
    return yb_fdatasync(static_cast<int>(info->device_id));
}

int op_asyn_close_file(u32 fd) {
    void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(fd));
    return yb_create_task(op_asyn_close_file_handler, ASYN_CLOSE_STACK_SIZE, arg, nullptr);
}

int get_network_flow(u32* received, u32* sent) {
    if (received != nullptr) *received = socket_tcp_device_recved_bytes() + socket_udp_device_recved_bytes();
    if (sent != nullptr) *sent = socket_tcp_device_send_bytes() + socket_udp_device_send_bytes();
    return SUCCESS;
}

u32 socket_tcp_device_recved_bytes(void) { return g_tcp_received.load(std::memory_order_relaxed); }
u32 socket_udp_device_recved_bytes(void) { return g_udp_received.load(std::memory_order_relaxed); }
u32 socket_tcp_device_send_bytes(void) { return g_tcp_sent.load(std::memory_order_relaxed); }
u32 socket_udp_device_send_bytes(void) { return g_udp_sent.load(std::memory_order_relaxed); }
