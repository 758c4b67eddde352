// The magnet sub-task: its sources (tracker announces, the DHT search, the torrent cache through a
// P2SP sub-task), the 4-s update, the metadata logics of its peer pipes and the making and check
// of the torrent file. Engine thread only; the BitTorrent task creates, polls and destroys it.
#include "engine/task/bt_magnet_task.h"

#include <stdio.h>
#include <string.h>

#include "async/engine_loop.h"
#include "engine/bt/bt_errors.h"
#include "engine/bt/bt_pipe.h"
#include "engine/bt/torrent_parser.h"
#include "engine/connect/connect_manager_cycle.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/hub/hub_frame.h"
#include "engine/task/bt_task.h"
#include "engine/task/p2sp_task.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/sha1.h"

namespace {

// Read each time a cache download starts; without the setting the default host, this machine
// itself, is asked.
const char kHostSetting[] = "bt_magnet.torrent_host";
const char kDefaultHost[] = "127.0.0.1";
// Directory, file name and 32 characters for what the task appends to its own names. The longest
// such suffix, ".meta4294967295.torrent", has 23.
const u32 kPathSize = BM_SAVE_DIR_SIZE + BM_TORRENT_NAME_MAX + 32;
const u32 kHostSize = 256;
const u32 kPiece = BM_METADATA_PIECE_SIZE;

// A task is listed before its start and leaves the list just before it is freed, so a late answer
// or timer can be matched against it without touching freed memory.
LIST g_live;  // BT_MAGNET_TASK*: callbacks and timers name only these
// Ends the list walks at once while the list head is not initialised, and makes bm_create_task
// refuse to work.
bool g_ready = false;
u32 g_live_count = 0;

// Compares addresses only, so it may be asked about a task that was already freed. A new task can
// land on the same address, which is why the timer callbacks also compare the timer id.
bool live(const BT_MAGNET_TASK* task) {
    for (LIST_NODE* n = g_live.next; g_ready && n != &g_live; n = n->next)
        if (n->element == task) return true;
    return false;
}

// The requester is embedded in its task, so its address identifies the task; the pointer handed in
// is not dereferenced.
BT_MAGNET_TASK* by_requester(const RES_QUERY_REQUESTER* requester) {
    for (LIST_NODE* n = g_live.next; g_ready && n != &g_live; n = n->next) {
        auto* task = static_cast<BT_MAGNET_TASK*>(n->element);
        if (&task->requester == requester) return task;
    }
    return nullptr;
}

// Takes the 40 hex digits of the 20-byte hash from the front of the default torrent name and drops
// the rest; out needs 41 bytes.
void hex_upper(const u8* hash, char* out) {
    char name[BM_TORRENT_NAME_SIZE];
    bm_default_torrent_name(hash, name);
    memcpy(out, name, 40);
    out[40] = '\0';
}

// save directory + "<40 HEX>" + suffix: names only this task makes.
void own_path(const BT_MAGNET_TASK* task, const char* suffix, char* out) {
    char hex[41];
    hex_upper(task->info_hash, hex);
    snprintf(out, kPathSize, "%s%s%s", task->data_manager.save_dir, hex, suffix);
}

// The path of T, the torrent file the task delivers. Unlike the names from own_path it can be one
// the caller chose, so a file found there need not be the task's. The directory already ends in a
// slash, see bm_create_task.
void torrent_path(const BT_MAGNET_TASK* task, char* out) {
    snprintf(out, kPathSize, "%s%s", task->data_manager.save_dir, task->data_manager.torrent_name);
}

// The number is handed out once per logic within the task, so peers sending metadata side by side
// write to separate files.
void metadata_path(const BT_MAGNET_TASK* task, const BT_MAGNET_LOGIC* logic, char* out) {
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".meta%u", logic->number);
    own_path(task, suffix, out);
}

const char kCacheSuffix[] = ".cache.torrent";

// The file at path parses as a torrent of the link's info-hash.
bool torrent_verifies(const BT_MAGNET_TASK* task, const char* path) {
    if (yb_file_exist(path) != 1) return false;
    TORRENT_SEED_INFO* info = nullptr;
    if (tp_get_seed_info(path, TORRENT_SWITCH_MODE_DEFAULT, &info) != SUCCESS || info == nullptr) return false;
    const bool equal = memcmp(info->info_hash, task->info_hash, BM_INFO_HASH_SIZE) == 0;
    tp_release_seed_info(info);
    return equal;
}

// ---- logics ----

LIST_NODE* logic_node(BT_MAGNET_DATA_MANAGER* manager, const DATA_PIPE* pipe) {
    for (LIST_NODE* n = manager->logics.next; n != &manager->logics; n = n->next)
        if (static_cast<BT_MAGNET_LOGIC*>(n->element)->pipe == pipe) return n;
    return nullptr;
}

// The metadata file is scratch and is deleted with its descriptor. A descriptor of -1 means no
// file, which makes a second call, for example from destroy_logic after metadata_complete, do
// nothing.
void close_metadata_file(BT_MAGNET_TASK* task, BT_MAGNET_LOGIC* logic) {
    if (logic->fd < 0) return;
    yb_close_ex(logic->fd);
    logic->fd = -1;
    char path[kPathSize];
    metadata_path(task, logic, path);
    yb_delete_file(path);
}

// The file must go before the logic is freed, because its path is built from the logic's number.
// The pipe itself is left alone.
void destroy_logic(BT_MAGNET_DATA_MANAGER* manager, LIST_NODE* node) {
    auto* logic = static_cast<BT_MAGNET_LOGIC*>(node->element);
    list_erase(&manager->logics, node);
    close_metadata_file(manager->owner, logic);
    bitmap_uninit(&logic->pieces);
    yb_free(logic);
}

// Each pipe has one logic, made when it first reports the metadata size; later calls get the same
// one back.
int find_or_make_logic(BT_MAGNET_DATA_MANAGER* manager, DATA_PIPE* pipe, BT_MAGNET_LOGIC** out) {
    LIST_NODE* node = logic_node(manager, pipe);
    if (node != nullptr) {
        *out = static_cast<BT_MAGNET_LOGIC*>(node->element);
        return SUCCESS;
    }
    void* block = nullptr;
    int ret = yb_malloc(sizeof(BT_MAGNET_LOGIC), &block);
    if (ret != SUCCESS) return ret;
    auto* logic = static_cast<BT_MAGNET_LOGIC*>(block);
    memset(logic, 0, sizeof *logic);
    // The zeroing left 0, which is a valid descriptor, so "no file" has to be set explicitly.
    logic->fd = -1;
    logic->pipe = pipe;
    bitmap_init(&logic->pieces);
    ret = list_push(&manager->logics, logic);
    if (ret != SUCCESS) {
        yb_free(logic);
        return ret;
    }
    // Taken only after the logic is listed, so a failed attempt uses up no number.
    logic->number = manager->next_logic++;
    *out = logic;
    return SUCCESS;
}

// ---- the torrent file ----

// The head of T up to the info dictionary: "announce" the first tracker and "announce-list" one tier
// per tracker, so that every tracker reads back as its own URL; {"info": ...} without trackers.
int torrent_head(const BT_MAGNET_TASK* task, char* buffer, u32 size, u32* length) {
    // Writes bencoded text and leaves the outer dictionary open: write_torrent appends the
    // metadata as the value of "info" and the closing "e". For a single tracker "abc" the result
    // is d8:announce3:abc13:announce-listll3:abcee4:info, and without trackers it is d4:info. The
    // keys stand in sorted order, as bencoding requires.
    u32 n = 0;
    auto put = [&](const char* text, u32 count) {
        // Refuses text that would fill the buffer to its last byte; the failure runs through the
        // ok chain and ends as ERR_BUFFER_TOO_SMALL.
        if (n + count >= size) return false;
        memcpy(buffer + n, text, count);
        n += count;
        return true;
    };
    auto put_string = [&](const char* text) {
        char prefix[16];
        const u32 len = static_cast<u32>(strlen(text));
        const int p = snprintf(prefix, sizeof prefix, "%u:", len);
        return put(prefix, static_cast<u32>(p)) && put(text, len);
    };
    bool ok = put("d", 1);
    if (list_size(&task->trackers) != 0) {
        ok = ok && put("8:announce", 10) && put_string(static_cast<const char*>(task->trackers.next->element));
        ok = ok && put("13:announce-listl", 17);
        for (LIST_NODE* t = task->trackers.next; ok && t != &task->trackers; t = t->next)
            ok = put("l", 1) && put_string(static_cast<const char*>(t->element)) && put("e", 1);
        ok = ok && put("e", 1);
    }
    ok = ok && put("4:info", 6);
    if (!ok) return ERR_BUFFER_TOO_SMALL;
    *length = n;
    return SUCCESS;
}

// A short write is turned into -1, so callers need to check only the result.
int write_whole(int fd, const void* data, u32 count, u64 offset) {
    u32 written = 0;
    const int ret = yb_pwrite(fd, data, count, offset, &written);
    if (ret != SUCCESS) return ret;
    return written == count ? static_cast<int>(SUCCESS) : -1;
}

// The metadata file hashes to the link's info-hash (read in blocks of the work buffer).
int metadata_hash_matches(const BT_MAGNET_TASK* task, const BT_MAGNET_LOGIC* logic, u8* buffer, bool* equal) {
    // The info-hash is the SHA-1 of the bencoded info dictionary, and the metadata is exactly
    // those bytes, so hashing the file as it stands is enough. A mismatch is reported through
    // equal; the return value covers read failures only.
    SHA1_CTX ctx;
    sha1_initialize(&ctx);
    for (u64 at = 0; at < logic->metadata_size;) {
        const u64 left = logic->metadata_size - at;
        const u32 want = left < kPiece ? static_cast<u32>(left) : kPiece;
        u32 got = 0;
        const int ret = yb_pread(logic->fd, buffer, want, at, &got);
        if (ret != SUCCESS) return ret;
        if (got != want) return BT_ERR_FILE_READ;
        sha1_update(&ctx, buffer, got);
        at += got;
    }
    u8 digest[SHA1_DIGEST_SIZE];
    sha1_finish(&ctx, digest);
    *equal = memcmp(digest, task->info_hash, sizeof digest) == 0;
    return SUCCESS;
}

// Head, the metadata and the closing "e" into a file of the task's own, then renamed onto T.
int write_torrent(BT_MAGNET_TASK* task, BT_MAGNET_LOGIC* logic, u8* buffer, const char* target) {
    char temp[kPathSize];
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".meta%u.torrent", logic->number);
    own_path(task, suffix, temp);
    u32 fd = 0;
    int ret = yb_open_ex(temp, YB_OPEN_CREATE_RDWR | YB_OPEN_NO_FOLLOW | YB_OPEN_TRUNCATE, &fd);
    if (ret != SUCCESS) return ret;
    u32 head = 0;
    // The head and the metadata blocks share one buffer, so the head must be written out before
    // the first block is read.
    ret = torrent_head(task, reinterpret_cast<char*>(buffer), BM_METADATA_PIECE_SIZE, &head);
    if (ret == SUCCESS) ret = write_whole(static_cast<int>(fd), buffer, head, 0);
    for (u64 at = 0; ret == SUCCESS && at < logic->metadata_size;) {
        const u64 left = logic->metadata_size - at;
        const u32 want = left < kPiece ? static_cast<u32>(left) : kPiece;
        u32 got = 0;
        ret = yb_pread(logic->fd, buffer, want, at, &got);
        if (ret == SUCCESS && got != want) ret = BT_ERR_FILE_READ;
        // Everything shifts by the head's length: after a head of 50 bytes, metadata byte 0 lands
        // at offset 50.
        if (ret == SUCCESS) ret = write_whole(static_cast<int>(fd), buffer, got, head + at);
        at += want;
    }
    if (ret == SUCCESS) ret = write_whole(static_cast<int>(fd), "e", 1, head + logic->metadata_size);
    yb_close_ex(static_cast<int>(fd));
    // Never onto a file that exists: T made meanwhile (or the user's) stays as it is.
    if (ret == SUCCESS && yb_rename_file(temp, target) != SUCCESS) ret = -1;
    // Any failure removes the half-made file, so T is either renamed into place complete or not
    // touched.
    if (ret != SUCCESS) yb_delete_file(temp);
    return ret;
}

// Every piece of the logic is in: checked against the info-hash, then made into T.
int metadata_complete(BT_MAGNET_TASK* task, LIST_NODE* node) {
    // On a mismatch the logic and its file are destroyed, so neither may be used after this call.
    // Further pieces from that pipe are then refused until it reports a metadata size again, which
    // starts a new logic.
    auto* logic = static_cast<BT_MAGNET_LOGIC*>(node->element);
    void* block = nullptr;
    int ret = yb_malloc(BM_METADATA_PIECE_SIZE, &block);
    if (ret != SUCCESS) return ret;
    u8* buffer = static_cast<u8*>(block);
    bool equal = false;
    ret = metadata_hash_matches(task, logic, buffer, &equal);
    if (ret == SUCCESS && !equal) {
        write_urgent_to_file("bt magnet: metadata of logic %u does not match the info-hash", logic->number);
        destroy_logic(&task->data_manager, node);
        yb_free(buffer);
        return BT_ERR_METADATA_HASH;
    }
    char target[kPathSize];
    torrent_path(task, target);
    // A file already at T is not overwritten; whether it is the right torrent is settled by the
    // check at the end.
    if (ret == SUCCESS && yb_file_exist(target) != 1) {
        const int written = write_torrent(task, logic, buffer, target);
        // Lost to a T that appeared meanwhile: that one is checked below.
        if (written != SUCCESS && yb_file_exist(target) != 1) ret = written;
    }
    yb_free(buffer);
    if (ret != SUCCESS) return ret;
    close_metadata_file(task, logic);
    // Only a T that parses and carries the right info-hash makes the task ready. With another
    // torrent in its place the status stays as it was.
    if (torrent_verifies(task, target)) task->status = BM_STATUS_TORRENT_READY;
    return SUCCESS;
}

// ---- sources ----

int tracker_answered(RES_QUERY_REQUESTER* requester, i32 result);
// Declared ahead because the two call each other in turn: the last answer of a round starts the
// timer, and the timer announces again with the same answer callback.
int retry_timer_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id);

// Asks each distinct URL once, in list order: trackers A, B, A lead to queries for A and B. The
// state goes back to stopped, so the result of an earlier round does not hide the outcome of the
// new one.
void announce_all(BT_MAGNET_TASK* task) {
    for (LIST_NODE* n = task->trackers.next; n != &task->trackers; n = n->next) {
        bool before = false;
        for (LIST_NODE* m = task->trackers.next; m != n && !before; m = m->next)
            before = strcmp(static_cast<const char*>(m->element), static_cast<const char*>(n->element)) == 0;
        if (!before)
            res_query_bt_tracker(&task->requester, tracker_answered, static_cast<const char*>(n->element),
                                 task->info_hash);
    }
    task->tracker_state = BT_QUERY_STOPPED;
}

int tracker_answered(RES_QUERY_REQUESTER* requester, i32 result) {
    BT_MAGNET_TASK* task = by_requester(requester);
    // The answer can come after the task has ended; it is then dropped.
    if (task == nullptr) return SUCCESS;
    if (result == SUCCESS) {
        task->tracker_state = BT_QUERY_ANSWERED;
        // The peers were added through bmt_add_bt_resource; connecting now saves the wait for the
        // next update.
        if (task->connect_manager != nullptr) cm_create_pipes(task->connect_manager);
    } else if (task->tracker_state != BT_QUERY_ANSWERED) {
        // One good answer outweighs failures: with one tracker answering and another failing, the
        // state stays answered in either order.
        task->tracker_state = BT_QUERY_FAILED;
    }
    // The next round is scheduled only when no tracker query is outstanding and no retry timer is
    // running, so several trackers still share one timer.
    if (task->tracker_retry_timer == 0 && res_query_bt_tracker_exist(&task->requester) == 0 &&
        start_timer(retry_timer_fired, 1, BM_TRACKER_RETRY_MS, 0, task, &task->tracker_retry_timer) != SUCCESS)
        task->tracker_state = BT_QUERY_STOPPED;
    return SUCCESS;
}

int retry_timer_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    // Any result other than the timeout returns before the task pointer is even read.
    if (result != MSG_TIMEOUT) return SUCCESS;
    auto* task = static_cast<BT_MAGNET_TASK*>(info->user);
    if (!live(task) || task->tracker_retry_timer != msg_id) return SUCCESS;
    // Cleared before announcing; otherwise tracker_answered would take the old timer for a running
    // one and schedule no further round.
    task->tracker_retry_timer = 0;
    if (task->status == BM_STATUS_FETCHING) announce_all(task);
    return SUCCESS;
}

// The cache's `.torrent` under a name of the task's own: it becomes T only once it verifies.
int start_cache_download(BT_MAGNET_TASK* task) {
    // The default is written first and stays when the setting does not exist.
    char host[kHostSize];
    snprintf(host, sizeof host, "%s", kDefaultHost);
    settings_get_str_item(kHostSetting, host, sizeof host);
    char path[BM_CACHE_PATH_SIZE];
    bm_cache_path(task->info_hash, path);
    char url[kHostSize + BM_CACHE_PATH_SIZE + 16];
    snprintf(url, sizeof url, "http://%s%s", host, path);
    char name[64];
    hex_upper(task->info_hash, name);
    // 40 digits, 14 characters of suffix and the terminator make 55 bytes, which fit the 64 of
    // name.
    strcat(name, kCacheSuffix);
    P2SP_CREATE_PARAM param{};
    param.kind = P2SP_CREATE_NEW_BY_URL;
    param.url = url;
    param.url_len = static_cast<u32>(strlen(url));
    param.ref_url = "";
    param.path = task->data_manager.save_dir;
    param.path_len = static_cast<u32>(strlen(task->data_manager.save_dir));
    param.name = name;
    param.name_len = static_cast<u32>(strlen(name));
    param.caller_url = url;
    param.caller_url_len = param.url_len;
    P2SP_TASK* p2sp = nullptr;
    int ret = pt_create_task(&param, &p2sp);
    // A file left over from an earlier attempt makes the creation fail; the same parameters then
    // continue that download.
    if (ret == P2SP_ERR_FILE_EXISTS) {
        param.kind = P2SP_CREATE_CONTINUE_BY_URL;
        ret = pt_create_task(&param, &p2sp);
    }
    if (ret != SUCCESS) return ret;  // a task whose close is on its way frees itself
    ret = pt_start_task(p2sp);
    if (ret == SUCCESS) ret = pt_set_origin_mode(&p2sp->base, 0);
    if (ret != SUCCESS) {
        pt_delete_task(p2sp);
        return ret;
    }
    // Stored only after creation, start and mode have all succeeded, so the update and the stop
    // never see a half-started download.
    task->p2sp = p2sp;
    return SUCCESS;
}

// The cache source ends; its unfinished file goes with it.
void end_cache_download(BT_MAGNET_TASK* task, bool remove_file) {
    P2SP_TASK* p2sp = task->p2sp;
    if (p2sp == nullptr) return;
    // Detached first, so the task no longer names a download that is being taken down, and a
    // second call returns at once.
    task->p2sp = nullptr;
    if (p2sp->base.state == TASK_STATE_RUNNING) pt_stop_task(p2sp);
    // Has to come before the deletion, since it works on the download task itself.
    if (remove_file) dt_remove_task_tmp_file(&p2sp->base);
    pt_delete_task(p2sp);
}

// A finished cache download counts only when it is the link's torrent.
void take_cache_download(BT_MAGNET_TASK* task) {
    char cached[kPathSize];
    own_path(task, kCacheSuffix, cached);
    char target[kPathSize];
    torrent_path(task, target);
    // A wrong file costs only this source: the download and its file go, and the task keeps
    // fetching from peers.
    if (!torrent_verifies(task, cached)) {
        write_urgent_to_file("bt magnet: the cached torrent is not the link's");
        end_cache_download(task, true);
        yb_delete_file(cached);
        return;
    }
    end_cache_download(task, false);
    // An existing T is kept and the cached copy dropped. When T was free the rename has moved the
    // copy, and the delete that follows finds nothing.
    if (yb_file_exist(target) != 1 && yb_rename_file(cached, target) != SUCCESS) return;
    yb_delete_file(cached);
    // T is checked itself, since it may be a file that was there before rather than the copy just
    // verified.
    if (torrent_verifies(task, target)) task->status = BM_STATUS_TORRENT_READY;
}

void update_cache_download(BT_MAGNET_TASK* task) {
    P2SP_TASK* p2sp = task->p2sp;
    if (p2sp == nullptr) return;
    // Refreshes the state that the two checks below read, so a download that finishes now is taken
    // in this same update.
    if (p2sp->base.state == TASK_STATE_RUNNING) pt_update_task_info(p2sp);
    if (p2sp->base.state == TASK_STATE_SUCCESS)
        take_cache_download(task);
    else if (p2sp->base.state != TASK_STATE_RUNNING)
        end_cache_download(task, true);
}

// Runs the cache first, since a finished download can make the task ready and the peers pointless.
// Once the status is no longer fetching, the repeating timer goes on until bmt_stop but does
// nothing.
int update_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT) return SUCCESS;
    auto* task = static_cast<BT_MAGNET_TASK*>(info->user);
    if (!live(task) || task->update_timer != msg_id || task->status != BM_STATUS_FETCHING) return SUCCESS;
    update_cache_download(task);
    if (task->status != BM_STATUS_FETCHING || task->connect_manager == nullptr) return SUCCESS;
    // The cache gets its chance before the peers' silence ends the fetch.
    if (task->p2sp == nullptr && cm_is_idle_status(task->connect_manager, -1) == 1) {
        // Only reached when the cache is out of the race and the connect manager reports itself
        // idle.
        task->status = BM_STATUS_FAILED;
        return SUCCESS;
    }
    cm_create_pipes(task->connect_manager);
    return SUCCESS;
}

// Ends whatever could still call back into the task. Each part resets its field after ending it,
// so calling it again is harmless; that happens when bmt_start stops a task by itself and
// bm_destory_task follows. The logics are not freed here.
void bmt_stop(BT_MAGNET_TASK* task) {
    if (res_query_bt_tracker_exist(&task->requester) == 1) res_query_cancel(&task->requester, HUB_KIND_BT_TRACKER);
    task->tracker_state = BT_QUERY_STOPPED;
    if (task->tracker_retry_timer != 0) cancel_timer(task->tracker_retry_timer);
    task->tracker_retry_timer = 0;
    if (task->dht_state == BT_QUERY_RUNNING) {
        res_query_cancel(&task->requester, HUB_KIND_DHT);
        task->dht_state = BT_QUERY_STOPPED;
    }
    end_cache_download(task, task->status != BM_STATUS_TORRENT_READY);
    if (task->update_timer != 0) cancel_timer(task->update_timer);
    task->update_timer = 0;
    if (task->connect_manager != nullptr) {
        cm_uninit_bt_magnet_connect_manager(task->connect_manager);
        yb_free(task->connect_manager);
        task->connect_manager = nullptr;
    }
}

// Brings up the update timer and the connect manager, then looks for a finished T, and only then
// asks the sources. Failing in the first two fails the start; a source that cannot be asked does
// not, because the others may still deliver.
int bmt_start(BT_MAGNET_TASK* task) {
    int ret = start_timer(update_fired, MSG_NOTICE_FOREVER, BM_UPDATE_MS, 0, task, &task->update_timer);
    if (ret != SUCCESS) return ret;
    void* block = nullptr;
    ret = yb_malloc(sizeof(CONNECT_MANAGER), &block);
    if (ret == SUCCESS) {
        memset(block, 0, sizeof(CONNECT_MANAGER));
        ret = cm_init_bt_magnet_connect_manager(static_cast<CONNECT_MANAGER*>(block), &task->data_manager);
        // The block is not yet stored in the task, so bmt_stop would not free it.
        if (ret != SUCCESS) yb_free(block);
    }
    if (ret != SUCCESS) {
        bmt_stop(task);
        return ret;
    }
    task->connect_manager = static_cast<CONNECT_MANAGER*>(block);
    task->connect_manager->task = task->bt_task;
    char target[kPathSize];
    torrent_path(task, target);
    // The torrent may be there from an earlier run. The start then succeeds with the status ready,
    // everything is stopped again and no source is asked.
    if (torrent_verifies(task, target)) {
        task->status = BM_STATUS_TORRENT_READY;
        bmt_stop(task);
        return SUCCESS;
    }
    announce_all(task);
    // bmt_stop cancels the DHT query only in the running state; a refused query is marked failed
    // and is not cancelled later.
    task->dht_state = BT_QUERY_RUNNING;
    if (res_query_dht(&task->requester, task->info_hash) != SUCCESS) task->dht_state = BT_QUERY_FAILED;
    const int cache = start_cache_download(task);
    if (cache != SUCCESS) write_urgent_to_file("bt magnet: the torrent cache could not be asked (%d)", cache);
    return SUCCESS;
}

// ---- the pipes' calls ----

const u8* pipe_info_hash(void* owner) {
    return bt_magnet_data_manager_get_infohash(static_cast<BT_MAGNET_DATA_MANAGER*>(owner));
}
int pipe_set_size(void* owner, DATA_PIPE* pipe, u32 size, u32 pieces, u8 id) {
    return bt_magnet_data_manager_set_metadata_size(static_cast<BT_MAGNET_DATA_MANAGER*>(owner), pipe, size, pieces,
                                                    id);
}
int pipe_write(void* owner, DATA_PIPE* pipe, u32 piece, const u8* bytes, u32 count) {
    return bt_magnet_data_manager_write_data(static_cast<BT_MAGNET_DATA_MANAGER*>(owner), pipe, piece, bytes, count);
}
// What a BitTorrent pipe calls during a metadata exchange. It passes its owner as a plain pointer,
// and the three functions above only cast it to the data manager.
const BT_PIPE_MAGNET_CALLS kPipeCalls = {pipe_info_hash, pipe_set_size, pipe_write};

bool live_manager(const BT_MAGNET_DATA_MANAGER* manager) { return manager != nullptr && live(manager->owner); }

}  // namespace

int bm_module_init(void) {
    list_init(&g_live);
    // Set after the list head is initialised, because from here on the list walks follow it.
    g_ready = true;
    bt_pipe_set_magnet_calls(&kPipeCalls);
    return SUCCESS;
}

int bm_module_uninit(void) {
    // Taken away first, so no pipe can call into the module while its list is being cleared.
    bt_pipe_set_magnet_calls(nullptr);
    list_clear(&g_live);
    g_ready = false;
    return SUCCESS;
}

u32 bm_live_task_count(void) { return g_live_count; }

// Passes the tick on to the data manager of the cache download, and only while that download is
// running.
int bm_on_time(BT_MAGNET_TASK* task) {
    if (!live(task) || task->p2sp == nullptr || task->p2sp->base.state != TASK_STATE_RUNNING) return SUCCESS;
    return dm_handle_extra_things(&task->p2sp->data_manager);
}

int bm_create_task(const char* link, const char* save_dir, const char* torrent_name, u32 torrent_only,
                   BT_MAGNET_TASK** out, TASK* bt_task) {
    if (out == nullptr || link == nullptr || save_dir == nullptr || !g_ready) return BM_ERR_BAD_ARGUMENT;
    *out = nullptr;
    // Stops counting one past the limit, which is enough to recognise a link that is too long.
    // Trailing blanks are trimmed before the length is checked.
    u32 link_len = static_cast<u32>(strnlen(link, BM_LINK_MAX + 1));
    while (link_len > 0 && (link[link_len - 1] == ' ' || link[link_len - 1] == '\t')) link_len--;
    const size_t dir_len = strnlen(save_dir, BM_SAVE_DIR_SIZE);
    const size_t name_len = torrent_name != nullptr ? strnlen(torrent_name, BM_TORRENT_NAME_MAX) : 0;
    // The directory must leave room for a slash and the terminator: at BM_SAVE_DIR_SIZE - 2
    // characters it fits exactly, one more is refused. A missing or empty torrent name is allowed
    // and leads to the default name.
    if (link_len > BM_LINK_MAX || dir_len == 0 || dir_len + 1 >= BM_SAVE_DIR_SIZE || name_len >= BM_TORRENT_NAME_MAX)
        return BM_ERR_BAD_ARGUMENT;
    u8 hash[BM_INFO_HASH_SIZE] = {};
    // Parsed twice on purpose. This first pass checks the link and gets the hash before anything
    // is allocated; the second fills the tracker list once the task exists to own it.
    int ret = bm_parse_url(link, link_len, hash, sizeof hash, nullptr);
    if (ret != SUCCESS) return ret;
    void* block = nullptr;
    ret = yb_malloc(sizeof(BT_MAGNET_TASK), &block);
    if (ret != SUCCESS) return ret;
    auto* task = static_cast<BT_MAGNET_TASK*>(block);
    // The copies below write no terminators; directory and name end correctly because the whole
    // task is zero here.
    memset(task, 0, sizeof *task);
    task->requester_mark = BM_REQUESTER_MARK;
    task->requester.task = bt_task;
    task->requester.file_index = BT_REQUESTER_MAGNET;
    task->bt_task = bt_task;
    task->torrent_only = torrent_only ? 1 : 0;
    list_init(&task->trackers);
    memcpy(task->info_hash, hash, sizeof hash);
    BT_MAGNET_DATA_MANAGER* dm = &task->data_manager;
    dm->owner = task;
    list_init(&dm->logics);
    memcpy(dm->save_dir, save_dir, dir_len);
    if (save_dir[dir_len - 1] != '/') dm->save_dir[dir_len] = '/';
    if (name_len != 0)
        memcpy(dm->torrent_name, torrent_name, name_len);
    else
        bm_default_torrent_name(hash, dm->torrent_name);
    ret = bm_parse_url(link, link_len, hash, sizeof hash, &task->trackers);
    // Must be done before bmt_start: answers and timers reach the task only through this list.
    if (ret == SUCCESS) ret = list_push(&g_live, task);
    if (ret != SUCCESS) {
        bm_free_trackers(&task->trackers);
        yb_free(task);
        return ret;
    }
    g_live_count++;
    ret = bmt_start(task);
    // The task is already listed and partly started, so it needs the full teardown rather than a
    // plain free; the caller's pointer stays null.
    if (ret != SUCCESS) {
        bm_destory_task(task);
        return ret;
    }
    *out = task;
    return SUCCESS;
}

// The order matters. Stopping first ends the queries, timers and connect manager that refer to the
// task; then its trackers and logics, with their files, can go; it leaves the live list before its
// memory is freed. Null is accepted.
int bm_destory_task(BT_MAGNET_TASK* task) {
    if (task == nullptr) return SUCCESS;
    bmt_stop(task);
    bm_free_trackers(&task->trackers);
    BT_MAGNET_DATA_MANAGER* dm = &task->data_manager;
    while (list_size(&dm->logics) != 0) destroy_logic(dm, dm->logics.next);
    for (LIST_NODE* n = g_live.next; n != &g_live; n = n->next) {
        if (n->element != task) continue;
        list_erase(&g_live, n);
        g_live_count--;
        // The node is gone after the erase, so the loop must not step on from it.
        break;
    }
    yb_free(task);
    return SUCCESS;
}

int bm_get_task_status(BT_MAGNET_TASK* task, u32* out) {
    if (task == nullptr || out == nullptr) return BM_ERR_BAD_ARGUMENT;
    *out = task->status;
    return SUCCESS;
}

int bm_get_data_path(BT_MAGNET_TASK* task, char* buffer, u32 size) {
    if (task == nullptr || buffer == nullptr || size == 0) return BM_ERR_BAD_ARGUMENT;
    const int n = snprintf(buffer, size, "%s", task->data_manager.save_dir);
    // A path that does not fit gives -1 and leaves a cut but terminated text in the buffer.
    return n >= 0 && static_cast<u32>(n) < size ? static_cast<int>(SUCCESS) : -1;
}

// Only puts the path together; whether the torrent file exists yet shows in the task's status.
int bm_get_seed_full_path(BT_MAGNET_TASK* task, char* buffer, u32 size) {
    if (task == nullptr || buffer == nullptr || size == 0) return BM_ERR_BAD_ARGUMENT;
    const int n = snprintf(buffer, size, "%s%s", task->data_manager.save_dir, task->data_manager.torrent_name);
    return n >= 0 && static_cast<u32>(n) < size ? static_cast<int>(SUCCESS) : -1;
}

// Takes a peer found for this requester. Peers for an ended task, or one no longer fetching, are
// dropped with success, since a late find is no error for the query.
int bmt_add_bt_resource(RES_QUERY_REQUESTER* requester, u32 ip, u16 port) {
    BT_MAGNET_TASK* task = by_requester(requester);
    if (task == nullptr || task->connect_manager == nullptr || task->status != BM_STATUS_FETCHING) return SUCCESS;
    return cm_add_bt_resource(task->connect_manager, ip, port, task->info_hash);
}

const u8* bt_magnet_data_manager_get_infohash(BT_MAGNET_DATA_MANAGER* manager) {
    return live_manager(manager) ? manager->owner->info_hash : nullptr;
}

// Must come before the pipe's first piece, as it creates the logic the pieces are written to. A
// count of 0 is refused because the completeness check goes up to the last piece, count - 1.
int bt_magnet_data_manager_set_metadata_size(BT_MAGNET_DATA_MANAGER* manager, DATA_PIPE* pipe, u32 size,
                                             u32 piece_count, u8 ut_metadata_id) {
    if (!live_manager(manager) || pipe == nullptr || piece_count == 0) return BM_ERR_BAD_ARGUMENT;
    BT_MAGNET_LOGIC* logic = nullptr;
    int ret = find_or_make_logic(manager, pipe, &logic);
    if (ret != SUCCESS) return ret;
    ret = bitmap_resize(&logic->pieces, piece_count);
    if (ret != SUCCESS) return ret;
    logic->metadata_size = size;
    logic->ut_metadata_id = ut_metadata_id;
    return SUCCESS;
}

// Stores one piece and, when it was the last one missing, goes straight on to making T. Pieces may
// come in any order, and a repeated one simply overwrites its own range.
int bt_magnet_data_manager_write_data(BT_MAGNET_DATA_MANAGER* manager, DATA_PIPE* pipe, u32 piece, const u8* bytes,
                                      u32 count) {
    if (!live_manager(manager) || bytes == nullptr) return BM_ERR_BAD_ARGUMENT;
    BT_MAGNET_TASK* task = manager->owner;
    if (task->status != BM_STATUS_FETCHING) return SUCCESS;  // the torrent is there already
    LIST_NODE* node = logic_node(manager, pipe);
    // This pipe has not reported a metadata size, or its logic was destroyed after a failed hash
    // check.
    if (node == nullptr) return BT_ERR_METADATA_MESSAGE;
    auto* logic = static_cast<BT_MAGNET_LOGIC*>(node->element);
    const u32 pieces = bitmap_bit_count(&logic->pieces);
    if (piece >= pieces) return BT_ERR_MESSAGE_LENGTH;
    const u64 begin = static_cast<u64>(piece) * BM_METADATA_PIECE_SIZE;
    // All pieces but the last are full size; the last holds the remainder. With a size of two full
    // pieces plus 100 bytes, pieces 0 and 1 must be full and piece 2 exactly 100 bytes.
    const u64 expected = piece + 1 < pieces ? kPiece : logic->metadata_size - begin;
    if (count != expected) return BT_ERR_MESSAGE_LENGTH;
    // The file is created with the first piece that arrives, and truncated so that nothing left
    // under the same name gets into the hash.
    if (logic->fd < 0) {
        char path[kPathSize];
        metadata_path(task, logic, path);
        u32 fd = 0;
        const int ret = yb_open_ex(path, YB_OPEN_CREATE_RDWR | YB_OPEN_NO_FOLLOW | YB_OPEN_TRUNCATE, &fd);
        if (ret != SUCCESS) return ret;
        logic->fd = static_cast<i32>(fd);
    }
    const int ret = write_whole(logic->fd, bytes, count, begin);
    if (ret != SUCCESS) return ret;
    // Marked only after the write succeeded, so a complete bitmap means every byte has reached the
    // file.
    bitmap_set(&logic->pieces, piece, 1);
    if (!bitmap_range_is_all_set(&logic->pieces, 0, pieces - 1)) return SUCCESS;
    // The logic may no longer exist when this returns, so nothing here may use it afterwards.
    return metadata_complete(task, node);
}
