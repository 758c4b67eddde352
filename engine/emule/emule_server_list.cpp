// The server set and the server.met reader. Engine thread only.

#include "engine/emule/emule_server_list.h"

#include <string.h>

#include "engine/emule/emule_errors.h"
#include "engine/emule/emule_tag.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// Keeps servers in a set ordered by address and fills that set from the bytes of a server.met.
// Loading reads a bounded part of the file into one block, parses it and frees the block. The
// parser walks the bytes with a cursor and a count of bytes left, which advance together through
// every record. A record becomes a pool server that either passes to the set or goes back to the
// pool. A set has to be initialised first, because that installs the comparator which adding and
// finding depend on.
constexpr char kDefaultFolder[] = "../cfg/";

// The four address bytes read as a little-endian u32, compared unsigned.
u32 address_key(u32 ip) {
    const u8* b = reinterpret_cast<const u8*>(&ip);
    return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
           static_cast<u32>(b[3]) << 24;
}

int compare_servers(void* a, void* b) {
    const u32 x = address_key(static_cast<EMULE_SERVER*>(a)->ip);
    const u32 y = address_key(static_cast<EMULE_SERVER*>(b)->ip);
    // Compared rather than subtracted, since the difference of two u32 values does not fit an int.
    // The port takes no part, so two servers on one address count as the same element even when
    // their ports differ.
    return x < y ? -1 : (x > y ? 1 : 0);
}

int read_record(SET* set, char** cursor, i32* remaining);
void take_tags(EMULE_SERVER* server, EMULE_TAG_LIST* tags);

}  // namespace

int emule_server_set_init(SET* set) {
    if (set == nullptr) return ERR_INVALID_ARGUMENT;
    set_init(set, compare_servers);
    return SUCCESS;
}

int emule_server_set_clear(SET* set) {
    if (set == nullptr) return ERR_INVALID_ARGUMENT;
    // The nodes are needed to step from one server to the next, so the servers are released before
    // set_clear drops the nodes.
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n))
        emule_free_emule_server_slip(static_cast<EMULE_SERVER*>(n->element));
    set_clear(set);
    // Puts the comparator back in place, so the emptied set can be filled again at once.
    set_init(set, compare_servers);
    return SUCCESS;
}

int emule_server_create(EMULE_SERVER** out, u32 ip, u16 port) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = emule_get_emule_server_slip(out);
    if (ret != SUCCESS) return ret;
    // The zeroing also terminates the name: take_tags copies at most 32 bytes into the 33-byte
    // field and writes no terminator itself.
    memset(*out, 0, sizeof(EMULE_SERVER));
    (*out)->ip = ip;
    (*out)->port = port;
    return SUCCESS;
}

int emule_server_set_add(SET* set, EMULE_SERVER* server) {
    if (set == nullptr || server == nullptr) return ERR_INVALID_ARGUMENT;
    return set_insert_node(set, server);
}

EMULE_SERVER* emule_server_set_find(SET* set, u32 ip) {
    if (set == nullptr) return nullptr;
    // The comparator looks at the address alone, so a record on the stack with just that field set
    // serves as the search key.
    EMULE_SERVER probe = {};
    probe.ip = ip;
    void* found = nullptr;
    set_find_node(set, &probe, &found);
    return static_cast<EMULE_SERVER*>(found);
}

int emule_server_met_read(SET* set, const u8* data, u32 size) {
    if (set == nullptr || (data == nullptr && size > 0)) return ERR_INVALID_ARGUMENT;
    // Has to come before the version test, which reads data[0].
    if (size == 0) return ERR_BUFFER_TOO_SMALL;
    if (data[0] != EMULE_SERVER_MET_VERSION && data[0] != EMULE_SERVER_MET_VERSION_NEW) return ERR_EMULE_BAD_PROTOCOL;
    // The cursors count in i32; a file is never read beyond 1 MiB.
    char* cursor = const_cast<char*>(reinterpret_cast<const char*>(data)) + 1;
    const u32 limit = EMULE_SERVER_MET_MAX_BYTES;
    // The version byte is already behind the cursor, hence the minus one. With size at least 1 the
    // result is never negative, and the cap keeps it within i32: a 5 MiB input gives 1048575.
    i32 remaining = static_cast<i32>(size < limit ? size : limit) - 1;
    i32 count = 0;
    int ret = yb_get_int32_from_lt(&cursor, &remaining, &count);
    if (ret != SUCCESS) return ret;
    // Each record takes at least ten bytes, so the loop ends at the bytes long before a large count.
    for (u32 i = 0; i < static_cast<u32>(count) && set_size(set) < EMULE_SERVERS_MAX; ++i) {
        ret = read_record(set, &cursor, &remaining);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

int emule_server_met_load(SET* set, const char* path) {
    if (set == nullptr || path == nullptr) return ERR_INVALID_ARGUMENT;
    FileHandle file;
    int ret = file.open(path, YB_OPEN_READ_ONLY);
    if (ret != SUCCESS) return ret;
    u64 size = 0;
    ret = yb_filesize(file.fd(), &size);
    if (ret != SUCCESS) return ret;
    const u32 limit = EMULE_SERVER_MET_MAX_BYTES;
    // The comparison is done in 64 bits before the narrowing, so a file of 4 GiB plus 10 bytes
    // gives the limit and not 10.
    const u32 wanted = size < limit ? static_cast<u32>(size) : limit;
    void* block = nullptr;
    // The extra byte keeps the request above zero for an empty file, which the parser then turns
    // down as too small.
    ret = yb_malloc(wanted + 1, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    u8* data = static_cast<u8*>(block);
    u32 got = 0;
    // One read may deliver less than was asked for. Zero bytes end the loop with ret still
    // SUCCESS, so what arrived is parsed; a read error skips the parsing and leaves the set alone.
    while (got < wanted) {
        u32 read = 0;
        ret = yb_read(file.fd(), data + got, wanted - got, &read);
        if (ret != SUCCESS || read == 0) break;
        got += read;
    }
    if (ret == SUCCESS) ret = emule_server_met_read(set, data, got);
    yb_free(data);
    return ret;
}

int emule_server_met_path(char* out, u32 size) {
    if (out == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    char folder[SETTINGS_TEXT_SIZE] = "";
    if (settings_find_str_item("system.system_path", folder, sizeof folder) != SUCCESS || folder[0] == '\0')
        memcpy(folder, kDefaultFolder, sizeof kDefaultFolder);
    // Measures just the folder and its terminator; yb_append_path gets the full size to judge the
    // room for the file name.
    if (strlen(folder) + 1 > size) return ERR_BUFFER_TOO_SMALL;
    memcpy(out, folder, strlen(folder) + 1);
    return yb_append_path(out, size, EMULE_SERVER_MET_NAME);
}

namespace {

// Address, port and tag list of one record; the server joins the set unless its address is there.
int read_record(SET* set, char** cursor, i32* remaining) {
    EMULE_SERVER* server = nullptr;
    int ret = emule_server_create(&server, 0, 0);
    if (ret != SUCCESS) return ret;
    i16 port = 0;
    // The address is copied raw and stays in network order, while the port is a little-endian
    // number. It passes through i16, and the cast back restores high ports: bytes 50 C3 read as
    // -15536 and become 50000.
    ret = yb_get_bytes(cursor, remaining, &server->ip, sizeof server->ip);
    if (ret == SUCCESS) ret = yb_get_int16_from_lt(cursor, remaining, &port);
    server->port = static_cast<u16>(port);
    EMULE_TAG_LIST tags;
    emule_tag_list_init(&tags);
    int tag_ret = SUCCESS;
    if (ret == SUCCESS) tag_ret = emule_tag_list_from_buffer(&tags, cursor, remaining);
    if (tag_ret == ERR_ELEMENT_EXISTS) tag_ret = SUCCESS;  // a duplicate tag: the first is kept
    // A record cut short is not added; one that stops at a tag nobody can read keeps what was read.
    if (ret == SUCCESS && tag_ret != ERR_BUFFER_TOO_SMALL && tag_ret != ERR_OUT_OF_MEMORY) {
        take_tags(server, &tags);
        // Clearing the pointer keeps the release below from taking back a server the set now owns.
        // A refused one, such as a second record of the same address, still returns to the pool,
        // and the refusal does not end the reading.
        if (emule_server_set_add(set, server) == SUCCESS) server = nullptr;
    }
    emule_tag_list_uninit(&tags, 1);
    emule_free_emule_server_slip(server);
    return ret != SUCCESS ? ret : tag_ret;
}

void take_tags(EMULE_SERVER* server, EMULE_TAG_LIST* tags) {
    const char name_id[2] = {EMULE_SERVER_TAG_NAME, 0};
    const EMULE_TAG* name = emule_tag_list_get(tags, name_id);
    if (name != nullptr && emule_tag_is_str(name) && name->value.text != nullptr) {
        const size_t length = strlen(name->value.text);
        const size_t kept = EMULE_SERVER_NAME_SIZE;
        memcpy(server->name, name->value.text, length < kept ? length : kept);
    }
    // The cast is needed because 0x92 is beyond the range of a signed char, and braces do not
    // allow such a narrowing silently.
    const char flags_id[2] = {static_cast<char>(EMULE_SERVER_TAG_UDP_FLAGS), 0};
    const EMULE_TAG* flags = emule_tag_list_get(tags, flags_id);
    // The type is tested before the value is read; a flags tag of another type leaves udp_flags at
    // zero.
    if (flags != nullptr && emule_tag_is_u32(flags)) server->udp_flags = flags->value.u32_value;
}

}  // namespace
