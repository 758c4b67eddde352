// The download benches' kxm client: fetches one URL through the engine API as a P2SP task, with the
// given number of connections and mirrors (HTTP or FTP URLs of the same file, added as server
// sources), one ed2k link as an eMule task, or single-file torrents as BitTorrent tasks running at
// once, into a folder, and ends when the tasks do. The bench scripts run it beside aria2c and curl,
// beside amuled, or beside aria2c and a libtorrent client, and read its resource use from the
// rusage of the ended child.
//   kxm_fetch <url> <save folder> <file name> [connections] [mirror url ...]
//   kxm_fetch --ed2k <link> <save folder> <file name>
//   kxm_fetch --torrent <save folder> <.torrent file> <file name> [<.torrent file> <file name> ...]
// (each file name is a torrent's file under the save folder, there once its task is done).
// Exit status 0 when the file is whole, 1 on a failed task, 2 on a bad call. KXM_FETCH_SETTINGS in
// the environment adds lines to the engine's settings file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/task/data_manager.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/thread.h"

namespace {

// The data manager's status notice, which arrives as the download ends; the task snapshot that
// kx_get_task_info reads is rewritten only once a second.
std::atomic<int> g_final_status{0};

void on_status(DATA_MANAGER*, int status) { g_final_status.store(status); }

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

// Ended by a success with the file under its final name (a task renames a sub-file once its
// pieces are verified) or by the task's end in its snapshot, which is rewritten once a second.
bool wait_for_task(u32 id, const std::string& final_path, bool name_is_success) {
    TASK_INFO info{};
    for (;;) {
        if ((name_is_success || g_final_status.load() == DM_STATUS_SUCCESS) && access(final_path.c_str(), F_OK) == 0)
            return true;
        if (kx_get_task_info(id, &info) == SUCCESS && info.state != TASK_STATE_RUNNING) break;
        yb_sleep(5);
    }
    if (info.state == TASK_STATE_SUCCESS) return true;
    fprintf(stderr, "kxm_fetch: task %u ended in state %u, failure %u\n", id, info.state, info.failure_code);
    return false;
}

void end_task(u32 id) {
    kx_stop_task(id);
    kx_delete_task(id);
}

// The torrent mode: every task starts before the first is waited for.
int fetch_torrents(const std::string& path, int count, char** pairs) {
    std::vector<u32> ids;
    const u32 first_file = 0;
    int ret = SUCCESS;
    for (int i = 0; ret == SUCCESS && i + 1 < count; i += 2) {
        u32 id = 0;
        const std::string seed = pairs[i];
        ret = kx_create_new_bt_task(seed.c_str(), static_cast<u32>(seed.size()), path.c_str(),
                                    static_cast<u32>(path.size()), &first_file, 1, &id);
        if (ret == SUCCESS) ids.push_back(id);
        if (ret == SUCCESS) ret = kx_start_task(id);
    }
    bool whole = ret == SUCCESS;
    if (!whole) fail("torrent task", ret);
    for (size_t i = 0; whole && i < ids.size(); ++i) whole = wait_for_task(ids[i], path + pairs[2 * i + 1], true);
    for (u32 id : ids) end_task(id);
    return whole ? 0 : 1;
}

// The URL and ed2k modes: one task.
int fetch_one(bool ed2k, const std::string& url, const std::string& path, const std::string& name, int argc,
              char** argv) {
    const u32 connections = argc > 4 ? static_cast<u32>(strtoul(argv[4], nullptr, 10)) : 5;
    u32 id = 0;
    int ret = kx_set_max_task_connection(connections);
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
    if (ret != SUCCESS) return fail("task", ret);
    // An eMule task renames its file once every part is verified.
    const bool whole = wait_for_task(id, path + name, ed2k);
    end_task(id);
    return whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool ed2k = argc > 1 && strcmp(argv[1], "--ed2k") == 0;
    const bool torrent = argc > 1 && strcmp(argv[1], "--torrent") == 0;
    if (ed2k || torrent) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        fprintf(stderr, "usage: kxm_fetch <url> <save folder> <file name> [connections] [mirror url ...]\n"
                        "       kxm_fetch --ed2k <link> <save folder> <file name>\n"
                        "       kxm_fetch --torrent <save folder> <.torrent file> <file name> [...]\n");
        return 2;
    }
    std::string path = argv[torrent ? 1 : 2];
    if (path.empty() || path.back() != '/') path += '/';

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
    ret = kx_set_notify_kxm_scheduler(on_status);
    if (ret != SUCCESS)
        fail("status notice", ret);
    else if (torrent)
        status = fetch_torrents(path, argc - 2, argv + 2);
    else
        status = fetch_one(ed2k, argv[1], path, argv[3], argc, argv);
    kx_uninit();
    remove_settings_folder(settings);
    return status;
}
