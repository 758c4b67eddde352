// CDN manager query: a plain HTTP GET for a file's GCID on the kind-9 device, answered by a page
// whose script part lists CDN nodes as {ip:"ADDRESS",port:PORT} items. The device hands every
// receive of the page (at most 1024 bytes) to the scanner, which calls the query's callback once
// per item and once more at the end. Engine thread only.
#pragma once

#include "engine/hub/hub_device.h"
#include "engine/hub/res_query.h"
#include "platform/types.h"

enum {
    CDN_MANAGER_CMD = 5001,            // the code the GET is queued with
    CDN_MANAGER_REQUEST_AREA = 2048,   // the request is formatted in this much room
    CDN_MANAGER_ADDRESS_MAX = 127,
    CDN_MANAGER_PORT_DIGITS_MAX = 7,
};

// The GET for the GCID (40 upper-case hex digits) to the configured CDN manager host, ending with
// three CRLF pairs, in a new buffer of its exact length (*out, *length; freed with yb_free). The
// request asks for no content encoding: the scanner reads the raw bytes. 0; -1 for a null GCID or a
// request that does not fit; ERR_OUT_OF_MEMORY.
int build_query_cdn_manager_info_cmd(const u8* gcid, u8** out, u32* length);

// Queues the GET on the kind-9 device. RES_QUERY_ERR_BAD_PARAM without GCID or callback (or while
// the module is stopped); otherwise 0 or the device's error. The callback gets (0, requester, 0, 0,
// address, port) per item, then (0, requester, 0, 1, null, 0); the final network failure is
// (8195, requester, 255, 1, null, 0).
int res_query_cdn_manager(u32 ignored1, const u8* gcid, u32 ignored2, u32 ignored3, CDN_RESULT_CALLBACK callback,
                          RES_QUERY_REQUESTER* requester);

// The scanner over the `length` bytes of the page received so far for the device's current
// command. HUB_STREAM_MORE until both "<script>" and "</script>" are in; then the items up to the
// first one that breaks the rules (a missing marker, an address over 127 characters, a port text
// over 7 characters or above 65535, a marker after "</script>") and the end callback, and
// HUB_STREAM_DONE. A command without requester gets no callback.
int res_query_handle_cdn_manager_callback(HUB_DEVICE* device, HUB_COMMAND* cmd, const char* text, u32 length);
