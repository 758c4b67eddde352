// The start report: once per start of kxm, one HTTP POST "/box_crash_info" with a JSON body to the
// service's statistics server, telling it that the box started and whether the start followed a
// crash. The watchdog leaves the crash marker "<runtime>/crashinfo" when it restarts kxm; the
// report reads it (at most 1024 bytes), deletes it and sends its text escaped as a JSON string.
// The answer is read and thrown away. Settings: reporter.server_host ("127.0.0.1") and
// reporter.server_port (80). Manager thread only.
#pragma once

#include "platform/types.h"

enum {
    MX_REPORTER_CRASH_TEXT_MAX = 1024,  // bytes of the crash marker that are sent
    MX_REPORTER_DEFAULT_PORT = 80,
    MX_REPORTER_ANSWER_MAX = 2047,      // bytes of the answer's body that are kept
};

// Reads the server's settings and resolves its host (blocking). 0, or the resolver's error, in
// which case no report is to be sent and the crash marker stays for the next start.
int mx_reporter_init(void);
// Builds the report and queues it on a new connection to the server. The toolkit's result of
// queuing (the queued length), or -1 when no connection could be made or mx_reporter_init did not
// succeed.
int mx_start_report(void);
// Releases a report connection that is still open (the manager thread is ending). 0.
int mx_reporter_uninit(void);

// The crash text as the report sends it inside a JSON string: up to its first NUL byte, backspace,
// tab, line feed and carriage return become \b, \t, \n and \r; '"', '\\' and '/' get a backslash in
// front; every other byte below 32 is dropped; the rest is copied.
void mx_reporter_escape(const char* text, u32 length, char* out, u32 out_size);
// The size out needs for any text of `length` bytes (every byte escaped, and the terminator).
static inline u32 mx_reporter_escaped_size(u32 length) {
    return 2 * length + 1;
}
