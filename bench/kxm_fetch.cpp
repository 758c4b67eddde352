// The download benches' kxm client and the own-P2P driver: fetches one URL through the engine API
// as a P2SP task, with the given number of connections and mirrors (HTTP or FTP URLs of the same
// file, added as server sources), one file by its content id, size and GCID (the hubs name its
// sources), one ed2k link as an eMule task, or single-file torrents as BitTorrent tasks running at
// once, into a folder, and ends when the tasks do. As a
// sharing box it stops the finished task, so that the file joins the shareable-file list, and
// uploads to peers until SIGTERM or SIGINT. The bench scripts and the two-engine tests run
// it as a child and read its resource use from the rusage of the ended child.
//   kxm_fetch [options] <url> <save folder> <file name> [connections] [mirror url ...]
//   kxm_fetch [options] --gcid <hex> --size <bytes> <cid hex> <save folder> <file name>
//   kxm_fetch [options] --continue <cid hex> <save folder> <file name>
//   kxm_fetch [options] --serve
//   kxm_fetch --ed2k <link> <save folder> <file name>
//   kxm_fetch --torrent <save folder> <.torrent file> <file name> [<.torrent file> <file name> ...]
// (each file name is a torrent's file under the save folder, there once its task is done).
// Options: --settings <folder> (the engine's settings folder, kept; else a temporary one made with
// KXM_FETCH_SETTINGS added to its download.cfg), --share (after the download, stop the task and
// serve), --serve (serve the list loaded at start only), --status (progress lines while it runs).
// Serving sets the device state to charging, as an embedding program does, so that the upload
// policy allows uploading. Lines on standard output: "ports tcp=T udp=U" once the peer ports are
// bound; with --status "task state=S tcp=N udp=N servers=N peers=N connecting=N type=C
// downloaded=B ms=T" every 100 ms;
// while serving "shared" once and "upload count=N type=C speed=S" every 100 ms.
// Exit status 0 when the file is whole (or serving ended), 1 on a failed task, 2 on a bad call.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/p2p/ptl_interface.h"
#include "engine/task/data_manager.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/settings.h"
#include "platform/thread.h"

namespace {

// The data manager's status notice, which arrives as the download ends; the task snapshot that
// kx_get_task_info reads is rewritten only once a second.
std::atomic<int> g_final_status{0};
std::mutex g_status_lock;
std::condition_variable g_status_changed;

void on_status(DATA_MANAGER*, int status) {
    std::lock_guard<std::mutex> hold(g_status_lock);
    g_final_status.store(status);
    g_status_changed.notify_all();
}

// Sleeps until the next status notice or for a while: the driver is measured with the engine, and
// a tight poll of its own cost about a quarter of the CPU time of an eMule download.
void wait_for_status_notice() {
    std::unique_lock<std::mutex> hold(g_status_lock);
    g_status_changed.wait_for(hold, std::chrono::milliseconds(50));
}

int fail(const char* what, int ret) {
    fprintf(stderr, "kxm_fetch: %s: %d\n", what, ret);
    return 2;
}

struct Options {
    std::string settings;  // empty: a temporary folder
    bool share = false;
    bool serve_only = false;
    bool status = false;
    bool ed2k = false;
    bool torrent = false;
    bool by_cid = false;
    bool continue_cid = false;
    std::string gcid;
    u64 size = 0;
    std::vector<std::string> args;  // the positional arguments
};

bool parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--settings" && has_value) {
            o->settings = argv[++i];
        } else if (a == "--share") {
            o->share = true;
        } else if (a == "--serve") {
            o->serve_only = true;
        } else if (a == "--status") {
            o->status = true;
        } else if (a == "--ed2k") {
            o->ed2k = true;
        } else if (a == "--torrent") {
            o->torrent = true;
        } else if (a == "--continue") {
            o->continue_cid = true;
        } else if (a == "--gcid" && has_value) {
            o->by_cid = true;
            o->gcid = argv[++i];
        } else if (a == "--size" && has_value) {
            o->size = strtoull(argv[++i], nullptr, 10);
        } else {
            o->args.push_back(a);
        }
    }
    return o->serve_only ? o->args.empty() : o->args.size() >= 3;
}

bool hex_id(const std::string& hex, u8 out[20]) {
    if (hex.size() != 40) return false;
    for (size_t i = 0; i < 20; ++i) {
        char* end = nullptr;
        const std::string pair = hex.substr(2 * i, 2);
        out[i] = static_cast<u8>(strtoul(pair.c_str(), &end, 16));
        if (end != pair.c_str() + 2) return false;
    }
    return true;
}

// A settings folder of its own; no hub runs beside the bench, so its queries fail at once.
bool make_settings_folder(std::string* folder) {
    char pattern[] = "/tmp/kxm_fetch.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    *folder = pattern;
    FILE* f = fopen((*folder + "/download.cfg").c_str(), "w");
    if (f == nullptr) return false;
    fputs("res_query_setting.cmd_retry_times=0\n", f);
    // Settings lines to try ("data_buffer.max_block=16\n"), for experiments with the engine's sizes.
    if (const char* extra = getenv("KXM_FETCH_SETTINGS")) fputs(extra, f);
    fclose(f);
    return true;
}

void remove_settings_folder(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

struct PortsCall {
    SYNC_CALL_PARAM call;
    u16 tcp;
    u16 udp;
};

void read_ports(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<PortsCall*>(record);
    p->tcp = ptl_get_local_tcp_port();
    p->udp = ptl_get_local_udp_port();
    record->result = SUCCESS;
    tm_signal_call(record);
}

// Waits (at most 10 s) until the peer transport layer has bound both ports and prints them.
void print_ports() {
    for (int i = 0; i < 2000; ++i) {
        PortsCall p{};
        if (tm_post_function(read_ports, &p.call, &p.call.event, &p.call.result) == SUCCESS && p.tcp != 0 &&
            p.udp != 0) {
            printf("ports tcp=%u udp=%u\n", p.tcp, p.udp);
            fflush(stdout);
            return;
        }
        yb_sleep(5);
    }
    printf("ports tcp=0 udp=0\n");
    fflush(stdout);
}

u32 now_ms() {
    u32 ms = 0;
    yb_time_ms(&ms);
    return ms;
}

void print_task(const TASK_INFO& info) {
    const u32 type = info.peer_pipe_info.count > 0 ? info.peer_pipe_info.pipes[0].connect_type : 0;
    u32 peers = 0;
    for (u32 n : info.peer_resource_counts) peers += n;
    printf("task state=%u tcp=%u udp=%u servers=%u peers=%u connecting=%u type=%u downloaded=%llu ms=%u\n",
           info.state, info.tcp_peer_pipes, info.udp_peer_pipes, info.working_server_pipes + info.connecting_server_pipes,
           peers, info.connecting_peer_pipes, type, static_cast<unsigned long long>(info.downloaded_bytes),
           now_ms());
    fflush(stdout);
}

std::atomic<int> g_stop{0};

void on_stop_signal(int) { g_stop.store(1); }

// Uploads until SIGTERM or SIGINT, telling what the upload manager's snapshot holds.
void serve() {
    struct sigaction stop{};
    stop.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    printf("shared\n");
    fflush(stdout);
    while (g_stop.load() == 0) {
        yb_sleep(100);
        UPLOAD_PIPE_INFO_ARRAY pipes{};
        if (kx_get_upload_pipe_info(&pipes) != SUCCESS) continue;
        const UPLOAD_PIPE_INFO* first = pipes.count > 0 ? &pipes.pipes[0] : nullptr;
        printf("upload count=%u type=%u speed=%u\n", pipes.count, first != nullptr ? first->connect_type : 0,
               first != nullptr ? first->upload_speed : 0);
        fflush(stdout);
    }
}

int create_task(const Options& o, const std::string& path, u32* id) {
    const std::string& first = o.args[0];
    const std::string& name = o.args[2];
    const u32 path_len = static_cast<u32>(path.size()), name_len = static_cast<u32>(name.size());
    if (o.ed2k)
        return kx_create_emule_task(first.c_str(), static_cast<u32>(first.size()), path.c_str(), path_len,
                                    name.c_str(), name_len, id);
    if (o.by_cid || o.continue_cid) {
        u8 cid[20], gcid[20];
        if (!hex_id(first, cid) || (o.by_cid && !hex_id(o.gcid, gcid))) return 4112;  // the engine API's bad-argument code
        if (o.continue_cid) return kx_create_continue_task_by_tcid(cid, name.c_str(), name_len, path.c_str(), path_len, id);
        return kx_create_task_by_tcid_file_size_gcid(cid, o.size, gcid, name.c_str(), name_len, path.c_str(), path_len,
                                                     id);
    }
    return kx_create_new_task_by_url(first.c_str(), static_cast<u32>(first.size()), nullptr, 0, nullptr, 0,
                                     path.c_str(), path_len, name.c_str(), name_len, id);
}

// Runs the task to its end; 0 when the file is whole, else 1.
int run_task(const Options& o, u32 id, const std::string& final_path) {
    // Whichever comes first: the notice of success with the file under its final name (eMule and
    // BitTorrent tasks rename a file once its parts or pieces are verified), or the task's end in
    // its snapshot.
    const bool name_is_success = o.ed2k || o.torrent;
    TASK_INFO info{};
    int looks = 0;
    for (;;) {
        if ((name_is_success || g_final_status.load() == DM_STATUS_SUCCESS) && access(final_path.c_str(), F_OK) == 0) {
            info.state = TASK_STATE_SUCCESS;
            break;
        }
        const int ret = kx_get_task_info(id, &info);
        if (o.status && ++looks % 20 == 0 && ret == SUCCESS) print_task(info);
        if (ret == SUCCESS && info.state != TASK_STATE_RUNNING) break;
        // Progress lines come every 100 ms; otherwise the driver sleeps until the next notice.
        if (o.status)
            yb_sleep(5);
        else
            wait_for_status_notice();
    }
    if (o.status) print_task(info);
    if (info.state == TASK_STATE_SUCCESS) return 0;
    fprintf(stderr, "kxm_fetch: task %u ended in state %u, failure %u\n", id, info.state, info.failure_code);
    return 1;
}

// The torrent mode: every task starts before the first is waited for.
int fetch_torrents(const Options& o, std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    std::vector<u32> ids;
    const u32 first_file = 0;
    int ret = kx_set_notify_kxm_scheduler(on_status);
    for (size_t i = 1; ret == SUCCESS && i + 1 < o.args.size(); i += 2) {
        u32 id = 0;
        const std::string& seed = o.args[i];
        ret = kx_create_new_bt_task(seed.c_str(), static_cast<u32>(seed.size()), path.c_str(),
                                    static_cast<u32>(path.size()), &first_file, 1, &id);
        if (ret == SUCCESS) ids.push_back(id);
        if (ret == SUCCESS) ret = kx_start_task(id);
    }
    bool whole = ret == SUCCESS;
    if (!whole) fail("torrent task", ret);
    for (size_t i = 0; whole && i < ids.size(); ++i) whole = run_task(o, ids[i], path + o.args[2 * i + 2]) == 0;
    for (u32 id : ids) {
        kx_stop_task(id);
        kx_delete_task(id);
    }
    return whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, &o)) {
        fprintf(stderr, "usage: kxm_fetch [options] <url> <save folder> <file name> [connections] [mirror url ...]\n"
                        "       kxm_fetch [options] --gcid <hex> --size <bytes> <cid hex> <save folder> <file name>\n"
                        "       kxm_fetch [options] --continue <cid hex> <save folder> <file name>\n"
                        "       kxm_fetch [options] --serve\n"
                        "       kxm_fetch --ed2k <link> <save folder> <file name>\n"
                        "       kxm_fetch --torrent <save folder> <.torrent file> <file name> [...]\n"
                        "options: --settings <folder>, --share, --status\n");
        return 2;
    }
    const bool serving = o.share || o.serve_only;
    const bool own_settings = o.settings.empty();
    if (own_settings && !make_settings_folder(&o.settings)) return fail("settings folder", -1);
    // A box on its charger may upload (the upload policy reads the device state).
    if (serving) yb_set_charge_status(1);
    int ret = setting_cfg_dir(o.settings.c_str());
    if (ret == SUCCESS) ret = kx_set_log_conf_path((o.settings + "/log.conf").c_str());
    if (ret == SUCCESS) ret = kx_init(nullptr);
    if (ret != SUCCESS) {
        if (own_settings) remove_settings_folder(o.settings);
        return fail("engine start", ret);
    }
    print_ports();
    int status = 2;
    if (o.serve_only) {
        serve();
        status = 0;
    } else if (o.torrent) {
        status = fetch_torrents(o, o.args[0]);
    } else {
        std::string path = o.args[1];
        if (path.empty() || path.back() != '/') path += '/';
        const u32 connections = o.args.size() > 3 ? static_cast<u32>(strtoul(o.args[3].c_str(), nullptr, 10)) : 5;
        u32 id = 0;
        // An eMule task keeps the engine's own pipe limit, as the kxm program does: each of its
        // sources is one connection, and the bench's sharers are more than the P2SP default here.
        ret = o.ed2k ? SUCCESS : kx_set_max_task_connection(connections);
        if (ret == SUCCESS) ret = kx_set_notify_kxm_scheduler(on_status);
        if (ret == SUCCESS) ret = create_task(o, path, &id);
        for (size_t i = 4; ret == SUCCESS && i < o.args.size(); ++i) {
            KX_TASK_RESOURCE mirror{};
            mirror.kind = KX_TASK_RESOURCE_SERVER;
            mirror.file_index = 0xFFFFFFFFu;
            mirror.server.level = 1;
            mirror.server.url = o.args[i].c_str();
            mirror.server.url_len = static_cast<u32>(o.args[i].size());
            ret = kx_add_task_resource(id, &mirror);
        }
        if (ret == SUCCESS) ret = kx_start_task(id);
        if (ret != SUCCESS) {
            fail("task", ret);
        } else {
            status = run_task(o, id, path + o.args[2]);
            // Only a task the engine itself counts as finished joins the list at its stop: the
            // notice may come a second before the task's state says so.
            TASK_INFO info{};
            while (status == 0 && o.share && kx_get_task_info(id, &info) == SUCCESS && info.state == TASK_STATE_RUNNING)
                yb_sleep(20);
            // A stopped finished task joins the shareable-file list; a deleted one would leave it.
            kx_stop_task(id);
            if (status == 0 && o.share) {
                serve();
            } else if (!o.share) {
                kx_delete_task(id);
            }
        }
    }
    kx_uninit();
    if (own_settings) remove_settings_folder(o.settings);
    return status;
}
