// Embedded-device statistics reports: each builder gathers its texts, declares the fixed part of its
// report plus the bytes of its L + x values, writes the fields in their order and commits the
// request to the embedded-statistics device. Engine thread only.

#include "engine/hub/reporter_embed.h"

#include <initializer_list>

#include "async/speed_limiter.h"
#include "engine/connect/connect_manager.h"
#include "engine/core/file_info.h"
#include "engine/core/task.h"
#include "engine/hub/reporter_device.h"
#include "engine/hub/reporter_errors.h"
#include "engine/hub/reporter_frame.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/peer_id.h"
#include "platform/string_util.h"
#include "platform/url.h"
#include "platform/version.h"

namespace {

// Fixed parts: the bytes after the 28-byte head that are not contents of L + x values.
enum : u32 {
    kFixed2101 = 60,
    kFixed2103 = 44,
    kFixed2105 = 80,
    kFixed2107 = 72,
    kFixed2109 = 92,
    kFixed3101 = 28,  // and 4 per list entry sent
    kFixed4101 = 48,
    kFixed5101 = 468,
    kFixed5103 = 88,
    kFixed5105 = 472,
    kFixed5107 = 456,
};

enum : u32 {
    kVersionMax = 63,
    kPartnerMax = 15,
    kP2spNameMax = 1016,
    kTorrentTextMax = 1024,  // title and sub-file name
    kEmuleNameMax = 1024,
    kOsMax = 63,
    kDnsListAMax = 3,
    kDnsListBMax = 12,
    kFileReportWords = 18,  // the first 17 go into every stop report, the 18th into 5101 only
    kFileReportSent = 17,
    kPlayHead = 6,          // play statistics 1-6, then 7-17 later in the report
};
static_assert(sizeof(FILE_REPORT_PARA) == kFileReportWords * sizeof(u64), "18 u64 counters");
static_assert(sizeof(CM_REPORT_COUNTERS) == EMB_CM_REPORT_COUNT * sizeof(u32), "22 u32 counters");

// An L + x value: u32 length, then the bytes.
struct Field {
    const void* data = nullptr;
    u32 length = 0;
};

Field text_field(const char* text, u32 max) {
    if (text == nullptr) return Field{};
    u32 length = yb_strlen(text);
    if (length > max) length = yb_get_sub_utf8_str_len(text, max);
    return Field{text, length};
}
Field bytes_field(const void* data, u32 length, u32 max) {
    if (data == nullptr) return Field{};
    return Field{data, length > max ? max : length};
}
Field id_field(u8 valid, const u8* id) { return valid ? Field{id, EMB_ID_SIZE} : Field{}; }

// Version, partner id and peer id, and the local address some reports add.
struct Identity {
    HUB_IDENTITY hub;
    char version[kVersionMax + 1] = {};
    Field fields[3];
};
void read_identity(Identity* id) {
    hub_get_identity(&id->hub);
    yb_get_version_new(id->version, kVersionMax);
    id->fields[0] = text_field(id->version, kVersionMax);
    id->fields[1] = text_field(id->hub.partner_id, kPartnerMax);
    id->fields[2] = text_field(id->hub.peer_id, PEER_ID_LEN);
}

// A URL as the reports send it: without user name and password; empty when absent or unreadable.
struct UrlText {
    char text[FILE_INFO_URL_SIZE] = {};
    Field field;
};
void noauth_url(const char* url, UrlText* out) {
    out->field = Field{};
    if (url == nullptr || url[0] == '\0') return;
    if (url_object_to_noauth_string(url, out->text, sizeof(out->text)) < 0) {
        out->text[0] = '\0';
        return;
    }
    out->field = text_field(out->text, FILE_INFO_URL_SIZE - 1);
}

struct LocalIp {
    char text[16] = {};
    Field field;
};
void format_local_ip(u32 address, LocalIp* ip) {
    const u8* b = reinterpret_cast<const u8*>(&address);  // network order: the first byte is the first number
    yb_snprintf(ip->text, sizeof(ip->text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    ip->field = text_field(ip->text, sizeof(ip->text) - 1);
}

u32 length_of(std::initializer_list<Field> fields) {
    u32 sum = 0;
    for (const Field& f : fields) sum += f.length;
    return sum;
}

u32 duration_of(u32 start_time, u32 last_running_time) {
    const i64 elapsed = static_cast<i64>(last_running_time) - static_cast<i64>(start_time);
    return elapsed > 0 ? static_cast<u32>(elapsed) : 0;
}
// Bytes per second over the duration in 64 bits, its low 32 bits sent.
u32 average_speed(std::initializer_list<u64> counters, u32 duration) {
    if (duration == 0) return 0;
    u64 sum = 0;
    for (u64 c : counters) sum += c;
    return static_cast<u32>(sum / duration);
}
// 0 stopped while running, 1 after success, 2 after failure.
u32 stop_state_of(u32 state) {
    if (state == TASK_STATE_PLAY_COMPLETE || state == TASK_STATE_SUCCESS) return 1;
    if (state == TASK_STATE_FAILED) return 2;
    return 0;
}
u32 create_kind_of(const EMB_P2SP_TASK* task) {
    const u32 mode = task->query_mode;
    return (mode == 2 || mode == 3) && task->url_carries_ids ? mode + 2 : mode;
}
bool made_from_url(const EMB_P2SP_TASK* task) { return task->query_mode == 0 || task->query_mode == 1; }

// The computed GCID, else the server hub's.
Field gcid_field(const EMB_CONTENT_IDS& ids) {
    if (ids.calc_gcid_valid) return Field{ids.calc_gcid, EMB_ID_SIZE};
    return id_field(ids.shub_gcid_valid, ids.shub_gcid);
}

// One report being written: begun once its fields' length is known, committed to the embedded
// device. A field that does not fit, or a shortfall at the end, fails the commit with 16411.
class EmbPacket {
public:
    explicit EmbPacket(u32 cmd_code) : cmd_code_(cmd_code) {}
    ~EmbPacket() { hub_request_free(&request_); }
    EmbPacket(const EmbPacket&) = delete;
    EmbPacket& operator=(const EmbPacket&) = delete;

    int begin(u32 fields_length) {
        seq_ = reporter_next_seq();
        return emb_report_request_begin(cmd_code_, seq_, fields_length, &request_);
    }
    void u32v(u32 value) { writer_.put_u32(value); }
    void u64v(u64 value) { writer_.put_u64(value); }
    void field(const Field& f) { writer_.put_text(f.data, f.length); }
    void fields(std::initializer_list<Field> list) {
        for (const Field& f : list) field(f);
    }
    // count values, zeros for a null array.
    void u32s(const u32* values, u32 count) {
        for (u32 i = 0; i < count; ++i) u32v(values != nullptr ? values[i] : 0);
    }
    void play(const VOD_PLAY_STATS* play, u32 first, u32 count) {
        u32s(play != nullptr ? play->values + first : nullptr, count);
    }
    // What the three stop reports end with: play statistics 7-17, the file's 17 report counters,
    // the connect manager's 22 (zeros without them), the task's hub statistics and a 0.
    void stop_tail(const VOD_PLAY_STATS* stats, const FILE_REPORT_PARA* report, const CM_REPORT_COUNTERS* cm,
                   const u32* hub_stats) {
        play(stats, kPlayHead, VOD_PLAY_STATS_COUNT - kPlayHead);
        u64 words[kFileReportWords];
        yb_memcpy(words, report, sizeof(words));
        for (u32 i = 0; i < kFileReportSent; ++i) u64v(words[i]);
        u32 counters[EMB_CM_REPORT_COUNT] = {};
        if (cm != nullptr) yb_memcpy(counters, cm, sizeof(counters));
        u32s(counters, EMB_CM_REPORT_COUNT);
        u32s(hub_stats, EMB_HUB_STATS_COUNT);
        u32v(0);
    }
    int commit() {
        if (!writer_.ok() || emb_report_request_finish(&request_) != SUCCESS) {
            hub_request_free(&request_);
            return REPORTER_ERR_EMB_LENGTH;
        }
        REPORTER_DEVICE* device = reporter_get_device(REPORTER_KIND_EMBED_HUB);
        if (device == nullptr) return ERR_INVALID_ARGUMENT;
        int ret = reporter_commit_cmd(device, cmd_code_, request_.buffer, request_.length, nullptr, seq_);
        if (ret != SUCCESS) return ret;
        request_ = HUB_REQUEST{};  // the device owns it now
        return SUCCESS;
    }

private:
    u32 cmd_code_;
    u32 seq_ = 0;
    HUB_REQUEST request_ = {};
    HubFieldWriter writer_{&request_};
};

// The head the three P2SP reports share: identity, create kind, URL, referrer, CID, GCID, file
// size, block size and final name; each report chooses its CID and GCID.
struct P2spHead {
    Identity id;
    UrlText url;
    UrlText referrer;
    Field cid;
    Field gcid;
    Field name;
    u32 length() const {
        return length_of({id.fields[0], id.fields[1], id.fields[2], url.field, referrer.field, cid, gcid, name});
    }
};
void read_p2sp_head(const EMB_P2SP_TASK* task, const Field& cid, const Field& gcid, P2spHead* head) {
    read_identity(&head->id);
    if (made_from_url(task)) {
        noauth_url(task->task_url, &head->url);
        noauth_url(task->referrer, &head->referrer);
    }
    head->cid = cid;
    head->gcid = gcid;
    head->name = text_field(task->final_file_name, kP2spNameMax);
}
void write_p2sp_head(EmbPacket* p, const EMB_P2SP_TASK* task, const P2spHead& h) {
    p->fields({h.id.fields[0], h.id.fields[1], h.id.fields[2]});
    p->u32v(create_kind_of(task));
    p->fields({h.url.field, h.referrer.field, h.cid, h.gcid});
    p->u64v(task->file_size);
    p->u32v(task->block_size);
    p->field(h.name);
}
u32 p2sp_speed(const EMB_P2SP_TASK* task, u32 duration) {
    return average_speed({task->server_bytes, task->peer_bytes, task->cdn_peer_bytes}, duration);
}

// The BitTorrent values the task and sub-file reports share.
struct TorrentFields {
    Identity id;
    Field info_hash;
    Field title;
    u32 length() const { return length_of({id.fields[0], id.fields[1], id.fields[2], info_hash, title}); }
};
void read_torrent_fields(const EMB_BT_TASK* task, TorrentFields* out) {
    read_identity(&out->id);
    out->info_hash = bytes_field(task->info_hash, EMB_INFO_HASH_SIZE, EMB_INFO_HASH_SIZE);
    out->title = bytes_field(task->title, task->title_length, kTorrentTextMax);
}
void write_torrent_head(EmbPacket* p, const EMB_BT_TASK* task, const TorrentFields& t) {
    p->fields({t.id.fields[0], t.id.fields[1], t.id.fields[2], t.info_hash, t.title});
    p->u32v(task->file_count);
    p->u64v(task->total_size);
    p->u32v(task->piece_size);
}
// The sub-file part of 2105, 2109 and 5105, up to its name; each report chooses its CID and GCID.
struct SubFileFields {
    Field cid;
    Field gcid;
    Field name;
    u32 length() const { return length_of({cid, gcid, name}); }
};
SubFileFields sub_file_fields(const EMB_BT_FILE* file, const Field& cid, const Field& gcid) {
    return SubFileFields{cid, gcid, bytes_field(file->name, file->name_length, kTorrentTextMax)};
}
void write_sub_file(EmbPacket* p, const EMB_BT_FILE* file, const SubFileFields& f) {
    p->u32v(file->file_index);
    p->u64v(file->offset);
    p->fields({f.cid, f.gcid});
    p->u64v(file->size);
    p->field(f.name);
}
u32 sub_file_speed(const EMB_BT_FILE* file) {
    return average_speed({file->server_bytes, file->p2p_peer_bytes, file->vip_peer_bytes, file->bt_peer_bytes},
                         file->download_time);
}
u32 bt_task_speed(const EMB_BT_TASK* task, u32 duration) {
    return average_speed({task->server_bytes, task->p2p_peer_bytes, task->vip_peer_bytes, task->bt_peer_bytes},
                         duration);
}

}  // namespace

// ---- P2SP ----

int emb_reporter_common_task_download_stat(const EMB_P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_P2SP) return REPORTER_ERR_WRONG_TASK_KIND;
    if (!task->ids.cid_valid) return REPORTER_ERR_NO_CID;
    const Field cid = id_field(1, task->ids.cid);
    const Field gcid = gcid_field(task->ids);
    if (gcid.length == 0) return REPORTER_ERR_NO_GCID;
    if (task->final_file_name == nullptr || task->final_file_name[0] == '\0') return REPORTER_ERR_NO_FILE_NAME;
    P2spHead h;
    read_p2sp_head(task, cid, gcid, &h);
    const u32 duration = duration_of(task->start_time, task->last_running_time);

    EmbPacket p(2101);
    int ret = p.begin(kFixed2101 + h.length());
    if (ret != SUCCESS) return ret;
    write_p2sp_head(&p, task, h);
    p.u32v(duration);
    p.u32v(p2sp_speed(task, duration));
    p.u32v(0);
    return p.commit();
}

int emb_reporter_common_task_download_fail(const EMB_P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_P2SP) return REPORTER_ERR_WRONG_TASK_KIND;
    P2spHead h;
    read_p2sp_head(task, id_field(task->ids.cid_valid, task->ids.cid),
                             id_field(task->ids.shub_gcid_valid, task->ids.shub_gcid), &h);
    LocalIp ip;
    format_local_ip(h.id.hub.address, &ip);
    const u32 duration = duration_of(task->start_time, task->last_running_time);

    EmbPacket p(2107);
    int ret = p.begin(kFixed2107 + h.length() + ip.field.length);
    if (ret != SUCCESS) return ret;
    write_p2sp_head(&p, task, h);
    p.u32v(task->failure_code);
    p.u32v(task->percent);
    p.field(ip.field);
    p.u32v(duration);
    p.u32v(p2sp_speed(task, duration));
    p.u32v(0);
    return p.commit();
}

int emb_reporter_common_stop_task(const EMB_P2SP_TASK* task, const VOD_PLAY_STATS* play) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_P2SP) return REPORTER_ERR_WRONG_TASK_KIND;
    const u32 duration = duration_of(task->start_time, task->last_running_time);
    if (duration < EMB_MIN_STOP_DURATION_S || task->file_report == nullptr) return SUCCESS;
    P2spHead h;
    read_p2sp_head(task, id_field(task->ids.cid_valid, task->ids.cid), gcid_field(task->ids), &h);
    u64 report[kFileReportWords];
    yb_memcpy(report, task->file_report, sizeof(report));

    EmbPacket p(5101);
    int ret = p.begin(kFixed5101 + h.length());
    if (ret != SUCCESS) return ret;
    write_p2sp_head(&p, task, h);
    p.u32v(duration);
    p.u32v(p2sp_speed(task, duration));
    p.u32v(play != nullptr && play->values[0] != 0 ? 1 : 0);
    p.play(play, 0, kPlayHead);
    p.u64v(task->server_bytes);
    p.u64v(task->peer_bytes);
    p.u64v(task->cdn_peer_bytes);
    p.u32v(stop_state_of(task->state));
    p.u32v(task->failure_code);
    p.u32v(task->percent);
    p.stop_tail(play, task->file_report, task->cm_report, task->hub_stats);
    p.u64v(task->small_transfer_bytes);
    p.u64v(report[kFileReportWords - 1]);
    return p.commit();
}

int emb_reporter_p2sp_task_stopped(const EMB_P2SP_TASK* task, int send_stop_report) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    int first = SUCCESS;
    if (send_stop_report) first = emb_reporter_common_stop_task(task, nullptr);
    int ret = SUCCESS;
    if (task->state == TASK_STATE_SUCCESS || task->state == TASK_STATE_PLAY_COMPLETE)
        ret = emb_reporter_common_task_download_stat(task);
    else if (task->state == TASK_STATE_FAILED)
        ret = emb_reporter_common_task_download_fail(task);
    return first != SUCCESS ? first : ret;
}

// ---- BitTorrent ----

int emb_reporter_bt_task_download_stat(const EMB_BT_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_BT) return REPORTER_ERR_WRONG_TASK_KIND;
    TorrentFields t;
    read_torrent_fields(task, &t);
    const u32 duration = duration_of(task->start_time, task->last_running_time);

    EmbPacket p(2103);
    int ret = p.begin(kFixed2103 + t.length());
    if (ret != SUCCESS) return ret;
    write_torrent_head(&p, task, t);
    p.u32v(duration);
    p.u32v(bt_task_speed(task, duration));
    return p.commit();
}

int emb_reporter_bt_stop_task(const EMB_BT_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 duration = duration_of(task->start_time, task->last_running_time);
    if (duration < EMB_MIN_STOP_DURATION_S) return SUCCESS;
    TorrentFields t;
    read_torrent_fields(task, &t);

    EmbPacket p(5103);
    int ret = p.begin(kFixed5103 + t.length());
    if (ret != SUCCESS) return ret;
    write_torrent_head(&p, task, t);
    p.u32v(duration);
    p.u32v(bt_task_speed(task, duration));
    p.u32v(task->streaming_mode ? 1 : 0);
    p.u64v(task->server_bytes);
    p.u64v(task->p2p_peer_bytes);
    p.u64v(task->vip_peer_bytes);
    p.u32v(stop_state_of(task->state));
    p.u32v(task->failure_code);
    p.u32v(task->percent);
    p.u32v(0);
    return p.commit();
}

int emb_reporter_bt_file_download_stat(const EMB_BT_TASK* task, const EMB_BT_FILE* file) {
    if (task == nullptr || file == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_BT) return REPORTER_ERR_WRONG_TASK_KIND;
    if (!file->ids.cid_valid) return REPORTER_ERR_NO_CID;
    const Field cid = id_field(1, file->ids.cid);
    const Field gcid = gcid_field(file->ids);
    if (gcid.length == 0) return REPORTER_ERR_NO_GCID;
    TorrentFields t;
    read_torrent_fields(task, &t);
    const SubFileFields f = sub_file_fields(file, cid, gcid);

    EmbPacket p(2105);
    int ret = p.begin(kFixed2105 + t.length() + f.length());
    if (ret != SUCCESS) return ret;
    write_torrent_head(&p, task, t);
    write_sub_file(&p, file, f);
    p.u32v(file->download_time);
    p.u32v(sub_file_speed(file));
    p.u32v(0);
    return p.commit();
}

int emb_reporter_bt_file_download_fail(const EMB_BT_TASK* task, const EMB_BT_FILE* file) {
    if (task == nullptr || file == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_BT) return REPORTER_ERR_WRONG_TASK_KIND;
    TorrentFields t;
    read_torrent_fields(task, &t);
    const SubFileFields f = sub_file_fields(file, id_field(file->ids.cid_valid, file->ids.cid),
                                            id_field(file->ids.shub_gcid_valid, file->ids.shub_gcid));
    LocalIp ip;
    format_local_ip(t.id.hub.address, &ip);

    EmbPacket p(2109);
    int ret = p.begin(kFixed2109 + t.length() + f.length() + ip.field.length);
    if (ret != SUCCESS) return ret;
    write_torrent_head(&p, task, t);
    write_sub_file(&p, file, f);
    p.u32v(file->error_code);
    p.u32v(file->percent);
    p.field(ip.field);
    p.u32v(file->download_time);
    p.u32v(sub_file_speed(file));
    p.u32v(0);
    return p.commit();
}

int emb_reporter_bt_stop_file(const EMB_BT_TASK* task, const EMB_BT_FILE* file, const VOD_PLAY_STATS* play,
                              u32 streaming) {
    if (task == nullptr || file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->download_time < EMB_MIN_STOP_DURATION_S || file->file_report == nullptr) return SUCCESS;
    TorrentFields t;
    read_torrent_fields(task, &t);
    const SubFileFields f = sub_file_fields(file, id_field(file->ids.cid_valid, file->ids.cid), gcid_field(file->ids));
    // 1 finished (or waiting for its successful close), 2 failed, 0 otherwise.
    u32 state = 0;
    if (file->file_status == 2 || (file->file_status == 1 && file->waits_success_close)) state = 1;
    if (file->file_status == 3) state = 2;

    EmbPacket p(5105);
    int ret = p.begin(kFixed5105 + t.length() + f.length());
    if (ret != SUCCESS) return ret;
    write_torrent_head(&p, task, t);
    write_sub_file(&p, file, f);
    p.u32v(file->download_time);
    p.u32v(sub_file_speed(file));
    p.u32v(streaming ? 1 : 0);
    p.play(play, 0, kPlayHead);
    p.u64v(file->server_bytes);
    p.u64v(file->p2p_peer_bytes);
    p.u64v(file->vip_peer_bytes);
    p.u32v(state);
    p.u32v(file->error_code);
    p.u32v(file->percent);
    p.stop_tail(play, file->file_report, file->cm_report, task->hub_stats);
    return p.commit();
}

// ---- eMule ----

int emb_reporter_emule_stop_task(const EMB_EMULE_TASK* task, const VOD_PLAY_STATS* play, u32 type) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_EMULE) return REPORTER_ERR_WRONG_TASK_KIND;
    if (task->file_report == nullptr) return SUCCESS;
    Identity id;
    read_identity(&id);
    const Field file_id = bytes_field(task->file_id, EMB_EMULE_FILE_ID_SIZE, EMB_EMULE_FILE_ID_SIZE);
    const Field parts = bytes_field(task->part_hashes, task->part_hashes_length, task->part_hashes_length);
    const Field aich = bytes_field(task->aich_hash, task->aich_hash_length, task->aich_hash_length);
    const Field cid = id_field(task->cid_valid, task->cid);
    const Field gcid = task->stored_gcid_valid ? Field{task->stored_gcid, EMB_ID_SIZE}
                                               : id_field(task->calc_gcid_valid, task->calc_gcid);
    const Field name = text_field(task->file_name, kEmuleNameMax);
    const u32 duration = duration_of(task->start_time, task->last_running_time);
    u32 stop_state = 0;
    if (type == 2 || type == 3) stop_state = 1;
    if (type == 4) stop_state = 2;

    EmbPacket p(5107);
    int ret = p.begin(kFixed5107 +
                  length_of({id.fields[0], id.fields[1], id.fields[2], file_id, parts, aich, cid, gcid, name}));
    if (ret != SUCCESS) return ret;
    p.fields({id.fields[0], id.fields[1], id.fields[2], file_id, parts, aich, cid, gcid});
    p.u64v(task->file_size);
    p.field(name);
    p.u32v(duration);
    p.u32v(average_speed({task->server_bytes, task->p2p_peer_bytes, task->emule_source_bytes, task->vip_peer_bytes},
                         duration));
    p.u32v(0);
    p.play(play, 0, kPlayHead);
    p.u64v(task->server_bytes);
    p.u64v(task->p2p_peer_bytes);
    p.u64v(task->emule_source_bytes);
    p.u64v(task->vip_peer_bytes);
    p.u32v(stop_state);
    p.u32v(task->failure_code);
    p.u32v(task->percent);
    p.stop_tail(play, task->file_report, task->cm_report, task->hub_stats);
    return p.commit();
}

// ---- online state and name resolution ----

int emb_reporter_online_peer_state(void) {
    EMB_ONLINE_STATE state = {};
    state.download_speed = speed_limit_get_download_speed();
    state.max_download_speed = speed_limit_get_max_download_speed();
    // Nothing uploads and no global source count is kept yet: the upload manager and the global
    // connect manager will fill the other four.
    return emb_reporter_online_peer_state_values(&state);
}

int emb_reporter_online_peer_state_values(const EMB_ONLINE_STATE* state) {
    if (state == nullptr) return ERR_INVALID_ARGUMENT;
    Identity id;
    read_identity(&id);
    LocalIp ip;
    format_local_ip(id.hub.address, &ip);
    char os[kOsMax + 1] = {};
    int ret = yb_get_os(os, sizeof(os));
    if (ret != SUCCESS) return ret;
    const Field os_field = text_field(os, kOsMax);

    EmbPacket p(REPORTER_ONLINE_STATE_CMD);
    ret = p.begin(kFixed4101 + length_of({id.fields[0], id.fields[1], id.fields[2], ip.field, os_field}));
    if (ret != SUCCESS) return ret;
    p.fields({id.fields[0], id.fields[1], id.fields[2], ip.field});
    p.u32v(EMB_ONLINE_STATE_WORD);
    p.field(os_field);
    p.u32v(state->download_speed);
    p.u32v(state->max_download_speed);
    p.u32v(state->upload_speed);
    p.u32v(state->max_upload_speed);
    p.u32v(state->resource_count);
    p.u32v(state->pipe_count);
    return p.commit();
}

int emb_reporter_dns_abnormal(u32 value, const LIST* a, const char* text, const LIST* b) {
    Identity id;
    read_identity(&id);
    u32 n = a != nullptr ? list_size(a) : 0;
    if (n > kDnsListAMax) n = kDnsListAMax;
    u32 m = b != nullptr ? list_size(b) : 0;
    if (m > kDnsListBMax) m = kDnsListBMax;
    const Field text_value = text_field(text, 0xFFFFFFFFu);

    EmbPacket p(3101);
    int ret = p.begin(kFixed3101 + 4 * (n + m) + length_of({id.fields[0], id.fields[1], id.fields[2], text_value}));
    if (ret != SUCCESS) return ret;
    p.fields({id.fields[0], id.fields[1], id.fields[2]});
    p.u32v(value);
    auto entries = [&p](const LIST* list, u32 count) {
        p.u32v(count);
        const LIST_NODE* node = count > 0 ? list->next : nullptr;
        for (u32 i = 0; i < count; ++i, node = node->next)
            p.u32v(static_cast<u32>(reinterpret_cast<uintptr_t>(node->element)));
    };
    entries(a, n);
    p.field(text_value);
    entries(b, m);
    return p.commit();
}
