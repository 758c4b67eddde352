// The download benches' kxm client: fetches one URL through the engine API as a P2SP task, with the
// given number of connections and mirrors (HTTP or FTP URLs of the same file, added as server
// sources), or one ed2k link as an eMule task, into a folder, and ends when the task does. The bench
// scripts run it beside aria2c and curl, or beside amuled, and read its resource use from the
// rusage of the ended child.
//   kxm_fetch <url> <save folder> <file name> [connections] [mirror url ...]
//   kxm_fetch --ed2k <link> <save folder> <file name>
// Exit status 0 when the file is whole, 1 on a failed task, 2 on a bad call. KXM_FETCH_SETTINGS in
// the environment adds lines to the engine's settings file.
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

#include "engine/task/data_manager.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/errors.h"
#include "platform/settings.h"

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

}  // namespace

int main(int argc, char** argv) {
    const bool ed2k = argc > 1 && strcmp(argv[1], "--ed2k") == 0;
    if (ed2k) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        fprintf(stderr, "usage: kxm_fetch <url> <save folder> <file name> [connections] [mirror url ...]\n"
                        "       kxm_fetch --ed2k <link> <save folder> <file name>\n");
        return 2;
    }
    const std::string url = argv[1];
    std::string path = argv[2];
    if (path.empty() || path.back() != '/') path += '/';
    const std::string name = argv[3];
    const u32 connections = argc > 4 ? static_cast<u32>(strtoul(argv[4], nullptr, 10)) : 5;

    std::string settings;
    if (!make_settings_folder(&settings)) return fail("settings folder", -1);
    int ret = setting_cfg_dir(settings.c_str());
    if (ret == SUCCESS) ret = kx_set_log_conf_path((settings + "/log.conf").c_str());
    if (ret == SUCCESS) ret = kx_init(nullptr);
    if (ret != SUCCESS) {
        remove_settings_folder(settings);
        return fail("engine start", ret);
    }
    int status = 2;
    u32 id = 0;
    // An eMule task keeps the engine's own pipe limit, as the kxm program does: each of its sources
    // is one connection, and the bench's sharers are more than the P2SP default here.
    ret = ed2k ? SUCCESS : kx_set_max_task_connection(connections);
    if (ret == SUCCESS) ret = kx_set_notify_kxm_scheduler(on_status);
    if (ret == SUCCESS && ed2k)
        ret = kx_create_emule_task(url.c_str(), static_cast<u32>(url.size()), path.c_str(),
                                   static_cast<u32>(path.size()), name.c_str(), static_cast<u32>(name.size()), &id);
    else if (ret == SUCCESS)
        ret = kx_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0,
                                        path.c_str(), static_cast<u32>(path.size()), name.c_str(),
                                        static_cast<u32>(name.size()), &id);
    for (int i = 5; ret == SUCCESS && i < argc; ++i) {
        KX_TASK_RESOURCE mirror{};
        mirror.kind = KX_TASK_RESOURCE_SERVER;
        mirror.file_index = 0xFFFFFFFFu;
        mirror.server.level = 1;
        mirror.server.url = argv[i];
        mirror.server.url_len = static_cast<u32>(strlen(argv[i]));
        ret = kx_add_task_resource(id, &mirror);
    }
    if (ret == SUCCESS) ret = kx_start_task(id);
    if (ret != SUCCESS) {
        fail("task", ret);
    } else {
        // Whichever comes first: the notice of success with the file under its final name (an
        // eMule task renames its file once every part is verified), or the task's end in its
        // snapshot.
        const std::string final_path = path + name;
        TASK_INFO info{};
        for (;;) {
            if ((ed2k || g_final_status.load() == DM_STATUS_SUCCESS) && access(final_path.c_str(), F_OK) == 0) {
                info.state = TASK_STATE_SUCCESS;
                break;
            }
            ret = kx_get_task_info(id, &info);
            if (ret == SUCCESS && info.state != TASK_STATE_RUNNING) break;
            wait_for_status_notice();
        }
        status = info.state == TASK_STATE_SUCCESS ? 0 : 1;
        if (status != 0) fprintf(stderr, "kxm_fetch: task ended in state %u, failure %u\n", info.state, info.failure_code);
        kx_stop_task(id);
        kx_delete_task(id);
    }
    kx_uninit();
    remove_settings_folder(settings);
    return status;
}
