// System, binding and settings commands of the JSON command set.

#include "manager/local/mc_system_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include "manager/cloud/bl_login.h"
#include "manager/cloud/rc_client.h"
#include "manager/cloud/rc_queries.h"
#include "manager/core/disk_detector.h"
#include "manager/core/mx_connection.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_runtime.h"
#include "manager/core/mx_settings.h"
#include "manager/local/mc_command.h"
#include "manager/local/mc_manager_calls.h"
#include "platform/cid.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/formatter.h"
#include "platform/log.h"
#include "platform/version.h"

namespace {

// Shared by the setter of command 13 and the getter of command 14, so the two must keep using the
// same key.
constexpr char kAutoGreenChannelKey[] = "system.auto_green_channel";
constexpr char kEverBoundKey[] = "system.is_box_ever_binded";
// Appended to mx_runtime_dir() with no separator added, so it counts on that text ending in a
// slash.
constexpr char kSubtitleDir[] = "subtitleinfo/";
// The minutes of a day, 24 * 60. It is the inclusive upper bound for both ends of the plan and the
// end reported when none is stored.
constexpr u32 kPlanMinutes = 1440;
constexpr int kDiskUsable = 1;  // dd_get_current_stat: at least one disk linked
// The probe: the running program's own file as its fixed test file.
constexpr char kProbeFile[] = "/proc/self/exe";
// Without the content id the filled line takes at most 103 characters: 14 for the path, 10 for the
// largest u32 time, 5 for the number and 74 fixed ones. The 200-byte buffer thus leaves 96 for the
// id plus the terminator; recount when changing the format or the path.
constexpr char kProbeFormat[] =
    "GET /kxm_notify?json_value={\"11\":[\"%s\",%u,\"%s\",%llu]}&callback=callback HTTP/1.1\r\n\r\n";
constexpr unsigned long long kProbeNumber = 11111;
constexpr int kProbeTextSize = 200;
constexpr int kProbeTimeoutSeconds = 1;

u16 g_probe_port = 0;  // test seam; 0 is MC_PROBE_PORT

// What both system-information commands report of the binding.
struct BindInfo {
    // The zeroed defaults are what gets reported when the remote control fills nothing in. Each
    // text has one byte beyond its room for the terminator.
    int bind_ok = 0;
    char key[RC_ACTIVE_KEY_ROOM + 1] = {};
    u64 user_id = 0;
    char name[RC_USER_NAME_ROOM + 1] = {};
};

// The result of rc_get_bind_info is not looked at. The last byte of each text is set to zero
// afterwards, so both can be added to a reply as strings even if the call used the whole room.
BindInfo read_bind_info() {
    BindInfo info;
    rc_get_bind_info(&info.bind_ok, info.key, &info.user_id, info.name);
    info.key[RC_ACTIVE_KEY_ROOM] = '\0';
    info.name[RC_USER_NAME_ROOM] = '\0';
    return info;
}

// Starts from 0 and ignores the getter's result, so 0 is the answer when the getter leaves the
// value alone.
int read_bool(const char* key) {
    int value = 0;
    mx_settings_get_bool_item(key, &value);
    return value;
}

// Folds the detector's states into a flag: kDiskUsable gives 1 and every other state 0.
int disk_state() {
    return dd_get_current_stat() == kDiskUsable ? 1 : 0;
}

// Clears the buffer and offers one byte less than its size, so the last byte stays zero. Callers
// may therefore print the text even when they ignore the returned code.
int version_text(char* out) {
    memset(out, 0, MC_VERSION_SIZE);
    return yb_get_version_new(out, MC_VERSION_SIZE - 1);
}

int answer(int code, char* reply, u32* size) {
    return mc_return_json_result(code, reply, size);
}

// Declared early because mc_test calls it. The definition at the end of the file belongs to the
// same unnamed namespace.
void send_probe();

}  // namespace

// The argument is only checked for being a string; its text goes nowhere.
int mc_print_log(MC_JSON* args, char* reply, u32* size) {
    const char* text = nullptr;
    const int ret = mc_arg_string(args, 0, &text);
    return answer(ret, reply, size);
}

// Clients read the values by position, so a value that cannot be had is replaced by an empty one
// and never left out. The order differs from command 26: the disk state is at index 8 here and at
// index 4 there.
int mc_get_system_info(MC_JSON* /*args*/, char* reply, u32* size) {
    const MC_MANAGER_CALLS* calls = mc_manager_calls();
    const BindInfo bind = read_bind_info();
    char peer_id[RC_PEER_ID_SIZE + 1] = {};
    u32 peer_id_length = 0;
    if (rc_get_peerid(peer_id, &peer_id_length) != SUCCESS) peer_id[0] = '\0';
    return McReply()
        .add(calls->mx_is_net_ok())
        .add(bind.bind_ok)
        .add(bind.key)
        .add(peer_id)
        .add_u64(bind.user_id)
        .add(bind.name)
        .add(calls->mx_is_multi_disk())
        .add(disk_state())
        .add(0)  // the two places that hold no data in this design; clients index past them
        .add("")
        .add(read_bool(kEverBoundKey))
        .add(rc_is_vod_forbidden())
        .write(reply, size);
}

int mc_free_remote_control_bind(MC_JSON* /*args*/, char* reply, u32* size) {
    return answer(rc_box_unbind_req(), reply, size);
}

// Hands rc_box_bind_user to the login as its callback, so the reply only tells how starting the
// login went, not whether the box was bound.
int mc_box_login(MC_JSON* args, char* reply, u32* size) {
    const char* name = nullptr;
    const char* password = nullptr;
    int ret = mc_arg_string(args, 0, &name);
    if (ret == SUCCESS) ret = mc_arg_string(args, 1, &password);
    if (ret != SUCCESS) return answer(ret, reply, size);
    return answer(bl_query_userid(name, password, rc_box_bind_user), reply, size);
}

int mc_set_auto_start_green_channel(MC_JSON* args, char* reply, u32* size) {
    i32 flag = 0;
    const int ret = mc_arg_int(args, 0, &flag);
    if (ret != SUCCESS) return answer(ret, reply, size);
    mx_settings_set_bool_item(kAutoGreenChannelKey, flag);  // the setter saves the file
    // Raised after the setting is stored, so that a keep-alive prompted by it finds the new flag.
    mc_manager_calls()->mx_set_need_update_keepalive(1);
    return answer(SUCCESS, reply, size);
}

int mc_get_auto_start_green_channel(MC_JSON* /*args*/, char* reply, u32* size) {
    return McReply().add(read_bool(kAutoGreenChannelKey)).write(reply, size);
}

int mc_box_unlogin(MC_JSON* /*args*/, char* reply, u32* size) {
    return answer(SUCCESS, reply, size);
}

int mc_get_system_info_ex(MC_JSON* /*args*/, char* reply, u32* size) {
    const MC_MANAGER_CALLS* calls = mc_manager_calls();
    char version[MC_VERSION_SIZE];
    const int ret = version_text(version);
    // Unlike command 38, this one gives up with the error code when the version cannot be read.
    if (ret != SUCCESS) return answer(ret, reply, size);
    const BindInfo bind = read_bind_info();
    return McReply()
        .add(calls->mx_is_net_ok())
        .add(bind.bind_ok)
        .add(bind.key)
        .add(disk_state())
        .add(version)
        .add(bind.name)
        .add(read_bool(kEverBoundKey))
        .write(reply, size);
}

int mc_set_speed_limit(MC_JSON* args, char* reply, u32* size) {
    i32 download = 0;
    i32 upload = 0;
    i32 mode = 0;
    int ret = mc_arg_int(args, 0, &download);
    if (ret == SUCCESS) ret = mc_arg_int(args, 1, &upload);
    if (ret == SUCCESS) ret = mc_arg_int(args, 2, &mode);
    // The engine call takes the mode first, while the command carries it last. It is reached only
    // when all three arguments were read.
    if (ret == SUCCESS) ret = mc_manager_calls()->mx_set_limit_speed(mode, download, upload);
    return answer(ret, reply, size);
}

int mc_get_speed_limit(MC_JSON* /*args*/, char* reply, u32* size) {
    const MC_MANAGER_CALLS* calls = mc_manager_calls();
    // -1 stands for "no limit set" and survives when a getter stores nothing.
    int auto_down = -1;
    int manual_down = -1;
    int auto_up = -1;
    int manual_up = -1;
    calls->mx_get_current_downspeed_limit_auto(&auto_down);
    calls->mx_get_current_downspeed_limit_manual(&manual_down);
    calls->mx_get_current_upspeed_limit_auto(&auto_up);
    calls->mx_get_current_upspeed_limit_manual(&manual_up);
    return McReply().add_pair(auto_down, manual_down).add_pair(auto_up, manual_up).write(reply, size);
}

int mc_get_subtitle_file(MC_JSON* /*args*/, char* reply, u32* size) {
    return answer(SUCCESS, reply, size);
}

int mc_is_subtitle_downloaded(MC_JSON* /*args*/, char* reply, u32* size) {
    return answer(SUCCESS, reply, size);
}

int mc_down_subtitle_cmd(MC_JSON* /*args*/, char* reply, u32* size) {
    return answer(SUCCESS, reply, size);
}

int mc_set_max_running_task_num(MC_JSON* args, char* reply, u32* size) {
    const MC_MANAGER_CALLS* calls = mc_manager_calls();
    i32 limit = 0;
    const int ret = mc_arg_int(args, 0, &limit);
    if (ret != SUCCESS) return answer(ret, reply, size);
    // The range is tested before the task list, so a limit of 16 is answered 1624 even while the
    // list is not loaded.
    if (limit < 1 || limit > MC_MAX_RUNNING_TASKS) return answer(MC_ERR_OUT_OF_RANGE, reply, size);
    if (!calls->dt_is_task_list_loaded()) return answer(MC_ERR_TASK_LIST_DOWN, reply, size);
    const int stored = calls->mx_set_max_tasks(static_cast<u32>(limit));
    // Clients take [ 0 ] for success whatever happened; the log at least keeps the failure.
    if (stored != SUCCESS) logger_printf("mc_set_max_running_task_num: storing %d failed: %d\n", limit, stored);
    calls->mx_set_need_update_keepalive(1);
    // An empty McReply instead of answer(), matching the [ 0 ] spelling the header gives for
    // commands 36 and 40.
    return McReply().write(reply, size);
}

int mc_get_max_running_task_num(MC_JSON* /*args*/, char* reply, u32* size) {
    u32 limit = MC_DEFAULT_MAX_TASKS;
    mc_manager_calls()->mx_get_max_tasks(&limit);
    return McReply().add(static_cast<i32>(limit)).write(reply, size);
}

int mc_get_version_info(MC_JSON* /*args*/, char* reply, u32* size) {
    char partner[MC_PARTNER_ID_SIZE] = {};
    get_partner_id(partner, MC_PARTNER_ID_SIZE - 1);
    char version[MC_VERSION_SIZE];
    // The result can be ignored because version_text clears the buffer first; the reply keeps its
    // three places either way.
    version_text(version);
    return McReply().add(partner).add(version).write(reply, size);
}

int mc_get_subtitle_candidate_cmd(MC_JSON* args, char* reply, u32* size) {
    const char* path = nullptr;
    const int ret = mc_arg_string(args, 0, &path);
    if (ret != SUCCESS) return answer(ret, reply, size);
    const std::string dir = std::string(mx_runtime_dir()) + kSubtitleDir;
    // The path argument is checked but not used. The result of making the folder does not reach
    // the reply.
    if (!yb_dir_exist(dir.c_str())) yb_mkdir(dir.c_str());
    return McReply().write(reply, size);
}

int mc_set_plan_speed_limit(MC_JSON* args, char* reply, u32* size) {
    const MC_MANAGER_CALLS* calls = mc_manager_calls();
    // All four values are read and checked before anything is stored, so a refused command leaves
    // the old plan and limits in place.
    i32 values[4] = {};
    for (u32 i = 0; i < 4; ++i) {
        const int ret = mc_arg_int(args, i, &values[i]);
        if (ret != SUCCESS) return answer(ret, reply, size);
    }
    const i32 download = values[0];
    const i32 upload = values[1];
    // Read as unsigned so that one upper bound also catches negatives: -1 becomes 4294967295,
    // which is above 1440.
    const u32 start = static_cast<u32>(values[2]);
    const u32 end = static_cast<u32>(values[3]);
    // 1440 itself is accepted. The order of the two minutes is not tested here, so 1320 to 360
    // passes.
    if (download == 0 || upload == 0 || start > kPlanMinutes || end > kPlanMinutes) {
        return answer(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    // Must come before the next test, which asks whether the current minute lies in the window
    // just stored.
    calls->mx_set_speed_limit_time(start, end);
    int ret = SUCCESS;
    if (calls->mx_is_currenttime_need_speed_limit()) ret = ikx_set_limit_speed(download, upload);
    // The manual limits are stored whether or not the window is active and whatever the engine
    // answered; only the reply carries the engine's code.
    calls->mx_set_current_downspeed_limit_manual(download);
    calls->mx_set_current_upspeed_limit_manual(upload);
    calls->mx_set_need_update_keepalive(1);
    return answer(ret, reply, size);
}

int mc_get_plan_speed_limit(MC_JSON* /*args*/, char* reply, u32* size) {
    const MC_MANAGER_CALLS* calls = mc_manager_calls();
    int download = -1;
    int upload = -1;
    // With nothing stored the plan reads as the whole day, 0 to 1440, with -1 for both limits.
    u32 start = 0;
    u32 end = kPlanMinutes;
    calls->mx_get_current_downspeed_limit_manual(&download);
    calls->mx_get_current_upspeed_limit_manual(&upload);
    calls->mx_get_speed_limit_time(&start, &end);
    return McReply()
        .add(download)
        .add(upload)
        .add(static_cast<i32>(start))
        .add(static_cast<i32>(end))
        .write(reply, size);
}

int mc_test(MC_JSON* /*args*/, char* reply, u32* size) {
    send_probe();
    return answer(SUCCESS, reply, size);
}

void mc_test_set_probe_port_for_test(u16 port) {
    g_probe_port = port;
}

namespace {

// One line to the local listener: connect, send, close; every failure just ends it.
void send_probe() {
    char cid[CID_HEX_LENGTH + 1] = {};
    // A failed content id becomes an empty string, and the line is sent all the same.
    if (yb_calc_file_cid(kProbeFile, cid) != SUCCESS) cid[0] = '\0';
    u32 now = 0;
    yb_time(&now);
    char text[kProbeTextSize];
    yb_snprintf(text, sizeof text, kProbeFormat, kProbeFile, now, cid, kProbeNumber);

    MX_SOCKET_HANDLE* handle = mx_create_sock_handle(MX_SOCKET_TCP);
    if (handle == nullptr) return;
    const timeval timeout{kProbeTimeoutSeconds, 0};
    // Set before connecting because on Linux the send timeout also bounds a blocking connect.
    // Without it a listener that does not respond could hold up the manager thread much longer.
    setsockopt(handle->fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const u16 port = g_probe_port != 0 ? g_probe_port : static_cast<u16>(MC_PROBE_PORT);
    // Address and port are both passed in network byte order.
    if (mx_handle_connect(handle, htonl(INADDR_LOOPBACK), htons(port)) == SUCCESS) {
        mx_handle_send(handle, text, static_cast<u32>(strlen(text)));
    }
    // Reached whether or not the connect and the send worked, so the handle is closed on every
    // path that created it.
    mx_close_handle(handle);
}

}  // namespace
