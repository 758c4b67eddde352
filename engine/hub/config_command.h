// Remote configuration: the config query sent once by the module start (148) and the reader of its
// answer (149), which may change a fixed list of engine settings. The answer is not authenticated
// (anyone on the path can write it), so only the tunables named below are taken, each checked for
// its form and range; hosts, ports, paths and the upload switches never come from the network.
// Engine thread only.
#pragma once

#include "engine/hub/hub_answer.h"
#include "engine/hub/hub_frame.h"
#include "platform/types.h"

enum : u16 {
    CONFIG_CMD_QUERY = 148,
    CONFIG_ANSWER_QUERY = 149,
};

enum {
    CONFIG_ITEM_TEXT_MAX = 127,  // section, key and value of an answer item
    CONFIG_NAME_MAX = 63,        // "section.key" as the answer names a setting
    CONFIG_OS_TEXT_MAX = 64,
};

#define CONFIG_CLIENT_VERSION "1.12.2.0"
#define CONFIG_DEFAULT_SECTION_FILTER "upload_manager,relation_config"

// 148 (version 65, server-hub sequence): the box's identity, "system.ui_version" (empty when
// absent), "query_config.timestamp" (0 when absent) and "query_config.section_filter" (its default
// when absent or empty). 0; the allocator's error; -1.
int build_query_config_cmd(HUB_REQUEST* out, u32* seq);

// 149, whatever the command's requester: with the sequence of the query, the answer's timestamp
// becomes "query_config.timestamp" (also for a non-zero result), and with result 0 each item whose
// name is on the list and whose value has the item's form is stored; every other item is refused
// and logged by name. Items after a malformed one are not read. The settings file is written only
// when a value changed. 0.
int handle_query_config_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body);
