// Small text and hash helpers over names and responses: the file type of a name, XML entity
// escaping, the WAP gateway prompt test and the ELF and size-CRC hash values. Any thread.
#pragma once

#include "platform/types.h"

// File type by the extension after the last '.', compared without regard to case: 1 text, 2 picture,
// 3 audio, 4 video, 5 program, 6 word, 7 pdf, 8 sheet, 9 archive, 10 slides; 0 for none of these or
// no '.'; -1 for a null or empty name.
int yb_get_file_type_from_name(const char* name);

// Replaces in place each '"', '&', '\'', '<' and '>' by its XML entity. 0; -1 when the next
// replacement would not fit in `room` bytes with its terminator (the text keeps the replacements
// made so far).
int yb_xml_entity_ref_replace(char* text, u32 room);

// 1 when the first len bytes of a terminated response are a mobile operator's WAP gateway prompt
// page ("HTTP/1.1 200 " with a Content-Type naming "vnd.wap."), else 0.
int is_cmwap_prompt_page(const char* response, u32 len);

// ELF (PJW) hash of a terminated text, continued from start; 0 for a null text.
u32 yb_elf_hashvalue(const char* text, u32 start);
// The same over len bytes (terminators included).
u32 yb_elf_hash_bytes(const u8* data, u32 len, u32 start);

// High 32 bits: the ELF hash of the bytes from 0xFFFFFFFF; bits 16-31: their CRC-16; bits 0-15:
// len mod 65536. 0 for null data or len 0.
u64 yb_generate_hash_from_size_crc_hashvalue(const u8* data, u32 len);
