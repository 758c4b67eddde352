// Report fields shared by the report builders, and the packet that frames and commits a report.
// Engine thread only.

#include "engine/hub/reporter_fields.h"

#include "engine/hub/reporter_device.h"
#include "engine/hub/reporter_frame.h"
#include "platform/charset.h"
#include "platform/errors.h"
#include "platform/peer_id.h"
#include "platform/string_util.h"
#include "platform/url.h"
#include "platform/version.h"

namespace {

// url_object_to_noauth_string wants room for a URL of the longest length the parser takes.
constexpr u32 kNoauthSize = URL_TEXT_MAX + 1;
static_assert(REPORT_URL_TEXT_SIZE >= kNoauthSize, "the no-auth text is converted in place");

bool url_names_user(const char* url);

}  // namespace

// ---- values ----

ReportField report_text_field(const char* text, u32 max) {
    // Null gives an empty field, which still goes out as a zero count.
    if (text == nullptr) return ReportField{};
    u32 length = yb_strlen(text);
    // The cut may fall short of max so that no character is split: with max 15, a three-byte
    // character starting at offset 13 is left out and 13 bytes are sent.
    if (length > max) length = yb_get_sub_utf8_str_len(text, max);
    // The field borrows the caller's text without copying it, so the text must stay unchanged
    // until the packet has been written.
    return ReportField{text, length};
}

ReportField report_bytes_field(const void* data, u32 length, u32 max) {
    if (data == nullptr) return ReportField{};
    return ReportField{data, length > max ? max : length};
}

ReportField report_id_field(u8 valid, const u8* id) { return valid ? ReportField{id, EMB_ID_SIZE} : ReportField{}; }

ReportField report_gcid_field(const EMB_CONTENT_IDS& ids) {
    // The locally computed GCID wins; the server hub's is used only when there is no computed one,
    // and without either the field is empty.
    if (ids.calc_gcid_valid) return ReportField{ids.calc_gcid, EMB_ID_SIZE};
    return report_id_field(ids.shub_gcid_valid, ids.shub_gcid);
}

ReportField report_block_hashes_field(const REPORT_BLOCK_HASHES& blocks) {
    if (blocks.hashes == nullptr || blocks.count == 0) return ReportField{};
    return ReportField{blocks.hashes, blocks.count * EMB_ID_SIZE};
}

// Adds the values' own bytes only, not the u32 count in front of each: fields of 5 and 20 bytes
// give 25, and the builder has to declare the two counts, 8 bytes, on top.
u32 report_fields_length(std::initializer_list<ReportField> fields) {
    u32 sum = 0;
    for (const ReportField& f : fields) sum += f.length;
    return sum;
}

// The three text fields point into the arrays of this same structure. A copied ReportIdentity
// would still point at the original, so pass it by pointer and keep it alive while the report is
// written.
void report_read_identity(ReportIdentity* id) {
    hub_get_identity(&id->hub);
    yb_get_version_new(id->version_text, REPORT_VERSION_MAX);
    id->version = report_text_field(id->version_text, REPORT_VERSION_MAX);
    id->partner_id = report_text_field(id->hub.partner_id, REPORT_PARTNER_MAX);
    id->peer_id = report_text_field(id->hub.peer_id, PEER_ID_LEN);
}

void report_url(const char* url, ReportUrl* out) {
    // The empty result is set first, so each early return below leaves a valid, empty URL with
    // had_user 0.
    out->field = ReportField{};
    out->had_user = 0;
    out->text[0] = '\0';
    if (url == nullptr || url[0] == '\0') return;
    char noauth[kNoauthSize];
    if (url_object_to_noauth_string(url, noauth, sizeof(noauth)) < 0) return;
    // This must look at the original URL, since the user name is already gone from noauth.
    out->had_user = url_names_user(url) ? 1 : 0;
    // A path in a local code page goes as UTF-8; a text the converters refuse goes as it is.
    const u32 length = yb_strlen(noauth);
    // On entry this is the room in out->text, on return the converted length; a length that leaves
    // no room for the terminator counts as a failed conversion.
    u32 converted = sizeof(out->text);
    if (length == 0 || yb_any_format_to_utf8(noauth, length, out->text, &converted) != SUCCESS ||
        converted >= sizeof(out->text)) {
        yb_strncpy(out->text, noauth, sizeof(out->text) - 1);
    } else {
        out->text[converted] = '\0';
    }
    // The limit is applied after the conversion because UTF-8 can be longer: 2000 bytes of
    // two-byte characters may become 3000, which are then cut to at most 2047 at a character
    // boundary.
    out->field = report_text_field(out->text, REPORT_URL_MAX);
}

bool report_made_from_url(const EMB_P2SP_TASK* task) { return task->query_mode == 0 || task->query_mode == 1; }

u32 report_duration(u32 start_time, u32 last_running_time) {
    // The signed 64-bit difference keeps a clock that went backwards from wrapping: start 100 and
    // last 90 give -10 and so 0, not 4294967286.
    const i64 elapsed = static_cast<i64>(last_running_time) - static_cast<i64>(start_time);
    return elapsed > 0 ? static_cast<u32>(elapsed) : 0;
}

u32 report_average_speed(std::initializer_list<u64> counters, u32 duration) {
    // Also guards the division below. Otherwise counters of 3000000 and 1000000 over 8 seconds
    // give 500000 bytes per second.
    if (duration == 0) return 0;
    u64 sum = 0;
    for (u64 c : counters) sum += c;
    return static_cast<u32>(sum / duration);
}

// ---- the packet ----

ReportPacket::ReportPacket(u32 kind, u32 cmd_code, int length_error, void* user)
    : kind_(kind), cmd_code_(cmd_code), length_error_(length_error), user_(user) {}

// Frees a request that was begun but not handed over; after a successful commit request_ is empty
// and the device's buffer is not touched.
ReportPacket::~ReportPacket() { hub_request_free(&request_); }

int ReportPacket::begin(u32 version, u32 length) {
    if (kind_ == REPORTER_KIND_EMBED_HUB) {
        // The number is taken before the framing is tried, so a begin that fails still uses one up
        // and the sequence can have gaps.
        seq_ = reporter_next_seq();
        return emb_report_request_begin(cmd_code_, seq_, length, &request_);
    }
    // Resource-centre commands count on their own; the other kinds share one counter with the
    // embedded reports.
    seq_ = kind_ == REPORTER_KIND_PHUB ? reporter_next_rc_seq() : reporter_next_seq();
    return reporter_request_begin(kind_, version, seq_, length, &request_);
}

int ReportPacket::commit() {
    // Finishing comes before the device is looked up, because it checks the written length and
    // fills in request_.length, which the commit passes on.
    const int framed = kind_ == REPORTER_KIND_EMBED_HUB ? emb_report_request_finish(&request_)
                                                        : reporter_request_finish(&request_);
    if (!writer_.ok() || framed != SUCCESS) {
        hub_request_free(&request_);
        return length_error_;
    }
    REPORTER_DEVICE* device = reporter_get_device(kind_);
    if (device == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = reporter_commit_cmd(device, cmd_code_, request_.buffer, request_.length, user_, seq_);
    // On failure the request still belongs to this packet, and the destructor frees it.
    if (ret != SUCCESS) return ret;
    request_ = HUB_REQUEST{};  // the device owns it now
    return SUCCESS;
}

namespace {

// A URL that is too long or does not parse counts as naming no user.
bool url_names_user(const char* url) {
    URL_OBJECT object;
    const u32 length = yb_strlen(url);
    if (length > URL_TEXT_MAX || yb_url_to_object(url, length, &object) != SUCCESS) return false;
    return object.user[0] != '\0';
}

}  // namespace
