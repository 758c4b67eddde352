// Resource-centre reports: the four commands that keep the peer hub's copy of the box's
// shareable-file list in step with the upload manager's (rc_record.h): is the list
// still held (51), the whole list (53, in commands of at most 10 records and a final empty one),
// one file added (55), one file removed (57). Each goes to the peer-hub reporter device (kind 5)
// as a version-54 packet with the next `reporter_rc_seq` and a one-byte code. Each answer (52, 54,
// 56, 58), or the end of a command that could not be delivered (dropped after its last attempt or
// by a local failure; a command only being retried tells nothing), reaches the upload manager
// through the result sinks it registers at its start; until then nothing sends these commands.
// Engine thread only.
#pragma once

#include "engine/hub/rc_record.h"
#include "platform/list.h"
#include "platform/types.h"

enum {
    REPORTER_RC_ONLINE = 51,
    REPORTER_RC_LIST = 53,
    REPORTER_RC_INSERT = 55,
    REPORTER_RC_DELETE = 57,
    REPORTER_RC_LIST_MAX_RECORDS = 10,  // records in one rc-list command
};

// The upload manager's four result calls. success is 1 when the answer's result byte is 0, else 0;
// isrc_online_resp's value is the answer's u32, or the error when command 51 could not be
// delivered. A null sink drops its results.
typedef struct REPORTER_RC_RESULT_SINKS {
    void (*isrc_online_resp)(int success, u32 value);  // ulm_isrc_online_resp
    void (*report_rclist_resp)(int success);           // ulm_report_rclist_resp
    void (*insert_rc_resp)(int success);               // ulm_insert_rc_resp
    void (*delete_rc_resp)(int success);               // ulm_delete_rc_resp
} REPORTER_RC_RESULT_SINKS;

// Copies the table and takes over the peer-hub device's answer and failure handlers
// (reporter_set_rc_handlers); null gives them up again. 0.
int reporter_register_rc_result_sinks(const REPORTER_RC_RESULT_SINKS* sinks);

// 51: does the peer hub still hold this box's list. 0 once committed; 16396 when its fields do not
// fill its declared length; the framing's or the device's error. Nothing is sent on an error and
// no sink is called for it.
int reporter_isrc_online(void);
// The whole list of RC_RECORD* (in list order) as commands 53 of at most 10 records each, then one
// of none: an empty list sends the empty command only. Each command has its own sequence number.
// 0 once all are committed; a command that fails (16397 on a length mismatch, or the framing's or
// the device's error) ends the walk, and the commands before it stay queued.
int reporter_rc_list(const LIST* records, u32 capability);
// 55: one newly shareable file. 16398 on a length mismatch; errors as 51.
int reporter_insert_rc(u64 file_size, const u8* cid, const u8* gcid, u32 capability);
// 57: a file no longer shared. 16399 on a length mismatch; errors as 51.
int reporter_delete_rc(u64 file_size, const u8* cid, const u8* gcid);
