// What the command sets (the local JSON commands, the remote control, the cloud accelerators) read
// of one task: its report record, running status and accelerator sub-records, and its links. Each
// takes the task by id through the task map. Manager thread only.
//
// The MX_CALL_PARAM forms set the record's result word and return it; a null record gives 1624.
// Texts from a disk are outside input: every copy is bounded by the caller's room and the text's
// own length, never by a recorded length alone.
#pragma once

#include "manager/core/task_info.h"
#include "platform/types.h"

enum {
    DT_URL_BUFFER_SIZE = 2048,        // the MX_CALL_PARAM link forms: text and terminator
    DT_SEED_BUFFER_SIZE = 5120,       // the seed path form
    DT_CID_HEX_BUFFER_SIZE = 41,      // 40 upper-case hex digits and a terminator
    DT_BT_TASK_URL_LEN = 60,          // "magnet:?xt=urn:btih:" and 40 hex digits
};

// The report of a task. 1624 for a null task or record; 102438 when it has no directory or the
// directory (with the '/' added when it lacks one) does not fit; 102444 when have_name is set but
// no name can be had or it does not fit, else 0 (no name: an empty one). A deleted task reports its
// state bits and is_deleted 1.
int dt_get_task_info(DT_TASK* task, DT_TASK_DETAIL* out);
// The head of the task's running slot: 0; 102434 for an unknown task or one without a slot.
int dt_get_task_running_status(u32 task_id, DT_RUNNING_STATUS* out);
// Copies of the accelerator sub-records: 0; 102434 unknown; 1624 for a null out.
int dt_get_task_hsc_info(u32 task_id, DT_TASK_HSC_INFO* out);
int dt_get_nimbo_task_info(u32 task_id, DT_TASK_NIMBO_INFO* out);

// Link getters. The (id, buffer, in/out length) forms copy the text without terminator and set
// *len to its length; 102411 with the needed length in *len when the room is short. The
// MX_CALL_PARAM forms copy a terminated text cut to their fixed buffer. Common codes: 102434
// unknown task, 102435 a type the getter does not serve, 102439 no link.

// {task id, DT_URL_BUFFER_SIZE-byte buffer}. URL, EMULE, magnet: the quillon:// link item, else
// a magnet task's magnet item or a URL or EMULE task's stored URL.
int dt_get_task_url(MX_CALL_PARAM* param);
// URL, EMULE, LUMORA: the quillon:// item, else (LUMORA) the fast-share item, else the stored URL.
int dt_get_p2sp_task_url(u32 task_id, char* buffer, u32* len);
// Magnet: the quillon:// item, else the magnet item.
int dt_get_bt_magnet_task_url(u32 task_id, char* buffer, u32* len);
// URL: the referrer; 102439 without have_ref_url or a stored one.
int dt_get_p2sp_task_ref_url(u32 task_id, char* buffer, u32* len);
// {task id, DT_URL_BUFFER_SIZE-byte buffer}: the same referrer as a terminated text.
int dt_get_task_ref_url(MX_CALL_PARAM* param);
// BT: "magnet:?xt=urn:btih:" and the info-hash in 40 upper-case hex digits (60 bytes).
int dt_get_bt_task_url(u32 task_id, char* buffer, u32* len);
// {task id, DT_SEED_BUFFER_SIZE-byte buffer}. BT, magnet: the seed path; 102440 when there is
// none or it does not fit (a cut path would name another file).
int dt_get_bt_task_seed_file(MX_CALL_PARAM* param);
// {task id, DT_CID_HEX_BUFFER_SIZE-byte buffer}. LUMORA: the GCID (its key).
int dt_get_task_gcid(MX_CALL_PARAM* param);
// {task id, DT_CID_HEX_BUFFER_SIZE-byte buffer}. TCID: its key; URL, LUMORA: the stored tcid
// when have_tcid is set, else 102442.
int dt_get_task_tcid(MX_CALL_PARAM* param);
// {task id, buffer, u32* in/out length}: the creator's data (item 0) with a terminating 0, the
// length without it. 102447 without it; 102411 with the needed length when the room cannot hold
// it and the terminator.
int dt_get_task_user_data(MX_CALL_PARAM* param);
