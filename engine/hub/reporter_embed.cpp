// Embedded-device statistics reports: each builder gathers its texts, declares the fixed part of its
// report plus the bytes of its L + x values, writes the fields in their order and commits the
// request to the embedded-statistics device. Engine thread only.

#include "engine/hub/reporter_embed.h"

#include <initializer_list>

#include "async/speed_limiter.h"
#include "engine/connect/connect_manager.h"
#include "engine/connect/global_connect_manager.h"
#include "engine/data/file_info.h"
#include "engine/data/task_record.h"
#include "engine/hub/reporter_device.h"
#include "engine/hub/reporter_errors.h"
#include "engine/hub/reporter_fields.h"
#include "engine/hub/reporter_frame.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/string_util.h"
#include "platform/version.h"

namespace {

// Fixed parts: the bytes after the 28-byte head that are not contents of L + x values.
enum : u32 {
    // Each total counts 4 bytes per u32, 8 per u64 and 4 for the length in front of every L + x
    // value. For 2103: five lengths (20), file count (4), total size (8), piece size (4), duration
    // and speed (8) make 44. Adding or removing a written value means changing its total here, or
    // the commit fails.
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
// stop_tail copies both records as raw words, so a member added, removed or resized would shift
// the counters or overrun the copy. These checks stop the build instead.
static_assert(sizeof(FILE_REPORT_PARA) == kFileReportWords * sizeof(u64), "18 u64 counters");
static_assert(sizeof(CM_REPORT_COUNTERS) == EMB_CM_REPORT_COUNT * sizeof(u32), "22 u32 counters");

using Field = ReportField;

// The embedded reports send the local address as dotted text.
struct LocalIp {
    char text[16] = {};
    Field field;
};
void format_local_ip(u32 address, LocalIp* ip) {
    const u8* b = reinterpret_cast<const u8*>(&address);  // network order: the first byte is the first number
    yb_snprintf(ip->text, sizeof(ip->text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    ip->field = report_text_field(ip->text, sizeof(ip->text) - 1);
}

// 0 stopped while running, 1 after success, 2 after failure.
u32 stop_state_of(u32 state) {
    // Completed playback counts as success here, as it does in emb_reporter_p2sp_task_stopped.
    if (state == TASK_STATE_PLAY_COMPLETE || state == TASK_STATE_SUCCESS) return 1;
    if (state == TASK_STATE_FAILED) return 2;
    return 0;
}
// Modes 2 and 3 become 4 and 5 when the URL carries the ids; without that flag they stay 2 and 3,
// and other modes pass through unchanged.
u32 create_kind_of(const EMB_P2SP_TASK* task) {
    const u32 mode = task->query_mode;
    return (mode == 2 || mode == 3) && task->url_carries_ids ? mode + 2 : mode;
}

// One embedded report being written; a field that does not fit, or a shortfall at the end, fails
// the commit with 16411.
class EmbPacket : public ReportPacket {
public:
    explicit EmbPacket(u32 cmd_code) : ReportPacket(REPORTER_KIND_EMBED_HUB, cmd_code, REPORTER_ERR_EMB_LENGTH) {}
    // Must come before the first field. fields_length is the report's fixed part plus the contents
    // of its L + x values, without the 28-byte head; on an error the builders return at once and
    // write nothing.
    int begin(u32 fields_length) { return ReportPacket::begin(EMB_REPORT_VERSION, fields_length); }
    // first is a zero-based index: (0, 6) covers statistics 1-6 and (6, 11) covers 7-17. Callers
    // may pass null statistics; the same count is still asked for, because the fixed totals
    // include these words either way.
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
        // The 18th word is copied but left out here, since 2 of the 3 stop reports do not carry
        // it; 5101 writes it after the tail.
        for (u32 i = 0; i < kFileReportSent; ++i) u64v(words[i]);
        // Zeroed first so that a task without connect-manager counters still fills its 88 bytes
        // and the values after them keep their place.
        u32 counters[EMB_CM_REPORT_COUNT] = {};
        if (cm != nullptr) yb_memcpy(counters, cm, sizeof(counters));
        u32s(counters, EMB_CM_REPORT_COUNT);
        u32s(hub_stats, EMB_HUB_STATS_COUNT);
        u32v(0);
    }
};

// The head the three P2SP reports share: identity, create kind, URL, referrer, CID, GCID, file
// size, block size and final name; each report chooses its CID and GCID.
struct P2spHead {
    ReportIdentity id;
    ReportUrl url;
    ReportUrl referrer;
    Field cid;
    Field gcid;
    Field name;
    // Sums contents only; the length words belong to the fixed part. The list must name the same
    // fields that write_p2sp_head writes, or the declared and written sizes differ.
    u32 length() const {
        return report_fields_length(
            {id.version, id.partner_id, id.peer_id, url.field, referrer.field, cid, gcid, name});
    }
};
void read_p2sp_head(const EMB_P2SP_TASK* task, const Field& cid, const Field& gcid, P2spHead* head) {
    report_read_identity(&head->id);
    // A task not made from a URL skips both, so the two fields stay as the record was constructed.
    // Their length words are written all the same.
    if (report_made_from_url(task)) {
        report_url(task->task_url, &head->url);
        report_url(task->referrer, &head->referrer);
    }
    head->cid = cid;
    head->gcid = gcid;
    head->name = report_text_field(task->final_file_name, kP2spNameMax);
}
// Writes 48 bytes of the fixed part: eight length words (32), create kind (4), file size (8) and
// block size (4). What is left of kFixed2101, 12 bytes, is the three words its builder adds.
void write_p2sp_head(EmbPacket* p, const EMB_P2SP_TASK* task, const P2spHead& h) {
    p->fields({h.id.version, h.id.partner_id, h.id.peer_id});
    p->u32v(create_kind_of(task));
    p->fields({h.url.field, h.referrer.field, h.cid, h.gcid});
    p->u64v(task->file_size);
    p->u32v(task->block_size);
    p->field(h.name);
}
// Averages over the same three counters that 5101 also sends one by one; small_transfer_bytes is
// sent there too but is not part of the speed.
u32 p2sp_speed(const EMB_P2SP_TASK* task, u32 duration) {
    return report_average_speed({task->server_bytes, task->peer_bytes, task->cdn_peer_bytes}, duration);
}

// The BitTorrent values the task and sub-file reports share.
struct TorrentFields {
    ReportIdentity id;
    Field info_hash;
    Field title;
    u32 length() const { return report_fields_length({id.version, id.partner_id, id.peer_id, info_hash, title}); }
};
void read_torrent_fields(const EMB_BT_TASK* task, TorrentFields* out) {
    report_read_identity(&out->id);
    // The hash is binary and has a fixed size, so it goes by length and not as text; the title
    // likewise comes with its own length.
    out->info_hash = report_bytes_field(task->info_hash, EMB_INFO_HASH_SIZE, EMB_INFO_HASH_SIZE);
    out->title = report_bytes_field(task->title, task->title_length, kTorrentTextMax);
}
// Writes 36 bytes of the fixed part: five length words (20), file count (4), total size (8) and
// piece size (4). The fields must match TorrentFields::length.
void write_torrent_head(EmbPacket* p, const EMB_BT_TASK* task, const TorrentFields& t) {
    p->fields({t.id.version, t.id.partner_id, t.id.peer_id, t.info_hash, t.title});
    p->u32v(task->file_count);
    p->u64v(task->total_size);
    p->u32v(task->piece_size);
}
// The sub-file part of 2105, 2109 and 5105, up to its name; each report chooses its CID and GCID.
struct SubFileFields {
    Field cid;
    Field gcid;
    Field name;
    u32 length() const { return report_fields_length({cid, gcid, name}); }
};
SubFileFields sub_file_fields(const EMB_BT_FILE* file, const Field& cid, const Field& gcid) {
    return SubFileFields{cid, gcid, report_bytes_field(file->name, file->name_length, kTorrentTextMax)};
}
// Writes 32 bytes of the fixed part: index (4), offset (8), three length words (12) and size (8).
// With the 36 of the torrent head that makes 68, to which 2105 adds three words to reach its 80.
void write_sub_file(EmbPacket* p, const EMB_BT_FILE* file, const SubFileFields& f) {
    p->u32v(file->file_index);
    p->u64v(file->offset);
    p->fields({f.cid, f.gcid});
    p->u64v(file->size);
    p->field(f.name);
}
// Divides by the sub-file's own download time, not by the task's running time as bt_task_speed
// does. bt_peer_bytes counts in the average although no report sends it as a separate value.
u32 sub_file_speed(const EMB_BT_FILE* file) {
    return report_average_speed({file->server_bytes, file->p2p_peer_bytes, file->vip_peer_bytes, file->bt_peer_bytes},
                         file->download_time);
}
u32 bt_task_speed(const EMB_BT_TASK* task, u32 duration) {
    return report_average_speed({task->server_bytes, task->p2p_peer_bytes, task->vip_peer_bytes, task->bt_peer_bytes},
                         duration);
}

}  // namespace

// ---- P2SP ----

int emb_reporter_common_task_download_stat(const EMB_P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_P2SP) return REPORTER_ERR_WRONG_TASK_KIND;
    // A success report needs a CID, a GCID and a name. These checks run before the packet is
    // begun, so a refused task queues nothing.
    if (!task->ids.cid_valid) return REPORTER_ERR_NO_CID;
    // The 1 stands for the validity flag, which the check above has already established.
    const Field cid = report_id_field(1, task->ids.cid);
    const Field gcid = report_gcid_field(task->ids);
    if (gcid.length == 0) return REPORTER_ERR_NO_GCID;
    if (task->final_file_name == nullptr || task->final_file_name[0] == '\0') return REPORTER_ERR_NO_FILE_NAME;
    P2spHead h;
    read_p2sp_head(task, cid, gcid, &h);
    const u32 duration = report_duration(task->start_time, task->last_running_time);

    EmbPacket p(2101);
    int ret = p.begin(kFixed2101 + h.length());
    if (ret != SUCCESS) return ret;
    write_p2sp_head(&p, task, h);
    p.u32v(duration);
    p.u32v(p2sp_speed(task, duration));
    p.u32v(0);
    return p.commit();
}

// Unlike 2101, this report does not insist on a CID, GCID or file name, because a task can fail
// before it has them.
int emb_reporter_common_task_download_fail(const EMB_P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_P2SP) return REPORTER_ERR_WRONG_TASK_KIND;
    P2spHead h;
    // Takes the GCID from shub_gcid alone and goes by that id's own flag, where 2101 and 5101 let
    // report_gcid_field choose.
    read_p2sp_head(task, report_id_field(task->ids.cid_valid, task->ids.cid),
                             report_id_field(task->ids.shub_gcid_valid, task->ids.shub_gcid), &h);
    LocalIp ip;
    format_local_ip(h.id.hub.address, &ip);
    const u32 duration = report_duration(task->start_time, task->last_running_time);

    EmbPacket p(2107);
    // The address text is not part of the shared head, so its length is added separately. The
    // fixed 72 is the head's 48, failure code and percent (8), the address's length word (4) and
    // three closing words (12).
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
    const u32 duration = report_duration(task->start_time, task->last_running_time);
    // A run that was too short, or a task without file counters, is skipped and still returns
    // SUCCESS, so 0 does not prove that a request was queued. The null test also protects the
    // copies made here and in stop_tail.
    if (duration < EMB_MIN_STOP_DURATION_S || task->file_report == nullptr) return SUCCESS;
    P2spHead h;
    read_p2sp_head(task, report_id_field(task->ids.cid_valid, task->ids.cid), report_gcid_field(task->ids), &h);
    u64 report[kFileReportWords];
    yb_memcpy(report, task->file_report, sizeof(report));

    EmbPacket p(5101);
    int ret = p.begin(kFixed5101 + h.length());
    if (ret != SUCCESS) return ret;
    write_p2sp_head(&p, task, h);
    p.u32v(duration);
    p.u32v(p2sp_speed(task, duration));
    // Tells whether there was any playback, judged by the first play statistic: null statistics or
    // a zero there give 0.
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
    // Index 17, the 18th counter, which stop_tail leaves out. These last two u64 values are the 16
    // bytes 5101 has beyond the tail.
    p.u64v(report[kFileReportWords - 1]);
    return p.commit();
}

// Sends up to two reports for one stop. The stop report is committed first and so goes ahead of
// the 2101 or 2107 in the device's queue; a task that neither succeeded nor failed gets no second
// report.
int emb_reporter_p2sp_task_stopped(const EMB_P2SP_TASK* task, int send_stop_report) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    int first = SUCCESS;
    // No play statistics are at hand here, so the playback flag of 5101 is 0.
    if (send_stop_report) first = emb_reporter_common_stop_task(task, nullptr);
    int ret = SUCCESS;
    if (task->state == TASK_STATE_SUCCESS || task->state == TASK_STATE_PLAY_COMPLETE)
        ret = emb_reporter_common_task_download_stat(task);
    else if (task->state == TASK_STATE_FAILED)
        ret = emb_reporter_common_task_download_fail(task);
    // An error of the stop report does not keep the result report from being tried; when both
    // fail, the first error is returned.
    return first != SUCCESS ? first : ret;
}

// ---- BitTorrent ----

int emb_reporter_bt_task_download_stat(const EMB_BT_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_BT) return REPORTER_ERR_WRONG_TASK_KIND;
    TorrentFields t;
    read_torrent_fields(task, &t);
    const u32 duration = report_duration(task->start_time, task->last_running_time);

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
    const u32 duration = report_duration(task->start_time, task->last_running_time);
    // Too short a run is not reported and counts as success.
    if (duration < EMB_MIN_STOP_DURATION_S) return SUCCESS;
    TorrentFields t;
    read_torrent_fields(task, &t);

    EmbPacket p(5103);
    // The fixed 88 is the torrent head's 36, duration, speed and streaming flag (12), three u64
    // counters (24), state, failure code and percent (12) and the closing 0 (4).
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
    const Field cid = report_id_field(1, file->ids.cid);
    const Field gcid = report_gcid_field(file->ids);
    // As with 2101, a sub-file without a CID or GCID is refused before anything is built.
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
    // A failed sub-file may lack its ids, so each goes by its own validity flag and a missing one
    // does not stop the report.
    const SubFileFields f = sub_file_fields(file, report_id_field(file->ids.cid_valid, file->ids.cid),
                                            report_id_field(file->ids.shub_gcid_valid, file->ids.shub_gcid));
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
    // Goes by the sub-file's own download time, not the task's. file_report must be present
    // because stop_tail reads it without a check.
    if (file->download_time < EMB_MIN_STOP_DURATION_S || file->file_report == nullptr) return SUCCESS;
    TorrentFields t;
    read_torrent_fields(task, &t);
    const SubFileFields f =
        sub_file_fields(file, report_id_field(file->ids.cid_valid, file->ids.cid), report_gcid_field(file->ids));
    // 1 finished (or waiting for its successful close), 2 failed, 0 otherwise.
    u32 state = 0;
    // Status 1 counts as finished only together with waits_success_close; without it the state
    // stays 0.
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
    // The file and connect-manager counters are the sub-file's own, while the hub statistics come
    // from the task.
    p.stop_tail(play, file->file_report, file->cm_report, task->hub_stats);
    return p.commit();
}

// ---- eMule ----

int emb_reporter_emule_stop_task(const EMB_EMULE_TASK* task, const VOD_PLAY_STATS* play, u32 type) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->task_kind != TASK_KIND_EMULE) return REPORTER_ERR_WRONG_TASK_KIND;
    // stop_tail needs these counters. There is no minimum running time here, so a short eMule run
    // is reported as well.
    if (task->file_report == nullptr) return SUCCESS;
    ReportIdentity id;
    report_read_identity(&id);
    const Field file_id = report_bytes_field(task->file_id, EMB_EMULE_FILE_ID_SIZE, EMB_EMULE_FILE_ID_SIZE);
    // The value's own length serves as its limit, so part hashes and AICH hash are not held to a
    // fixed maximum.
    const Field parts = report_bytes_field(task->part_hashes, task->part_hashes_length, task->part_hashes_length);
    const Field aich = report_bytes_field(task->aich_hash, task->aich_hash_length, task->aich_hash_length);
    const Field cid = report_id_field(task->cid_valid, task->cid);
    // The stored GCID wins over the calculated one; the latter is used only when no stored one is
    // valid, and then by its own flag.
    const Field gcid = task->stored_gcid_valid ? Field{task->stored_gcid, EMB_ID_SIZE}
                                               : report_id_field(task->calc_gcid_valid, task->calc_gcid);
    const Field name = report_text_field(task->file_name, kEmuleNameMax);
    const u32 duration = report_duration(task->start_time, task->last_running_time);
    // The outcome comes from the caller's type, not from task->state: 2 and 3 give 1, 4 gives 2
    // and any other type gives 0.
    u32 stop_state = 0;
    if (type == 2 || type == 3) stop_state = 1;
    if (type == 4) stop_state = 2;

    EmbPacket p(5107);
    // The order inside this sum does not matter, but the writes below must follow the report's
    // layout, where the file size stands between the GCID and the name.
    int ret = p.begin(kFixed5107 +
                  report_fields_length({id.version, id.partner_id, id.peer_id, file_id, parts, aich, cid, gcid, name}));
    if (ret != SUCCESS) return ret;
    p.fields({id.version, id.partner_id, id.peer_id, file_id, parts, aich, cid, gcid});
    p.u64v(task->file_size);
    p.field(name);
    p.u32v(duration);
    p.u32v(report_average_speed(
        {task->server_bytes, task->p2p_peer_bytes, task->emule_source_bytes, task->vip_peer_bytes}, duration));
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

namespace {
// One record for the whole process, created empty on first use, so a report sent before a source
// is set finds null functions and not garbage.
EMB_UPLOAD_SPEED_SOURCE& upload_speed_source() {
    static EMB_UPLOAD_SPEED_SOURCE source = {};
    return source;
}
}  // namespace

int emb_reporter_online_peer_state(void) {
    EMB_ONLINE_STATE state = {};
    state.download_speed = speed_limit_get_download_speed();
    state.max_download_speed = speed_limit_get_max_download_speed();
    state.resource_count = gcm_get_res_num();
    state.pipe_count = gcm_get_pipe_num();
    const EMB_UPLOAD_SPEED_SOURCE& upload = upload_speed_source();
    // Either function may be missing; its speed then stays at the 0 the state started with.
    if (upload.current != nullptr) state.upload_speed = upload.current();
    if (upload.peak != nullptr) state.max_upload_speed = upload.peak();
    return emb_reporter_online_peer_state_values(&state);
}

// Copies the record, so the caller's need not outlive the call, but the functions it points to
// must stay callable until replaced. Null clears the source and later reports carry zero upload
// speeds.
void emb_reporter_set_upload_speed_source(const EMB_UPLOAD_SPEED_SOURCE* source) {
    upload_speed_source() = source != nullptr ? *source : EMB_UPLOAD_SPEED_SOURCE{};
}

int emb_reporter_online_peer_state_values(const EMB_ONLINE_STATE* state) {
    if (state == nullptr) return ERR_INVALID_ARGUMENT;
    ReportIdentity id;
    report_read_identity(&id);
    LocalIp ip;
    format_local_ip(id.hub.address, &ip);
    char os[kOsMax + 1] = {};
    // Fetched before the packet is begun, so a failure here returns with nothing built or queued.
    int ret = yb_get_os(os, sizeof(os));
    if (ret != SUCCESS) return ret;
    const Field os_field = report_text_field(os, kOsMax);

    EmbPacket p(REPORTER_ONLINE_STATE_CMD);
    // The fixed 48 is five length words (20), the state word (4) and six u32 values (24).
    ret = p.begin(kFixed4101 + report_fields_length({id.version, id.partner_id, id.peer_id, ip.field, os_field}));
    if (ret != SUCCESS) return ret;
    p.fields({id.version, id.partner_id, id.peer_id, ip.field});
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
    ReportIdentity id;
    report_read_identity(&id);
    // A null list counts as empty, and a longer one is cut to its first entries: five entries in a
    // send three. Both counts are settled here because the declared length and the writes below
    // must use the same numbers.
    u32 n = a != nullptr ? list_size(a) : 0;
    if (n > kDnsListAMax) n = kDnsListAMax;
    u32 m = b != nullptr ? list_size(b) : 0;
    if (m > kDnsListBMax) m = kDnsListBMax;
    // The largest u32 as limit leaves the text practically uncut.
    const Field text_value = report_text_field(text, 0xFFFFFFFFu);

    EmbPacket p(3101);
    // With 3 and 2 entries the part before the contents is 28 + 4 * 5 = 48 bytes. The 28 covers
    // four length words, the value and the two list counts.
    int ret = p.begin(kFixed3101 + 4 * (n + m) +
                      report_fields_length({id.version, id.partner_id, id.peer_id, text_value}));
    if (ret != SUCCESS) return ret;
    p.fields({id.version, id.partner_id, id.peer_id});
    p.u32v(value);
    // Writes the count and then that many entries, so an empty list still takes its 4-byte count.
    auto entries = [&p](const LIST* list, u32 count) {
        p.u32v(count);
        // The list record is the head and holds no entry; the first one is at next. With a count
        // of 0 the list is not touched, which is what makes a null list acceptable.
        const LIST_NODE* node = count > 0 ? list->next : nullptr;
        // Each node's element pointer is itself the number to send, not the address of one; its
        // low 32 bits are written.
        for (u32 i = 0; i < count; ++i, node = node->next)
            p.u32v(static_cast<u32>(reinterpret_cast<uintptr_t>(node->element)));
    };
    entries(a, n);
    p.field(text_value);
    entries(b, m);
    return p.commit();
}
