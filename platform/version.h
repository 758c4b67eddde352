// The values with which the engine names itself to servers and peers: version text and number,
// partner and product ids, the product flag, a fixed screen size, and the system's OS, hardware and
// node names. Any thread; the version number is computed once and cached.
#pragma once

#include "platform/types.h"

// Copies at most len characters of "2.215.3.50" (no terminator added: clear buf, pass its size - 1).
int yb_get_version_new(char* buf, int len);
// 22153050: the version text's components a.b.c.d as ((a * 1000 + b) * 10 + c) * 1000 + d.
u32 yb_get_version_num(void);

// Copies at most len characters of "20000215", as yb_get_version_new.
int get_partner_id(char* buf, int len);
// Stores a value nothing reads; get_partner_id keeps its constant. 0.
int set_partner_id(u32 value);
u32 get_product_id(void);    // 339967
u32 get_product_flag(void);  // 8192
// 240 x 320 through the pointers that are not null; 0.
int yb_get_screen_size(int* width, int* height);

// "<kernel name>-<release>" (at most 63 characters) into buf, which must hold 64 bytes (-1 when it
// is null or smaller). Returns the uname result: 0, or -1 with buf left empty.
int yb_get_os(char* buf, int size);
// The machine name, or "unknown_hardware" when uname fails, cut to size - 1 characters. 0, or 1624
// when buf is null or size < 1.
int yb_get_hardware_version(char* buf, int size);
// The network node name, or "unknown_device", as yb_get_hardware_version.
int yb_get_device_name(char* buf, int size);
