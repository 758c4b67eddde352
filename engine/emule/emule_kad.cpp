// The KAD node's eMule services: tag lists with a one-byte count from the tag pool, and the
// acceptor's port. Engine thread only.

#include "engine/emule/emule_kad.h"

#include "engine/dht/kad_emule_interface.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_tag.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

int list_create(EMULE_TAG_LIST** out) {
    void* block = nullptr;
    int ret = yb_malloc(sizeof(EMULE_TAG_LIST), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* list = static_cast<EMULE_TAG_LIST*>(block);
    emule_tag_list_init(list);
    emule_tag_list_set_count_type(list, EMULE_TAG_COUNT_U8);
    *out = list;
    return SUCCESS;
}

int list_destroy(EMULE_TAG_LIST* list) {
    if (list == nullptr) return SUCCESS;
    emule_tag_list_uninit(list, 1);
    return yb_free(list);
}

int read_tag(EMULE_TAG_LIST* list, char** cursor, i32* remaining) {
    EMULE_TAG* tag = nullptr;
    int ret = emule_tag_from_buffer(&tag, cursor, remaining);
    if (ret != SUCCESS) return ret;
    // A second tag of one name is dropped; the first stays.
    if (emule_tag_list_add(list, tag) != SUCCESS) emule_destroy_tag(tag);
    return SUCCESS;
}

// The one-byte tag id as a tag name.
struct Name {
    explicit Name(u8 id) : text{static_cast<char>(id), '\0'} {}
    char text[2];
};

// Adds a tag made by `create` (one of emule_create_u*_tag); a tag the list refuses is destroyed.
template <typename Value>
int add(EMULE_TAG_LIST* list, int (*create)(EMULE_TAG**, const char*, Value), u8 name, Value value) {
    EMULE_TAG* tag = nullptr;
    int ret = create(&tag, Name(name).text, value);
    if (ret != SUCCESS) return ret;
    ret = emule_tag_list_add(list, tag);
    if (ret != SUCCESS) emule_destroy_tag(tag);
    return ret;
}

int add_u8(EMULE_TAG_LIST* list, u8 name, u8 value) { return add(list, emule_create_u8_tag, name, value); }
int add_u16(EMULE_TAG_LIST* list, u8 name, u16 value) { return add(list, emule_create_u16_tag, name, value); }
int add_u32(EMULE_TAG_LIST* list, u8 name, u32 value) { return add(list, emule_create_u32_tag, name, value); }
int add_u64(EMULE_TAG_LIST* list, u8 name, u64 value) { return add(list, emule_create_u64_tag, name, value); }

u16 local_tcp_port() { return emule_get_local_peer()->tcp_port; }

const KAD_EMULE_INTERFACE kInterface = {list_create, list_destroy, read_tag, add_u8, add_u16, add_u32,
                                        add_u64, emule_tag_list_to_buffer, local_tcp_port};

}  // namespace

int emule_kad_interface_init(void) { return kad_set_emule_interface(&kInterface); }

int emule_kad_interface_uninit(void) { return kad_set_emule_interface(nullptr); }
