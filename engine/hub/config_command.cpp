// Remote configuration: the body of 148 and the reader of 149 with its list of the settings an
// answer may change. Engine thread only.

#include "engine/hub/config_command.h"

#include <stdlib.h>
#include <string.h>

#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/log.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "platform/settings.h"
#include "platform/string_util.h"
#include "platform/version.h"

namespace {

constexpr const char* kTimestampKey = "query_config.timestamp";

enum class ValueForm {
    kSuffixList,  // letters, digits, "." and ","
    kNumber,      // decimal digits within [min, max]
};

struct CONFIG_RULE {
    const char* name;
    ValueForm form;
    u32 min;
    u32 max;
};

// The settings a config answer may change. Hosts, ports, paths and the upload switches are not
// here on purpose: an unauthenticated answer must not redirect the box or start sharing files.
const CONFIG_RULE kRules[] = {
    {"relation_config.support_file_suffix_list", ValueForm::kSuffixList, 0, SETTINGS_TEXT_SIZE - 1},
    {"upload_manager.scheduler_time", ValueForm::kNumber, 100, 600000},
    {"upload_manager.max_idle_interval", ValueForm::kNumber, 100, 600000},
    {"upload_manager.max_files", ValueForm::kNumber, 1, 100},
    {"upload_manager.max_unchoke_pipes", ValueForm::kNumber, 1, 100},
    {"upload_manager.max_choke_pipes", ValueForm::kNumber, 1, 100},
    {"upload_manager.speed_limit_in_charge", ValueForm::kNumber, 0, 100000},
    {"upload_manager.speed_limit_in_lock", ValueForm::kNumber, 0, 100000},
    {"upload_manager.speed_limit_in_download", ValueForm::kNumber, 0, 100000},
};

u32 read_timestamp();
bool store_timestamp(u32 timestamp);
bool store_item(const u8* section, u32 section_length, const u8* key, u32 key_length, const u8* value,
                u32 value_length);
const CONFIG_RULE* rule_of(const char* name, u32 length);
bool value_text(const CONFIG_RULE& rule, const u8* value, u32 length, char* out);
bool set_if_changed(const char* name, const char* value);
void log_refused(const char* what, const char* name, u32 length);

}  // namespace

int build_query_config_cmd(HUB_REQUEST* out, u32* seq) {
    if (out == nullptr || seq == nullptr) return -1;
    HUB_IDENTITY me;
    hub_get_identity(&me);
    char os[CONFIG_OS_TEXT_MAX] = {};
    yb_get_os(os, sizeof(os));
    char ui_version[SETTINGS_TEXT_SIZE] = {};
    settings_find_str_item("system.ui_version", ui_version, sizeof(ui_version));
    char filter[SETTINGS_TEXT_SIZE] = {};
    if (settings_find_str_item("query_config.section_filter", filter, sizeof(filter)) != SUCCESS || filter[0] == '\0')
        yb_strncpy(filter, CONFIG_DEFAULT_SECTION_FILTER, sizeof(filter) - 1);
    const u32 timestamp = read_timestamp();
    *seq = hub_next_seq(HUB_SEQ_SHUB);
    auto fields = [&](HubFieldWriter& w) {
        w.put_u8(static_cast<u8>(CONFIG_CMD_QUERY));
        w.put_text(me.peer_id, PEER_ID_LEN);
        w.put_u8(0);
        w.put_u32(get_product_flag());
        w.put_u32(0);
        w.put_text(os);
        w.put_text(ui_version);
        w.put_text(CONFIG_CLIENT_VERSION);
        w.put_u32(yb_get_global_net_type());
        w.put_u8(1);
        w.put_u8(1);
        w.put_u8(0);
        w.put_u32(timestamp);
        w.put_text(filter);
    };
    return hub_build_request(HUB_KIND_CONFIG_HUB, HUB_VERSION_ONE_BYTE, *seq, fields, out);
}

int handle_query_config_resp(HUB_DEVICE*, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body) {
    if (head->seq != cmd->seq) return SUCCESS;
    const u32 timestamp = body.get_u32();
    if (!body.ok()) return SUCCESS;
    bool changed = store_timestamp(timestamp);
    const u32 count = head->result == 0 ? body.get_u32() : 0;
    for (u32 i = 0; i < count && body.ok(); ++i) {
        u32 section_length = 0;
        u32 key_length = 0;
        u32 value_length = 0;
        const u8* section = body.get_text(0xFFFFFFFFu, &section_length);
        const u8* key = body.get_text(0xFFFFFFFFu, &key_length);
        const u8* value = body.get_text(0xFFFFFFFFu, &value_length);
        if (!body.ok()) break;  // the items end with the answer
        if (section_length > CONFIG_ITEM_TEXT_MAX || key_length > CONFIG_ITEM_TEXT_MAX ||
            value_length > CONFIG_ITEM_TEXT_MAX)
            continue;
        if (store_item(section, section_length, key, key_length, value, value_length)) changed = true;
    }
    if (changed) settings_config_save();
    return SUCCESS;
}

namespace {

u32 read_timestamp() {
    char text[SETTINGS_TEXT_SIZE] = {};
    if (settings_find_str_item(kTimestampKey, text, sizeof(text)) != SUCCESS) return 0;
    // Stored as a signed decimal; the full u32 range reads back either way.
    return static_cast<u32>(strtoll(text, nullptr, 10));
}

bool store_timestamp(u32 timestamp) {
    char text[16];
    yb_snprintf(text, sizeof(text), "%d", static_cast<int>(timestamp));
    return set_if_changed(kTimestampKey, text);
}

// One answer item: its setting changes when the name is on the list and the value has its form.
// True when the value changed.
bool store_item(const u8* section, u32 section_length, const u8* key, u32 key_length, const u8* value,
                u32 value_length) {
    char name[CONFIG_NAME_MAX + 1] = {};
    u32 length = 0;
    auto append = [&](const void* bytes, u32 n) {
        const u32 room = CONFIG_NAME_MAX - length;
        const u32 take = n < room ? n : room;
        if (take > 0) memcpy(name + length, bytes, take);
        length += take;
    };
    append(section, section_length);
    append(".", 1);
    append(key, key_length);
    const CONFIG_RULE* rule = rule_of(name, length);
    if (rule == nullptr) {
        log_refused("item", name, length);
        return false;
    }
    char text[SETTINGS_TEXT_SIZE];
    if (!value_text(*rule, value, value_length, text)) {
        log_refused("value of", name, length);
        return false;
    }
    return set_if_changed(rule->name, text);
}

// Names compare by every byte, so a name holding a zero byte matches nothing.
const CONFIG_RULE* rule_of(const char* name, u32 length) {
    for (const CONFIG_RULE& rule : kRules)
        if (yb_strlen(rule.name) == length && memcmp(rule.name, name, length) == 0) return &rule;
    return nullptr;
}

// The value as it is to be stored; false when it does not have the rule's form.
bool value_text(const CONFIG_RULE& rule, const u8* value, u32 length, char* out) {
    if (length > rule.max && rule.form == ValueForm::kSuffixList) return false;
    if (rule.form == ValueForm::kSuffixList) {
        for (u32 i = 0; i < length; ++i) {
            const u8 c = value[i];
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '.' || c == ',';
            if (!allowed) return false;
        }
        if (length > 0) memcpy(out, value, length);
        out[length] = '\0';
        return true;
    }
    // A number: 1 to 9 decimal digits (more cannot be within any range here).
    if (length == 0 || length > 9) return false;
    u32 number = 0;
    for (u32 i = 0; i < length; ++i) {
        if (value[i] < '0' || value[i] > '9') return false;
        number = number * 10 + static_cast<u32>(value[i] - '0');
    }
    if (number < rule.min || number > rule.max) return false;
    yb_snprintf(out, SETTINGS_TEXT_SIZE, "%u", number);
    return true;
}

bool set_if_changed(const char* name, const char* value) {
    char current[SETTINGS_TEXT_SIZE] = {};
    if (settings_find_str_item(name, current, sizeof(current)) == SUCCESS && yb_strcmp(current, value) == 0)
        return false;
    return settings_set_str_item(name, value) == SUCCESS;
}

// Outside text goes to the log only as printable characters.
void log_refused(const char* what, const char* name, u32 length) {
    char shown[CONFIG_NAME_MAX + 1];
    u32 i = 0;
    for (; i < length && i < CONFIG_NAME_MAX; ++i) shown[i] = name[i] >= 0x20 && name[i] < 0x7F ? name[i] : '?';
    shown[i] = '\0';
    running_logger("config answer: %s %s refused", what, shown);
}

}  // namespace
