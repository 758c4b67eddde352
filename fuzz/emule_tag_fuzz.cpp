// libFuzzer target: outside bytes as an eMule tag list (a KAD packet's, a peer hello's). The read
// must stop inside the bytes with one of its results, hold only tags of accepted types with names
// of at most 5 bytes, and give every record back to the tag pool when the list goes. A list of
// types this system writes is written back and read again to the same tags.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_tag.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool start() { return kx_os_init("./log.conf") == 0 && emule_init_memory_slab() == 0; }

bool writable(u8 type) {
    return type == EMULE_TAG_TYPE_STRING || type == EMULE_TAG_TYPE_U32 || type == EMULE_TAG_TYPE_U16 ||
           type == EMULE_TAG_TYPE_U8 || type == EMULE_TAG_TYPE_U64;
}

bool same(const EMULE_TAG* a, const EMULE_TAG* b) {
    if (strcmp(a->name, b->name) != 0 || a->type != b->type) return false;
    switch (a->type) {
        case EMULE_TAG_TYPE_STRING: return strcmp(a->value.text, b->value.text) == 0;
        case EMULE_TAG_TYPE_U32: return a->value.u32_value == b->value.u32_value;
        case EMULE_TAG_TYPE_U16: return a->value.u16_value == b->value.u16_value;
        case EMULE_TAG_TYPE_U8: return a->value.u8_value == b->value.u8_value;
        default: return a->value.u64_value == b->value.u64_value;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    std::vector<char> bytes(data, data + size);
    char* cursor = bytes.data();
    i32 remaining = static_cast<i32>(size);
    EMULE_TAG_LIST list;
    emule_tag_list_init(&list);
    const int ret = emule_tag_list_from_buffer(&list, &cursor, &remaining);
    require(ret == 0 || ret == 1274 || ret == 1424 || ret == -1);
    require(remaining >= 0 && cursor == bytes.data() + (size - static_cast<size_t>(remaining)));

    bool all_writable = true;
    for (SET_NODE* n = list.tags.end.left; n != &list.tags.end; n = successor(&list.tags, n)) {
        const auto* tag = static_cast<EMULE_TAG*>(n->element);
        require(strlen(tag->name) <= EMULE_TAG_NAME_MAX);
        all_writable = all_writable && writable(tag->type);
    }
    if (all_writable) {
        std::vector<char> out(emule_tag_list_size(&list) + 4);
        char* write = out.data();
        i32 room = static_cast<i32>(out.size());
        require(emule_tag_list_to_buffer(&list, &write, &room) == 0);
        EMULE_TAG_LIST again;
        emule_tag_list_init(&again);
        char* read = out.data();
        i32 left = static_cast<i32>(write - out.data());
        require(emule_tag_list_from_buffer(&again, &read, &left) == 0 && left == 0);
        require(emule_tag_list_count(&again) == emule_tag_list_count(&list));
        for (SET_NODE* a = list.tags.end.left, *b = again.tags.end.left; a != &list.tags.end;
             a = successor(&list.tags, a), b = successor(&again.tags, b))
            require(same(static_cast<EMULE_TAG*>(a->element), static_cast<EMULE_TAG*>(b->element)));
        emule_tag_list_uninit(&again, 1);
    }
    emule_tag_list_uninit(&list, 1);
    require(emule_pool_live_count(EMULE_POOL_TAG) == 0);
    return 0;
}
