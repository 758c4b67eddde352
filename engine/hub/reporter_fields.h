// Report fields: what the report builders (embedded, hub statistics and resource-centre reports)
// share. The L + x values they send (a u32 byte count, then the bytes), the identity every report
// names the box by, URLs as reports send them, durations and speeds, and ReportPacket, which frames
// one report, counts what the builder writes against the length it declared and commits it to the
// reporter device of its kind. Engine thread only.
#pragma once

#include <initializer_list>

#include "engine/hub/hub_frame.h"
#include "engine/hub/reporter_records.h"
#include "platform/types.h"

enum {
    REPORT_VERSION_MAX = 63,    // the engine version text
    REPORT_PARTNER_MAX = 15,    // the partner id
    REPORT_URL_MAX = 2047,      // a URL or referrer, in bytes
    // Room for a URL of 2047 bytes in a two-byte code page once it is UTF-8 (three bytes a pair).
    REPORT_URL_TEXT_SIZE = 3 * (REPORT_URL_MAX + 1) / 2 + 16,
};

// An L + x value: the bytes it points at and how many of them are sent.
struct ReportField {
    const void* data = nullptr;
    u32 length = 0;
};

// A text of at most max bytes, cut at a UTF-8 character boundary; empty for null.
ReportField report_text_field(const char* text, u32 max);
// At most max of length bytes; empty for null.
ReportField report_bytes_field(const void* data, u32 length, u32 max);
// The 20-byte id when valid, else empty.
ReportField report_id_field(u8 valid, const u8* id);
// The computed GCID, else the server hub's, else empty.
ReportField report_gcid_field(const EMB_CONTENT_IDS& ids);
// count hashes of 20 bytes; empty without hashes.
ReportField report_block_hashes_field(const REPORT_BLOCK_HASHES& blocks);
// The bytes the values add to a report.
u32 report_fields_length(std::initializer_list<ReportField> fields);

// What the box names itself by in the reports: version text, partner id, peer id, and the local
// address and capability of HUB_IDENTITY. Read afresh for each report.
struct ReportIdentity {
    HUB_IDENTITY hub;
    char version_text[REPORT_VERSION_MAX + 1] = {};
    ReportField version;
    ReportField partner_id;
    ReportField peer_id;
};
void report_read_identity(ReportIdentity* id);

// A URL as every report sends it: without user name and password, in UTF-8, at most 2047 bytes.
// Empty when absent or when it does not read as a URL; had_user tells whether the URL named a user.
struct ReportUrl {
    char text[REPORT_URL_TEXT_SIZE] = {};
    ReportField field;
    u8 had_user = 0;
};
void report_url(const char* url, ReportUrl* out);

// A task made from a URL (query mode 0 or 1), not from a content id: only its reports name URLs.
bool report_made_from_url(const EMB_P2SP_TASK* task);

// The last-running time minus the start time in seconds; 0 when not positive.
u32 report_duration(u32 start_time, u32 last_running_time);
// The sum of the counters over the duration in 64 bits, its low 32 bits; 0 for duration 0.
u32 report_average_speed(std::initializer_list<u64> counters, u32 duration);

// One report being written. begin() takes the length of everything after the 12-byte packet head
// (kinds 1-5) or after the 28-byte head (kind 6) and the next value of the kind's sequence counter;
// the builder then writes its fields, and commit() hands the request to the device. A builder that
// writes more or fewer bytes than it declared fails the commit with length_error and nothing is
// queued; a report never committed is freed with the packet.
class ReportPacket {
public:
    // A report of cmd_code for the device of `kind`; user marks a task report (REPORTER_CMD.user).
    ReportPacket(u32 kind, u32 cmd_code, int length_error, void* user = nullptr);
    ~ReportPacket();
    ReportPacket(const ReportPacket&) = delete;
    ReportPacket& operator=(const ReportPacket&) = delete;

    // The POST head and the packet head of `version` (ignored for kind 6). 0, or the framing's
    // error (a length too long to frame, no memory).
    int begin(u32 version, u32 length);
    void u8v(u8 value) { writer_.put_u8(value); }
    void u16v(u16 value) { writer_.put_u16(value); }
    void u32v(u32 value) { writer_.put_u32(value); }
    void u64v(u64 value) { writer_.put_u64(value); }
    void address(u32 network_order) { writer_.put_address(network_order); }
    void zeros(u32 n) { writer_.put_zeros(n); }
    void bytes(const void* data, u32 n) { writer_.put_bytes(data, n); }
    void field(const ReportField& f) { writer_.put_text(f.data, f.length); }
    void fields(std::initializer_list<ReportField> list) {
        for (const ReportField& f : list) field(f);
    }
    // count values, zeros for a null array.
    void u32s(const u32* values, u32 count) {
        for (u32 i = 0; i < count; ++i) u32v(values != nullptr ? values[i] : 0);
    }
    // 0 once queued; length_error; the device's commit error (1624 for a closed device).
    int commit();

private:
    u32 kind_;
    u32 cmd_code_;
    int length_error_;
    void* user_;
    u32 seq_ = 0;
    HUB_REQUEST request_ = {};
    HubFieldWriter writer_{&request_};
};
