/*
 * Stands in for the download engine behind the manager's function table, so that tests can script
 * its answers and see what was asked of it. The constructor installs a table whose entries record
 * each call as a name and texts, pick a result, and fill the caller's output from data the test
 * has set beforehand. The entries are plain functions and find the object through one static
 * pointer, so one object serves at a time and must outlive the manager's calls. The test thread
 * and the calling thread share the scripts, data and call list under lock_.
 */
#include "tests/support/fake_engine.h"

#include <string.h>

#include <algorithm>

#include "engine/task/engine_api_query.h"
#include "platform/memory.h"

#include "tests/support/test_support.h"

namespace kxm_test {

namespace {

// Codes the fake gives of its own accord. A queued result or a set default goes before them,
// except for kAlreadyInit, which ignores the script, and kBufferTooSmall, which is decided after
// the script has answered 0.
constexpr int kAlreadyInit = 3672;
constexpr int kTaskNotFound = 4107;
constexpr int kNoFileName = 4202;
constexpr int kBufferTooSmall = 4215;
constexpr int kNoTcid = 4205;
constexpr int kNoGcid = 4211;
// Length in bytes of a cid, a gcid and an info-hash; the copies below are cut to it.
constexpr u32 kIdSize = 20;
constexpr int kNoSubFileIds = 4105;
// Where the engine's high-speed-channel record holds the VIP-hub bytes and speed.
constexpr u32 kHscBytesOffset = 8;
// The speed follows directly on the 8 bytes of the u64 that starts at offset 8.
constexpr u32 kHscSpeedOffset = 16;

// The given length decides, so the text needs no terminator and zero bytes inside it are kept. A
// null pointer is recorded as "<null>", which a test can tell from an empty text.
std::string text(const char* p, u32 length) { return p != nullptr ? std::string(p, length) : "<null>"; }
std::string text(const char* p) { return p != nullptr ? std::string(p) : "<null>"; }
// Reads 20 bytes whatever the caller passed, so a pointer that is not null must have that many
// behind it.
std::string id_text(const u8* id) { return id != nullptr ? to_hex(id, kIdSize) : "<null>"; }
// Addresses differ from run to run, so only whether the pointer was null is recorded.
std::string pointer_text(const void* p) { return p != nullptr ? "<ptr>" : "<null>"; }
template <typename Number>
std::string num(Number value) {
    // A u8 is promoted to int here, so a level of 7 is recorded as "7" and not as a character.
    return std::to_string(value);
}
// Indexes 0, 2 and 5 give "0,2,5"; a count of 0 with a valid pointer gives an empty text, unlike a
// null pointer.
std::string index_list(const u32* indexes, u32 count) {
    if (indexes == nullptr) return "<null>";
    std::string list;
    for (u32 i = 0; i < count; ++i) list += (i == 0 ? "" : ",") + std::to_string(indexes[i]);
    return list;
}

// A resource record as its words and texts: id, kind, file index, then a server's level, URL,
// referrer, cookie (each by its given length) and origin flag, or a peer's id (hex), capability,
// level, address and two ports.
std::vector<std::string> resource_args(u32 id, const KX_TASK_RESOURCE* r) {
    if (r == nullptr) return {num(id), "<null>"};
    if (r->kind == KX_TASK_RESOURCE_SERVER) {
        const auto& s = r->server;
        return {num(id), num(r->kind), num(r->file_index), num(s.level), text(s.url, s.url_len),
                text(s.ref_url, s.ref_url_len), text(s.cookie, s.cookie_len), num(s.origin)};
    }
    // Any kind other than the server one is read as a peer; the kind itself is recorded as the
    // second text, so a test can check it.
    const auto& p = r->peer;
    return {num(id), num(r->kind), num(r->file_index), to_hex(p.peer_id, KX_TASK_RESOURCE_PEER_ID_SIZE),
            num(p.capability), num(p.level), num(p.ip), num(p.tcp_port), num(p.udp_port)};
}

}  // namespace

// The functions behind the table. The table's entries carry no context argument, so these are
// static and reach the object through `fake`; being nested in FakeEngine, they may use its private
// members.
struct FakeEngine::Access {
    static FakeEngine* fake;

    // Records the call and takes its result: a queued one, else the default, else `fallback`.
    static int answer(const char* name, std::vector<std::string> args, int fallback = 0) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        return answer_locked(name, std::move(args), fallback);
    }

    // For callers that already hold lock_. The mutex is not recursive, so a function that took the
    // lock must come here and not to answer().
    static int answer_locked(const char* name, std::vector<std::string> args, int fallback) {
        // Recorded before the result is chosen, so a call that is made to fail is in the list as
        // well.
        fake->calls_.push_back(EngineCall{name, std::move(args)});
        // With 5 queued and a default of 9, the first call gets 5 and the later ones 9. A used-up
        // queue stays in the map, hence the test for empty.
        auto queued = fake->queued_.find(name);
        if (queued != fake->queued_.end() && !queued->second.empty()) {
            const int result = queued->second.front();
            queued->second.pop_front();
            return result;
        }
        auto fixed = fake->defaults_.find(name);
        return fixed != fake->defaults_.end() ? fixed->second : fallback;
    }

    static int create(const char* name, std::vector<std::string> args, u32* task_id) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        const int result = answer_locked(name, std::move(args), 0);
        // A failed create uses up no id: after set_next_task_id(7) a success gives 7, a failure
        // nothing, and the next success 8.
        if (result == 0 && task_id != nullptr) *task_id = fake->next_task_id_++;
        return result;
    }

    static int snapshot(const char* name, std::vector<std::string> args, SnapshotKey key, void* out) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        auto& queue = fake->snapshots_[key];
        // Without a snapshot for the key the task counts as unknown, unless the script says
        // otherwise.
        const int result = answer_locked(name, std::move(args), queue.empty() ? kTaskNotFound : 0);
        // A result scripted as 0 with no snapshot stored succeeds but leaves the caller's record
        // as it was.
        if (result != 0 || queue.empty() || out == nullptr) return result;
        memcpy(out, queue.front().data(), queue.front().size());
        // The last snapshot is kept and repeated: after A and B are pushed, reads give A, B, B and
        // so on. A call that failed or had a null record does not move the queue on.
        if (queue.size() > 1) queue.pop_front();
        return result;
    }

    // Serves both the cid and the gcid query; `ids` is one of the object's own maps and is read
    // only after the lock is taken, and `missing` is the code for a task without an entry.
    static int copy_id(const char* name, u32 task_id, const std::map<u32, std::vector<u8>>& ids, int missing,
                       u8* out) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        auto found = ids.find(task_id);
        const int result = answer_locked(name, {num(task_id), pointer_text(out)},
                                         found == ids.end() ? missing : 0);
        if (result == 0 && found != ids.end() && out != nullptr) {
            // An id shorter than 20 bytes overwrites only the start of the caller's buffer; the
            // rest keeps its old content.
            memcpy(out, found->second.data(), found->second.size() < kIdSize ? found->second.size() : kIdSize);
        }
        return result;
    }

    static int file_name(u32 task_id, char* buffer, u32* size) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        auto found = fake->file_names_.find(task_id);
        // The size is recorded as the caller passed it, before it is overwritten below.
        int result = answer_locked("kx_get_task_file_name", {num(task_id), size != nullptr ? num(*size) : "<null>"},
                                   found == fake->file_names_.end() ? kNoFileName : 0);
        if (result != 0 || found == fake->file_names_.end() || buffer == nullptr || size == nullptr) return result;
        const u32 length = static_cast<u32>(found->second.size());
        // The terminator needs room too: a name of 8 characters with a size of 8 is refused and
        // the size set to 9. With 9 it fits, and the size comes back as 8.
        if (length >= *size) {
            *size = length + 1;
            return kBufferTooSmall;
        }
        memcpy(buffer, found->second.c_str(), length + 1);
        *size = length;
        return result;
    }

    // Like the engine: a second start answers 3672 and a stop of nothing -1, whatever is scripted.
    static int init(const KX_PROXY_PARAM* proxy) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        if (fake->running_) {
            // Recorded directly and not through answer_locked(), so a result queued for kx_init is
            // still there for the next real start.
            fake->calls_.push_back(EngineCall{"kx_init", {pointer_text(proxy)}});
            return kAlreadyInit;
        }
        const int result = answer_locked("kx_init", {pointer_text(proxy)}, 0);
        // A start scripted to fail leaves the engine stopped, so the next kx_init is a first start
        // again.
        fake->running_ = result == 0;
        return result;
    }

    static int uninit() {
        std::lock_guard<std::mutex> guard(fake->lock_);
        if (!fake->running_) {
            fake->calls_.push_back(EngineCall{"kx_uninit", {}});
            return -1;
        }
        // Cleared before the result is chosen: a stop scripted to fail still counts as stopped.
        fake->running_ = false;
        return answer_locked("kx_uninit", {}, 0);
    }

    static const char* version() {
        std::lock_guard<std::mutex> guard(fake->lock_);
        fake->calls_.push_back(EngineCall{"kx_get_version", {}});
        // The pointer leads into version_, so it holds only until the next set_version() or the
        // end of the object.
        return fake->has_version_ ? fake->version_.c_str() : nullptr;
    }

    static int check_running() {
        std::lock_guard<std::mutex> guard(fake->lock_);
        // The call is recorded and a queued result used up, but the answer comes from running_
        // alone.
        answer_locked("kx_check_running", {}, 0);
        return fake->running_ ? 1 : 0;
    }

    static MX_ENGINE_TABLE table();
};

FakeEngine* FakeEngine::Access::fake = nullptr;

MX_ENGINE_TABLE FakeEngine::Access::table() {
    // Entries not assigned below stay null. The lambdas capture nothing, which is what lets them
    // convert to plain function pointers.
    MX_ENGINE_TABLE t{};
    t.kx_init = init;
    t.kx_uninit = uninit;
    t.kx_get_version = version;
    t.kx_check_running = check_running;
    // The ids and texts are turned into strings during the call, so the recorded arguments stay
    // valid after the caller's buffers have gone.
    t.kx_create_new_task_by_url = [](const char* url, u32 url_length, const char* referrer, u32 referrer_length,
                                     const char* cookie, u32 cookie_length, const char* path, u32 path_length,
                                     const char* name, u32 name_length, u32* task_id) {
        return create("kx_create_new_task_by_url",
                      {text(url, url_length), text(referrer, referrer_length), text(cookie, cookie_length),
                       text(path, path_length), text(name, name_length)},
                      task_id);
    };
    t.kx_create_continue_task_by_url = [](const char* url, u32 url_length, const char* referrer,
                                          u32 referrer_length, const char* cookie, u32 cookie_length,
                                          const char* path, u32 path_length, const char* name, u32 name_length,
                                          u32* task_id) {
        return create("kx_create_continue_task_by_url",
                      {text(url, url_length), text(referrer, referrer_length), text(cookie, cookie_length),
                       text(path, path_length), text(name, name_length)},
                      task_id);
    };
    t.kx_create_new_task_by_tcid = [](const u8* cid, u64 file_size, const char* name, u32 name_length,
                                      const char* path, u32 path_length, u32* task_id) {
        return create("kx_create_new_task_by_tcid",
                      {id_text(cid), num(file_size), text(name, name_length), text(path, path_length)}, task_id);
    };
    t.kx_create_continue_task_by_tcid = [](const u8* cid, const char* name, u32 name_length, const char* path,
                                           u32 path_length, u32* task_id) {
        return create("kx_create_continue_task_by_tcid",
                      {id_text(cid), text(name, name_length), text(path, path_length)}, task_id);
    };
    t.kx_create_task_by_tcid_file_size_gcid = [](const u8* cid, u64 file_size, const u8* gcid, const char* name,
                                                 u32 name_length, const char* path, u32 path_length,
                                                 u32* task_id) {
        return create("kx_create_task_by_tcid_file_size_gcid",
                      {id_text(cid), num(file_size), id_text(gcid), text(name, name_length), text(path, path_length)},
                      task_id);
    };
    t.kx_create_bt_task = [](const char* seed_path, u32 seed_path_length, const char* path, u32 path_length,
                             const u32* file_indexes, u32 file_count, u32 mode, u32* task_id) {
        return create("kx_create_bt_task",
                      {text(seed_path, seed_path_length), text(path, path_length), index_list(file_indexes, file_count),
                       num(mode)},
                      task_id);
    };
    // The torrent name comes without a length and is read up to its terminator, unlike the magnet
    // link and the path.
    t.kx_create_bt_magnet_task = [](const char* magnet, u32 magnet_length, const char* path, u32 path_length,
                                    const char* torrent_name, u32 unused, u32 torrent_only, u32 mode,
                                    u32* task_id) {
        return create("kx_create_bt_magnet_task",
                      {text(magnet, magnet_length), text(path, path_length), text(torrent_name), num(unused),
                       num(torrent_only), num(mode)},
                      task_id);
    };
    t.kx_create_emule_task = [](const char* link, u32 link_length, const char* path, u32 path_length,
                                const char* name, u32 name_length, u32* task_id) {
        return create("kx_create_emule_task",
                      {text(link, link_length), text(path, path_length), text(name, name_length)}, task_id);
    };
    t.kx_start_task = [](u32 id) { return answer("kx_start_task", {num(id)}); };
    t.kx_stop_task = [](u32 id) { return answer("kx_stop_task", {num(id)}); };
    t.kx_delete_task = [](u32 id) { return answer("kx_delete_task", {num(id)}); };
    // Answers "not supported" until a test queues a result or sets a default; the two kx_vod_
    // entries and kx_stop_http_server do the same.
    t.kx_set_task_no_disk = [](u32 id) { return answer("kx_set_task_no_disk", {num(id)}, MX_KX_NOT_SUPPORTED); };
    t.kx_get_task_info = [](u32 id, TASK_INFO* info) {
        return snapshot("kx_get_task_info", {num(id), pointer_text(info)}, task_key(id), info);
    };
    t.kx_get_task_file_name = file_name;
    t.kx_get_task_tcid = [](u32 id, u8* cid) { return copy_id("kx_get_task_tcid", id, fake->tcids_, kNoTcid, cid); };
    t.kx_get_task_gcid = [](u32 id, u8* gcid) {
        return copy_id("kx_get_task_gcid", id, fake->gcids_, kNoGcid, gcid);
    };
    // Keyed by task and file index, so each file has a snapshot queue of its own, apart from the
    // task's.
    t.kx_get_bt_file_info = [](u32 id, i32 index, BT_SUB_FILE_INFO* info) {
        return snapshot("kx_get_bt_file_info", {num(id), num(index), pointer_text(info)}, file_key(id, index), info);
    };
    t.kx_remove_task_tmp_file = [](u32 id) { return answer("kx_remove_task_tmp_file", {num(id)}); };
    t.kx_remove_tmp_file = [](const char* path, const char* name) {
        return answer("kx_remove_tmp_file", {text(path), text(name)});
    };
    t.kx_set_limit_speed = [](int download, int upload) {
        return answer("kx_set_limit_speed", {num(download), num(upload)});
    };
    t.kx_set_notify_kxm_scheduler = [](DM_STATUS_HOOK hook) {
        // Stored outside lock_ and before the result is chosen, so the hook is in place even when
        // the call is scripted to fail; a null hook replaces the earlier one.
        fake->status_hook_.store(hook);
        return answer("kx_set_notify_kxm_scheduler", {pointer_text(reinterpret_cast<void*>(hook))});
    };
    t.kx_set_max_tasks = [](u32 count) { return answer("kx_set_max_tasks", {num(count)}); };
    t.kx_set_max_task_connection = [](u32 count) { return answer("kx_set_max_task_connection", {num(count)}); };
    t.kx_set_seed_switch_type = [](u32 mode) { return answer("kx_set_seed_switch_type", {num(mode)}); };
    t.kx_vod_set_vod_buffer_size = [](u32 size) {
        return answer("kx_vod_set_vod_buffer_size", {num(size)}, MX_KX_NOT_SUPPORTED);
    };
    t.kx_vod_set_buffer_time = [](u32 seconds) {
        return answer("kx_vod_set_buffer_time", {num(seconds)}, MX_KX_NOT_SUPPORTED);
    };
    // Only the result can be scripted: the link record, and likewise the free space in
    // kx_get_free_disk, is left as the caller had it.
    t.kx_extract_ed2k_url = [](const char* link, KX_ED2K_LINK_INFO* info) {
        return answer("kx_extract_ed2k_url", {text(link), pointer_text(info)});
    };
    t.kx_get_free_disk = [](const char* path, u64* free_kb) {
        return answer("kx_get_free_disk", {text(path), pointer_text(free_kb)});
    };
    // Request ids come from the same counter as task ids, so a request and a task made by this
    // object never share a number unless the test sets the counter back.
    t.kx_http_get = [](MINI_HTTP_PARAM* param, u32* request_id) {
        return create("kx_http_get", {pointer_text(param)}, request_id);
    };
    t.kx_http_post = [](MINI_HTTP_PARAM* param, u32* request_id) {
        return create("kx_http_post", {pointer_text(param)}, request_id);
    };
    t.kx_http_close = [](u32 id) { return answer("kx_http_close", {num(id)}); };
    t.kx_stop_http_server = []() { return answer("kx_stop_http_server", {}, MX_KX_NOT_SUPPORTED); };
    t.kx_set_original_url = [](u32 id, const char* url, const char* referrer) {
        return answer("kx_set_original_url", {num(id), text(url), text(referrer)});
    };
    t.kx_add_task_resource = [](u32 id, KX_TASK_RESOURCE* resource) {
        return answer("kx_add_task_resource", resource_args(id, resource));
    };
    t.kx_add_nimbo_server_resource = [](u32 id, i32 index, const char* url, u32 url_len, const char* ref_url,
                                        u32 ref_url_len, const char* cookie, u32 cookie_len, u32 level) {
        return answer("kx_add_nimbo_server_resource", {num(id), num(index), text(url, url_len),
                                                       text(ref_url, ref_url_len), text(cookie, cookie_len),
                                                       num(level)});
    };
    t.kx_add_cdn_peer_resource = [](u32 id, i32 index, const char* peer_id, const u8* gcid, u64 size, u8 capability,
                                    u32 ip, u16 tcp_port, u16 udp_port, u8 level, u8 from) {
        return answer("kx_add_cdn_peer_resource", {num(id), num(index), text(peer_id), id_text(gcid), num(size),
                                                   num(capability), num(ip), num(tcp_port), num(udp_port),
                                                   num(level), num(from)});
    };
    t.kx_get_bt_acc_file_index = [](u32 id, LIST* out) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        auto found = fake->bt_acc_files_.find(id);
        const int result = answer_locked("kx_get_bt_acc_file_index", {num(id)},
                                         found == fake->bt_acc_files_.end() ? KX_ERR_WRONG_KIND : 0);
        if (result == 0 && found != fake->bt_acc_files_.end() && out != nullptr) {
            // The index itself travels in the data pointer, so nothing is allocated and file 0
            // arrives as a null pointer. Entries are added to what the list already holds.
            for (u32 index : found->second) list_push(out, reinterpret_cast<void*>(static_cast<uintptr_t>(index)));
        }
        return result;
    };
    t.kx_get_bt_file_index_info = [](u32 id, u32 index, u8* cid, u8* gcid, u64* size) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        auto found = fake->bt_file_ids_.find({id, index});
        const int result = answer_locked("kx_get_bt_file_index_info", {num(id), num(index)},
                                         found == fake->bt_file_ids_.end() ? kNoSubFileIds : 0);
        // Past this line all three output pointers are written without a test for null, so a
        // caller that can succeed must pass valid ones.
        if (result != 0 || found == fake->bt_file_ids_.end()) return result;
        // Cleared first so that a short id is padded with zeros: 4 bytes set by the test come back
        // followed by 16 zero bytes.
        memset(cid, 0, kIdSize);
        memset(gcid, 0, kIdSize);
        memcpy(cid, found->second.cid.data(), std::min<size_t>(found->second.cid.size(), kIdSize));
        memcpy(gcid, found->second.gcid.data(), std::min<size_t>(found->second.gcid.size(), kIdSize));
        *size = found->second.size;
        return result;
    };
    t.kx_get_bt_task_torrent_info = [](u32 id, KX_BT_TORRENT_INFO* info) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        auto found = fake->bt_torrents_.find(id);
        const int result = answer_locked("kx_get_bt_task_torrent_info", {num(id)},
                                         found == fake->bt_torrents_.end() ? kTaskNotFound : 0);
        if (result != 0 || found == fake->bt_torrents_.end() || info == nullptr) return result;
        const BtTorrent& torrent = found->second;
        memset(info, 0, sizeof(*info));
        // A longer title is cut to the field's size and may then have no terminator, so readers
        // must go by title_length.
        info->title_length = static_cast<u32>(std::min<size_t>(torrent.title.size(), KX_BT_TITLE_SIZE));
        memcpy(info->title, torrent.title.data(), info->title_length);
        memcpy(info->info_hash, torrent.info_hash.data(), std::min<size_t>(torrent.info_hash.size(), kIdSize));
        info->wanted_count = static_cast<u32>(torrent.wanted.size());
        void* block = nullptr;
        // Room for one index more than needed, so an empty list still asks for a block: 3 indexes
        // take 16 bytes, none take 4. The block passes to the caller; it is not freed here.
        yb_malloc(static_cast<u32>(sizeof(u32) * (torrent.wanted.size() + 1)), &block);
        info->wanted_indexes = static_cast<u32*>(block);
        if (block != nullptr && !torrent.wanted.empty()) memcpy(info->wanted_indexes, torrent.wanted.data(), sizeof(u32) * torrent.wanted.size());
        return result;
    };
    t.kx_get_bt_file_path_and_name = [](u32 id, i32 index, char* path, u32* path_size, char* name, u32* name_size) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        // Succeeds for any task and index unless scripted otherwise; index 3 gives the name
        // "file3" and an empty path.
        const int result = answer_locked("kx_get_bt_file_path_and_name", {num(id), num(index)}, 0);
        if (result != 0 || path == nullptr || name == nullptr) return result;
        const std::string file = "file" + std::to_string(index);
        *path_size = 0;
        path[0] = '\0';
        // A name that does not fit is cut, not refused as in kx_get_task_file_name: with room for
        // 4, "file12" becomes "fil" and the size 3. The size passed in must be at least 1, or the
        // subtraction wraps.
        const u32 length = static_cast<u32>(std::min<size_t>(file.size(), *name_size - 1));
        memcpy(name, file.data(), length);
        name[length] = '\0';
        *name_size = length;
        return result;
    };
    t.kx_get_bt_magnet_torrent_seed_downloaded = [](u32 id, u32* done) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        const int result = answer_locked("kx_get_bt_magnet_torrent_seed_downloaded", {num(id)}, 0);
        auto found = fake->magnet_seeds_.find(id);
        // Written whatever the result is, with 0 for a task the test has said nothing about.
        if (done != nullptr) *done = found != fake->magnet_seeds_.end() ? found->second : 0;
        return result;
    };
    t.kx_get_hsc_info = [](u32 id, u8* record) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        auto found = fake->hsc_figures_.find(id);
        const int result = answer_locked("kx_get_hsc_info", {num(id)}, found == fake->hsc_figures_.end() ? kTaskNotFound : 0);
        if (result == 0 && found != fake->hsc_figures_.end() && record != nullptr) {
            // Only bytes 8 to 19 of the record are written and the others stay as they were.
            // memcpy is used because a byte buffer need not be aligned for a u64.
            memcpy(record + kHscBytesOffset, &found->second.first, sizeof(u64));
            memcpy(record + kHscSpeedOffset, &found->second.second, sizeof(u32));
        }
        return result;
    };
    t.kx_get_nimbo_info = [](u32 id, i32 index, KX_NIMBO_INFO* out) {
        std::lock_guard<std::mutex> guard(fake->lock_);
        auto found = fake->nimbo_figures_.find(id);
        // The file index is recorded but does not take part in the lookup: each index of a task
        // gets the same figures.
        const int result = answer_locked("kx_get_nimbo_info", {num(id), num(index)},
                                         found == fake->nimbo_figures_.end() ? kTaskNotFound : 0);
        if (result == 0 && found != fake->nimbo_figures_.end() && out != nullptr) {
            memset(out, 0, sizeof(*out));
            out->has_nimbo = 1;
            out->received_bytes = found->second.first;
            out->speed = found->second.second;
        }
        return result;
    };
    return t;
}

FakeEngine::FakeEngine() {
    // Must come before the table is installed, since its entries use this pointer without testing
    // it.
    Access::fake = this;
    table_ = Access::table();
    // The manager is given the address of a member, so the table is valid exactly as long as this
    // object.
    mx_set_engine_table(&table_);
}

FakeEngine::~FakeEngine() {
    // Taken away before the pointer is cleared, the reverse of the constructor. No call may still
    // be running in an entry at this point, since it would use the object or its lock.
    mx_set_engine_table(nullptr);
    Access::fake = nullptr;
}

// Results are used up in the order they were pushed, one per call. The name must be that of the
// table entry, such as "kx_start_task"; an unknown one is stored but never matched.
void FakeEngine::push_result(const std::string& name, int result) {
    std::lock_guard<std::mutex> guard(lock_);
    queued_[name].push_back(result);
}

// Holds for every later call that finds no queued result, until it is set again; clear_calls()
// does not remove it.
void FakeEngine::set_default_result(const std::string& name, int result) {
    std::lock_guard<std::mutex> guard(lock_);
    defaults_[name] = result;
}

void FakeEngine::set_next_task_id(u32 id) {
    std::lock_guard<std::mutex> guard(lock_);
    next_task_id_ = id;
}

void FakeEngine::set_version(const char* text) {
    std::lock_guard<std::mutex> guard(lock_);
    // Null and "" are kept apart: with null kx_get_version returns a null pointer, with "" an
    // empty text.
    has_version_ = text != nullptr;
    version_ = text != nullptr ? text : "";
}

// Having a name here is also what turns the default answer of kx_get_task_file_name from
// kNoFileName into success.
void FakeEngine::set_task_file_name(u32 task_id, const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    file_names_[task_id] = name;
}

void FakeEngine::set_task_tcid(u32 task_id, const std::vector<u8>& cid) {
    std::lock_guard<std::mutex> guard(lock_);
    tcids_[task_id] = cid;
}

void FakeEngine::set_task_gcid(u32 task_id, const std::vector<u8>& gcid) {
    std::lock_guard<std::mutex> guard(lock_);
    gcids_[task_id] = gcid;
}

void FakeEngine::set_bt_acc_files(u32 task_id, const std::vector<u32>& indexes) {
    std::lock_guard<std::mutex> guard(lock_);
    bt_acc_files_[task_id] = indexes;
}

void FakeEngine::set_bt_file_ids(u32 task_id, u32 index, const std::vector<u8>& cid, const std::vector<u8>& gcid,
                                 u64 size) {
    std::lock_guard<std::mutex> guard(lock_);
    bt_file_ids_[{task_id, index}] = BtFileIds{cid, gcid, size};
}

void FakeEngine::set_bt_torrent(u32 task_id, const std::string& title, const std::vector<u8>& info_hash,
                                const std::vector<u32>& wanted) {
    std::lock_guard<std::mutex> guard(lock_);
    bt_torrents_[task_id] = BtTorrent{title, info_hash, wanted};
}

// Sets only the value handed out; unlike the other per-task data it has no effect on the result of
// the query.
void FakeEngine::set_magnet_seed_downloaded(u32 task_id, u32 done) {
    std::lock_guard<std::mutex> guard(lock_);
    magnet_seeds_[task_id] = done;
}

void FakeEngine::set_hsc_figures(u32 task_id, u64 bytes, u32 speed) {
    std::lock_guard<std::mutex> guard(lock_);
    hsc_figures_[task_id] = {bytes, speed};
}

void FakeEngine::set_nimbo_figures(u32 task_id, u64 bytes, u32 speed) {
    std::lock_guard<std::mutex> guard(lock_);
    nimbo_figures_[task_id] = {bytes, speed};
}

bool FakeEngine::running() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
}

// Returns a copy, so a test can walk through it while another thread goes on adding calls.
std::vector<EngineCall> FakeEngine::calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

std::vector<EngineCall> FakeEngine::calls(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<EngineCall> matching;
    for (const EngineCall& call : calls_) {
        if (call.name == name) matching.push_back(call);
    }
    return matching;
}

size_t FakeEngine::count(const std::string& name) const {
    // Takes no lock of its own, because calls() does; locking here as well would block for good.
    return calls(name).size();
}

void FakeEngine::clear_calls() {
    std::lock_guard<std::mutex> guard(lock_);
    // Forgets the record only. Scripted results, stored data, the next id and the running state
    // stay, so a test can look at one phase by itself.
    calls_.clear();
}

// The bytes are copied, so the caller's record may go afterwards, but pointers inside it are
// copied as they are and not followed.
void FakeEngine::push_snapshot(SnapshotKey key, const void* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto* bytes = static_cast<const u8*>(data);
    snapshots_[key].emplace_back(bytes, bytes + size);
}

void FakeEngine::replace_snapshot(SnapshotKey key, const void* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    const u8* bytes = static_cast<const u8*>(data);
    // Drops snapshots still waiting, so the next read sees this one and goes on seeing it: with A
    // and B pending, replacing by C gives C, C and so on.
    snapshots_[key].clear();
    snapshots_[key].emplace_back(bytes, bytes + size);
}

}  // namespace kxm_test
