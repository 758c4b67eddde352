// Task statistics reports: each builder checks what its report cannot go without, gathers its
// texts, declares the fixed part of its report plus the bytes of its L + x values, writes the
// fields in their order and commits the request to its device. Engine thread only.

#include "engine/hub/reporter_stat.h"

#include "engine/data/task_record.h"
#include "engine/hub/reporter_device.h"
#include "engine/hub/reporter_embed.h"
#include "engine/hub/reporter_errors.h"
#include "engine/hub/reporter_fields.h"
#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/version.h"

namespace {

using Field = ReportField;

// Fixed parts: the bytes after the 12-byte packet head that are not contents of L + x values
// (2005: and not its reserve block).
enum : u32 {
    kFixed2005 = 94,
    kFixed3009 = 278,
    kFixed3011 = 93,
    kFixed4003 = 80,
    kFixed4007 = 124,
    kFixed4011 = 76,
    kFixed5003 = 72,
    kFixed5005 = 125,
};

enum : u32 {
    kSuffixMax = 15,
    kP2spNameMax = 1015,     // 3009's final name
    kTorrentTextMax = 1023,  // title and sub-file name
    kEmuleNameMax = 1024,
    kNoLength = 0xFFFFFFFFu,  // the u32 after each of 2005's three URL texts
    kEmuleHubTag = 81,        // 5003's word after the ids
};

// The u32 client field and u16 0 that open every report, then the command code; 2005 has the
// reserve block before its code.
void write_report_head(ReportPacket* p, u16 cmd_code, const u8* reserve = nullptr, u32 reserve_length = 0) {
    p->u32v(0);
    p->u16v(0);
    if (reserve != nullptr) p->bytes(reserve, reserve_length);
    p->u16v(cmd_code);
}

// The URL and referrer of a P2SP report: both empty for a task made from a content id.
struct P2spUrls {
    ReportUrl url;
    ReportUrl referrer;
};
void read_p2sp_urls(const EMB_P2SP_TASK* task, P2spUrls* out) {
    if (!report_made_from_url(task)) return;
    report_url(task->task_url, &out->url);
    report_url(task->referrer, &out->referrer);
}
bool lacks_url(const EMB_P2SP_TASK* task, const P2spUrls& urls) {
    return report_made_from_url(task) && urls.url.field.length == 0;
}

u32 correction_mark_of(const EMB_P2SP_TASK* task) {
    if (task->data_reset) return REPORTER_MARK_DATA_RESET;
    return task->cid_corrected ? REPORTER_MARK_CID_CORRECTED : REPORTER_MARK_PLAIN;
}
u32 hub_bits_of(const EMB_P2SP_TASK* task) {
    int only_origin = 0;
    settings_get_int_item("connect_manager.is_only_using_origin_server", &only_origin);
    return (task->size_from_hub ? 1u : 0u) | (task->hub_ok ? 2u : 0u) | (only_origin != 0 ? 4u : 0u) |
           (task->phub_answered ? 8u : 0u) | (task->tracker_answered ? 16u : 0u);
}
// At least 1 s, for the reports that divide by it or whose server takes no 0.
u32 duration_at_least_1(u32 start_time, u32 last_running_time) {
    const u32 duration = report_duration(start_time, last_running_time);
    return duration > 0 ? duration : 1;
}
bool succeeded(u32 state) { return state == TASK_STATE_SUCCESS || state == TASK_STATE_PLAY_COMPLETE; }

// What the BitTorrent reports name the torrent by.
struct TorrentIds {
    ReportIdentity id;
    Field info_hash;
    Field title;
};
void read_torrent_ids(const EMB_BT_TASK* task, TorrentIds* out) {
    report_read_identity(&out->id);
    out->info_hash = report_bytes_field(task->info_hash, EMB_INFO_HASH_SIZE, EMB_INFO_HASH_SIZE);
    out->title = report_bytes_field(task->title, task->title_length, kTorrentTextMax);
}

// What the two eMule reports share, up to the GCID.
struct EmuleIds {
    ReportIdentity id;
    Field file_id;
    Field name;
    Field aich;
    Field parts;
    Field cid;
    Field gcid;
    u32 length() const {
        return report_fields_length({id.peer_id, file_id, name, aich, parts, cid, gcid});
    }
};
void read_emule_ids(const EMB_EMULE_TASK* task, EmuleIds* out) {
    report_read_identity(&out->id);
    out->file_id = report_bytes_field(task->file_id, EMB_EMULE_FILE_ID_SIZE, EMB_EMULE_FILE_ID_SIZE);
    out->name = report_text_field(task->file_name, kEmuleNameMax);
    out->aich = report_bytes_field(task->aich_hash, task->aich_hash_length, task->aich_hash_length);
    out->parts = report_bytes_field(task->part_hashes, task->part_hashes_length, task->part_hashes_length);
    out->cid = report_id_field(task->cid_valid, task->cid);
    out->gcid = task->stored_gcid_valid ? report_id_field(1, task->stored_gcid)
                                        : report_id_field(task->calc_gcid_valid, task->calc_gcid);
}

}  // namespace

// ---- P2SP ----

int reporter_insertsres(const EMB_P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->file_size < REPORTER_INSERT_RES_MIN_SIZE) return SUCCESS;
    if (!task->ids.cid_valid) return REPORTER_ERR_NO_CID;
    const Field cid = report_id_field(1, task->ids.cid);
    const Field gcid = report_gcid_field(task->ids);
    if (gcid.length == 0) return REPORTER_ERR_NO_GCID;
    const Field hashes = report_block_hashes_field(task->blocks);
    if (hashes.length == 0) return REPORTER_ERR_NO_BLOCK_HASHES;
    P2spUrls urls;
    read_p2sp_urls(task, &urls);
    if (lacks_url(task, urls)) return REPORTER_ERR_NO_URL;
    ReportIdentity id;
    report_read_identity(&id);
    const Field suffix = report_text_field(task->file_suffix, kSuffixMax);
    const u8* reserve = nullptr;
    u32 reserve_length = 0;
    build_reservce_60ver(&reserve, &reserve_length);
    const u32 hub_value =
        task->hub_content_value != 0 ? task->hub_content_value : static_cast<u32>(REPORTER_HUB_VALUE_UNANSWERED);

    ReportPacket p(REPORTER_KIND_SHUB, 2005, REPORTER_ERR_INSERT_LENGTH, task->task);
    int ret = p.begin(HUB_VERSION_SHUB_RESERVE,
                      kFixed2005 + reserve_length +
                          report_fields_length({id.peer_id, urls.url.field, urls.referrer.field, cid, gcid, hashes,
                                                suffix, id.partner_id}));
    if (ret != SUCCESS) return ret;
    write_report_head(&p, 2005, reserve, reserve_length);
    p.field(id.peer_id);
    p.field(urls.url.field);
    p.u32v(kNoLength);
    p.field(urls.referrer.field);
    p.u32v(kNoLength);
    p.field(Field{});
    p.u32v(kNoLength);
    p.u64v(task->file_size);
    p.fields({cid, gcid});
    p.u32v(hub_value);
    p.u32v(task->block_size);
    p.fields({hashes, suffix});
    p.u32v(0);
    p.u8v(urls.url.had_user);
    p.address(id.hub.address);
    p.u32v(0);
    p.u32v(correction_mark_of(task));
    p.field(id.partner_id);
    p.u32v(get_product_flag());
    p.u8v(0);
    return p.commit();
}

int reporter_dw_stat(const EMB_P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (!task->ids.cid_valid) return REPORTER_ERR_NO_CID;
    P2spUrls urls;
    read_p2sp_urls(task, &urls);
    if (lacks_url(task, urls)) return REPORTER_ERR_NO_URL;
    const Field cid = report_id_field(1, task->ids.cid);
    const Field gcid = report_gcid_field(task->ids);
    if (gcid.length == 0) return REPORTER_ERR_NO_GCID;
    const Field name = report_text_field(task->final_file_name, kP2spNameMax);
    if (name.length == 0) return REPORTER_ERR_NO_FILE_NAME;
    ReportIdentity id;
    report_read_identity(&id);
    const Field suffix = report_text_field(task->file_suffix, kSuffixMax);

    ReportPacket p(REPORTER_KIND_STAT_HUB, 3009, REPORTER_ERR_DW_STAT_LENGTH, task->task);
    int ret = p.begin(HUB_VERSION_SHUB, kFixed3009 + report_fields_length({id.peer_id, cid, urls.url.field,
                                                                           urls.referrer.field, suffix, id.version,
                                                                           id.partner_id, gcid, name}));
    if (ret != SUCCESS) return ret;
    write_report_head(&p, 3009);
    p.fields({id.peer_id, cid, urls.url.field, urls.referrer.field});
    p.u32v(report_made_from_url(task) ? 0 : 2);
    p.u64v(task->file_size);
    p.u64v(task->server_bytes);
    p.u64v(task->peer_bytes);
    p.u64v(task->cdn_peer_bytes);
    p.u32v(0);
    p.u32v(duration_at_least_1(task->start_time, task->last_running_time));
    p.field(suffix);
    p.u8v(task->end_mark);
    p.u8v(task->end_mark);
    p.u8v(0);
    p.zeros(5 * (1 + 1 + 8 + 8));  // five source slots this engine leaves empty
    p.u32v(0);
    p.u32v(get_product_flag());
    p.fields({id.version, id.partner_id});
    p.u64v(0);
    p.u64v(0);
    p.field(Field{});
    p.zeros(4);
    p.address(id.hub.address);
    p.u32v(0);
    p.u32v(0);
    p.field(gcid);
    p.u8v(0);
    p.field(Field{});
    p.u32v(hub_bits_of(task));
    p.u32v(0);
    p.field(Field{});
    p.field(name);
    p.zeros(4 * 8);
    p.field(Field{});
    return p.commit();
}

int reporter_dw_fail(const EMB_P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    P2spUrls urls;
    if (report_made_from_url(task)) report_url(task->task_url, &urls.url);
    report_url(task->referrer, &urls.referrer);
    if (lacks_url(task, urls)) return REPORTER_ERR_NO_URL;
    if (!task->ids.cid_valid) return REPORTER_ERR_NO_CID;
    const Field cid = report_id_field(1, task->ids.cid);
    ReportIdentity id;
    report_read_identity(&id);

    ReportPacket p(REPORTER_KIND_STAT_HUB, 3011, REPORTER_ERR_DW_FAIL_LENGTH, task->task);
    int ret = p.begin(HUB_VERSION_SHUB, kFixed3011 + report_fields_length({id.peer_id, urls.url.field,
                                                                           urls.referrer.field, cid, id.version,
                                                                           id.partner_id}));
    if (ret != SUCCESS) return ret;
    write_report_head(&p, 3011);
    p.fields({id.peer_id, urls.url.field});
    p.u32v(task->failure_code);
    p.fields({urls.referrer.field, cid});
    p.u64v(task->file_size);
    p.u32v(0);
    p.u32v(get_product_flag());
    p.fields({id.version, id.partner_id, Field{}});
    p.zeros(4);
    p.address(id.hub.address);
    p.u32v(0);
    p.u32v(0);
    p.u32v(task->end_mark);
    p.u32v(0);
    p.u8v(0);
    p.field(Field{});
    p.u32v(0);
    p.u32v(task->percent);
    return p.commit();
}

int reporter_insert_res_due(const EMB_P2SP_TASK* task) {
    if (task == nullptr || task->restricted_network) return 0;
    return (!task->hub_answered_ids && !task->size_from_data) || task->cid_corrected || task->data_reset ? 1 : 0;
}

int reporter_p2sp_task_stopped(const EMB_P2SP_TASK* task, int send_stop_report) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    int first = SUCCESS;
    const auto keep_first = [&first](int ret) {
        if (first == SUCCESS) first = ret;
    };
    // Each device keeps its own order; the embedded half is the embedded reporter's own stop.
    if (succeeded(task->state)) {
        if (reporter_insert_res_due(task)) keep_first(reporter_insertsres(task));
        keep_first(reporter_dw_stat(task));
    } else if (task->state == TASK_STATE_FAILED) {
        keep_first(reporter_dw_fail(task));
    }
    keep_first(emb_reporter_p2sp_task_stopped(task, send_stop_report));
    return first;
}

// ---- BitTorrent ----

int reporter_bt_insert_res(const EMB_BT_TASK* task, const EMB_BT_FILE* file) {
    if (task == nullptr || file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->size < REPORTER_INSERT_RES_MIN_SIZE) return SUCCESS;
    if (!file->ids.cid_valid) return REPORTER_ERR_NO_CID;
    const Field cid = report_id_field(1, file->ids.cid);
    const Field gcid = report_gcid_field(file->ids);
    if (gcid.length == 0) return REPORTER_ERR_NO_GCID;
    const Field hashes = report_block_hashes_field(file->blocks);
    if (hashes.length == 0) return REPORTER_ERR_NO_BLOCK_HASHES;
    TorrentIds t;
    read_torrent_ids(task, &t);

    ReportPacket p(REPORTER_KIND_BT_HUB, 4003, REPORTER_ERR_BT_INSERT_LENGTH, task->task);
    int ret = p.begin(HUB_VERSION_SHUB,
                      kFixed4003 +
                          report_fields_length({t.id.peer_id, t.info_hash, cid, gcid, hashes, t.id.partner_id}));
    if (ret != SUCCESS) return ret;
    write_report_head(&p, 4003);
    p.fields({t.id.peer_id, t.info_hash});
    p.u32v(file->file_index);
    p.u32v(1);
    p.u64v(file->size);
    p.fields({cid, gcid});
    p.u32v(1);
    p.u32v(file->block_size);
    p.field(hashes);
    p.u64v(task->total_size);
    p.u64v(file->offset);
    p.u32v(task->piece_size);
    p.field(t.id.partner_id);
    p.u32v(get_product_flag());
    return p.commit();
}

int reporter_bt_download_stat(const EMB_BT_TASK* task, const EMB_BT_FILE* file) {
    if (task == nullptr || file == nullptr) return ERR_INVALID_ARGUMENT;
    if (!file->ids.cid_valid) return REPORTER_ERR_NO_CID;
    const Field cid = report_id_field(1, file->ids.cid);
    const Field gcid = report_gcid_field(file->ids);
    if (gcid.length == 0) return REPORTER_ERR_NO_GCID;
    TorrentIds t;
    read_torrent_ids(task, &t);
    const Field name = report_bytes_field(file->name, file->name_length, kTorrentTextMax);
    const u32 download_time = file->download_time > 0 ? file->download_time : 1;

    ReportPacket p(REPORTER_KIND_STAT_HUB, 4007, REPORTER_ERR_BT_FILE_LENGTH, task->task);
    int ret = p.begin(HUB_VERSION_SHUB, kFixed4007 + report_fields_length({t.id.peer_id, t.info_hash, t.title, cid,
                                                                           gcid, name, t.id.version,
                                                                           t.id.partner_id}));
    if (ret != SUCCESS) return ret;
    write_report_head(&p, 4007);
    p.fields({t.id.peer_id, t.info_hash});
    p.u32v(file->file_index);
    p.field(t.title);
    p.u64v(file->size);
    p.fields({cid, gcid, name});
    p.u64v(file->size);
    p.u64v(0);
    p.u64v(0);
    p.u32v(download_time);
    // The whole sub-file over its time, however much of it came through this engine.
    p.u32v(report_average_speed({file->size}, download_time));
    p.u32v(get_product_flag());
    p.fields({t.id.version, t.id.partner_id});
    p.u64v(task->total_size);
    p.u64v(file->offset);
    p.u32v(task->piece_size);
    p.u64v(0);
    p.u64v(0);
    return p.commit();
}

int reporter_bt_task_download_stat(const EMB_BT_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    TorrentIds t;
    read_torrent_ids(task, &t);
    const u32 duration = duration_at_least_1(task->start_time, task->last_running_time);

    ReportPacket p(REPORTER_KIND_STAT_HUB, 4011, REPORTER_ERR_BT_TASK_LENGTH, task->task);
    int ret = p.begin(HUB_VERSION_SHUB, kFixed4011 + report_fields_length({t.id.peer_id, t.info_hash, t.title,
                                                                           t.id.version, t.id.partner_id}));
    if (ret != SUCCESS) return ret;
    write_report_head(&p, 4011);
    p.fields({t.id.peer_id, t.info_hash, t.title});
    p.u32v(task->file_count);
    p.u64v(task->total_size);
    p.u32v(task->piece_size);
    p.u32v(duration);
    p.u32v(report_average_speed({task->total_size}, duration));
    p.fields({Field{}, Field{}, Field{}});
    p.u32v(get_product_flag());
    p.fields({t.id.version, t.id.partner_id});
    p.u32v(0);
    p.u32v(0);
    return p.commit();
}

// ---- eMule ----

int reporter_emule_insert_res(const EMB_EMULE_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (!task->cid_valid) return REPORTER_ERR_NO_CID;
    const Field hashes = report_block_hashes_field(task->blocks);
    if (hashes.length == 0) return REPORTER_ERR_NO_BLOCK_HASHES;
    EmuleIds e;
    read_emule_ids(task, &e);

    ReportPacket p(REPORTER_KIND_EMULE_HUB, 5003, REPORTER_ERR_INSERT_LENGTH, task->task);
    int ret = p.begin(HUB_VERSION_SHUB, kFixed5003 + e.length() + report_fields_length({hashes, e.id.partner_id}));
    if (ret != SUCCESS) return ret;
    write_report_head(&p, 5003);
    p.fields({e.id.peer_id, e.file_id});
    p.u64v(task->file_size);
    p.u32v(1);
    p.fields({e.name, e.aich, e.parts, e.cid, e.gcid});
    p.u32v(kEmuleHubTag);
    p.u32v(task->block_size);
    p.fields({hashes, Field{}, e.id.partner_id});
    p.u32v(get_product_flag());
    return p.commit();
}

int reporter_emule_download_stat(const EMB_EMULE_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (!task->cid_valid) return REPORTER_ERR_NO_CID;
    EmuleIds e;
    read_emule_ids(task, &e);
    const u32 duration = report_duration(task->start_time, task->last_running_time);

    ReportPacket p(REPORTER_KIND_STAT_HUB, 5005, REPORTER_ERR_INSERT_LENGTH, task->task);
    int ret = p.begin(HUB_VERSION_SHUB,
                      kFixed5005 + e.length() + report_fields_length({e.id.version, e.id.partner_id}));
    if (ret != SUCCESS) return ret;
    write_report_head(&p, 5005);
    p.fields({e.id.peer_id, e.file_id});
    p.u64v(task->file_size);
    p.fields({e.name, e.aich, e.parts, e.cid, e.gcid});
    p.u64v(task->emule_source_bytes);
    p.u64v(task->server_bytes);
    p.u64v(task->p2p_peer_bytes);
    p.u32v(duration);
    p.u32v(report_average_speed(
        {task->server_bytes, task->p2p_peer_bytes, task->emule_source_bytes, task->vip_peer_bytes}, duration));
    p.u32v(get_product_flag());
    p.fields({e.id.version, e.id.partner_id, Field{}, Field{}});
    p.u32v(0);
    p.u64v(0);
    p.u32v(0);
    p.u64v(0);
    p.u8v(task->hub_info_ok ? 1 : 0);
    p.u32v(0);
    return p.commit();
}
