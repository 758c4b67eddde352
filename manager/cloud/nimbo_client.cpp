// The offline-download client: commits, polls, answers and the cloud copy handed to the engine.

#include "manager/cloud/nimbo_client.h"

#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "manager/cloud/accel_common.h"
#include "manager/cloud/accel_user.h"
#include "manager/cloud/nimbo_protocol.h"
#include "manager/core/mx_connection.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_text.h"
#include "manager/core/task_getters.h"
#include "manager/core/task_record.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/memory.h"

namespace {

// Has a remote service download a task's content and feeds the finished copies and peers to the
// engine as further sources. nimbo_commit_new or nimbo_commit_continue puts a QueryRecord for the
// task into g_nimbo_query_list and sends a request. nimbo_resp_handler finds the record by its
// connection, decrypts the answer and passes it to the handler for its command, which updates the
// task's state, sends the next query or arms a timer. init_nimbo_module prepares server and user
// info, and commits retry what was not ready. nimbo_cancel_task frees the record, so code that may
// reach it must not touch the record afterwards.
constexpr char kWho[] = "nimbo";
constexpr char kPublicPrefixKey[] = "nimbo.public_download_prefix";
constexpr char kVipBaseKey[] = "nimbo.vip_download_base";
constexpr char kPublicPrefixDefault[] = "http://127.0.0.1:8081";
constexpr char kVipBaseDefault[] = "http://127.0.0.1:8082/download?";
constexpr u32 kUrlMax = 2047;
constexpr u32 kCookieMax = 2047;
constexpr u32 kIdSize = 20;
constexpr u32 kFromNimbo = 7;  // P2P_FROM_NIMBO

// One task's dealings with the service. The list owns the record, except while a commit has taken
// it out. The task is only borrowed and is read from timers and connection handlers, so the record
// has to be cancelled before the task goes away. The connection is null between requests.
struct QueryRecord {
    DT_TASK* task = nullptr;
    MX_CONNECTION* connection = nullptr;
    u64 server_task_id = 0;
    // Slot -1 means that no timer is armed.
    ACCEL_TIMER timer{-1, nullptr, 0, nullptr};
    // Counts the answers that asked for a new commit, including the one at which the client gives
    // up, so it can end one above NIMBO_MAX_RECOMMITS.
    u32 recommit_count = 0;
    std::vector<u32> sub_files;  // the outstanding sub-file query; empty when none
    std::set<u32> done;          // sub-files whose cloud copy was added
};

ACCEL_SERVER g_server;
std::vector<QueryRecord*> g_nimbo_query_list;

// ---- the query list ----

QueryRecord* find_by_task(const DT_TASK* task) {
    for (QueryRecord* record : g_nimbo_query_list) {
        if (record->task == task) return record;
    }
    return nullptr;
}

// Gives 0 when found and 1 when not, leaving *out untouched. The connection must not be null:
// records without a request hold null and would match.
int nimbo_get_response_task(const MX_CONNECTION* connection, QueryRecord** out) {
    for (QueryRecord* record : g_nimbo_query_list) {
        if (record->connection == connection) {
            *out = record;
            return 0;
        }
    }
    return 1;
}

// Only removes the pointer; the record stays allocated and belongs to the caller.
void unlink_record(QueryRecord* record) {
    g_nimbo_query_list.erase(std::remove(g_nimbo_query_list.begin(), g_nimbo_query_list.end(), record),
                             g_nimbo_query_list.end());
}

void close_connection(QueryRecord* record) {
    MX_CONNECTION* connection = record->connection;
    // Cleared before the close, so that a close handler called from within it no longer finds the
    // record through this connection.
    record->connection = nullptr;
    if (connection != nullptr) mx_reactor_close_conn(connection);
}

// Takes the task's record out of the list for a new commit or resume, its timer stopped; the
// re-commit count and the done set stay. A new record when the task has none.
QueryRecord* take_record(DT_TASK* task) {
    QueryRecord* record = find_by_task(task);
    if (record == nullptr) return new QueryRecord();
    unlink_record(record);
    accel_timer_stop(&record->timer);
    return record;
}

// Expects a record that is already out of the list, since the list would otherwise keep a dangling
// pointer. The timer goes first because its argument is this record.
void free_record(QueryRecord* record) {
    accel_timer_stop(&record->timer);
    close_connection(record);
    delete record;
}

// ---- task values ----

bool is_bt(const DT_TASK* task) { return dt_is_bt_type(task->info->type) != 0; }
// Asked before a commit, on every decoded answer and before each sub-file round, because the user
// may stop or delete the task while a request is on its way.
bool is_running(const DT_TASK* task) { return task->info->state == DT_TASK_STATE_RUNNING && !task->info->is_deleted; }

void set_state(DT_TASK* task, u8 state) { task->nimbo.nimbo_state = state; }

// Also sets report_pending, which the places that write NIMBO_STATE_FAILED directly leave as it
// is.
void fail(DT_TASK* task, u32 error) {
    task->nimbo.nimbo_state = NIMBO_STATE_FAILED;
    task->nimbo.report_pending = 1;
    task->nimbo.error_code = error;
}

// The id is kept in the task's info as well as in the record, and the change mark goes with it. A
// new commit stores 0 here first, so the id of an earlier commit does not linger.
void set_server_task_id(DT_TASK* task, u64 id) {
    task->info->nimbo_server_taskid = id;
    dt_set_task_change(task, DT_CHANGE_CHANNEL);
}

// Built anew for each request, so a jump key or user id renewed in between is used from the next
// request on.
NIMBO_REQUEST_BASE request_base() {
    NIMBO_REQUEST_BASE base{};
    base.host = g_server.host;
    base.port = g_server.port;
    base.jump_key = cloud_text_of(nimbo_get_p_g_jump_key(), nimbo_get_g_jump_key_len());
    base.user_id = *nimbo_get_p_g_userid();
    return base;
}

// ---- sending ----

int nimbo_resp_handler(MX_CONNECTION* connection, const char* data, u32 length);
int nimbo_dev_close_handler(MX_CONNECTION* connection);
int nimbo_dev_enter_net_err(MX_CONNECTION* connection, int error);

// Opens a connection for one request and makes it the record's current one. On failure the record
// is left without a connection, and the caller decides what becomes of the task.
int nimbo_dev_commit(QueryRecord* record, char* buffer, u32 length) {
    static const MX_HANDLER_TABLE handlers = {nimbo_dev_close_handler, nimbo_dev_enter_net_err, nimbo_resp_handler,
                                              nullptr};
    // A request still on its way is abandoned: its answer would no longer find the record.
    close_connection(record);
    MX_CONNECTION* connection = nullptr;
    const int ret = accel_send_request(&g_server, nimbo_dev_recv_validator, &handlers, buffer, length, &connection);
    if (ret != SUCCESS) return ret;
    record->connection = connection;
    return SUCCESS;
}

// Builds with `build` and sends; a building failure is returned, a sending failure fails the task
// and gives 0.
template <typename Build>
int send_query(QueryRecord* record, Build build) {
    char* buffer = nullptr;
    u32 length = 0;
    const int built = build(&buffer, &length);
    if (built != SUCCESS) return built;
    const int sent = nimbo_dev_commit(record, buffer, length);
    if (sent != SUCCESS) {
        record->task->nimbo.nimbo_state = NIMBO_STATE_FAILED;
        record->task->nimbo.error_code = static_cast<u32>(sent);
    }
    return SUCCESS;
}

int nimbo_query_task(QueryRecord* record, u64 server_task_id) {
    char peer_id[ACCEL_PEER_ID_SIZE + 1];
    accel_peer_id(peer_id);
    NIMBO_QUERY_REQ request{};
    request.base = request_base();
    request.server_task_id = server_task_id;
    request.peer_id = cloud_text(peer_id);
    // The lambda may capture the request by reference because send_query calls it before
    // returning.
    return send_query(record, [&](char** b, u32* l) { return nimbo_build_query_pkg(b, l, &request); });
}

// Uses the same request type as nimbo_query_task but leaves peer_id empty.
int nimbo_query_bt_main_task(QueryRecord* record, u64 server_task_id) {
    NIMBO_QUERY_REQ request{};
    request.base = request_base();
    request.server_task_id = server_task_id;
    return send_query(record, [&](char** b, u32* l) { return nimbo_build_query_bt_main_pkg(b, l, &request); });
}

// The order of indexes matters later: the answer's entries are assigned to files by walking
// record->sub_files, from which these come.
int nimbo_query_bt_sub_task(QueryRecord* record, u64 server_task_id, u32 count, const u32* indexes) {
    char peer_id[ACCEL_PEER_ID_SIZE + 1];
    accel_peer_id(peer_id);
    NIMBO_QUERY_BT_SUB_REQ request{};
    request.base = request_base();
    request.server_task_id = server_task_id;
    request.index_count = count;
    request.indexes = indexes;
    request.peer_id = cloud_text(peer_id);
    return send_query(record, [&](char** b, u32* l) { return nimbo_build_query_bt_sub_pkg(b, l, &request); });
}

// ---- commits ----

int nimbo_commit_new_p2sp(DT_TASK* task, QueryRecord* record) {
    const u32 id = task->info->task_id;
    const std::string link = accel_task_text(id, dt_get_p2sp_task_url);
    // Returned before anything is built or sent; nimbo_commit_new hands this code on to its caller
    // instead of recording it in the task.
    if (link.empty()) return NIMBO_ERR_NO_LINK;
    const std::string url = accel_gbk_or_same(link);
    const std::string ref_url = accel_gbk_or_same(accel_task_text(id, dt_get_p2sp_task_ref_url));
    const char* name = dt_get_task_file_name(task);
    const std::string file_name = accel_gbk_or_same(name != nullptr ? name : "");
    u8 cid[kIdSize] = {};
    u8 gcid[kIdSize] = {};
    // The getter is evaluated as an argument, so cid is filled before accel_id_hex starts to read
    // it.
    const std::string cid_hex = accel_id_hex(ikx_get_task_tcid(task->kx_task_id, cid), cid);
    const std::string gcid_hex = accel_id_hex(ikx_get_task_gcid(task->kx_task_id, gcid), gcid);
    NIMBO_COMMIT_NEW_REQ request{};
    request.base = request_base();
    request.vip_level = nimbo_get_g_vip_level();
    // These texts refer to named locals, not temporaries, so the strings are still alive when the
    // packet is built below.
    request.url = cloud_text_of(url.data(), static_cast<u32>(url.size()));
    request.ref_url = cloud_text_of(ref_url.data(), static_cast<u32>(ref_url.size()));
    request.file_name = cloud_text_of(file_name.data(), static_cast<u32>(file_name.size()));
    request.cid_hex = cloud_text_of(cid_hex.data(), static_cast<u32>(cid_hex.size()));
    request.gcid_hex = cloud_text_of(gcid_hex.data(), static_cast<u32>(gcid_hex.size()));
    request.file_size = task->info->file_size;
    char* buffer = nullptr;
    u32 length = 0;
    const int built = nimbo_build_commit_new_pkg(&buffer, &length, &request);
    if (built != SUCCESS) return built;
    // Goes to nimbo_dev_commit directly, not through send_query: nimbo_commit_new needs to see a
    // sending failure so that it can free the record.
    return nimbo_dev_commit(record, buffer, length);
}

int nimbo_commit_new_bt(DT_TASK* task, QueryRecord* record) {
    KX_BT_TORRENT_INFO torrent{};
    const int got = mx_engine_table()->kx_get_bt_task_torrent_info(task->kx_task_id, &torrent);
    if (got != SUCCESS) {
        write_urgent_to_file("nimbo_commit_new_bt,get task torrent error");
        // NIMBO_STATE_FAILED is how nimbo_commit_new tells this failure from one of building or
        // sending: it finds the state already set and returns the engine's error unchanged.
        task->nimbo.nimbo_state = NIMBO_STATE_FAILED;
        task->nimbo.error_code = static_cast<u32>(got);
        return got;
    }
    const std::string hash = accel_hex20(torrent.info_hash);
    // Taken by pointer and length, so the title needs no terminator.
    const std::string title = accel_gbk_or_same(std::string(torrent.title, torrent.title_length));
    NIMBO_COMMIT_BT_REQ request{};
    request.base = request_base();
    request.vip_level = nimbo_get_g_vip_level();
    request.info_hash_hex = cloud_text_of(hash.data(), static_cast<u32>(hash.size()));
    request.title = cloud_text_of(title.data(), static_cast<u32>(title.size()));
    request.index_count = torrent.wanted_count;
    request.indexes = torrent.wanted_indexes;
    char* buffer = nullptr;
    u32 length = 0;
    int ret = nimbo_build_commit_bt_pkg(&buffer, &length, &request);
    // The index array came with the torrent info and is released here whether or not building
    // worked. This must follow the build, which reads it through request.indexes.
    yb_free(torrent.wanted_indexes);
    if (ret == SUCCESS) ret = nimbo_dev_commit(record, buffer, length);
    // A fresh commit starts a new round, so files whose copy was added earlier are asked for
    // again. After a failure the set stays as it was.
    if (ret == SUCCESS) record->done.clear();
    return ret;
}

// A magnet task has no file list until its torrent has been fetched. An engine error counts as
// still waiting; other task types never wait.
bool magnet_waits_for_torrent(const DT_TASK* task) {
    if (task->info->type != DT_TASK_TYPE_BT_MAGNET) return false;
    u32 done = 0;
    return mx_engine_table()->kx_get_bt_magnet_torrent_seed_downloaded(task->kx_task_id, &done) != SUCCESS ||
           done == 0;
}

// The user-info and service checks of a commit or resume.
int check_ready() {
    if (!nimbo_is_user_info_valid()) nimbo_info_init();
    if (!nimbo_is_user_info_valid()) return NIMBO_ERR_NO_USER_INFO;
    if (!g_server.ready) nimbo_dev_init();
    if (!g_server.ready) return NIMBO_ERR_NO_SERVER;
    return SUCCESS;
}

// ---- answers ----

void cancel_record(QueryRecord* record) { nimbo_cancel_task(record->task); }

// Arms one later query. The timer does not renew itself: its query leads to an answer, and
// nimbo_handle_query_resp arms the next one if the download still goes on.
int arm_poll(QueryRecord* record) {
    return accel_timer_arm(&record->timer, [](MX_TIMER_CONTAINER*, i32 slot, void* argument) -> int {
        auto* r = static_cast<QueryRecord*>(argument);
        // After the last allowed re-commit was refused too, polling ends here for good.
        if (r->task->nimbo.nimbo_state == NIMBO_STATE_FAILED && r->recommit_count > NIMBO_MAX_RECOMMITS) {
            r->timer.slot = -1;
            return 0;
        }
        // A firing for a slot other than the current one belongs to an earlier arming and is
        // ignored.
        if (slot != r->timer.slot) return 0;
        r->timer.slot = -1;
        return nimbo_query_task(r, r->server_task_id);
    }, record, NIMBO_POLL_SECONDS, kWho);
}

int nimbo_start_query_bt_acc_files(QueryRecord* record);

// Unlike the poll of arm_poll, this timer renews itself each time, so sub-files keep being looked
// for whether or not the last query was answered.
int nimbo_timed_bt_subfile_query(MX_TIMER_CONTAINER*, i32 slot, void* argument) {
    auto* record = static_cast<QueryRecord*>(argument);
    if (record->task->nimbo.nimbo_state == NIMBO_STATE_FAILED && record->recommit_count > NIMBO_MAX_RECOMMITS) {
        record->timer.slot = -1;
        return 0;
    }
    if (slot != record->timer.slot) return 0;
    record->timer.slot = -1;
    // Armed before the query starts, because nimbo_start_query_bt_acc_files may cancel and free
    // the record; touching the timer after that call would use freed memory.
    accel_timer_arm(&record->timer, nimbo_timed_bt_subfile_query, record, NIMBO_BT_SUB_SECONDS, kWho);
    return nimbo_start_query_bt_acc_files(record);
}

// One round of the sub-file query: asks the engine for its file indexes, leaves out those already
// in done and queries the rest. For a task that no longer runs it frees the record instead.
int nimbo_start_query_bt_acc_files(QueryRecord* record) {
    if (!is_running(record->task)) {
        cancel_record(record);
        return SUCCESS;
    }
    // A query still waiting for its answer must keep its sub_files, as the answer is matched
    // against them.
    if (!record->sub_files.empty() && record->connection != nullptr) return SUCCESS;
    LIST indexes;
    list_init(&indexes);
    const int listed = mx_engine_table()->kx_get_bt_acc_file_index(record->task->kx_task_id, &indexes);
    std::vector<u32> wanted;
    for (LIST_NODE* node = indexes.next; node != &indexes; node = node->next) {
        // The list's element pointer is itself the index, not the address of one, so the nodes
        // carry nothing else to free.
        const u32 index = static_cast<u32>(reinterpret_cast<uintptr_t>(node->element));
        if (record->done.count(index) == 0) wanted.push_back(index);
    }
    // Cleared before the result is looked at, so an engine error does not leak nodes already
    // added.
    list_clear(&indexes);
    if (listed != SUCCESS) return NIMBO_ERR_NO_BT_FILES;
    // Stored before sending, so the answer can be matched to its files. When nothing is wanted the
    // list is empty, no query goes out, and the next timer round looks again.
    record->sub_files = wanted;
    if (wanted.empty()) return SUCCESS;
    return nimbo_query_bt_sub_task(record, record->server_task_id, static_cast<u32>(record->sub_files.size()),
                                   record->sub_files.data());
}

// The first round has its own delay, NIMBO_BT_SUB_FIRST_SECONDS; the rounds after it use
// NIMBO_BT_SUB_SECONDS.
void arm_bt_sub_timer(QueryRecord* record) {
    accel_timer_arm(&record->timer, nimbo_timed_bt_subfile_query, record, NIMBO_BT_SUB_FIRST_SECONDS, kWho);
}

// The cloud copy URL as the engine gets it: a copy on the public download host is fetched from
// the VIP download base with its file id. False when such a URL has no "fid=".
bool form_copy_url(const CLOUD_TEXT& url, std::string* out) {
    const std::string given(url.data, url.length);
    char prefix[MX_SETTINGS_TEXT_SIZE];
    strcpy(prefix, kPublicPrefixDefault);
    mx_settings_get_str_item(kPublicPrefixKey, prefix);
    // The empty prefix is tested separately because find would report it in every URL at position
    // 0. An empty setting thus turns the rewriting off.
    if (prefix[0] == '\0' || given.find(prefix) == std::string::npos) {
        *out = given.substr(0, kUrlMax);
        return true;
    }
    const size_t fid = given.find("fid=");
    if (fid == std::string::npos) return false;
    // From the file id up to "&h=" is kept, or to the end without one: "fid=AB&x=1&h=9" gives
    // "id=AB&x=1", which is appended to the base.
    const size_t cut = given.find("&h=", fid);
    char base[MX_SETTINGS_TEXT_SIZE];
    strcpy(base, kVipBaseDefault);
    mx_settings_get_str_item(kVipBaseKey, base);
    const size_t from = fid + 1;  // "id=..."
    *out = (std::string(base) + given.substr(from, cut == std::string::npos ? std::string::npos : cut - from))
               .substr(0, kUrlMax);
    return true;
}

// Adds the cloud copy of one file; false when the cookie would add header lines (nothing added).
bool add_copy(DT_TASK* task, i32 file_index, const std::string& url, const NIMBO_TASK_INFO& info) {
    // The cookie becomes a header line of the engine's request, so a line break in it could start
    // further headers. The whole value is checked, before it is shortened.
    if (!mx_is_header_safe(info.cookie.data, info.cookie.length)) {
        write_urgent_to_file("nimbo_handle_query_resp, nimbo cookie refused");
        return false;
    }
    std::string cookie;
    if (info.cookie.length > 0) {
        cookie = "Cookie: " + std::string(info.cookie.data, std::min<u32>(info.cookie.length, kCookieMax));
        // The prefix counts towards the limit too: a value of 2047 bytes makes 8 + 2047 = 2055,
        // cut back to 2047, so 2039 bytes of the value remain.
        cookie.resize(std::min<size_t>(cookie.size(), kCookieMax));
    }
    mx_engine_table()->kx_add_nimbo_server_resource(task->kx_task_id, file_index, url.data(),
                                                    static_cast<u32>(url.size()), info.ref_url.data,
                                                    info.ref_url.length, cookie.data(),
                                                    static_cast<u32>(cookie.size()), 0);
    return true;
}

int add_peers(DT_TASK* task, i32 file_index, const NIMBO_TASK_INFO& info) {
    u8 gcid[kIdSize] = {};
    // A shorter id is filled up with zero bytes and a longer one is cut to 20; without one the
    // engine gets all zeros.
    if (info.gcid.length > 0) memcpy(gcid, info.gcid.data, std::min<u32>(info.gcid.length, kIdSize));
    for (u32 i = 0; i < info.peer_count; ++i) {
        const NIMBO_PEER& peer = info.peers[i];
        u32 ip = 0;
        const int parsed = yb_inet_aton(peer.address, &ip);
        // An unreadable address ends the loop with its error, but the peers before it have already
        // been added and stay.
        if (parsed != SUCCESS) return parsed;
        mx_engine_table()->kx_add_cdn_peer_resource(task->kx_task_id, file_index, peer.peer_id, gcid, info.file_size,
                                                    static_cast<u8>(peer.capability), ip, peer.tcp_port,
                                                    peer.udp_port, 0, kFromNimbo);
    }
    return SUCCESS;
}

// Entry result 3 with at most two re-commits before: committed again.
void maybe_recommit(QueryRecord* record, u32 entry_result) {
    if (entry_result != 3) return;
    // The count goes up even when giving up. With a limit of 2, counts 0 and 1 commit again; at 2
    // nothing is sent and the count becomes 3, which is above the limit and so stops the timers.
    if (record->recommit_count++ > NIMBO_MAX_RECOMMITS - 1) return;
    DT_TASK* task = record->task;
    if (nimbo_commit_new(task) == SUCCESS) set_state(task, NIMBO_STATE_COMMITTED);
}

// The first entry of a query answer: its result becomes the error code; a refusal fails the task
// (result 3 may commit it again) and gives true; else its progress and status values are kept.
bool entry_refused(QueryRecord* record, u32 entry_result, u32 progress_value, u32 status_value) {
    DT_TASK* task = record->task;
    task->nimbo.error_code = entry_result;
    if (entry_result != 0) {
        // Must come before maybe_recommit: nimbo_commit_new turns away a task in state DOWNLOADING
        // or DONE, so the task has to be marked failed first.
        fail(task, NIMBO_ERR_QUERY_REFUSED + entry_result);
        task->nimbo.cloud_progress = 0;
        maybe_recommit(record, entry_result);
        // The new commit may have freed the record, so callers return at once on true.
        return true;
    }
    task->nimbo.cloud_progress = progress_value;
    task->nimbo.cloud_status = status_value;
    return false;
}

int nimbo_handle_cmd_commit_new_resp(QueryRecord* record, const NIMBO_CMD_COMMIT_NEW_RESP& answer) {
    DT_TASK* task = record->task;
    task->nimbo.error_code = answer.result;
    if (answer.result != 0) {
        fail(task, NIMBO_ERR_COMMIT_REFUSED + answer.result);
        cancel_record(record);
        return SUCCESS;
    }
    // One task was committed, so the answer is used only when it holds exactly one entry. This
    // also guards the access to tasks[0].
    if (answer.task_count != 1) {
        cancel_record(record);
        return SUCCESS;
    }
    const NIMBO_COMMIT_TASK_ENTRY& entry = answer.tasks[0];
    if (entry.task_result != 0) {
        fail(task, NIMBO_ERR_QUERY_REFUSED + entry.task_result);
        cancel_record(record);
        return SUCCESS;
    }
    record->server_task_id = entry.server_task_id;
    // The id goes to the task as well, from where nimbo_commit_continue can be given it to resume
    // without a new commit.
    set_server_task_id(task, entry.server_task_id);
    task->nimbo.cloud_status = entry.status_value;
    const int built = nimbo_query_task(record, record->server_task_id);
    if (built != SUCCESS) return built;
    if (task->nimbo.nimbo_state != NIMBO_STATE_DOWNLOADING) task->nimbo.report_pending = 1;
    set_state(task, NIMBO_STATE_DOWNLOADING);
    return SUCCESS;
}

int nimbo_handle_commit_bt_resp(QueryRecord* record, const NIMBO_CMD_COMMIT_BT_RESP& answer) {
    DT_TASK* task = record->task;
    if (answer.result != 0) {
        fail(task, NIMBO_ERR_COMMIT_REFUSED + answer.result);
        cancel_record(record);
        return SUCCESS;
    }
    if (task->nimbo.nimbo_state != NIMBO_STATE_DOWNLOADING) task->nimbo.report_pending = 1;
    // Set before the query is sent: if sending fails, send_query marks the task failed, and that
    // state has to be the last one written.
    set_state(task, NIMBO_STATE_DOWNLOADING);
    record->server_task_id = answer.server_task_id;
    set_server_task_id(task, answer.server_task_id);
    return nimbo_query_bt_main_task(record, record->server_task_id);
}

int nimbo_handle_query_resp(QueryRecord* record, const NIMBO_CMD_QUERY_RESP& answer) {
    DT_TASK* task = record->task;
    if (answer.result != 0) {
        fail(task, NIMBO_ERR_QUERY_REFUSED + answer.result);
        cancel_record(record);
        return SUCCESS;
    }
    if (answer.info_count == 0) return SUCCESS;
    const NIMBO_TASK_INFO& info = answer.infos[0];
    if (entry_refused(record, info.entry_result, info.progress_value, info.status_value)) return SUCCESS;
    // An eMule task is addressed as file 0, other tasks here as a whole with -1.
    const i32 file_index = task->info->type == DT_TASK_TYPE_EMULE ? 0 : -1;
    // The record goes only after the peers were added.
    bool cancel = false;
    switch (info.cloud_status) {
        case 0:
        case 1:
            // Sets report_pending only on the change into DOWNLOADING, not at each poll that finds
            // the download still running.
            if (task->nimbo.nimbo_state != NIMBO_STATE_DOWNLOADING) task->nimbo.report_pending = 1;
            set_state(task, NIMBO_STATE_DOWNLOADING);
            arm_poll(record);
            break;
        case 2:
            // The service may call the copy finished before it names its URL, so polling goes on
            // and the task's state stays as it is.
            if (info.url.length == 0) {
                write_urgent_to_file(
                    "nimbo_handle_query_resp, nimbo server downloaded, but url not returned, continue query...");
                arm_poll(record);
                break;
            }
            {
                // The braces around this string are needed: without them the jumps to the later
                // case labels would pass its initialisation, which C++ forbids.
                std::string url;
                if (!form_copy_url(info.url, &url)) {
                    write_urgent_to_file("nimbo_handle_query_resp, nimbo url wrong format");
                    fail(task, NIMBO_ERR_URL_FORMAT);
                    break;
                }
                if (!add_copy(task, file_index, url, info)) {
                    fail(task, NIMBO_ERR_UNSAFE_COOKIE);
                    break;
                }
                set_state(task, NIMBO_STATE_DONE);
                task->nimbo.cloud_progress = 0;
                cancel = true;
            }
            break;
        case 3:
            fail(task, task->nimbo.error_code);
            task->nimbo.cloud_progress = 0;
            cancel = true;
            break;
        case 5:
            task->nimbo.cloud_progress = 0;
            // The state falls back to NIMBO_STATE_NONE, yet polling continues, so a later answer
            // can bring the task back to DOWNLOADING or DONE.
            set_state(task, NIMBO_STATE_NONE);
            arm_poll(record);
            break;
        default:
            break;
    }
    // Peers are added for every status that gets this far, not only for a finished copy.
    const int added = add_peers(task, file_index, info);
    if (cancel) cancel_record(record);
    return added;
}

int nimbo_handle_query_bt_main_resp(QueryRecord* record, const NIMBO_CMD_QUERY_BT_MAIN_RESP& answer) {
    DT_TASK* task = record->task;
    if (answer.result != 0) {
        fail(task, NIMBO_ERR_QUERY_REFUSED + answer.result);
        return SUCCESS;
    }
    if (answer.entry_count == 0) return SUCCESS;
    const NIMBO_BT_MAIN_INFO& entry = answer.entries[0];
    if (entry_refused(record, entry.entry_result, entry.progress_value, entry.status_value)) return SUCCESS;
    switch (entry.cloud_status) {
        case 0:
        case 1:
            // A sub-file's copy may already have set NIMBO_STATE_DONE while the torrent as a whole
            // is still downloading; that state is not taken back.
            if (task->nimbo.nimbo_state != NIMBO_STATE_DONE) {
                if (task->nimbo.nimbo_state != NIMBO_STATE_DOWNLOADING) task->nimbo.report_pending = 1;
                set_state(task, NIMBO_STATE_DOWNLOADING);
            }
            // Armed for running and finished downloads alike, since single files can be ready
            // before the whole torrent is. Status values 3 and 5 arm nothing.
            arm_bt_sub_timer(record);
            break;
        case 2:
            if (task->nimbo.nimbo_state != NIMBO_STATE_DONE) task->nimbo.report_pending = 1;
            set_state(task, NIMBO_STATE_DONE);
            task->nimbo.cloud_progress = 0;
            arm_bt_sub_timer(record);
            break;
        case 3:
            set_state(task, NIMBO_STATE_FAILED);
            task->nimbo.cloud_progress = 0;
            break;
        case 5:
            set_state(task, NIMBO_STATE_NONE);
            task->nimbo.cloud_progress = 0;
            break;
        default:
            break;
    }
    return SUCCESS;
}

int nimbo_handle_query_bt_sub_resp(QueryRecord* record, const NIMBO_CMD_QUERY_BT_SUB_RESP& answer) {
    DT_TASK* task = record->task;
    if (answer.result != 0) {
        // A refused sub-file query changes the task only if it counted as done; in other states
        // the main query's result stands.
        if (task->nimbo.nimbo_state == NIMBO_STATE_DONE) {
            task->nimbo.nimbo_state = NIMBO_STATE_FAILED;
            task->nimbo.error_code = NIMBO_ERR_QUERY_REFUSED + answer.result;
        }
    } else {
        size_t k = 0;
        // Bounded by both lists, so an answer with more entries than files were asked for cannot
        // read past sub_files.
        for (u32 i = 0; i < answer.info_count && k < record->sub_files.size(); ++i) {
            const NIMBO_TASK_INFO& info = answer.infos[i];
            if (info.url.length == 0) continue;
            const u32 index = record->sub_files[k++];
            std::string url;
            // A copy that could not be added stays out of done, so the next timer round asks for
            // that file again. The other files of the answer are still handled.
            if (!form_copy_url(info.url, &url) || !add_copy(task, static_cast<i32>(index), url, info)) continue;
            set_state(task, NIMBO_STATE_DONE);
            task->nimbo.error_code = 0;
            record->done.insert(index);
        }
    }
    // Ends the outstanding query after a refusal as well, so that the next round may ask again.
    record->sub_files.clear();
    return SUCCESS;
}

template <typename Answer>
struct Parsed {
    Answer answer{};
    int result = 0;
};

// Takes one answer from the raw HTTP message to the handler for its command. A connection without
// a record belongs to an abandoned request and is just closed.
int nimbo_resp_handler(MX_CONNECTION* connection, const char* data, u32 length) {
    QueryRecord* record = nullptr;
    if (nimbo_get_response_task(connection, &record) != 0) {
        mx_reactor_close_conn(connection);
        return 0;
    }
    // A private copy, because the packet is decrypted in place while data is read-only, and
    // because the connection is closed before parsing.
    std::vector<char> copy(data, data + length);
    // Closed before the answer is handled: the handlers may send a follow-up request, which puts a
    // new connection into the record.
    close_connection(record);
    const i32 body = cloud_http_body_offset(copy.data(), length);
    if (body < 0) return 0;
    char* packet = copy.data() + body;
    u32 packet_length = length - static_cast<u32>(body);
    if (nimbo_aes_decrypt(packet, &packet_length) != SUCCESS) return 0;
    char* position = packet;
    i32 remaining = static_cast<i32>(packet_length);
    CLOUD_CMD_HEADER header{};
    if (nimbo_extract_cmd_header(&position, &remaining, &header) != SUCCESS) return 0;
    DT_TASK* task = record->task;
    if (!is_running(task)) {
        nimbo_cancel_task(task);
        return 0;
    }
    switch (header.command) {
        case NIMBO_CODE_QUERY_RESP: {
            NIMBO_CMD_QUERY_RESP answer{};
            const int parsed = nimbo_extract_cmd_query_resp(&position, &remaining, &answer);
            if (parsed != SUCCESS) {
                task->nimbo.nimbo_state = NIMBO_STATE_FAILED;
                task->nimbo.error_code = static_cast<u32>(parsed);
            } else {
                nimbo_handle_query_resp(record, answer);
            }
            // Called after a failed parse too, to release whatever the extraction had allocated by
            // then. The record may be gone at this point, but answer is a local.
            nimbo_free_cmd_query_resp(&answer);
            break;
        }
        case NIMBO_CODE_QUERY_BT_MAIN_RESP: {
            NIMBO_CMD_QUERY_BT_MAIN_RESP answer{};
            if (nimbo_extract_cmd_query_bt_main_resp(&position, &remaining, &answer) == SUCCESS) {
                nimbo_handle_query_bt_main_resp(record, answer);
            }
            nimbo_free_cmd_query_bt_main_resp(&answer);
            break;
        }
        case NIMBO_CODE_COMMIT_NEW_RESP: {
            NIMBO_CMD_COMMIT_NEW_RESP answer{};
            nimbo_extract_cmd_commit_new_resp(&position, &remaining, &answer);
            nimbo_handle_cmd_commit_new_resp(record, answer);
            nimbo_free_cmd_commit_new_resp(&answer);
            break;
        }
        case NIMBO_CODE_COMMIT_BT_RESP: {
            NIMBO_CMD_COMMIT_BT_RESP answer{};
            const int parsed = nimbo_extract_cmd_commit_bt_resp(&position, &remaining, &answer);
            if (parsed != SUCCESS) {
                task->nimbo.nimbo_state = NIMBO_STATE_FAILED;
                task->nimbo.error_code = NIMBO_ERR_NET_BASE + static_cast<u32>(parsed);
            } else {
                nimbo_handle_commit_bt_resp(record, answer);
            }
            break;
        }
        case NIMBO_CODE_QUERY_BT_SUB_RESP: {
            NIMBO_CMD_QUERY_BT_SUB_RESP answer{};
            if (nimbo_extract_cmd_query_bt_sub_resp(&position, &remaining, &answer) == SUCCESS) {
                nimbo_handle_query_bt_sub_resp(record, answer);
            }
            nimbo_free_cmd_query_bt_sub_resp(&answer);
            break;
        }
        default:
            break;
    }
    return 0;
}

// Only forgets the connection. The record stays in the list, because its timer may still send the
// next query.
int nimbo_dev_close_handler(MX_CONNECTION* connection) {
    QueryRecord* record = nullptr;
    if (nimbo_get_response_task(connection, &record) == 0) record->connection = nullptr;
    return 0;
}

int nimbo_dev_enter_net_err(MX_CONNECTION* connection, int error) {
    QueryRecord* record = nullptr;
    if (nimbo_get_response_task(connection, &record) != 0) {
        mx_reactor_close_conn(connection);
        return 0;
    }
    DT_TASK* task = record->task;
    // The error is subtracted, so a negative one raises the code: -5 gives NIMBO_ERR_NET_BASE + 5.
    task->nimbo.error_code = static_cast<u32>(NIMBO_ERR_NET_BASE - error);
    task->nimbo.nimbo_state = NIMBO_STATE_FAILED;
    // Frees the record along with its connection and timer; the failure remains readable in the
    // task.
    nimbo_cancel_task(task);
    return 0;
}

}  // namespace

int init_nimbo_module(void) {
    nimbo_set_sequence(accel_random_sequence());
    // Drops records left from an earlier start before the server they belong to is reset.
    uninit_nimbo_module();
    accel_server_reset(&g_server);
    // Each start loads the user info anew, for both clients.
    accel_user_clear();
    // The results of both calls are not needed here, because check_ready tries again at the next
    // commit.
    nimbo_info_init();
    nimbo_dev_init();
    return SUCCESS;
}

int uninit_nimbo_module(void) {
    std::vector<QueryRecord*> records;
    // Emptied by a swap before anything is freed, so handlers called while connections close
    // search an empty list and not one with freed records.
    records.swap(g_nimbo_query_list);
    for (QueryRecord* record : records) free_record(record);
    return SUCCESS;
}

int nimbo_dev_init(void) { return accel_server_resolve(&g_server, "nimbo.server_addr", "nimbo.server_port"); }
int nimbo_dev_is_ready(void) { return g_server.ready; }
const char* nimbo_dev_get_srv_addr(void) { return g_server.host; }
u16 nimbo_dev_get_srv_port(void) { return g_server.port; }

int nimbo_commit_new(DT_TASK* task) {
    if (task == nullptr) return SUCCESS;
    // Stays 1 on every early return below and is cleared only once the commit really starts.
    task->nimbo.commit_pending = 1;
    if (!is_running(task)) return NIMBO_ERR_NOT_RUNNING;
    const int ready = check_ready();
    if (ready != SUCCESS) return ready;
    if (task->nimbo.nimbo_state == NIMBO_STATE_DOWNLOADING || task->nimbo.nimbo_state == NIMBO_STATE_DONE) {
        return NIMBO_ERR_ALREADY_COMMITTED;
    }
    // commit_pending stays 1 here and no record is made. The state COMMITTED does not block a
    // later call, which commits once the torrent is there.
    if (magnet_waits_for_torrent(task)) {
        set_state(task, NIMBO_STATE_COMMITTED);
        return SUCCESS;
    }
    set_state(task, NIMBO_STATE_COMMITTED);
    task->nimbo.commit_pending = 0;
    task->nimbo.report_pending = 1;
    task->info->channel_open_state |= DT_CHANNEL_NIMBO;
    set_server_task_id(task, 0);

    // From here until push_back the record is in no list, so each failure path can simply free it.
    QueryRecord* record = take_record(task);
    record->task = task;
    const int ret = is_bt(task) ? nimbo_commit_new_bt(task, record) : nimbo_commit_new_p2sp(task, record);
    // These failures go back to the caller as they are; the ones below are written into the task
    // and answered with SUCCESS.
    if (ret == NIMBO_ERR_NO_LINK || (is_bt(task) && task->nimbo.nimbo_state == NIMBO_STATE_FAILED)) {
        free_record(record);
        return ret;
    }
    if (ret != SUCCESS) {
        // Building or sending failed: the task is told why, and nothing waits for an answer.
        fail(task, static_cast<u32>(ret));
        free_record(record);
        return SUCCESS;
    }
    g_nimbo_query_list.push_back(record);
    return SUCCESS;
}

// Takes up a download the service already knows by its id, so it starts with a query and sends no
// commit.
int nimbo_commit_continue(DT_TASK* task, u64 server_task_id) {
    if (task == nullptr) return SUCCESS;
    task->nimbo.commit_pending = 1;
    if (!is_running(task)) return NIMBO_ERR_NOT_RUNNING;
    task->nimbo.report_pending = 1;
    set_state(task, NIMBO_STATE_COMMITTED);
    const int ready = check_ready();
    if (ready != SUCCESS) return ready;
    task->nimbo.commit_pending = 0;
    QueryRecord* record = take_record(task);
    // An answer to the old request would concern the earlier id, so the request is dropped
    // together with its sub-file state.
    close_connection(record);
    record->sub_files.clear();
    record->done.clear();
    record->task = task;
    record->server_task_id = server_task_id;
    // In the list before the query goes out, and it stays there if sending fails; send_query then
    // marks the task failed.
    g_nimbo_query_list.push_back(record);
    return is_bt(task) ? nimbo_query_bt_main_task(record, server_task_id) : nimbo_query_task(record, server_task_id);
}

// Stops timer and request and frees the record, leaving the task's state alone. A task without a
// record is fine, so callers need not check.
int nimbo_cancel_task(DT_TASK* task) {
    QueryRecord* record = find_by_task(task);
    if (record == nullptr) return SUCCESS;
    unlink_record(record);
    free_record(record);
    return SUCCESS;
}

void nimbo_on_tick(void) {
    // A retry may cancel records; walk a copy.
    const std::vector<QueryRecord*> records = g_nimbo_query_list;
    for (QueryRecord* record : records) accel_timer_retry(&record->timer, kWho);
}

// Includes records that only wait for a timer; nimbo_requests_in_flight counts just those with an
// open connection.
u32 nimbo_query_record_count(void) { return static_cast<u32>(g_nimbo_query_list.size()); }

u32 nimbo_requests_in_flight(void) {
    u32 count = 0;
    for (const QueryRecord* record : g_nimbo_query_list) count += record->connection != nullptr ? 1 : 0;
    return count;
}
