// The high-speed channel client: resource queries, batch commits, the BitTorrent passes.

#include "manager/cloud/hsc_client.h"

#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "manager/cloud/accel_common.h"
#include "manager/cloud/accel_user.h"
#include "manager/cloud/hsc_protocol.h"
#include "manager/core/mx_connection.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_settings.h"
#include "manager/core/task_getters.h"
#include "manager/core/task_record.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/memory.h"

namespace {

constexpr char kWho[] = "hsc";
// Bytes of a binary cid or gcid; written as hex an id takes twice as many digits.
constexpr u32 kIdSize = 20;
constexpr u32 kFromVipHub = 6;  // P2P_FROM_VIP_HUB
constexpr u32 kPathRoom = 4096;
constexpr u32 kNameRoom = 2048;

// One task's place in the channel. The record sits in g_hsc_task_res, where timer passes find it
// by task and connection events by connection. It moves from a query to a stored answer, then to a
// commit whose answer releases the stored peers to the engine. The timer holds its bare address,
// so a record may be freed only through free_record, which stops the timer first.
struct ResRecord {
    // Not owned: freeing the record leaves the task alone, and several functions go on using the
    // task after dropping the record.
    DT_TASK* task = nullptr;
    // Query and commit share this one connection, so starting either closes the other. Null when
    // no request is under way.
    MX_CONNECTION* connection = nullptr;
    // A slot of -1 means that nothing is armed.
    ACCEL_TIMER timer{-1, nullptr, 0, nullptr};
    // Counts the timed queries of a task that is not BitTorrent; hsc_query_new sets it back to 0
    // for BitTorrent tasks.
    u32 retry_count = 0;
    std::vector<u32> pending;  // BitTorrent: the sub-files of the latest query, in request order
    std::set<u32> done;        // BitTorrent: sub-files whose peers were added
    HSC_QUERY_RESP* stored = nullptr;  // the latest answer that named peers
};

// The ids of one file of a query; the query record points into it.
struct FileIds {
    u8 cid[kIdSize] = {};
    u8 gcid[kIdSize] = {};
    // An id whose flag is false goes into the query as an absent text, not as 20 zero bytes.
    bool has_cid = false;
    bool has_gcid = false;
    u64 size = 0;
};

// Set once hsc_init has gone through completely; until then ensure_init tries again on each call.
bool g_hsc_init_ok = false;
// Nonzero opens the channel as soon as a query answer names peers, without hsc_enable being asked
// for first.
int g_hsc_open_auto = 0;
ACCEL_SERVER g_commit_server;
ACCEL_SERVER g_query_server;
// Owns its records. A function that rebuilds a record takes it out first and puts it back at the
// end, so the order of the list changes.
std::vector<ResRecord*> g_hsc_task_res;

bool is_bt(const DT_TASK* task) { return dt_is_bt_type(task->info->type) != 0; }
bool is_running(const DT_TASK* task) { return task->info->state == DT_TASK_STATE_RUNNING && !task->info->is_deleted; }

ResRecord* find_by_task(const DT_TASK* task) {
    for (ResRecord* record : g_hsc_task_res) {
        if (record->task == task) return record;
    }
    return nullptr;
}

ResRecord* hsc_res_find_by_conn(const MX_CONNECTION* connection) {
    for (ResRecord* record : g_hsc_task_res) {
        if (record->connection == connection) return record;
    }
    return nullptr;
}

// Frees nothing, and does no harm for a record that is not in the list.
void unlink_record(ResRecord* record) {
    g_hsc_task_res.erase(std::remove(g_hsc_task_res.begin(), g_hsc_task_res.end(), record), g_hsc_task_res.end());
}

// Compares addresses and does not read the record, so it can be asked about a record that may have
// been freed meanwhile.
bool listed(const ResRecord* record) {
    return std::find(g_hsc_task_res.begin(), g_hsc_task_res.end(), record) != g_hsc_task_res.end();
}

void close_connection(ResRecord* record) {
    MX_CONNECTION* connection = record->connection;
    // Cleared before the close, so a close handler that runs during it no longer finds this record
    // by its connection.
    record->connection = nullptr;
    if (connection != nullptr) mx_reactor_close_conn(connection);
}

void free_stored(ResRecord* record) {
    if (record->stored == nullptr) return;
    hsc_resp_destroy_res(record->stored);
    delete record->stored;
    record->stored = nullptr;
}

// Does not touch the list: a listed record must be unlinked first or a dangling pointer stays
// behind.
void free_record(ResRecord* record) {
    accel_timer_stop(&record->timer);
    free_stored(record);
    close_connection(record);
    delete record;
}

// Takes the record out of the list (and drops it); a record not in the list is only freed.
void drop_record(ResRecord* record) {
    unlink_record(record);
    free_record(record);
}

int ensure_init() {
    if (g_hsc_init_ok) return SUCCESS;
    return hsc_init() == SUCCESS ? static_cast<int>(SUCCESS) : static_cast<int>(HSC_ERR_INIT);
}

// A failed engine call counts as still waiting. hsc_query_new then reports success without
// creating a record or touching query_state.
bool magnet_waits_for_torrent(const DT_TASK* task) {
    if (task->info->type != DT_TASK_TYPE_BT_MAGNET) return false;
    u32 done = 0;
    return mx_engine_table()->kx_get_bt_magnet_torrent_seed_downloaded(task->kx_task_id, &done) != SUCCESS ||
           done == 0;
}

std::vector<u32> acc_file_indexes(const DT_TASK* task, int* result) {
    LIST indexes;
    list_init(&indexes);
    *result = mx_engine_table()->kx_get_bt_acc_file_index(task->kx_task_id, &indexes);
    std::vector<u32> out;
    for (LIST_NODE* node = indexes.next; node != &indexes; node = node->next) {
        // The list node carries the index itself in its pointer value; there is no object behind
        // it to read or free.
        out.push_back(static_cast<u32>(reinterpret_cast<uintptr_t>(node->element)));
    }
    list_clear(&indexes);
    return out;
}

// False means the engine gave no information for this index, and the two flags then keep the
// values they had.
bool sub_file_ids(const DT_TASK* task, u32 index, FileIds* ids) {
    if (mx_engine_table()->kx_get_bt_file_index_info(task->kx_task_id, index, ids->cid, ids->gcid, &ids->size) !=
        SUCCESS) {
        return false;
    }
    ids->has_cid = accel_id_is_set(ids->cid) != 0;
    ids->has_gcid = accel_id_is_set(ids->gcid) != 0;
    return true;
}

// ---- sending ----

int hsc_query_recv(MX_CONNECTION* connection, const char* data, u32 length);
int hsc_query_close_handler(MX_CONNECTION* connection);
int hsc_query_net_err(MX_CONNECTION* connection, int error);
int hsc_commit_recv(MX_CONNECTION* connection, const char* data, u32 length);
int hsc_commit_close_handler(MX_CONNECTION* connection);
int hsc_commit_net_err(MX_CONNECTION* connection, int error);

// The handler table is static because the connection goes on using it after this function has
// returned. The old connection is closed first, since the new one takes over the same field of the
// record.
int hsc_query_send(ResRecord* record, char* buffer, u32 length) {
    static const MX_HANDLER_TABLE handlers = {hsc_query_close_handler, hsc_query_net_err, hsc_query_recv, nullptr};
    close_connection(record);
    return accel_send_request(&g_query_server, hsc_query_recv_validator, &handlers, buffer, length,
                              &record->connection);
}

// Differs from hsc_query_send in server, validator and handlers. As the connection field is
// shared, a commit also abandons a query still under way for the same task.
int hsc_commit_send(ResRecord* record, char* buffer, u32 length) {
    static const MX_HANDLER_TABLE handlers = {hsc_commit_close_handler, hsc_commit_net_err, hsc_commit_recv,
                                              nullptr};
    close_connection(record);
    return accel_send_request(&g_commit_server, hsc_commit_recv_validator, &handlers, buffer, length,
                              &record->connection);
}

// Builds the resource query of the files and sends it on the record's connection.
int send_query(ResRecord* record, const std::vector<FileIds>& ids) {
    std::vector<HSC_QUERY_FILE> files(ids.size());
    // The entries are views into ids, which must stay unchanged until the packet is built. Their
    // order is that of record->pending, and the answer's files are later matched to the indexes by
    // position alone.
    for (size_t i = 0; i < ids.size(); ++i) {
        files[i].cid = ids[i].has_cid ? cloud_text_of(ids[i].cid, kIdSize) : CLOUD_TEXT{nullptr, 0};
        files[i].gcid = ids[i].has_gcid ? cloud_text_of(ids[i].gcid, kIdSize) : CLOUD_TEXT{nullptr, 0};
        files[i].file_size = ids[i].size;
    }
    char peer_id[ACCEL_PEER_ID_SIZE + 1];
    accel_peer_id(peer_id);
    HSC_QUERY_REQ request{};
    request.host = g_query_server.host;
    request.user_id = *hsc_get_p_g_userid();
    request.peer_id = cloud_text(peer_id);
    request.jump_key = cloud_text_of(hsc_get_p_g_jump_key(), hsc_get_g_jump_key_len());
    request.file_count = static_cast<u32>(files.size());
    request.files = files.data();
    char* buffer = nullptr;
    u32 length = 0;
    const int built = hsc_build_query_pkg(&request, &buffer, &length);
    if (built != SUCCESS) return built;
    return hsc_query_send(record, buffer, length);
}

// ---- timers ----

int hsc_timed_query_retry(MX_TIMER_CONTAINER*, i32 slot, void* argument) {
    auto* record = static_cast<ResRecord*>(argument);
    // A firing for a slot the record no longer holds is stale and ignored.
    if (slot != record->timer.slot) return 0;
    // The slot has fired, so the record must not go on treating it as armed.
    record->timer.slot = -1;
    DT_TASK* task = record->task;
    // The test comes before the increment: with a limit of 3, the firings at counts 0, 1, 2 and 3
    // each query again and the one at 4 gives up.
    if (record->retry_count > HSC_MAX_RETRIES) {
        drop_record(record);
        return 0;
    }
    ++record->retry_count;
    // hsc_query_new finds this same record by its task and may free it, so the record must not be
    // used after this call.
    return hsc_query_new(task);
}

// Declared ahead because the timer callback and the pass refer to each other.
int hsc_bt_commit_continue(DT_TASK* task);

int hsc_timed_acc_bt_subfile(MX_TIMER_CONTAINER*, i32 slot, void* argument) {
    auto* record = static_cast<ResRecord*>(argument);
    if (slot != record->timer.slot) return 0;
    record->timer.slot = -1;
    return hsc_bt_commit_continue(record->task);
}

// A record has a single timer, shared by the query retry and the BitTorrent pass; the callback
// decides which of them follows.
void arm(ResRecord* record, MX_TIMER_CALLBACK callback) {
    accel_timer_arm(&record->timer, callback, record, HSC_RETRY_SECONDS, kWho);
}

// ---- the BitTorrent pass ----

int hsc_bt_commit_continue(DT_TASK* task) {
    ResRecord* record = find_by_task(task);
    if (record == nullptr) return SUCCESS;
    unlink_record(record);
    accel_timer_stop(&record->timer);
    if (!is_running(task)) {
        // Already unlinked above, so freeing is enough.
        free_record(record);
        return SUCCESS;
    }
    int result = SUCCESS;
    const std::vector<u32> indexes = acc_file_indexes(task, &result);
    std::vector<u32> batch;
    std::vector<FileIds> ids;
    if (result == SUCCESS) {
        for (u32 index : indexes) {
            if (record->done.count(index) != 0) continue;
            // One index still pending holds back the whole round, because pending describes
            // exactly one batch and a new one would replace it before its answer is paired.
            if (std::find(record->pending.begin(), record->pending.end(), index) != record->pending.end()) {
                // The previous batch is not finished.
                g_hsc_task_res.push_back(record);
                arm(record, hsc_timed_acc_bt_subfile);
                return SUCCESS;
            }
            FileIds file;
            // Neither done nor pending, so the next round tries this file again.
            if (!sub_file_ids(task, index, &file)) continue;
            batch.push_back(index);
            ids.push_back(file);
        }
    }
    // Back in the list before sending, since the connection handlers find the record through it.
    g_hsc_task_res.push_back(record);
    if (!ids.empty()) {
        record->pending = batch;
        // The old answer belongs to the previous batch; kept, its peers would be paired with the
        // new indexes.
        free_stored(record);
        // No timer is armed after a successful send; the handling of the answer arms the next
        // round.
        if (send_query(record, ids) == SUCCESS) return SUCCESS;
    }
    arm(record, hsc_timed_acc_bt_subfile);
    return SUCCESS;
}

// ---- commits ----

struct CommitParts {
    // These strings own the bytes that the request's texts point at, so the parts must live until
    // the packet is built. The vectors run parallel: entry i of each describes the same file.
    std::string url;
    std::string name;
    std::string info_hash;
    std::vector<std::string> gcid_hex;
    std::vector<std::string> cid_hex;
    std::vector<std::string> names;
    std::vector<HSC_COMMIT_FILE> files;
};

// A view: it holds as long as the string is neither changed nor destroyed.
CLOUD_TEXT text_of(const std::string& text) { return cloud_text_of(text.data(), static_cast<u32>(text.size())); }

// Fills the parts for a task with a single file. The task needs a name or a readable cid: a name
// that cannot be converted fails the build, and so does a missing name without a cid.
int collect_p2sp(const DT_TASK* task, CommitParts* parts) {
    const u32 id = task->info->task_id;
    parts->url = accel_gbk_or_same(accel_task_text(id, dt_get_p2sp_task_url));
    const char* name = dt_get_task_file_name(const_cast<DT_TASK*>(task));
    u8 cid[kIdSize] = {};
    const int cid_result = ikx_get_task_tcid(task->kx_task_id, cid);
    if (name != nullptr && name[0] != '\0') {
        if (!accel_to_gbk(name, &parts->name)) return HSC_ERR_COMMIT_BUILD;
    } else if (cid_result != SUCCESS) {
        return HSC_ERR_COMMIT_BUILD;
    }
    u8 gcid[kIdSize] = {};
    // Both arguments are evaluated before accel_id_hex runs, so it sees the id just filled in,
    // whichever of them comes first.
    std::string gcid_hex = accel_id_hex(ikx_get_task_gcid(task->kx_task_id, gcid), gcid);
    // An unknown gcid is sent as 40 zero digits; the cid below gets no such filling.
    if (gcid_hex.empty()) gcid_hex.assign(2 * kIdSize, '0');
    parts->gcid_hex.push_back(gcid_hex);
    parts->cid_hex.push_back(accel_id_hex(cid_result, cid));
    parts->names.push_back(parts->name);
    HSC_COMMIT_FILE file{};
    file.file_size = task->info->file_size;
    file.file_index = 0;
    parts->files.push_back(file);
    return SUCCESS;
}

// Takes the files from record->pending, so the commit names the same files in the same order as
// the latest query. One file without readable ids fails the whole commit, while a file without a
// readable name goes in with an empty one.
int collect_bt(const DT_TASK* task, const ResRecord* record, CommitParts* parts) {
    KX_BT_TORRENT_INFO torrent{};
    const int got = mx_engine_table()->kx_get_bt_task_torrent_info(task->kx_task_id, &torrent);
    if (got != SUCCESS) return HSC_ERR_COMMIT_BUILD;
    // The index list comes allocated with the torrent info and is not needed here.
    yb_free(torrent.wanted_indexes);
    // The reported length is capped at the title array, so the copy cannot read past it.
    parts->name = accel_gbk_or_same(std::string(torrent.title, std::min<u32>(torrent.title_length, KX_BT_TITLE_SIZE)));
    parts->info_hash = accel_hex20(torrent.info_hash);
    for (u32 index : record->pending) {
        FileIds ids;
        if (!sub_file_ids(task, index, &ids)) return HSC_ERR_COMMIT_BUILD;
        std::vector<char> path(kPathRoom);
        std::vector<char> name(kNameRoom);
        // Both sizes go in as rooms and come back as lengths; the name length is capped again
        // before it is used.
        u32 path_size = kPathRoom;
        u32 name_size = kNameRoom;
        std::string sub_name;
        if (mx_engine_table()->kx_get_bt_file_path_and_name(task->kx_task_id, static_cast<i32>(index), path.data(),
                                                            &path_size, name.data(), &name_size) == SUCCESS) {
            sub_name.assign(name.data(), std::min<u32>(name_size, kNameRoom));
        }
        std::string gcid_hex = accel_id_hex(SUCCESS, ids.gcid);
        if (gcid_hex.empty()) gcid_hex.assign(2 * kIdSize, '0');
        std::string cid_hex = accel_id_hex(SUCCESS, ids.cid);
        if (cid_hex.empty()) cid_hex.assign(2 * kIdSize, '0');
        parts->gcid_hex.push_back(gcid_hex);
        parts->cid_hex.push_back(cid_hex);
        parts->names.push_back(sub_name);
        HSC_COMMIT_FILE file{};
        file.file_size = ids.size;
        file.file_index = index;
        parts->files.push_back(file);
    }
    return SUCCESS;
}

// Builds the commit without sending it or changing the task; on success the caller holds the
// packet in *buffer.
int hsc_batch_commit(const ResRecord* record, char** buffer, u32* length) {
    const DT_TASK* task = record->task;
    CommitParts parts;
    const int collected = is_bt(task) ? collect_bt(task, record, &parts) : collect_p2sp(task, &parts);
    if (collected != SUCCESS) return collected;
    const u64 server_task_id = task->info->nimbo_server_taskid;
    // The views are set only now that the vectors are complete: growing a vector can move its
    // strings and leave earlier views pointing at old memory.
    for (size_t i = 0; i < parts.files.size(); ++i) {
        parts.files[i].gcid_hex = text_of(parts.gcid_hex[i]);
        parts.files[i].cid_hex = text_of(parts.cid_hex[i]);
        parts.files[i].name = text_of(parts.names[i]);
        parts.files[i].server_task_id = server_task_id;
    }
    char peer_id[ACCEL_PEER_ID_SIZE + 1];
    accel_peer_id(peer_id);
    HSC_BATCH_COMMIT_REQ request{};
    request.host = g_commit_server.host;
    request.user_id = *hsc_get_p_g_userid();
    request.jump_key = cloud_text_of(hsc_get_p_g_jump_key(), hsc_get_g_jump_key_len());
    request.peer_id = cloud_text(peer_id);
    // A BitTorrent task sends no URL and is described by its info hash; for the other types the
    // info hash is empty.
    request.task.url = is_bt(task) ? CLOUD_TEXT{nullptr, 0} : text_of(parts.url);
    request.task.name = text_of(parts.name);
    request.task.resource_type = hsc_get_batch_commit_task_res_type(task);
    request.task.info_hash_hex = text_of(parts.info_hash);
    request.task.server_task_id = server_task_id;
    request.task.file_size = task->info->file_size;
    request.task.file_count = static_cast<u32>(parts.files.size());
    request.task.files = parts.files.data();
    const int built = hsc_build_batch_commit_cmd(&request, buffer, length);
    return built == SUCCESS ? static_cast<int>(SUCCESS) : static_cast<int>(HSC_ERR_COMMIT_BUILD);
}

// A file_index of -1 stands for the task as a whole. The engine's result for a peer is not looked
// at, so one refused peer does not stop the rest.
void add_peers(DT_TASK* task, i32 file_index, const u8* gcid, u64 size, const HSC_QUERY_FILE_RESP& file) {
    for (u32 i = 0; i < file.peer_count; ++i) {
        const HSC_PEER& peer = file.peers[i];
        mx_engine_table()->kx_add_cdn_peer_resource(task->kx_task_id, file_index, peer.peer_id, gcid, size,
                                                    static_cast<u8>(peer.capability), peer.ip, peer.tcp_port,
                                                    peer.udp_port, static_cast<u8>(peer.level), kFromVipHub);
    }
}

// Applies a commit answer that was read. A refusal, or success of a task that is not BitTorrent,
// frees the record, so callers must not touch it afterwards. A BitTorrent record stays for the
// next batch.
void hsc_process_commit_business(ResRecord* record, const HSC_BATCH_COMMIT_RESP& answer) {
    DT_TASK* task = record->task;
    if (record->stored == nullptr) {
        // Nothing to add: the channel must not stay "opening", so the tick may open it again.
        task->hsc.channel_state = HSC_CHANNEL_NONE;
        return;
    }
    if (answer.result != 0) {
        // One result value is reported as HSC_ERR_INIT, the other nonzero ones as HSC_ERR_REFUSED.
        task->hsc.error_code = answer.result == HSC_COMMIT_REFUSED_101 ? HSC_ERR_INIT : HSC_ERR_REFUSED;
        task->hsc.channel_state = HSC_CHANNEL_FAILED;
        task->hsc.commit_value = 0;
        task->hsc.commit_outcome = 0xFFFFFFFFu;
        // Frees the stored peers too: without a grant they are not handed to the engine.
        drop_record(record);
        return;
    }
    task->hsc.commit_value = answer.commit_value;
    task->hsc.commit_outcome = HSC_COMMIT_OUTCOME_GRANTED;
    task->hsc.error_code = 0;
    const HSC_QUERY_RESP* stored = record->stored;
    if (!is_bt(task)) {
        u8 gcid[kIdSize] = {};
        ikx_get_task_gcid(task->kx_task_id, gcid);
        if (stored->file_count > 0) add_peers(task, -1, gcid, task->info->file_size, stored->files[0]);
        // Comes after add_peers because stored belongs to the record. The task pointer was taken
        // beforehand and stays usable below.
        drop_record(record);
    } else {
        // Only the files the answer holds can be paired with their indexes.
        const size_t pairs = std::min<size_t>(record->pending.size(), stored->file_count);
        // With 2, 5, 7 pending and two files in the answer, 2 and 5 get their peers and count as
        // done; 7 does not, so a later round queries it again.
        for (size_t i = 0; i < pairs; ++i) {
            const u32 index = record->pending[i];
            FileIds ids;
            sub_file_ids(task, index, &ids);
            add_peers(task, static_cast<i32>(index), ids.gcid, ids.size, stored->files[i]);
            record->done.insert(index);
        }
        // An empty pending list is what lets the next round start a new batch.
        record->pending.clear();
        free_stored(record);
    }
    task->hsc.report_pending = 1;
    task->hsc.channel_state = HSC_CHANNEL_OPEN;
}

// Reads a commit answer for the record's task and acts on it; an answer that cannot be read puts
// the channel back to 0.
int hsc_on_response(ResRecord* record, char* packet, u32 length) {
    HSC_BATCH_COMMIT_RESP answer{};
    if (hsc_parser_batch_commit_response(packet, length, &answer) != SUCCESS) {
        record->task->hsc.channel_state = HSC_CHANNEL_NONE;
        return -1;
    }
    // The record may be gone after this call.
    hsc_process_commit_business(record, answer);
    return SUCCESS;
}

// ---- answers and connection events ----

bool names_peers(const HSC_QUERY_RESP& answer) {
    // A single file with one peer is enough; files without peers stay in the answer so that
    // positions still match.
    for (u32 i = 0; i < answer.file_count; ++i) {
        if (answer.files[i].peer_count > 0) return true;
    }
    return false;
}

// Decides what follows a query: peers are stored and may lead straight to a commit, while an
// answer without peers leads to a timed retry. The answer is allocated because the record keeps it
// until the commit has been answered; on the other paths it is destroyed here.
void hsc_parse_query_response(ResRecord* record, char* packet, u32 length) {
    auto* answer = new HSC_QUERY_RESP();
    const int read = hsc_read_query_response(packet, length, answer);
    DT_TASK* task = record->task;
    if (read == SUCCESS && answer->result != 0) {
        task->hsc.error_code = HSC_ERR_BASE + answer->result;
        task->hsc.query_state = 3;
    }
    // An answer with spare_bytes other than 0 is discarded like an unreadable one, even if its
    // result is 0.
    if (read != SUCCESS || answer->result != 0 || answer->spare_bytes != 0) {
        hsc_resp_destroy_res(answer);
        delete answer;
        return;
    }
    if (names_peers(*answer)) {
        free_stored(record);
        // Stored before hsc_enable, because the commit answer is useless without the peers kept
        // here.
        record->stored = answer;
        // The flag in channel_open_state may come from an hsc_enable call made before any record
        // existed; that wish is carried out here.
        if (g_hsc_open_auto != 0 || (task->info->channel_open_state & DT_CHANNEL_HSC) != 0) hsc_enable(task);
        // From here on the task is used, not the record, which a failed send in hsc_enable has
        // freed.
        task->hsc.report_pending = 1;
        task->hsc.query_state = 2;
        task->hsc.channel_available = 1;
        // Opening may have dropped the record.
        if (is_bt(task) && listed(record)) arm(record, hsc_timed_acc_bt_subfile);
        return;
    }
    hsc_resp_destroy_res(answer);
    delete answer;
    // An older answer goes as well, so its peers cannot be added on the strength of a later
    // commit.
    free_stored(record);
    if (!is_bt(task)) {
        arm(record, hsc_timed_query_retry);
    } else {
        // The files just asked about become free to be queried again in the next round.
        record->pending.clear();
        arm(record, hsc_timed_acc_bt_subfile);
    }
}

// The record a connection belongs to; a connection without one is closed (null).
ResRecord* owner_or_close(MX_CONNECTION* connection) {
    ResRecord* record = hsc_res_find_by_conn(connection);
    if (record == nullptr) mx_reactor_close_conn(connection);
    return record;
}

// For an answer that came: the record (null when none, the connection then closed), its
// connection closed, and the packet behind the HTTP head copied so it can be deciphered in place
// (empty when there is no head).
ResRecord* take_answer(MX_CONNECTION* connection, const char* data, u32 length, std::vector<char>* packet) {
    ResRecord* record = owner_or_close(connection);
    if (record == nullptr) return nullptr;
    const i32 body = cloud_http_body_offset(data, length);
    // Copied before the connection is closed, so nothing reads data afterwards. A head with
    // nothing behind it gives an empty packet too.
    if (body >= 0) packet->assign(data + body, data + length);
    close_connection(record);
    return record;
}

int hsc_query_recv(MX_CONNECTION* connection, const char* data, u32 length) {
    std::vector<char> packet;
    ResRecord* record = take_answer(connection, data, length, &packet);
    if (record != nullptr && !packet.empty()) {
        hsc_parse_query_response(record, packet.data(), static_cast<u32>(packet.size()));
    }
    return 0;
}

// The connection is already going away, so only the pointer is cleared. The record stays listed
// and an armed timer goes on running.
int hsc_query_close_handler(MX_CONNECTION* connection) {
    ResRecord* record = hsc_res_find_by_conn(connection);
    if (record != nullptr) record->connection = nullptr;
    return 0;
}

// A BitTorrent task whose channel is already available keeps its record, and with it the set of
// finished files; in the other cases the record is dropped and query_state goes back to 0.
int hsc_query_net_err(MX_CONNECTION* connection, int) {
    ResRecord* record = owner_or_close(connection);
    if (record == nullptr) return 0;
    DT_TASK* task = record->task;
    if (!is_bt(task) || task->hsc.channel_available == 0) {
        drop_record(record);
        task->hsc.query_state = 0;
        return 0;
    }
    close_connection(record);
    record->pending.clear();
    return 0;
}

int hsc_commit_recv(MX_CONNECTION* connection, const char* data, u32 length) {
    std::vector<char> packet;
    ResRecord* record = take_answer(connection, data, length, &packet);
    if (record == nullptr) return 0;
    if (!packet.empty()) {
        hsc_on_response(record, packet.data(), static_cast<u32>(packet.size()));
    } else {
        // Without a packet there is no verdict, so the channel goes back to not open and
        // hsc_enable can be asked again.
        record->task->hsc.channel_state = HSC_CHANNEL_NONE;
    }
    return 0;
}

int hsc_commit_close_handler(MX_CONNECTION* connection) { return hsc_query_close_handler(connection); }

int hsc_commit_net_err(MX_CONNECTION* connection, int error) {
    ResRecord* record = owner_or_close(connection);
    if (record == nullptr) return 0;
    DT_TASK* task = record->task;
    // Subtracting turns a negative error into an offset above the base: -5 is stored as
    // HSC_ERR_BASE + 5.
    task->hsc.error_code = static_cast<u32>(HSC_ERR_BASE - error);
    task->hsc.channel_state = HSC_CHANNEL_FAILED;
    drop_record(record);
    return 0;
}

}  // namespace

// Can be called again after a failure: a server that is already resolved is skipped, so a later
// call works only on what is still lacking.
int hsc_init(void) {
    if (!g_query_server.ready) {
        accel_server_resolve(&g_query_server, "high_speed_channel.query_server_addr",
                             "high_speed_channel.query_server_port");
    }
    if (!g_commit_server.ready) {
        accel_server_resolve(&g_commit_server, "high_speed_channel.commit_server_addr",
                             "high_speed_channel.commit_server_port");
    }
    hsc_set_sequence(accel_random_sequence());
    if (!hsc_has_user_info() && hsc_info_init() != SUCCESS) return HSC_ERR_INIT;
    int automatic = 0;
    mx_settings_get_int_item("system.auto_green_channel", &automatic);
    g_hsc_open_auto = automatic;
    // Tested last, so the automatic setting has been read even when a server could not be
    // resolved.
    if (!g_query_server.ready || !g_commit_server.ready) return HSC_ERR_INIT;
    g_hsc_init_ok = true;
    return SUCCESS;
}

int hsc_start(void) {
    // The records go first, which closes their connections before the servers they were opened to
    // are reset.
    hsc_uninit();
    accel_server_reset(&g_query_server);
    accel_server_reset(&g_commit_server);
    g_hsc_init_ok = false;
    return hsc_init();
}

int hsc_uninit(void) {
    std::vector<ResRecord*> records;
    // The list is emptied before the first record is freed, so a handler that runs while
    // connections close finds no record that is being torn down.
    records.swap(g_hsc_task_res);
    for (ResRecord* record : records) free_record(record);
    return SUCCESS;
}

int hsc_is_auto(void) { return g_hsc_open_auto; }
// Holds until hsc_init next runs and reads the setting again.
void hsc_set_open_auto(int value) { g_hsc_open_auto = value; }

// Starts a query, or restarts one on the task's existing record, which keeps its finished files.
// The record is out of the list while it is rebuilt and returns only after a successful send; the
// failures after that point free it and set query_state back to 0.
int hsc_query_new(DT_TASK* task) {
    if (task == nullptr) return SUCCESS;
    const int ready = ensure_init();
    if (ready != SUCCESS) return ready;
    if (magnet_waits_for_torrent(task)) return SUCCESS;
    task->hsc.query_state = 1;
    ResRecord* record = find_by_task(task);
    if (record != nullptr) {
        unlink_record(record);
        accel_timer_stop(&record->timer);
        record->pending.clear();
    } else {
        record = new ResRecord();
        record->task = task;
    }
    std::vector<FileIds> ids;
    if (!is_bt(task)) {
        FileIds file;
        file.has_cid = ikx_get_task_tcid(task->kx_task_id, file.cid) == SUCCESS && accel_id_is_set(file.cid);
        file.has_gcid = ikx_get_task_gcid(task->kx_task_id, file.gcid) == SUCCESS && accel_id_is_set(file.gcid);
        file.size = task->info->file_size;
        // The gcid is required and the cid optional: without a gcid nothing is asked and the call
        // ends in HSC_ERR_NO_FILES.
        if (file.has_gcid) ids.push_back(file);
    } else {
        int listed_result = SUCCESS;
        const std::vector<u32> indexes = acc_file_indexes(task, &listed_result);
        if (listed_result == SUCCESS) {
            for (u32 index : indexes) {
                FileIds file;
                if (record->done.count(index) != 0 || !sub_file_ids(task, index, &file)) continue;
                // Index and ids are added together, which keeps pending in the order of the query.
                record->pending.push_back(index);
                ids.push_back(file);
            }
        }
        // Not reset for the other task types, otherwise the limit in hsc_timed_query_retry would
        // never be reached.
        record->retry_count = 0;
    }
    if (ids.empty()) {
        task->hsc.query_state = 0;
        free_record(record);
        return HSC_ERR_NO_FILES;
    }
    const int sent = send_query(record, ids);
    if (sent != SUCCESS) {
        task->hsc.query_state = 0;
        free_record(record);
        return sent;
    }
    g_hsc_task_res.push_back(record);
    return SUCCESS;
}

int hsc_enable(DT_TASK* task) {
    if (task == nullptr) return SUCCESS;
    const int ready = ensure_init();
    if (ready != SUCCESS) return ready;
    // A commit is already on its way, so a second one would only cut it off. An open channel is
    // let through, because later BitTorrent batches need commits of their own.
    if (task->hsc.channel_state == HSC_CHANNEL_OPENING) return SUCCESS;
    task->hsc.channel_state = HSC_CHANNEL_OPENING;
    task->info->channel_open_state |= DT_CHANNEL_HSC;
    dt_set_task_change(task, DT_CHANGE_CHANNEL);
    ResRecord* record = find_by_task(task);
    if (record == nullptr) {
        // Asked before any query: the wish stays in channel_open_state, the channel is not opening.
        task->hsc.channel_state = HSC_CHANNEL_NONE;
        return HSC_ERR_NO_RECORD;
    }
    char* buffer = nullptr;
    u32 length = 0;
    const int built = hsc_batch_commit(record, &buffer, &length);
    if (built != SUCCESS) {
        task->hsc.channel_state = HSC_CHANNEL_FAILED;
        task->hsc.error_code = HSC_ERR_COMMIT_BUILD;
        // The record and its stored peers survive a commit that could not be built, unlike a
        // failed send below.
        return HSC_ERR_COMMIT_BUILD;
    }
    const int sent = hsc_commit_send(record, buffer, length);
    if (sent != SUCCESS) {
        task->hsc.channel_state = HSC_CHANNEL_FAILED;
        task->hsc.error_code = static_cast<u32>(HSC_ERR_BASE - sent);
        // This is why hsc_parse_query_response checks that the record is still listed.
        drop_record(record);
        return sent;
    }
    return SUCCESS;
}

// Closes a running request and stops the timer along with the record, so no callback reaches the
// task through it. A task without a record is fine.
int hsc_destroy_resource(DT_TASK* task) {
    ResRecord* record = find_by_task(task);
    if (record != nullptr) drop_record(record);
    return SUCCESS;
}

u8 hsc_get_batch_commit_task_res_type(const DT_TASK* task) {
    switch (task->info->type) {
        case DT_TASK_TYPE_BT:
        case DT_TASK_TYPE_BT_MAGNET:
            return HSC_RES_TYPE_BT;
        case DT_TASK_TYPE_EMULE:
            return HSC_RES_TYPE_EMULE;
        default:
            return HSC_RES_TYPE_P2SP;
    }
}

void hsc_on_tick(void) {
    // Walks a copy, so a change to the list during the calls cannot invalidate the loop.
    const std::vector<ResRecord*> records = g_hsc_task_res;
    for (ResRecord* record : records) accel_timer_retry(&record->timer, kWho);
}

u32 hsc_record_count(void) { return static_cast<u32>(g_hsc_task_res.size()); }

// Counts records rather than requests, which comes to the same because a record has at most one
// connection.
u32 hsc_requests_in_flight(void) {
    u32 count = 0;
    for (const ResRecord* record : g_hsc_task_res) count += record->connection != nullptr ? 1 : 0;
    return count;
}
