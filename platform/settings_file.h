// The format of the settings files (the engine's "download.cfg", the manager's "kxm.cfg"): one
// "name=value" line per setting. Reading a file line by line, splitting a line into its fields,
// the texts a line cannot hold, and writing a file whole through a temporary file, so a kill at any
// moment leaves the old file or the new one. No state; any thread.
#pragma once

#include <stddef.h>

#include "platform/types.h"

enum {
    SETTINGS_FILE_TEXT_SIZE = 256,   // a name or value field: 255 characters and the terminator
    SETTINGS_FILE_LINE_LIMIT = 1031, // the longest line the reader can hand out
    SETTINGS_FILE_READ_LAST_LINE = 1, // flag: a last line without a line feed is a line too
};

// Gets one line without its line feed; a non-zero result stops the read and is returned.
typedef int (*SETTINGS_LINE_SINK)(const char* line, u32 length, void* user);

// Reads fd to its end in pieces of 515 bytes and hands each line of at most max_length characters
// (at most SETTINGS_FILE_LINE_LIMIT) to sink; longer lines are skipped whole. Without
// SETTINGS_FILE_READ_LAST_LINE, text after the last line feed is dropped. 0, a read error, or the
// sink's result.
int settings_file_read(int fd, u32 max_length, u32 flags, SETTINGS_LINE_SINK sink, void* user);

// Splits a line at its first '=' into name and value, each cut to 255 characters and trimmed of
// tabs, spaces, CR and LF. 1 when the line holds '=', else 0 and the fields are left alone.
int settings_file_split(const char* line, u32 length, char name[SETTINGS_FILE_TEXT_SIZE],
                        char value[SETTINGS_FILE_TEXT_SIZE]);
// Copies at most 255 of the first `length` characters into a terminated field, trimmed when asked.
void settings_file_copy_text(char field[SETTINGS_FILE_TEXT_SIZE], const char* text, size_t length, int trim);
// 1 when a line can hold the text: a name without '=', CR or LF; a value without CR or LF.
int settings_file_storable_name(const char* name);
int settings_file_storable_value(const char* value, size_t length);

// Stages the line "name=value\n" in stage (capacity bytes, *used taken), writing the staged bytes
// to fd whenever the line would not fit. The writer error, else 0. The caller writes what is left.
int settings_file_stage_line(int fd, char* stage, u32 capacity, u32* used, const char* name, const char* value);

// Fills the file at path anew: writer(fd, user) writes into path + ".tmp" (never through a
// symbolic link; given `mode` before the first byte, 0 keeping the mode it was created with),
// which is synced and renamed over path.
// On any failure the temporary file goes and the old file stays. 0; the open's, the writer's or
// the sync's error; -1 when the rename fails.
typedef int (*SETTINGS_FILE_WRITER)(int fd, void* user);
int settings_file_replace(const char* path, u32 mode, SETTINGS_FILE_WRITER writer, void* user);
