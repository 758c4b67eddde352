// File names of downloads: the name a link (URL, magnet, ed2k, quillon) gives, the known extensions
// that make a name a good one, the "_N" collision counters and the final rename that drops ".qd".
// Engine thread (the rename and the uniqueness helper stat the disk); the link helpers keep no
// state and may run anywhere. The file record calls the rename through thin wrappers of its own.
#pragma once

#include "platform/types.h"

enum {
    FILE_NAMING_ERR_NAME_TOO_LONG = 6152,  // a name or a built path does not fit its buffer
    FILE_NAMING_ERR_NO_NAME = 6157,        // no usable name, or every collision counter is taken
    FILE_NAMING_ERR_NO_MAGNET_HASH = -80,  // no "btih:" with at least 32 characters after it

    FILE_NAMING_MIN_OUT_SIZE = 1024,       // smallest out buffer of kx_get_file_name_from_url
    FILE_NAMING_MAGNET_NAME_SIZE = 1024,
    FILE_NAMING_MAX_COUNTER = 999,         // last "_N" the rename and the empty file try
    FILE_NAMING_PATH_SIZE = 5112,          // directory and name together, with the terminator
    FILE_NAMING_MAX_ENTRY_BYTES = 255,     // longest name of a folder entry the file systems take
    // Longest decided name: with ".qd.cfg" after it, still one folder entry.
    FILE_NAMING_MAX_NAME_BYTES = FILE_NAMING_MAX_ENTRY_BYTES - 7,
};

// Suffix of unfinished files; the resume record adds ".cfg" to it.
#define FILE_NAMING_QD_SUFFIX ".qd"

// The file name that a link names, UTF-8, into out (out_size bytes, at least 1024), terminated.
// HTTP/FTP URLs give their file part; "magnet:?" links their "dn=" name (else the hash text);
// "ed2k://" links the name after "|file|"; "quillon://" links the name of the URL they wrap. A name
// longer than FILE_NAMING_MAX_NAME_BYTES is shortened as a decided name is
// (file_naming_shorten_keeping_extension): between characters, its extension kept. The name
// always passes yb_is_file_name_valid: "/", "\\", control bytes and names of dots never come out.
// Returns out, or null when the link gives no name, out is null or under 1024 bytes, the link is
// null or link_len is 8 or less.
char* kx_get_file_name_from_url(const char* link, u32 link_len, char* out, u32 out_size);

// Info hash and name of a magnet link. The hash comes from the 40 hex digits after "btih:" (when
// they are hex and not all zero) or else from the first 32 characters as base32. The name is the
// "dn=" value (at most 1023 bytes), decoded, made a valid file name and converted to UTF-8; without
// "dn=" it is the hash text. With size_out, the "xl=" value (exact length) is read as decimal.
// 0; -80 without "btih:" and 32 characters after it; -1 for a null argument or bad base32; 1624
// for a bad "xl=" value; -1 when the name's conversion to UTF-8 fails (the name is then kept as
// decoded). A name that holds bytes of no code page is kept with them, never emptied.
int kx_parse_magnet_url(const char* link, u8 info_hash[20], char name[FILE_NAMING_MAGNET_NAME_SIZE],
                        u64* size_out);

// Shortens name in place to at most max bytes (max at least 1): the extension (from the last '.')
// stays when it leaves at least half of max to the part before it, which is then cut at its end;
// otherwise the whole name is cut at its end. Cuts fall between characters (a byte that is not part
// of a UTF-8 character counts as one). Nothing happens when the name fits.
void file_naming_shorten_keeping_extension(char* name, u32 max);
// Bytes of the longest prefix of the len bytes of text, at most max, that splits no UTF-8 character
// (bytes that form none count one each).
u32 file_naming_utf8_prefix(const char* text, u32 len, u32 max);

// Replaces every "%7C" and "%7c" in text by "|", in place. Null is ignored.
void kx_replace_7c(char* text);

// 1 when the name's last extension is one of the known file extensions (ignoring case), else 0.
int is_excellent_filename(const char* name);

// Pointer to the name's last '.', or null when it has none (or name is null).
const char* get_file_suffix(const char* name);

// Makes `name` (size bytes) unique in `dir`: unchanged when dir + name does not exist, else the first
// free of stem + "_N" + extension (N from 0 to 999; "_N" appended when the name has no '.'). -1 for
// a null argument or when name plus two bytes does not fit size; -2 when every candidate exists; -3
// when the new name does not fit size; else 0.
int get_unique_file_name_in_path(const char* dir, char* name, u32 size);

// Writes stem + "_" + n + extension of name into out (size bytes; stem and extension split at the
// name's last '.', "_n" appended without one). FILE_NAMING_ERR_NAME_TOO_LONG when it does not fit.
int file_naming_counter_name(const char* name, u32 n, char* out, u32 size);

// The first free name for `name` in `dir`: name itself, else stem + "_N" + extension for N from 0 to
// last_counter, where a name is free when dir + name does not exist and, with also_free_suffix,
// neither does dir + name + also_free_suffix. Each path plus `reserve` more characters must stay
// within FILE_NAMING_PATH_SIZE - 1. 0 with the free name in out (size bytes); FILE_NAMING_ERR_NO_NAME
// when every candidate is taken; FILE_NAMING_ERR_NAME_TOO_LONG when a candidate or its path does not
// fit.
int file_naming_first_free(const char* dir, const char* name, u32 last_counter, const char* also_free_suffix,
                           u32 reserve, char* out, u32 size);

// The final rename of a finished download. `dir` ends in '/'; `file_name` is the temporary name,
// which ends in ".qd" while qd_flag is 1. With qd_flag 1 the file dir + file_name is renamed to the
// name without ".qd", or, when that exists, to the first free "_N" form (N 0 to 999). With qd_flag
// 0 the file already carries its final name and nothing is renamed. The name the file has
// afterwards (without ".qd") goes to final_name (size bytes; may be null), so the record can report
// where the data really is. 0; FILE_NAMING_ERR_NAME_TOO_LONG when a path or final_name does not fit;
// FILE_NAMING_ERR_NO_NAME when the name is not a valid file name or all counters are taken; the
// rename's own error (-1 or errno). On any error the file stays under its old name.
int file_naming_change_qd_name(const char* dir, const char* file_name, u32 qd_flag, char* final_name, u32 size);

// Drops the ".qd" from file_name when *qd_flag is 1 and clears the flag; otherwise nothing.
void file_naming_drop_qd(char* file_name, u32* qd_flag);

// Standard base64 (RFC 4648 alphabet) of at most 4096 characters into out, which has room for
// three bytes per four characters: the text is padded with '=' to a multiple of four, and decoding
// stops after a group whose fourth character is '='. *out_len gets the bytes written. 0; 1624 for a
// null argument, a longer text or a character outside the alphabet.
int kx_base64_decode(const char* text, u8* out, u32* out_len);
