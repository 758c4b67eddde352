// Links that a client hands over packed as "quillon://" and Base64: unpacking them and telling the
// kind of a link by its scheme. Plain functions without state; any thread.
#pragma once

#include "platform/types.h"

enum {
    RC_ERR_BAD_URL_TYPE = 102435,  // not a link of a kind a task can be made of, or too short
    RC_URL_MIN_LENGTH = 9,         // a link of 8 characters or fewer names nothing
    RC_QUILLON_FILLER = 2,         // characters packed before and after the link
};

// The task type (DT_TASK_TYPE) of a link, schemes compared without regard to case: "http://",
// "https://" and "ftp://" URL, "ed2k://" EMULE, "magnet:?" BT_MAGNET. 0 with *type set;
// 102435 for any other link and for one of fewer than RC_URL_MIN_LENGTH characters.
int rc_get_url_type(const char* url, u32 length, u32* type);
// 1 when the text begins with "quillon://" (any case).
int rc_is_quillon_url(const char* text, u32 length);
// Unpacks "quillon://<Base64>" into out (out_size bytes, terminated): the decoded bytes without
// their first and last RC_QUILLON_FILLER characters. 0 with *out_len set; 102435 when the text is
// no quillon:// link, when the unpacked link would be shorter than RC_URL_MIN_LENGTH (checked
// before any length is taken from the decoded count) or holds a NUL, and when it does not fit.
int rc_decode_quillon_url(const char* text, u32 length, char* out, u32 out_size, u32* out_len);
