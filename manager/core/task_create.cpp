// Task creation: the command entry points and the creation with its undo. Manager thread only.
#include "manager/core/task_create.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager/core/task_build.h"
#include "manager/core/task_key.h"
#include "manager/core/task_list.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_store.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"

namespace {

constexpr mode_t kFolderMode = 0755;

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The levels of a task's folder that did not exist, made one by one and removed again (deepest
// first, only while empty) when the creation fails.
class FolderMaker {
public:
    int make(const std::string& dir) {
        for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
            const std::string level = dir.substr(0, at);
            if (is_dir(level)) continue;
            if (mkdir(level.c_str(), kFolderMode) != 0 && errno != EEXIST) return errno;
            made_.push_back(level);
        }
        return SUCCESS;
    }
    void undo() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) rmdir(it->c_str());
        made_.clear();
    }

private:
    std::vector<std::string> made_;
};

// The move of a BT task's seed file into its folder under the info-hash's name. When a file of
// that name exists already, the given one is deleted, but only once the creation has succeeded.
class SeedMove {
public:
    int run(const DT_CREATE_PARAM* r, const DT_TASK_INFO* info) {
        if (info->type != DT_TASK_TYPE_BT || r->move_seed == 0) return SUCCESS;
        given_.assign(r->seed_path, r->seed_path_len);
        target_ = static_cast<const DT_BT_TASK_INFO*>(info)->seed_path;
        if (given_ == target_) return SUCCESS;
        struct stat st;
        if (stat(target_.c_str(), &st) == 0) {
            delete_given_ = true;
            return SUCCESS;
        }
        int ret = yb_rename_file(given_.c_str(), target_.c_str());
        if (ret != SUCCESS) return ret;
        moved_ = true;
        return SUCCESS;
    }
    void undo() {
        if (moved_) rename(target_.c_str(), given_.c_str());
        moved_ = false;
    }
    void finish() {
        if (delete_given_) yb_delete_file(given_.c_str());
    }

private:
    std::string given_;
    std::string target_;
    bool moved_ = false;
    bool delete_given_ = false;
};

// What a creation has done so far, undone in reverse on failure.
struct Creation {
    DT_TASK* task = nullptr;
    bool new_id = false;
    FolderMaker folders;
    SeedMove seed;
    bool row = false;
    bool mapped = false;
    bool keyed = false;
    bool name_keyed = false;

    void undo() {
        DT_TASK_INFO* info = task->info;
        if (name_keyed) dt_remove_file_name_eigenvalue(info->file_name_eigenvalue);
        if (keyed) dt_remove_task_eigenvalue(info->type, info->eigenvalue);
        if (mapped) dt_remove_task_from_map(task);
        if (row) dt_disable_task_in_file(task);
        seed.undo();
        folders.undo();
        if (new_id) dt_decrease_task_id(info->task_id);
        dt_uninit_task_info(task->info);
        dt_uninit_task(task);
    }
};

// The first state goes into the record before its row is written, so that the row holds it even
// when the program stops before the next save.
u32 first_state(const DT_CREATE_PARAM* r, DT_TASK_INFO* info) {
    if (info->type == DT_TASK_TYPE_FILE) {
        u32 now = 0;
        yb_time(&now);
        info->start_time = now;
        info->finish_time = now;
        info->state = DT_TASK_STATE_SUCCESS;
        return DT_TASK_STATE_SUCCESS;
    }
    info->state = r->create_paused ? DT_TASK_STATE_PAUSED : DT_TASK_STATE_WAITING;
    return info->state;
}

int commit(Creation& c, const DT_CREATE_PARAM* r, u32 flags) {
    DT_TASK* task = c.task;
    DT_TASK_INFO* info = task->info;
    const std::string dir = *dt_record_file_path(info);
    if (!is_dir(dir) && ((flags & DT_BUILD_MAKE_DIR) != 0 || r->check_data == 0)) {
        int ret = c.folders.make(dir);
        if (ret != SUCCESS) return ret;
    }
    int ret = c.seed.run(r, info);
    if (ret != SUCCESS) return ret;
    ret = dt_add_task_to_file(task);
    if (ret != SUCCESS) return ret;
    c.row = true;
    ret = dt_add_task_to_map(task);
    if (ret != SUCCESS) return ret;
    c.mapped = true;
    ret = dt_add_task_eigenvalue(info->type, info->eigenvalue, info->task_id);
    if (ret != SUCCESS) return ret;
    c.keyed = true;
    if (info->file_name_eigenvalue != 0 && info->type != DT_TASK_TYPE_BT_MAGNET) {
        ret = dt_add_file_name_eigenvalue(info->file_name_eigenvalue, info->task_id);
        if (ret != SUCCESS) return ret;
        c.name_keyed = true;
    }
    if (info->type != DT_TASK_TYPE_FILE) return dt_add_task_to_order_list(task);
    return SUCCESS;
}

int create(DT_CREATE_PARAM* r, u32* task_id, u32 is_remote, u32 flags) {
    if (r == nullptr || task_id == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 given_id = *task_id;
    // A given id in use would make the store update that task's row.
    if (given_id != 0 && dt_get_task_from_map(given_id) != nullptr) return ERR_ELEMENT_EXISTS;
    DT_TASK_INFO* info = nullptr;
    int ret = dt_init_task_info(r, flags, &info, nullptr);
    if (ret != SUCCESS) return yb_pass_up(ret);
    Creation c;
    ret = dt_init_task(info, &c.task);
    if (ret != SUCCESS) {
        dt_uninit_task_info(info);
        return ret;
    }
    c.new_id = given_id == 0;
    info->task_id = c.new_id ? dt_create_task_id() : given_id;
    info->is_remote = is_remote != 0;
    const u32 state = first_state(r, info);
    ret = commit(c, r, flags);
    if (ret != SUCCESS) {
        running_logger("task creation failed: %d", ret);
        c.undo();
        return yb_pass_up(ret);
    }
    c.seed.finish();
    // The notices of a new task: changed, waiting, to be reported.
    dt_set_task_state(c.task, state);
    if (info->type == DT_TASK_TYPE_FILE) dt_set_task_change(c.task, DT_CHANGE_START_TIME | DT_CHANGE_FINISH_TIME);
    *task_id = info->task_id;
    return SUCCESS;
}

int finish_param(MX_CALL_PARAM* param, int ret) {
    param->result = ret;
    return ret;
}

// The command sets' creation: {request, u32* new id, flag}; a given directory is made when
// missing, and flag 0 marks a creation from outside the box.
int create_for_command(MX_CALL_PARAM* param, DT_CREATE_PARAM* request) {
    auto* out = reinterpret_cast<u32*>(param->arg[1]);
    if (out == nullptr) return finish_param(param, ERR_INVALID_ARGUMENT);
    *out = 0;
    u32 task_id = 0;
    const u32 flags = request->dir != nullptr ? DT_BUILD_MAKE_DIR : 0;
    const int ret = create(request, &task_id, param->arg[2] == 0, flags);
    if (ret == SUCCESS) *out = task_id;
    return finish_param(param, ret);
}

}  // namespace

int dt_create_task(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    const auto* given = reinterpret_cast<const DT_CREATE_PARAM*>(param->arg[0]);
    if (given == nullptr) return finish_param(param, ERR_INVALID_ARGUMENT);
    DT_CREATE_PARAM request = *given;
    request.groupid = 0;
    request.group_name = nullptr;
    request.group_name_len = 0;
    request.group_type = 0;
    request.productid = 0;
    request.subid = 0;
    request.check_data = 0;
    // A copy: the duplicate key edits the URL in place.
    std::string url;
    if (given->url != nullptr) {
        url.assign(given->url, given->url_len);
        size_t start = 0;
        while (start < url.size() && isspace(static_cast<unsigned char>(url[start]))) ++start;
        size_t end = url.size();
        while (end > start && isspace(static_cast<unsigned char>(url[end - 1]))) --end;
        url = url.substr(start, end - start);
        request.url = &url[0];
        request.url_len = static_cast<u32>(url.size());
    }
    return create_for_command(param, &request);
}

int dt_create_shop_task(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    const auto* shop = reinterpret_cast<const DT_SHOP_CREATE_PARAM*>(param->arg[0]);
    if (shop == nullptr) return finish_param(param, ERR_INVALID_ARGUMENT);
    DT_CREATE_PARAM request{};
    request.type = DT_TASK_TYPE_URL;
    std::string url;
    if (shop->url != nullptr) {
        url.assign(shop->url, shop->url_len);
        request.url = &url[0];
        request.url_len = shop->url_len;
    }
    request.ref_url = shop->ref_url;
    request.ref_url_len = shop->ref_url_len;
    request.dir = shop->dir;
    request.dir_len = shop->dir_len;
    request.file_name = shop->file_name;
    request.file_name_len = shop->file_name_len;
    request.tcid = shop->tcid;
    request.file_size = shop->file_size;
    request.gcid = shop->gcid;
    request.groupid = shop->groupid;
    request.group_name = shop->group_name;
    request.group_name_len = shop->group_name_len;
    request.group_type = shop->group_type & 0xFF;
    request.productid = shop->productid;
    request.subid = shop->subid;
    return create_for_command(param, &request);
}

int dt_create_task_impl(DT_CREATE_PARAM* request, u32* task_id, u32 is_remote) {
    return create(request, task_id, is_remote, 0);
}
