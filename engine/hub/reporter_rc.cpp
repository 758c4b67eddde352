// Resource-centre reports: the four commands, the splitting of the list, and the mapping of the
// peer-hub device's answers and failures onto the upload manager's result sinks. Engine thread
// only.

#include "engine/hub/reporter_rc.h"

#include "engine/hub/hub_frame.h"
#include "engine/hub/reporter_device.h"
#include "engine/hub/reporter_errors.h"
#include "engine/hub/reporter_fields.h"
#include "platform/errors.h"

namespace {

// Fixed parts: the bytes after the 12-byte packet head that are not the peer id (53: and not its
// records, 60 bytes each).
enum : u32 {
    kVersion = HUB_VERSION_SHUB,  // the statistics reports' version, with a one-byte code
    kFixed51 = 5,
    kFixed53 = 13,
    kFixed55 = 25,
    kFixed57 = 21,
    kRecordSize = 60,
    kRecordFollows = kRecordSize - 4,  // the record's own length word counts what follows it
};

REPORTER_RC_RESULT_SINKS g_sinks = {};

void on_answer(u32 answer_code, int success, u32 value);
void on_failed(u32 cmd_code, int error);
int commit_list_part(const LIST_NODE* first, u32 count, u32 capability);
int commit_file_command(u8 code, int length_error, u32 fixed, u64 file_size, const u8* cid, const u8* gcid,
                        const u32* capability);

// The one-byte code and the peer id every command starts with.
void write_command_head(ReportPacket* p, u8 code, const ReportIdentity& id) {
    p->u8v(code);
    p->field(id.peer_id);
}
// CID, size and GCID, in the order every command and list record has them.
void write_file(ReportPacket* p, u64 file_size, const u8* cid, const u8* gcid) {
    p->field(ReportField{cid, RC_RECORD_ID_SIZE});
    p->u64v(file_size);
    p->field(ReportField{gcid, RC_RECORD_ID_SIZE});
}

}  // namespace

int reporter_register_rc_result_sinks(const REPORTER_RC_RESULT_SINKS* sinks) {
    if (sinks == nullptr) {
        g_sinks = REPORTER_RC_RESULT_SINKS{};
        return reporter_set_rc_handlers(nullptr, nullptr);
    }
    g_sinks = *sinks;
    return reporter_set_rc_handlers(on_answer, on_failed);
}

int reporter_isrc_online(void) {
    ReportIdentity id;
    report_read_identity(&id);
    ReportPacket p(REPORTER_KIND_PHUB, REPORTER_RC_ONLINE, REPORTER_ERR_RC_ONLINE_LENGTH);
    int ret = p.begin(kVersion, kFixed51 + id.peer_id.length);
    if (ret != SUCCESS) return ret;
    write_command_head(&p, REPORTER_RC_ONLINE, id);
    return p.commit();
}

int reporter_rc_list(const LIST* records, u32 capability) {
    if (records == nullptr) return ERR_INVALID_ARGUMENT;
    const LIST_NODE* cursor = records->next;
    u32 left = list_size(records);
    for (;;) {
        const u32 count = left > REPORTER_RC_LIST_MAX_RECORDS ? static_cast<u32>(REPORTER_RC_LIST_MAX_RECORDS) : left;
        int ret = commit_list_part(cursor, count, capability);
        if (ret != SUCCESS) return ret;
        if (count == 0) return SUCCESS;  // the empty command ends every list
        for (u32 i = 0; i < count; ++i) cursor = cursor->next;
        left -= count;
    }
}

int reporter_insert_rc(u64 file_size, const u8* cid, const u8* gcid, u32 capability) {
    return commit_file_command(REPORTER_RC_INSERT, REPORTER_ERR_RC_INSERT_LENGTH, kFixed55, file_size, cid, gcid,
                               &capability);
}

int reporter_delete_rc(u64 file_size, const u8* cid, const u8* gcid) {
    return commit_file_command(REPORTER_RC_DELETE, REPORTER_ERR_RC_DELETE_LENGTH, kFixed57, file_size, cid, gcid,
                               nullptr);
}

namespace {

// One command 53 with the count records from `first` on.
int commit_list_part(const LIST_NODE* first, u32 count, u32 capability) {
    ReportIdentity id;
    report_read_identity(&id);
    ReportPacket p(REPORTER_KIND_PHUB, REPORTER_RC_LIST, REPORTER_ERR_RC_LIST_LENGTH);
    int ret = p.begin(kVersion, kFixed53 + id.peer_id.length + count * kRecordSize);
    if (ret != SUCCESS) return ret;
    write_command_head(&p, REPORTER_RC_LIST, id);
    p.u32v(count);
    const LIST_NODE* node = first;
    for (u32 i = 0; i < count; ++i, node = node->next) {
        const auto* record = static_cast<const RC_RECORD*>(node->element);
        p.u32v(kRecordFollows);
        write_file(&p, record->file_size, record->cid, record->gcid);
    }
    p.u32v(capability);
    return p.commit();
}

// 55 or 57: one file, and for 55 the capability after it.
int commit_file_command(u8 code, int length_error, u32 fixed, u64 file_size, const u8* cid, const u8* gcid,
                        const u32* capability) {
    if (cid == nullptr || gcid == nullptr) return ERR_INVALID_ARGUMENT;
    ReportIdentity id;
    report_read_identity(&id);
    ReportPacket p(REPORTER_KIND_PHUB, code, length_error);
    int ret = p.begin(kVersion, fixed + id.peer_id.length + 2 * RC_RECORD_ID_SIZE);
    if (ret != SUCCESS) return ret;
    write_command_head(&p, code, id);
    write_file(&p, file_size, cid, gcid);
    if (capability != nullptr) p.u32v(*capability);
    return p.commit();
}

void on_answer(u32 answer_code, int success, u32 value) {
    switch (answer_code) {
    case REPORTER_RC_ONLINE + 1:
        if (g_sinks.isrc_online_resp != nullptr) g_sinks.isrc_online_resp(success, value);
        break;
    case REPORTER_RC_LIST + 1:
        if (g_sinks.report_rclist_resp != nullptr) g_sinks.report_rclist_resp(success);
        break;
    case REPORTER_RC_INSERT + 1:
        if (g_sinks.insert_rc_resp != nullptr) g_sinks.insert_rc_resp(success);
        break;
    case REPORTER_RC_DELETE + 1:
        if (g_sinks.delete_rc_resp != nullptr) g_sinks.delete_rc_resp(success);
        break;
    default:
        break;
    }
}

void on_failed(u32 cmd_code, int error) {
    switch (cmd_code) {
    case REPORTER_RC_ONLINE:
        if (g_sinks.isrc_online_resp != nullptr) g_sinks.isrc_online_resp(0, static_cast<u32>(error));
        break;
    case REPORTER_RC_LIST:
    case REPORTER_RC_INSERT:
    case REPORTER_RC_DELETE:
        on_answer(cmd_code + 1, 0, 0);
        break;
    default:
        break;
    }
}

}  // namespace
