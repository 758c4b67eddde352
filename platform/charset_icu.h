// Optional ICU binding of the charset converters: ICU's converter and charset detector, loaded
// at run time from the system's libraries when the build enables KXM_WITH_ICU (off by default;
// without it nothing is loaded and the built-in tables do all the work). Any thread.
#pragma once

#include "platform/types.h"

// Loads ICU once per process (a concurrent first caller waits for the outcome); true when all six
// entry points were found. Always false in a build without KXM_WITH_ICU.
bool yb_load_icu_function(void);

// The text's charset name as ICU detects it, preferring a supported one among the matches, copied
// into name (name_len bytes, cut to name_len - 1). False when ICU is not loaded, a call reports an
// error or nothing matched.
bool yb_detect_page_code_name(const char* text, int len, char* name, int name_len);
// True when name begins, ignoring case, with "UTF-8", "GB" or "Big5".
bool yb_is_support_charset(const char* name);
// CODE_PAGE of the text by ICU's detector: 0 for an empty or plain-ASCII text and for a failed or
// unsupported detection.
int yb_icu_code_page_detect(const char* text, int len);
// Converts len bytes of src from its detected charset to to_name into dst (capacity *dst_len);
// *dst_len = ICU's result. True when ICU reports no error and no warning.
bool yb_icu_ucnv_convert(const char* to_name, const char* src, int len, char* dst, u32* dst_len);
// The same with both names given: 0, or -1 (null argument, ICU not loaded, any error or warning).
int yb_icu_ucnv_convert_ex(const char* to_name, const char* from_name, const char* src, u32 len, char* dst, u32* dst_len);
