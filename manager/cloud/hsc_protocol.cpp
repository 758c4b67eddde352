// High-speed-channel requests and answers.

#include "manager/cloud/hsc_protocol.h"

#include <string.h>

#include "manager/core/mx_connection.h"
#include "platform/errors.h"
#include "platform/formatter.h"

namespace {

u32 g_hsc_sequence = 0;  // both requests; manager thread only

// The closing blank line matters beyond HTTP: build looks for it to tell a complete head from one
// cut short.
const char kHttpHead[] =
    "POST / HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n"
    "User-Agent: Mozilla/5.0\r\nConnection: Close\r\nAccept: */*\r\n\r\n";

// Fewest bytes of an entry, for sizing what a count announces.
constexpr u32 kFileAnswerMinimum = 8;   // value and a file result other than 0
// The fixed fields of read_peer with an empty peer id, whose length word alone takes 4 bytes: 4 +
// 4 + 8 + 2 + 2 + 4 * 4 = 36. A field added to read_peer must be added here too.
constexpr u32 kPeerMinimum = 36;
// One u32 and two empty texts: 4 + 4 + 4.
constexpr u32 kServerMinimum = 12;
// Value, u64, empty text and entry count: 4 + 8 + 4 + 4 = 20.
constexpr u32 kCommitFileMinimum = 20;
// The inner entry, down to its empty text: 4 + 8 + 1 + 2 + 4 = 19.
constexpr u32 kCommitFileEntryMinimum = 19;

// Formats the POST head, frames a packet of m plain bytes after byte 12 (its length field already
// holding the cipher length), runs the body writer and enciphers.
template <typename Body>
int build(const char* host, u32 version, u16 command, u64 body_size, char** buffer, u32* length, Body body) {
    if (host == nullptr) return ERR_INVALID_ARGUMENT;
    // The clear part of the command header is sent unenciphered, so it is left out of the cipher
    // input; it comes back in Content-Length as CLOUD_CLEAR_SIZE + cipher.
    const u64 plain = CLOUD_CMD_HEADER_SIZE - CLOUD_CLEAR_SIZE + body_size;
    // Tested in 64 bits before anything is narrowed, so the u32 casts here and in length_word lose
    // nothing: the body writer runs only after this check.
    if (plain > CLOUD_MESSAGE_CAP) return ERR_INVALID_ARGUMENT;
    const u32 cipher = static_cast<u32>(cloud_cipher_length(plain));
    char head[CLOUD_HTTP_HEAD_ROOM];
    const int head_length =
        yb_snprintf(head, sizeof(head), kHttpHead, host, static_cast<int>(CLOUD_CLEAR_SIZE + cipher));
    // A long host name can fill the head buffer; the cut head then lacks its blank line and is
    // refused here. Testing the length first keeps a negative or tiny result from pointing before
    // the buffer.
    if (head_length < 4 || memcmp(head + head_length - 4, "\r\n\r\n", 4) != 0) return ERR_INVALID_ARGUMENT;
    CLOUD_REQUEST request;
    const int ret = cloud_request_begin(head, static_cast<u32>(head_length), plain, &request);
    if (ret != SUCCESS) return ret;
    // The sequence number is taken after the checks above have passed, so a request refused there
    // leaves the counter alone, while one that fails in cloud_request_finish has used its number
    // up.
    const CLOUD_CMD_HEADER header{version, g_hsc_sequence++, cipher, CLOUD_CLIENT_WORD_HSC, 0, command};
    cloud_put_cmd_header(&request.writer, &header);
    body(&request.writer);
    return yb_pass_up(cloud_request_finish(&request, buffer, length));
}

// Must mirror the per-file writes in hsc_build_query_pkg: length word, two texts, u64 size. With
// two 20-byte hashes taking 24 bytes each, the entry is 4 + 24 + 24 + 8 = 60 bytes and its length
// word says 56.
u64 query_file_size(const HSC_QUERY_FILE* file) {
    return 4 + cloud_text_size(file->gcid) + cloud_text_size(file->cid) + 8;
}

// Mirrors put_commit_file field by field; the last 2 are its closing zero u16. A change to one
// without the other makes the packet miss its computed size, and the build fails.
u64 commit_file_size(const HSC_COMMIT_FILE* file) {
    return 4 + cloud_text_size(file->gcid_hex) + cloud_text_size(file->cid_hex) + 8 + 4 + 8 +
           cloud_text_size(file->name) + 2;
}

// Covers the nested file entries and the closing zero byte as well, so the task's length word
// spans all that put_commit_task writes after it.
u64 commit_task_size(const HSC_COMMIT_TASK* task) {
    u64 size = 4 + cloud_text_size(task->url) + cloud_text_size(task->name) + 1 + cloud_text_size(task->info_hash_hex) +
               8 + 8 + 4 + 1;
    for (u32 i = 0; i < task->file_count; ++i) size += commit_file_size(&task->files[i]);
    return size;
}

// Length words count the bytes after themselves.
u32 length_word(u64 size) {
    return static_cast<u32>(size - 4);
}

void put_commit_file(CLOUD_WRITER* w, const HSC_COMMIT_FILE* file) {
    cloud_put_u32(w, length_word(commit_file_size(file)));
    cloud_put_text(w, file->gcid_hex);
    cloud_put_text(w, file->cid_hex);
    cloud_put_u64(w, file->file_size);
    cloud_put_u32(w, file->file_index);
    cloud_put_u64(w, file->server_task_id);
    cloud_put_text(w, file->name);
    cloud_put_u16(w, 0);
}

void put_commit_task(CLOUD_WRITER* w, const HSC_COMMIT_TASK* task) {
    cloud_put_u32(w, length_word(commit_task_size(task)));
    cloud_put_text(w, task->url);
    cloud_put_text(w, task->name);
    cloud_put_u8(w, task->resource_type);
    cloud_put_text(w, task->info_hash_hex);
    cloud_put_u64(w, task->server_task_id);
    cloud_put_u64(w, task->file_size);
    cloud_put_u32(w, task->file_count);
    for (u32 i = 0; i < task->file_count; ++i) put_commit_file(w, &task->files[i]);
    cloud_put_u8(w, 0);
}

// Deciphers, then reads the head into *header with a reader left at the body.
int open_answer(char* packet, u32 length, CLOUD_CMD_HEADER* header, CLOUD_READER* reader) {
    // Goes in as the packet length and is then used as the deciphered length that bounds the
    // reader. The -1 below is kept apart from reader errors because the commit parser translates
    // it.
    u32 plain = length;
    if (cloud_decipher_answer(packet, &plain) != SUCCESS) return -1;
    cloud_reader_init(reader, packet, plain);
    cloud_get_cmd_header(reader, header);
    return reader->error;
}

// Fields are read strictly in wire order; the three u32 values that are dropped still have to be
// consumed, or the fields after them would be read from the wrong place.
void read_peer(CLOUD_READER* r, HSC_PEER* peer) {
    cloud_get_u32(r);
    cloud_get_text_in_room(r, peer->peer_id, sizeof(peer->peer_id), nullptr);
    u8 address[8];
    cloud_get_bytes(r, address, sizeof(address));  // the first four are the IPv4 address
    // Copied byte for byte, not read as an integer, so the address stays in network order on any
    // host.
    memcpy(&peer->ip, address, 4);
    peer->tcp_port = cloud_get_u16(r);
    peer->udp_port = cloud_get_u16(r);
    peer->level = cloud_get_u32(r);
    cloud_get_u32(r);
    peer->capability = cloud_get_u32(r);
    cloud_get_u32(r);
}

int read_file_answer(CLOUD_READER* r, HSC_QUERY_FILE_RESP* file) {
    cloud_get_u32(r);
    file->file_result = cloud_get_u32(r);
    // A file with a nonzero result ends here, with no peer or server list behind it, so the next
    // entry starts right after these 8 bytes.
    if (r->error != SUCCESS || file->file_result != 0) return r->error;
    u32 fit = 0;
    const u32 peers = cloud_get_list_count(r, kPeerMinimum, &fit);
    const int ret = cloud_alloc_list(fit, &file->peers);
    if (ret != SUCCESS) return ret;
    for (u32 i = 0; i < peers && r->error == SUCCESS; ++i) {
        // The array has room for fit peers, which may be fewer than announced. If 5 are announced
        // and fit is 2, two are read and the third pass fails the reader instead of writing past
        // the array.
        if (i == fit) {
            cloud_reader_fail(r);
            break;
        }
        read_peer(r, &file->peers[i]);
        // A peer cut short by the end of the packet is not counted, so peer_count covers complete
        // records only.
        if (r->error == SUCCESS) file->peer_count++;
    }
    // Nothing is stored for servers, so no list is sized, but they must be read past to reach the
    // next file's entry.
    const u32 servers = cloud_get_count(r, kServerMinimum);
    for (u32 i = 0; i < servers && r->error == SUCCESS; ++i) {
        cloud_get_u32(r);
        cloud_get_text(r);
        cloud_get_text(r);
    }
    return r->error;
}

}  // namespace

void hsc_set_sequence(u32 value) {
    g_hsc_sequence = value;
}

int hsc_build_query_pkg(const HSC_QUERY_REQ* request, char** buffer, u32* length) {
    // User id, two texts and the file count; the file entries are added below in the order they
    // are written.
    u64 body = 8 + cloud_text_size(request->peer_id) + cloud_text_size(request->jump_key) + 4;
    for (u32 i = 0; i < request->file_count; ++i) body += query_file_size(&request->files[i]);
    return build(request->host, CLOUD_VERSION_HSC_QUERY, HSC_CODE_QUERY, body, buffer, length,
                 [request](CLOUD_WRITER* w) {
                     cloud_put_u64(w, request->user_id);
                     cloud_put_text(w, request->peer_id);
                     cloud_put_text(w, request->jump_key);
                     cloud_put_u32(w, request->file_count);
                     for (u32 i = 0; i < request->file_count; ++i) {
                         const HSC_QUERY_FILE& file = request->files[i];
                         cloud_put_u32(w, length_word(query_file_size(&file)));
                         cloud_put_text(w, file.gcid);
                         cloud_put_text(w, file.cid);
                         cloud_put_u64(w, file.file_size);
                     }
                 });
}

int hsc_build_batch_commit_cmd(const HSC_BATCH_COMMIT_REQ* request, char** buffer, u32* length) {
    const u64 body = 8 + cloud_text_size(request->jump_key) + cloud_text_size(request->peer_id) + 4 +
                     commit_task_size(&request->task) + 4;
    return build(request->host, CLOUD_VERSION_HSC_COMMIT, HSC_CODE_BATCH_COMMIT, body, buffer, length,
                 [request](CLOUD_WRITER* w) {
                     cloud_put_u64(w, request->user_id);
                     // Jump key before peer id, the reverse of the query's order.
                     cloud_put_text(w, request->jump_key);
                     cloud_put_text(w, request->peer_id);
                     cloud_put_u32(w, 1);  // one task
                     put_commit_task(w, &request->task);
                     cloud_put_u32(w, 0);
                 });
}

int hsc_aes_encrypt(char* packet, u32* length) {
    return cloud_encipher_in_place(packet, length);
}

int hsc_aes_decrypt(char* packet, u32* length) {
    return cloud_decipher_answer(packet, length);
}

int hsc_query_recv_validator(const char* buffer, u32 available) {
    return cloud_http_packet_validator(buffer, available);
}

int hsc_commit_recv_validator(const char* buffer, u32 available) {
    return cloud_http_packet_validator(buffer, available);
}

int hsc_read_query_response(char* packet, u32 length, HSC_QUERY_RESP* answer) {
    // Cleared before anything can fail, so hsc_resp_destroy_res finds a null list even after a
    // decipher error.
    memset(answer, 0, sizeof(*answer));
    CLOUD_READER r;
    int ret = open_answer(packet, length, &answer->header, &r);
    if (ret != SUCCESS) return ret;
    answer->result = cloud_get_u16(&r);
    // A refused query returns 0 here with no files, so the caller has to look at answer->result as
    // well as the return value.
    if (r.error != SUCCESS || answer->result != 0) return r.error;
    u32 fit = 0;
    const u32 files = cloud_get_list_count(&r, kFileAnswerMinimum, &fit);
    ret = cloud_alloc_list(fit, &answer->files);
    if (ret != SUCCESS) return ret;
    for (u32 i = 0; i < files && r.error == SUCCESS; ++i) {
        if (i == fit) {
            cloud_reader_fail(&r);
            break;
        }
        HSC_QUERY_FILE_RESP* file = &answer->files[i];
        ret = read_file_answer(&r, file);
        answer->file_count++;  // counted also when cut short, so its peers are freed
        if (ret != SUCCESS) return ret;
    }
    if (r.error == SUCCESS) answer->spare_bytes = static_cast<u32>(r.remaining);
    return r.error;
}

void hsc_resp_destroy_res(HSC_QUERY_RESP* answer) {
    if (answer->files != nullptr) {
        for (u32 i = 0; i < answer->file_count; ++i) mx_free_wrap(answer->files[i].peers);
        mx_free_wrap(answer->files);
    }
    // Resetting both fields makes a second call on the same answer do nothing.
    answer->files = nullptr;
    answer->file_count = 0;
}

int hsc_parser_batch_commit_response(char* packet, u32 length, HSC_BATCH_COMMIT_RESP* answer) {
    memset(answer, 0, sizeof(*answer));
    CLOUD_READER r;
    const int ret = open_answer(packet, length, &answer->header, &r);
    // The commit reports a decipher failure as 1, where the query passes the -1 on.
    if (ret == -1) return 1;
    if (ret != SUCCESS) return ret;
    // Unlike the query, a nonzero result does not stop the parse: a refusal is read through to its
    // last field too, and one that ends early returns an error with the result already stored.
    answer->result = cloud_get_u32(&r);
    answer->message = cloud_get_text(&r);
    cloud_get_u64(&r);
    cloud_get_u64(&r);
    answer->commit_value = cloud_get_u64(&r);
    // The file results are walked only because the final u16 lies behind them; both loops stop at
    // the first read error, so a large count in a short packet cannot keep them running.
    const u32 files = cloud_get_count(&r, kCommitFileMinimum);
    for (u32 i = 0; i < files && r.error == SUCCESS; ++i) {
        cloud_get_u32(&r);
        cloud_get_u64(&r);
        cloud_get_text(&r);
        const u32 entries = cloud_get_count(&r, kCommitFileEntryMinimum);
        for (u32 j = 0; j < entries && r.error == SUCCESS; ++j) {
            cloud_get_u32(&r);
            cloud_get_u64(&r);
            cloud_get_u8(&r);
            cloud_get_u16(&r);
            cloud_get_text(&r);
        }
    }
    answer->last_value = cloud_get_u16(&r);
    return r.error;
}
