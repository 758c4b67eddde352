// Task statistics reports: the eight enciphered reports of a finished or failed download to the
// server hub (2005), the statistics hub (3009, 3011, 4007, 4011, 5005), the BitTorrent hub (4003)
// and the eMule hub (5003), so that the hubs can hand the same content to other clients. Each
// builder reads a task's plain record (reporter_records.h), frames one request (version 54;
// 2005: version 61 with the reserve block) with the next `seq`, and commits it to its reporter
// device; the answers change nothing. URLs and referrers go without user name and password, in
// UTF-8. Every function returns 0 when the report was committed or is not due, else an error, and
// a report that fails sends nothing and changes nothing; callers ignore the result. Engine thread
// only.
#pragma once

#include "engine/hub/reporter_records.h"
#include "platform/types.h"

enum {
    REPORTER_INSERT_RES_MIN_SIZE = 10240,  // smaller files and sub-files are not offered to other clients
    REPORTER_HUB_VALUE_UNANSWERED = 90,    // 2005's hub content value when the hub gave none
    REPORTER_MARK_PLAIN = 1,               // 2005's content correction mark
    REPORTER_MARK_CID_CORRECTED = 32,
    REPORTER_MARK_DATA_RESET = 4,          // wins over a corrected CID
};

// 2005 to the server hub: a finished P2SP file with its ids and block hashes. Nothing (0) for a
// file under 10240 bytes. The hub content value goes as 90 when it is 0, the correction mark from
// data_reset and cid_corrected. 16402 without a valid CID; 16404 without a GCID (computed, else the
// server hub's); 16406 without block hashes; 16403 for a task made from a URL without one;
// 16387 when the fields do not fill the declared length.
int reporter_insertsres(const EMB_P2SP_TASK* task);
// 3009 to the statistics hub: a finished P2SP download, its byte counters and duration (1 when not
// positive). 16402, 16403, 16404 as 2005; 16405 without the final file name; 16385 on a length
// mismatch.
int reporter_dw_stat(const EMB_P2SP_TASK* task);
// 3011 to the statistics hub: a failed P2SP download. 16403 for a task made from a URL without
// one; 16402 without a valid CID; 16386 on a length mismatch.
int reporter_dw_fail(const EMB_P2SP_TASK* task);

// What the P2SP task's stop reports, in this order: the embedded stop report when
// send_stop_report is set (the task is not playing and has not played for 10 s); after success
// (states 2 and 3) 2005 when it is due (not for a restricted-network task; for the others when the
// hub neither answered with ids nor was the size learned from the data, when the CID was corrected,
// or when the data was reset), 3009 and 2101; after failure (state 4) 3011 and 2107. The first
// error, the other reports still being tried. The caller adds the finished file to the upload
// manager's list itself.
int reporter_p2sp_task_stopped(const EMB_P2SP_TASK* task, int send_stop_report);
// 1 when a finished task's stop offers the file to the server hub (2005): the rule above.
int reporter_insert_res_due(const EMB_P2SP_TASK* task);

// 4003 to the BitTorrent hub: a finished sub-file. Nothing for a sub-file under 10240 bytes.
// 16402 without the sub-file's CID; 16404 without a GCID (computed, else the server hub's); 16406
// without block hashes; 16407 on a length mismatch.
int reporter_bt_insert_res(const EMB_BT_TASK* task, const EMB_BT_FILE* file);
// 4007 to the statistics hub: a finished sub-file; its speed is the whole sub-file size over its
// download time (1 s when 0). 16402, 16404 as 4003; 16408 on a length mismatch.
int reporter_bt_download_stat(const EMB_BT_TASK* task, const EMB_BT_FILE* file);
// 4011 to the statistics hub: a successful torrent; duration 1 when not positive. 16409 on a
// length mismatch.
int reporter_bt_task_download_stat(const EMB_BT_TASK* task);

// 5003 to the eMule hub: a completed file the eMule hub did not know. The GCID is the stored one,
// else the computed one, or empty. 16402 without the CID; 16406 without block hashes; 16387 on a
// length mismatch.
int reporter_emule_insert_res(const EMB_EMULE_TASK* task);
// 5005 to the statistics hub: a completed file; duration 0 and speed 0 when not positive. 16402
// without the CID; 16387 on a length mismatch.
int reporter_emule_download_stat(const EMB_EMULE_TASK* task);
