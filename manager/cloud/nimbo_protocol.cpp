// Offline-download requests and answers.

#include "manager/cloud/nimbo_protocol.h"

#include <string.h>

#include "manager/core/mx_connection.h"
#include "platform/errors.h"
#include "platform/formatter.h"

namespace {

// Taken only after cloud_request_begin succeeds, so a request refused earlier in build uses up no
// number. As an unsigned counter it wraps from 4294967295 to 0.
u32 g_nimbo_sequence = 0;  // manager thread only

// The arguments are host, port and body length, in that order. build looks for the closing blank
// line to tell a complete head from one cut short, so the text must go on ending with it.
const char kHttpHead[] =
    "POST / HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\nContent-Type: application/octet-stream\r\n"
    "Connection: Close\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n";

// Fewest bytes the fields of each length-worded entry take, its length word included: an entry
// announced shorter cannot be read, so a count is checked against these before anything is sized.
constexpr u32 kTaskInfoMinimum = 4 + 92;
// With both texts empty (a length word of 4 each) the fields of read_bt_main take 3 * 8 + 6 * 4 +
// 2 * 4 = 56 bytes. A field added to or dropped from the reader changes this sum.
constexpr u32 kBtMainMinimum = 4 + 56;
// The smallest entry has its four texts empty and its four flags 0, so no optional block follows:
// 2 * 8 + 11 * 4 + 4 * 4 + 4 * 4 = 92.
constexpr u32 kIndexInfoMinimum = 4 + 92;
// Two empty texts, two u16 ports and two u32 words: 8 + 4 + 8 = 20.
constexpr u32 kPeerMinimum = 4 + 20;
// Two u32 words and three empty texts: 8 + 12 = 20.
constexpr u32 kBtSubTaskMinimum = 4 + 20;
// Two u64, five u32 and eight empty texts: 16 + 20 + 32 = 68.
constexpr u32 kCommitTaskMinimum = 68;  // 140's entries have no length word

// Must match the jump key and user id that build writes straight after the packet head; otherwise
// the fields no longer fill the computed size and the build fails.
u64 base_size(const NIMBO_REQUEST_BASE* base) {
    return cloud_text_size(base->jump_key) + 8;
}

// Formats the POST head, frames the packet of `body_size` bytes after the 20-byte head, writes
// the head and the common start, runs the body writer and enciphers.
template <typename Body>
int build(const NIMBO_REQUEST_BASE* base, u16 command, u64 body_size, char** buffer, u32* length, Body body) {
    if (base->host == nullptr) return ERR_INVALID_ARGUMENT;
    // Counts what follows the 12 clear bytes: the other 8 bytes of the head, the common start and
    // the body. A BT-main query with a 10-byte jump key gives 8 + (4 + 10 + 8) + 12 = 42.
    const u64 plain = CLOUD_CMD_HEADER_SIZE - CLOUD_CLEAR_SIZE + base_size(base) + body_size;
    // The sum is still 64-bit here, so an oversized record is refused before the casts to u32
    // below could cut it down to a small number.
    if (plain > CLOUD_MESSAGE_CAP) return ERR_INVALID_ARGUMENT;
    // Worked out before anything is written, because Content-Length stands in front of the body it
    // measures.
    const u32 cipher = static_cast<u32>(cloud_cipher_length(plain));
    char head[CLOUD_HTTP_HEAD_ROOM];
    const int head_length = yb_snprintf(head, sizeof(head), kHttpHead, base->host, static_cast<u32>(base->port),
                                        CLOUD_CLEAR_SIZE + cipher);
    // A head too long for its room loses its closing blank line and is refused here instead of
    // being sent incomplete. The test for 4 keeps memcmp from reading in front of the array.
    if (head_length < 4 || memcmp(head + head_length - 4, "\r\n\r\n", 4) != 0) return ERR_INVALID_ARGUMENT;
    CLOUD_REQUEST request;
    const int ret = cloud_request_begin(head, static_cast<u32>(head_length), plain, &request);
    if (ret != SUCCESS) return ret;
    const CLOUD_CMD_HEADER header{CLOUD_VERSION_NIMBO, g_nimbo_sequence++, static_cast<u32>(plain), NIMBO_PRODUCT_FLAG,
                                  0, command};
    CLOUD_WRITER* w = &request.writer;
    cloud_put_cmd_header(w, &header);
    cloud_put_text(w, base->jump_key);
    cloud_put_u64(w, base->user_id);
    // The body writer runs last and must write exactly body_size bytes. Each builder therefore
    // adds up its size in the same order as its writer puts the fields, and the two change
    // together.
    body(w);
    return yb_pass_up(cloud_request_finish(&request, buffer, length));
}

// Takes 4 + 4 * count bytes, which the callers include in their body size. With a count of 0
// values is not read.
void put_u32_list(CLOUD_WRITER* w, u32 count, const u32* values) {
    cloud_put_u32(w, count);
    for (u32 i = 0; i < count; ++i) cloud_put_u32(w, values[i]);
}

// Runs a body reader over the cursor and moves the cursor on.
template <typename Answer, typename Body>
int extract(char** position, i32* remaining, Answer* answer, Body body) {
    // Clearing first means that whatever a failed read did not reach is 0 or null, so the answer's
    // free function sees only entries that were counted.
    memset(answer, 0, sizeof(*answer));
    CLOUD_READER reader{*position, *remaining, SUCCESS};
    const int ret = body(&reader);
    // The cursor is written back on failure too, so after an error it stands wherever reading
    // stopped.
    cloud_reader_to_cursor(&reader, position, remaining);
    // The body's own error goes first, since an error inside a length-worded entry is held by that
    // entry's reader and need not show in this one.
    return ret != SUCCESS ? ret : reader.error;
}

void skip_texts(CLOUD_READER* reader, int count) {
    for (int i = 0; i < count; ++i) cloud_get_text(reader);
}

void skip_u64s(CLOUD_READER* reader, int count) {
    for (int i = 0; i < count; ++i) cloud_get_u64(reader);
}

// A u64 list that nothing uses.
void skip_u64_list(CLOUD_READER* reader) {
    // The count is checked against the bytes left at 8 bytes a value, which also keeps count * 8
    // within 32 bits.
    const u32 count = cloud_get_count(reader, 8);
    cloud_skip(reader, count * 8);
}

// A flag word followed by a block only when it is not 0.
void skip_flagged_block(CLOUD_READER* reader, u32 size) {
    if (cloud_get_u32(reader) != 0) cloud_skip(reader, size);
}

void clear_entry(NIMBO_PEER* entry) {
    memset(entry, 0, sizeof(*entry));
}

void clear_entry(NIMBO_BT_MAIN_INFO* entry) {
    memset(entry, 0, sizeof(*entry));
}

// The peers may already be allocated when a later field of the entry fails. Such an entry is never
// counted, so the answer's free function would not reach them.
void clear_entry(NIMBO_TASK_INFO* entry) {
    mx_free_wrap(entry->peers);
    memset(entry, 0, sizeof(*entry));
}

// A list of length-worded entries: each is read from its own L bytes and the list moves on by L.
// Entries are sized for what the bytes left can hold and counted once read whole; an entry that
// fails is cleared (with what it allocated) and ends the list with its error.
template <typename Entry, typename Read>
int read_records(CLOUD_READER* reader, u32 minimum, Entry** entries, u32* count, Read read) {
    // *count must be 0 on entry: it is only ever incremented here, and the free functions rely on
    // it.
    u32 fit = 0;
    const u32 announced = cloud_get_list_count(reader, minimum, &fit);
    const int ret = cloud_alloc_list(fit, entries);
    if (ret != SUCCESS) return ret;
    for (u32 i = 0; i < announced && reader->error == SUCCESS; ++i) {
        // The list has room for fit entries only. If 5 are announced and 3 fit, three are read at
        // most and the fourth turn fails the reader instead of writing past the array.
        if (i == fit) {
            cloud_reader_fail(reader);
            break;
        }
        CLOUD_READER record = cloud_get_record(reader);
        if (reader->error != SUCCESS) break;
        Entry* entry = &(*entries)[i];
        // read works on the entry's own reader, so its error is returned directly; the outer
        // reader has already moved past the entry and may show none.
        const int failed = read(&record, entry);
        if (failed != SUCCESS) {
            clear_entry(entry);
            return failed;
        }
        ++*count;
    }
    return reader->error;
}

// The same for entries that are read and dropped.
template <typename Read>
int skip_records(CLOUD_READER* reader, u32 minimum, Read read) {
    // Nothing is stored, so there is no array to size and no fit to watch; entries are still read
    // field by field, and a malformed one fails the answer.
    const u32 announced = cloud_get_count(reader, minimum);
    for (u32 i = 0; i < announced && reader->error == SUCCESS; ++i) {
        CLOUD_READER record = cloud_get_record(reader);
        if (reader->error != SUCCESS) break;
        const int failed = read(&record);
        if (failed != SUCCESS) return failed;
    }
    return reader->error;
}

int read_peer(CLOUD_READER* entry, NIMBO_PEER* peer) {
    cloud_get_text_in_room(entry, peer->peer_id, sizeof(peer->peer_id), nullptr);
    cloud_get_text_in_room(entry, peer->address, sizeof(peer->address), nullptr);
    peer->tcp_port = cloud_get_u16(entry);
    peer->udp_port = cloud_get_u16(entry);
    peer->capability = cloud_get_u32(entry);
    // Dropped, but still read so that an entry ending before this word fails instead of being
    // kept.
    cloud_get_u32(entry);
    return entry->error;
}

// The smallest entry has its eight texts empty and both lists at 0: 3 * 8 + 7 * 4 + 8 * 4 + 2 * 4
// = 92, the figure in kTaskInfoMinimum. The texts kept here point into the packet, while the peers
// are a separate allocation owned by the entry.
int read_task_info(CLOUD_READER* entry, NIMBO_TASK_INFO* info) {
    info->entry_result = cloud_get_u32(entry);
    cloud_get_text(entry);
    cloud_get_u64(entry);
    cloud_get_text(entry);
    info->cloud_status = cloud_get_u32(entry);
    info->file_size = cloud_get_u64(entry);
    cloud_get_u32(entry);
    info->progress_value = cloud_get_u32(entry);
    info->status_value = cloud_get_u32(entry);
    cloud_get_u32(entry);
    info->url = cloud_get_text(entry);
    info->ref_url = cloud_get_text(entry);
    info->cookie = cloud_get_text(entry);
    cloud_get_text(entry);
    info->gcid = cloud_get_text(entry);
    cloud_get_u32(entry);
    // At 4 bytes for an empty text, the check against the bytes left bounds this loop even for a
    // wild count.
    const u32 texts = cloud_get_count(entry, 4);
    for (u32 i = 0; i < texts; ++i) cloud_get_text(entry);
    // On failure the peers read so far stay in info; the read_records call that runs this reader
    // frees them through clear_entry.
    int ret = read_records(entry, kPeerMinimum, &info->peers, &info->peer_count, read_peer);
    if (ret != SUCCESS) return ret;
    cloud_get_text(entry);
    cloud_get_u64(entry);
    return entry->error;
}

int read_index_info(CLOUD_READER* entry) {
    cloud_get_u32(entry);
    cloud_get_u64(entry);
    cloud_get_text(entry);
    cloud_get_u32(entry);
    cloud_get_text(entry);
    cloud_get_u64(entry);
    // The flag's own 4 bytes are always present. The block sizes differ, 16, 20, 16 and 16, so the
    // order of these calls matters.
    skip_flagged_block(entry, 16);
    skip_flagged_block(entry, 20);
    cloud_get_u32(entry);
    cloud_get_text(entry);
    skip_flagged_block(entry, 16);
    skip_flagged_block(entry, 16);
    for (int i = 0; i < 4; ++i) cloud_get_u32(entry);
    cloud_get_text(entry);
    for (int i = 0; i < 4; ++i) cloud_get_u32(entry);
    return entry->error;
}

// Unlike a task-info entry, this one has a u64 ahead of its result, and the progress follows the
// cloud status directly.
int read_bt_main(CLOUD_READER* entry, NIMBO_BT_MAIN_INFO* info) {
    cloud_get_u64(entry);
    info->entry_result = cloud_get_u32(entry);
    cloud_get_text(entry);
    info->cloud_status = cloud_get_u32(entry);
    info->progress_value = cloud_get_u32(entry);
    info->status_value = cloud_get_u32(entry);
    cloud_get_u32(entry);
    cloud_get_u64(entry);
    cloud_get_text(entry);
    cloud_get_u64(entry);
    cloud_get_u32(entry);
    return entry->error;
}

int read_bt_sub_task(CLOUD_READER* entry) {
    cloud_get_u32(entry);
    cloud_get_u32(entry);
    skip_texts(entry, 3);
    return entry->error;
}

// The null test guards the loop, which reads the array. Peers go first because their pointers live
// in the array freed last.
void free_task_infos(NIMBO_TASK_INFO* infos, u32 count) {
    if (infos == nullptr) return;
    for (u32 i = 0; i < count; ++i) mx_free_wrap(infos[i].peers);
    mx_free_wrap(infos);
}

int read_task_infos(CLOUD_READER* reader, NIMBO_CMD_QUERY_RESP* answer) {
    return read_records(reader, kTaskInfoMinimum, &answer->infos, &answer->info_count, read_task_info);
}

}  // namespace

// The next request built carries exactly this value.
void nimbo_set_sequence(u32 value) {
    g_nimbo_sequence = value;
}

// ---- requests ----

int nimbo_build_commit_new_pkg(char** buffer, u32* length, const NIMBO_COMMIT_NEW_REQ* request) {
    // Only the link has a limit of its own; the other texts are bounded by the packet cap in
    // build.
    if (request->url.length > NIMBO_URL_MAX) return ERR_INVALID_ARGUMENT;
    // The size of the one task record without its length word. The lone 4 is the empty text after
    // ref_url; the closing 8 + 4 are the file size and the last word. A 20-byte URL with all else
    // empty gives 24 + 4 + 4 + 4 + 4 + 4 + 8 + 4 = 56.
    const u64 record = cloud_text_size(request->url) + cloud_text_size(request->ref_url) + 4 +
                       cloud_text_size(request->file_name) + cloud_text_size(request->cid_hex) +
                       cloud_text_size(request->gcid_hex) + 8 + 4;
    return build(&request->base, NIMBO_CODE_COMMIT_NEW, 1 + 1 + 4 + 4 + record, buffer, length,
                 [request, record](CLOUD_WRITER* w) {
                     cloud_put_u8(w, request->vip_level);
                     cloud_put_u8(w, 0);
                     cloud_put_u32(w, 1);  // one task
                     // The cast loses nothing, as build refuses bodies beyond the cap before it
                     // runs this writer.
                     cloud_put_u32(w, static_cast<u32>(record));
                     cloud_put_text(w, request->url);
                     cloud_put_text(w, request->ref_url);
                     cloud_put_text(w, CLOUD_TEXT{nullptr, 0});
                     cloud_put_text(w, request->file_name);
                     cloud_put_text(w, request->cid_hex);
                     cloud_put_text(w, request->gcid_hex);
                     cloud_put_u64(w, request->file_size);
                     cloud_put_u32(w, 1);
                 });
}

int nimbo_build_commit_bt_pkg(char** buffer, u32* length, const NIMBO_COMMIT_BT_REQ* request) {
    // The three 4s are two empty texts and the index count. The count is widened before
    // multiplying: 1073741824 indexes would come to 0 in 32 bits and slip under the cap.
    const u64 body = 1 + 1 + cloud_text_size(request->info_hash_hex) + cloud_text_size(request->title) + 4 + 4 + 4 +
                     4 * static_cast<u64>(request->index_count);
    return build(&request->base, NIMBO_CODE_COMMIT_BT, body, buffer, length, [request](CLOUD_WRITER* w) {
        cloud_put_u8(w, request->vip_level);
        cloud_put_u8(w, 0);
        cloud_put_text(w, request->info_hash_hex);
        cloud_put_text(w, request->title);
        cloud_put_text(w, CLOUD_TEXT{nullptr, 0});
        cloud_put_text(w, CLOUD_TEXT{nullptr, 0});
        put_u32_list(w, request->index_count, request->indexes);
    });
}

int nimbo_build_query_pkg(char** buffer, u32* length, const NIMBO_QUERY_REQ* request) {
    // One id is sent as a list of one, hence the leading 4; the last 4 is the count of the empty
    // list. With a 16-character peer id the body is 4 + 8 + 20 + 4 = 36.
    const u64 body = 4 + 8 + cloud_text_size(request->peer_id) + 4;
    return build(&request->base, NIMBO_CODE_QUERY, body, buffer, length, [request](CLOUD_WRITER* w) {
        cloud_put_u32(w, 1);
        cloud_put_u64(w, request->server_task_id);
        cloud_put_text(w, request->peer_id);
        cloud_put_u32(w, 0);  // an empty u64 list
    });
}

// Shares its record with the plain query but does not read peer_id, so that may be left unset.
int nimbo_build_query_bt_main_pkg(char** buffer, u32* length, const NIMBO_QUERY_REQ* request) {
    return build(&request->base, NIMBO_CODE_QUERY_BT_MAIN, 4 + 8, buffer, length, [request](CLOUD_WRITER* w) {
        cloud_put_u32(w, 1);
        cloud_put_u64(w, request->server_task_id);
    });
}

int nimbo_build_query_bt_sub_pkg(char** buffer, u32* length, const NIMBO_QUERY_BT_SUB_REQ* request) {
    // The task id has no count in front of it here. Three indexes and a 16-character peer id give
    // 8 + 4 + 12 + 20 = 44.
    const u64 body = 8 + 4 + 4 * static_cast<u64>(request->index_count) + cloud_text_size(request->peer_id);
    return build(&request->base, NIMBO_CODE_QUERY_BT_SUB, body, buffer, length, [request](CLOUD_WRITER* w) {
        cloud_put_u64(w, request->server_task_id);
        put_u32_list(w, request->index_count, request->indexes);
        cloud_put_text(w, request->peer_id);
    });
}

int nimbo_aes_encrypt(char* packet, u32* length) {
    return cloud_encipher_in_place(packet, length);
}

int nimbo_aes_decrypt(char* packet, u32* length) {
    return cloud_decipher_answer(packet, length);
}

int nimbo_dev_recv_validator(const char* buffer, u32 available) {
    return cloud_http_packet_validator(buffer, available);
}

// ---- answers ----

int nimbo_extract_cmd_header(char** position, i32* remaining, CLOUD_CMD_HEADER* header) {
    // Leaves the cursor on the first byte after the head, where the body extractors start.
    return extract(position, remaining, header, [header](CLOUD_READER* r) {
        cloud_get_cmd_header(r, header);
        return r->error;
    });
}

int nimbo_extract_cmd_commit_new_resp(char** position, i32* remaining, NIMBO_CMD_COMMIT_NEW_RESP* answer) {
    return extract(position, remaining, answer, [answer](CLOUD_READER* r) {
        answer->result = cloud_get_u32(r);
        answer->message = cloud_get_text(r);
        // A refusal ends the read here with a return of 0, so the caller has to look at result as
        // well; the task list is then empty.
        if (r->error != SUCCESS || answer->result != 0) return r->error;
        skip_u64s(r, 4);
        cloud_get_u32(r);
        skip_u64s(r, 5);
        u32 fit = 0;
        // These entries have no length word to step over them by, so each field must be read in
        // turn, dropped ones included, or the next entry would start at the wrong byte.
        const u32 count = cloud_get_list_count(r, kCommitTaskMinimum, &fit);
        const int ret = cloud_alloc_list(fit, &answer->tasks);
        if (ret != SUCCESS) return ret;
        for (u32 i = 0; i < count && r->error == SUCCESS; ++i) {
            if (i == fit) {
                cloud_reader_fail(r);
                break;
            }
            // Built in a local and stored only after the error check below, so a half-read entry
            // never enters the list.
            NIMBO_COMMIT_TASK_ENTRY entry{};
            cloud_get_u32(r);
            entry.task_result = cloud_get_u32(r);
            cloud_get_text(r);
            entry.server_task_id = cloud_get_u64(r);
            skip_texts(r, 4);
            cloud_get_u64(r);
            cloud_get_u32(r);
            cloud_get_u32(r);
            entry.status_value = cloud_get_u32(r);
            skip_texts(r, 3);
            if (r->error != SUCCESS) break;
            answer->tasks[answer->task_count++] = entry;
        }
        return r->error;
    });
}

// The entries own nothing further, and message points into the packet, so the array is all there
// is to free.
void nimbo_free_cmd_commit_new_resp(NIMBO_CMD_COMMIT_NEW_RESP* answer) {
    mx_free_wrap(answer->tasks);
    answer->tasks = nullptr;
    answer->task_count = 0;
}

int nimbo_extract_cmd_commit_bt_resp(char** position, i32* remaining, NIMBO_CMD_COMMIT_BT_RESP* answer) {
    return extract(position, remaining, answer, [answer](CLOUD_READER* r) {
        answer->result = cloud_get_u32(r);
        answer->message = cloud_get_text(r);
        if (r->error != SUCCESS || answer->result != 0) return r->error;
        cloud_get_text(r);
        skip_u64s(r, 5);
        cloud_get_u32(r);
        skip_u64s(r, 5);
        // Set before the lists are read. If those are cut short the call fails with the id already
        // filled in, so the return value decides whether it counts.
        answer->server_task_id = cloud_get_u64(r);
        skip_u64_list(r);
        return skip_records(r, kBtSubTaskMinimum, read_bt_sub_task);
    });
}

int nimbo_extract_cmd_query_resp(char** position, i32* remaining, NIMBO_CMD_QUERY_RESP* answer) {
    return extract(position, remaining, answer, [answer](CLOUD_READER* r) {
        // The result comes after the entries. If they fail, result is still 0 from the clearing,
        // the same value as success, so the return code has to be checked first.
        const int ret = read_task_infos(r, answer);
        if (ret != SUCCESS) return ret;
        answer->result = cloud_get_u16(r);
        skip_u64_list(r);
        return skip_records(r, kIndexInfoMinimum, read_index_info);
    });
}

int nimbo_extract_cmd_query_bt_sub_resp(char** position, i32* remaining, NIMBO_CMD_QUERY_BT_SUB_RESP* answer) {
    return extract(position, remaining, answer, [answer](CLOUD_READER* r) {
        // Same layout as the plain query's answer up to the result, where this one stops reading.
        const int ret = read_task_infos(r, answer);
        if (ret != SUCCESS) return ret;
        answer->result = cloud_get_u16(r);
        return r->error;
    });
}

// Also meant for an answer whose extraction failed: info_count covers just the entries read whole,
// and the one that broke off has already been cleared.
void nimbo_free_cmd_query_resp(NIMBO_CMD_QUERY_RESP* answer) {
    free_task_infos(answer->infos, answer->info_count);
    answer->infos = nullptr;
    answer->info_count = 0;
}

void nimbo_free_cmd_query_bt_sub_resp(NIMBO_CMD_QUERY_BT_SUB_RESP* answer) {
    nimbo_free_cmd_query_resp(answer);
}

// As with the task queries, result trails the list and stays 0 when an entry fails.
int nimbo_extract_cmd_query_bt_main_resp(char** position, i32* remaining, NIMBO_CMD_QUERY_BT_MAIN_RESP* answer) {
    return extract(position, remaining, answer, [answer](CLOUD_READER* r) {
        const int ret = read_records(r, kBtMainMinimum, &answer->entries, &answer->entry_count, read_bt_main);
        if (ret != SUCCESS) return ret;
        answer->result = cloud_get_u16(r);
        return r->error;
    });
}

// Unlike task-info entries these hold no allocation of their own, so one free is enough.
void nimbo_free_cmd_query_bt_main_resp(NIMBO_CMD_QUERY_BT_MAIN_RESP* answer) {
    mx_free_wrap(answer->entries);
    answer->entries = nullptr;
    answer->entry_count = 0;
}
