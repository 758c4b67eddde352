// Bencode values, the memory parser and the canonical writer. The parser recurses once per open
// list or dictionary, which BC_MAX_DEPTH bounds; every other step is a bounded scan of the data.

#include "platform/bencode.h"

#include <string.h>

#include <initializer_list>

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Reads bencoded bytes into a tree of values and writes such trees back. bc_parser_str looks at
// the next byte, has make_value take a record from the pool of that kind, and calls the record's
// from_str; lists and dictionaries call bc_parser_str again for their children, sharing the
// position and depth in the parser. Writing and freeing descend the tree in the same way through
// to_str and uninit. The four pools are shared by all values, so init_bc_slabs must succeed before
// the first value is made.
SLAB* g_int_slab = nullptr;
SLAB* g_str_slab = nullptr;
SLAB* g_list_slab = nullptr;
SLAB* g_dict_slab = nullptr;

// An existing pool counts as success, which lets init_bc_slabs be called again without replacing
// pools that may have records in use.
int create_pool(SLAB** slab, u32 record_size) {
    if (*slab != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(record_size, BC_SLAB_COUNT_HINT, 0, slab));
}

void destroy_pool(SLAB** slab) {
    if (*slab != nullptr) mpool_destory_slab(*slab);
    *slab = nullptr;
}

int make_value(u32 kind, BENCODE_OBJECT** out);
void advance(BENCODE_PARSER* parser, u32 count);
// The subtraction is unsigned, so offset must not pass loaded_end. Each from_str keeps to this by
// checking the data before it calls advance.
u32 unread(const BENCODE_PARSER* parser) { return parser->loaded_end - parser->offset; }
u64 parse_digits(const u8* text, u32 len);
u32 format_decimal(u64 value, char* out);
int put_byte(char* buf, u32 size, u32* pos, char byte);
// Frees the whole tree below value, because the uninit of a list or dictionary calls this for its
// children.
void free_value(BENCODE_OBJECT* value) {
    if (value != nullptr) value->ops.uninit(value);
}

}  // namespace

// ---- pools ----

int init_bc_slabs(void) {
    int ret = create_pool(&g_int_slab, sizeof(BENCODE_INT));
    if (ret == SUCCESS) ret = create_pool(&g_str_slab, sizeof(BENCODE_STR));
    if (ret == SUCCESS) ret = create_pool(&g_list_slab, sizeof(BENCODE_LIST));
    if (ret == SUCCESS) ret = create_pool(&g_dict_slab, sizeof(BENCODE_DICT));
    // This also destroys pools that existed before the call, so after a failure all four pointers
    // are null.
    if (ret != SUCCESS) uninit_bc_slabs();
    return ret;
}

int uninit_bc_slabs(void) {
    destroy_pool(&g_dict_slab);
    destroy_pool(&g_list_slab);
    destroy_pool(&g_str_slab);
    destroy_pool(&g_int_slab);
    return SUCCESS;
}

// ---- parser ----

int bc_parser_create(const u8* buffer, u32 buffer_size, u32 data_len, BENCODE_PARSER** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The size is tested before the pointer, so a null buffer of size 0 gives BC_ERR_PARSER_BUFFER
    // and not ERR_INVALID_ARGUMENT.
    if (buffer_size < BC_MIN_PARSER_BUFFER) return BC_ERR_PARSER_BUFFER;
    if (buffer == nullptr || data_len > buffer_size) return ERR_INVALID_ARGUMENT;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(BENCODE_PARSER), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* parser = static_cast<BENCODE_PARSER*>(block);
    memset(parser, 0, sizeof *parser);
    parser->buffer = buffer;
    parser->buffer_size = buffer_size;
    parser->loaded_end = data_len;
    *out = parser;
    return SUCCESS;
}

// Chooses the kind from one byte without consuming it: from_str needs that byte again, as the
// marker it checks or as the first digit of a string length. The closing 'e' of a container
// matches no kind, so a caller that expects a value gets BC_ERR_FORMAT for it.
int bc_parser_str(BENCODE_PARSER* parser, BENCODE_OBJECT** out) {
    if (parser == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (parser->loaded_end < parser->consumed) return BC_ERR_FORMAT;
    if (parser->buffer == nullptr || parser->offset >= parser->loaded_end) return BC_ERR_FORMAT;
    u8 lead = parser->buffer[parser->offset];
    u32 kind = 0;
    if (lead == 'i') {
        kind = BENCODE_KIND_INT;
    } else if (lead == 'l') {
        kind = BENCODE_KIND_LIST;
    } else if (lead == 'd') {
        kind = BENCODE_KIND_DICT;
    } else if (lead >= '0' && lead <= '9') {
        kind = BENCODE_KIND_STR;
    } else {
        return BC_ERR_FORMAT;
    }
    const bool container = kind == BENCODE_KIND_LIST || kind == BENCODE_KIND_DICT;
    // The depth counts the containers around this value, so 64 nested lists parse and the 65th,
    // met at depth 64, is refused before a record is taken for it.
    if (container && parser->depth >= BC_MAX_DEPTH) return BC_ERR_FORMAT;

    BENCODE_OBJECT* value = nullptr;
    int ret = make_value(kind, &value);
    if (ret != SUCCESS) return ret;
    value->parser = parser;
    if (container) parser->depth++;
    ret = value->ops.from_str(value, parser);
    // Undone before the result is looked at, so a failed container does not leave the depth raised
    // for later calls on the same parser.
    if (container) parser->depth--;
    if (ret != SUCCESS) {
        // The value may be half built: a string without data, or a container holding the children
        // read so far. Its uninit releases whatever is there.
        free_value(value);
        return ret;
    }
    *out = value;
    return SUCCESS;
}

int bc_parser_get_used_str_len(BENCODE_PARSER* parser, u32* out) {
    if (parser != nullptr && out != nullptr) *out = parser->consumed;
    return SUCCESS;
}

int bc_parser_destory(BENCODE_PARSER* parser) {
    yb_free(parser);
    return SUCCESS;
}

u32 bc_get_type(const BENCODE_OBJECT* value) { return value->kind; }

// ---- values made by code ----

int bc_dict_create(BENCODE_OBJECT** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    return make_value(BENCODE_KIND_DICT, out);
}

int bc_str_create_with_value(const char* bytes, u32 len, BENCODE_OBJECT** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The largest length is refused because len + 1 below would wrap to 0 and the copy would then
    // overrun the block.
    if ((bytes == nullptr && len != 0) || len == 0xFFFFFFFFu) return ERR_INVALID_ARGUMENT;
    BENCODE_OBJECT* value = nullptr;
    int ret = make_value(BENCODE_KIND_STR, &value);
    if (ret != SUCCESS) return ret;
    auto* str = static_cast<BENCODE_STR*>(value);
    void* block = nullptr;
    ret = yb_malloc(len + 1, &block);
    if (ret != SUCCESS) {
        free_value(value);
        return yb_pass_up(ret);
    }
    str->data = static_cast<char*>(block);
    if (len != 0) memcpy(str->data, bytes, len);
    str->data[len] = '\0';
    str->len = len;
    char digits[20];
    // The colon is the extra 1: for spam this is 4 + 1 + 1 = 6, the size of 4:spam.
    str->encoded_len = len + format_decimal(len, digits) + 1;
    *out = value;
    return SUCCESS;
}

int bc_int_create_with_value(u64 number, BENCODE_OBJECT** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = make_value(BENCODE_KIND_INT, out);
    if (ret != SUCCESS) return ret;
    auto* integer = static_cast<BENCODE_INT*>(*out);
    char digits[20];
    integer->value = number;
    // The 2 stands for the markers 'i' and 'e': 42 takes 4 bytes, as i42e.
    integer->encoded_len = format_decimal(number, digits) + 2;
    return SUCCESS;
}

// ---- dictionaries ----

int bc_dict_set_value(BENCODE_OBJECT* dict, const char* key, BENCODE_OBJECT* value) {
    if (dict == nullptr || key == nullptr || value == nullptr || dict->kind != BENCODE_KIND_DICT)
        return ERR_INVALID_ARGUMENT;
    BENCODE_OBJECT* key_value = nullptr;
    int ret = bc_str_create_with_value(key, static_cast<u32>(strlen(key)), &key_value);
    if (ret != SUCCESS) return ret;
    PAIR pair = {key_value, value};
    ret = map_insert_node(&static_cast<BENCODE_DICT*>(dict)->map, &pair);
    // Only the key copy made here is freed. The value still belongs to the caller, who may free it
    // or use it elsewhere.
    if (ret != SUCCESS) free_value(key_value);
    return ret;
}

int bc_dict_get_value(BENCODE_OBJECT* dict, const char* key, BENCODE_OBJECT** out) {
    if (out != nullptr) *out = nullptr;
    if (dict == nullptr || key == nullptr || out == nullptr || dict->kind != BENCODE_KIND_DICT)
        return ERR_INVALID_ARGUMENT;
    // A string value on the stack serves as the search key, which saves an allocation. Filling
    // data is enough because bc_map_compare_fun reads no other field; if the comparison ever used
    // len, it would have to be set here too.
    BENCODE_STR probe{};
    probe.kind = BENCODE_KIND_STR;
    probe.data = const_cast<char*>(key);
    void* found = nullptr;
    int ret = map_find_node(&static_cast<BENCODE_DICT*>(dict)->map, &probe, &found);
    if (ret != SUCCESS) return ret;
    *out = static_cast<BENCODE_OBJECT*>(found);
    return SUCCESS;
}

// Relies on the NUL that follows the data of every string value. Bytes compare as unsigned, and
// the comparison stops at the first NUL, so key bytes after an embedded NUL have no influence on
// order or equality.
int bc_map_compare_fun(void* a, void* b) {
    return strcmp(static_cast<BENCODE_STR*>(a)->data, static_cast<BENCODE_STR*>(b)->data);
}

// ---- helpers ----

int bc_parse_dict(const u8* data, u32 len, BencodeTree* tree, u32* used) {
    if (tree == nullptr) return ERR_INVALID_ARGUMENT;
    // Frees a tree left from an earlier use of the holder; out() hands over the bare pointer, and
    // writing through it would lose that tree.
    tree->reset();
    BENCODE_PARSER* parser = nullptr;
    int ret = bc_parser_create(data, len, len, &parser);
    if (ret != SUCCESS) return ret;
    ret = bc_parser_str(parser, tree->out());
    // Runs before the result is checked, so after a failed parse *used tells how far the parser
    // got. When the parser could not be created, *used is left untouched. Bytes behind the
    // dictionary are no error; the caller finds them at data + *used.
    bc_parser_get_used_str_len(parser, used);
    bc_parser_destory(parser);
    if (ret != SUCCESS) return ret;
    if (bc_get_type(tree->get()) != BENCODE_KIND_DICT) {
        tree->reset();
        return BC_ERR_FORMAT;
    }
    return SUCCESS;
}

BENCODE_OBJECT* bc_dict_find(BENCODE_OBJECT* dict, const char* key, u32 kind) {
    BENCODE_OBJECT* found = nullptr;
    if (bc_dict_get_value(dict, key, &found) != SUCCESS || found == nullptr) return nullptr;
    return bc_get_type(found) == kind ? found : nullptr;
}

// The local holder owns the new integer until bc_dict_set_tree releases it, so on a failure, such
// as a key already present, its destructor frees the value.
int bc_dict_set_int(BENCODE_OBJECT* dict, const char* key, u64 value) {
    BencodeTree item;
    int ret = bc_int_create_with_value(value, item.out());
    if (ret == SUCCESS) ret = bc_dict_set_tree(dict, key, &item);
    return ret;
}

int bc_dict_set_str(BENCODE_OBJECT* dict, const char* key, const char* bytes, u32 len) {
    BencodeTree item;
    int ret = bc_str_create_with_value(bytes, len, item.out());
    if (ret == SUCCESS) ret = bc_dict_set_tree(dict, key, &item);
    return ret;
}

int bc_dict_set_tree(BENCODE_OBJECT* dict, const char* key, BencodeTree* child) {
    if (child == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = bc_dict_set_value(dict, key, child->get());
    // Released only after the insertion succeeded, so that exactly one side frees the tree. An
    // empty holder passes null, which bc_dict_set_value refuses.
    if (ret == SUCCESS) child->release();
    return ret;
}

// ---- integers ----

int bc_int_from_str(BENCODE_OBJECT* self, BENCODE_PARSER* parser) {
    auto* integer = static_cast<BENCODE_INT*>(self);
    if (unread(parser) < 2 || parser->buffer[parser->offset] != 'i') return BC_ERR_FORMAT;
    const u8* digits = parser->buffer + parser->offset + 1;
    // The search starts behind the 'i', hence one byte less than unread; the check above makes
    // that at least 1.
    const void* end = memchr(digits, 'e', unread(parser) - 1);
    if (end == nullptr) return BC_ERR_FORMAT;
    u32 digit_count = static_cast<u32>(static_cast<const u8*>(end) - digits);
    // Text that is no plain number does not fail the parse: i-5e is consumed whole and gives the
    // value 0.
    integer->value = parse_digits(digits, digit_count);
    char text[20];
    // Counted from the value and not from the input: i007e consumes 5 bytes, yet encoded_len is 3,
    // for i7e.
    integer->encoded_len = format_decimal(integer->value, text) + 2;
    advance(parser, digit_count + 2);
    return SUCCESS;
}

int bc_int_to_str(BENCODE_OBJECT* self, char* buf, u32 size, u32* written) {
    if (self == nullptr || written == nullptr || (buf == nullptr && size != 0)) return ERR_INVALID_ARGUMENT;
    *written = 0;
    char digits[20];
    u32 count = format_decimal(static_cast<BENCODE_INT*>(self)->value, digits);
    if (count + 2 > size) return ERR_BUFFER_TOO_SMALL;
    buf[0] = 'i';
    memcpy(buf + 1, digits, count);
    buf[count + 1] = 'e';
    *written = count + 2;
    return SUCCESS;
}

int bc_int_uninit(BENCODE_OBJECT* self) {
    mpool_free_slip(g_int_slab, self);
    return SUCCESS;
}

// ---- strings ----

int bc_str_from_str(BENCODE_OBJECT* self, BENCODE_PARSER* parser) {
    auto* str = static_cast<BENCODE_STR*>(self);
    const u8* start = parser->buffer + parser->offset;
    // Finding the colon inside the unread data proves that prefix + 1 bytes exist, so the
    // subtraction in the length check below cannot wrap. For 4:spam, prefix is 1 and 6 - 1 - 1
    // leaves 4 bytes, just enough; 5:spam fails.
    const void* colon = memchr(start, ':', unread(parser));
    if (colon == nullptr) return BC_ERR_FORMAT;
    u32 prefix = static_cast<u32>(static_cast<const u8*>(colon) - start);
    u64 length = 0;
    for (u32 i = 0; i < prefix; ++i) {
        if (start[i] < '0' || start[i] > '9') return ERR_INVALID_ARGUMENT;
        length = length * 10 + static_cast<u32>(start[i] - '0');
        // Tested after every digit, so length is below 2^32 before each multiplication and the
        // 64-bit product cannot overflow, however long the prefix is.
        if (length > 0xFFFFFFFFull) return BC_ERR_FORMAT;
    }
    // The length is believed only as far as the data goes: nothing is allocated for bytes that
    // are not there, and length + 1 cannot wrap.
    if (length > unread(parser) - prefix - 1) return BC_ERR_FORMAT;
    u32 len = static_cast<u32>(length);
    void* block = nullptr;
    int ret = yb_malloc(len + 1, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    str->data = static_cast<char*>(block);
    if (len != 0) memcpy(str->data, start + prefix + 1, len);
    str->data[len] = '\0';
    str->len = len;
    char digits[20];
    str->encoded_len = len + format_decimal(len, digits) + 1;
    advance(parser, prefix + 1 + len);
    return SUCCESS;
}

int bc_str_to_str(BENCODE_OBJECT* self, char* buf, u32 size, u32* written) {
    if (self == nullptr || written == nullptr || (buf == nullptr && size != 0)) return ERR_INVALID_ARGUMENT;
    *written = 0;
    auto* str = static_cast<BENCODE_STR*>(self);
    char digits[20];
    u32 count = format_decimal(str->len, digits);
    // Summed in 64 bits, as a length close to the 32-bit limit would wrap and pass the test.
    if (static_cast<u64>(count) + 1 + str->len > size) return ERR_BUFFER_TOO_SMALL;
    memcpy(buf, digits, count);
    buf[count] = ':';
    if (str->len != 0) memcpy(buf + count + 1, str->data, str->len);
    *written = count + 1 + str->len;
    return SUCCESS;
}

int bc_str_uninit(BENCODE_OBJECT* self) {
    // The data goes first, since its pointer is stored in the record that is given back next.
    yb_free(static_cast<BENCODE_STR*>(self)->data);
    mpool_free_slip(g_str_slab, self);
    return SUCCESS;
}

// ---- lists ----

int bc_list_from_str(BENCODE_OBJECT* self, BENCODE_PARSER* parser) {
    auto* list = static_cast<BENCODE_LIST*>(self);
    if (unread(parser) < 2 || parser->buffer[parser->offset] != 'l') return BC_ERR_FORMAT;
    advance(parser, 1);
    for (;;) {
        // Needed on every turn, because an item may have used up the data: li1e ends after its
        // integer and is refused here.
        if (parser->offset >= parser->loaded_end) return BC_ERR_FORMAT;
        if (parser->buffer[parser->offset] == 'e') break;
        BENCODE_OBJECT* item = nullptr;
        int ret = bc_parser_str(parser, &item);
        if (ret != SUCCESS) return ret;  // the items so far go with the list
        ret = list_push(&list->items, item);
        if (ret != SUCCESS) {
            // The item is not in the list yet, so the cleanup of the list would not reach it.
            free_value(item);
            return yb_pass_up(ret);
        }
    }
    advance(parser, 1);
    return SUCCESS;
}

int bc_list_to_str(BENCODE_OBJECT* self, char* buf, u32 size, u32* written) {
    if (self == nullptr || written == nullptr || (buf == nullptr && size != 0)) return ERR_INVALID_ARGUMENT;
    *written = 0;
    auto* list = static_cast<BENCODE_LIST*>(self);
    u32 pos = 0;
    int ret = put_byte(buf, size, &pos, 'l');
    // The list is a ring through its head, so the walk ends on returning to &list->items.
    for (LIST_NODE* n = list->items.next; ret == SUCCESS && n != &list->items; n = n->next) {
        auto* item = static_cast<BENCODE_OBJECT*>(n->element);
        u32 count = 0;
        // Each child writes into what is left of the buffer. pos never exceeds size, so size - pos
        // cannot wrap; a full buffer gives the child a size of 0 and it reports
        // ERR_BUFFER_TOO_SMALL.
        ret = yb_pass_up(item->ops.to_str(item, buf + pos, size - pos, &count));
        pos += count;
    }
    if (ret == SUCCESS) ret = put_byte(buf, size, &pos, 'e');
    if (ret == SUCCESS) *written = pos;
    return ret;
}

int bc_list_uninit(BENCODE_OBJECT* self) {
    auto* list = static_cast<BENCODE_LIST*>(self);
    for (LIST_NODE* n = list->items.next; n != &list->items; n = n->next)
        free_value(static_cast<BENCODE_OBJECT*>(n->element));
    // The nodes are cleared only after the walk, which still needs their next and element
    // pointers.
    list_clear(&list->items);
    mpool_free_slip(g_list_slab, self);
    return SUCCESS;
}

// ---- dictionaries ----

int bc_dict_from_str(BENCODE_OBJECT* self, BENCODE_PARSER* parser) {
    auto* dict = static_cast<BENCODE_DICT*>(self);
    if (unread(parser) < 2 || parser->buffer[parser->offset] != 'd') return BC_ERR_FORMAT;
    advance(parser, 1);
    for (;;) {
        if (parser->offset >= parser->loaded_end) return BC_ERR_FORMAT;
        if (parser->buffer[parser->offset] == 'e') break;
        BENCODE_OBJECT* key = nullptr;
        int ret = bc_parser_str(parser, &key);
        if (ret != SUCCESS) return ret;
        if (key->kind != BENCODE_KIND_STR) {
            free_value(key);
            return BC_ERR_FORMAT;
        }
        BENCODE_OBJECT* value = nullptr;
        ret = bc_parser_str(parser, &value);
        if (ret != SUCCESS) {
            // Reached for a key without a value too: in d1:ae the 'e' is met where a value must
            // start.
            free_value(key);
            return ret;
        }
        PAIR pair = {key, value};
        ret = map_insert_node(&dict->map, &pair);
        if (ret == SUCCESS) continue;
        // Also done for a repeated key, after which the loop goes on: d1:ai1e1:ai2ee consumes all
        // 14 bytes and keeps the value 1.
        free_value(key);
        free_value(value);
        if (ret != ERR_ELEMENT_EXISTS) return ret;  // a repeated key: the first pair stays
    }
    advance(parser, 1);
    return SUCCESS;
}

int bc_dict_to_str(BENCODE_OBJECT* self, char* buf, u32 size, u32* written) {
    if (self == nullptr || written == nullptr || (buf == nullptr && size != 0)) return ERR_INVALID_ARGUMENT;
    *written = 0;
    SET* set = &static_cast<BENCODE_DICT*>(self)->map.set;
    u32 pos = 0;
    int ret = put_byte(buf, size, &pos, 'd');
    for (SET_NODE* n = set->end.left; ret == SUCCESS && n != &set->end; n = successor(set, n)) {
        auto* pair = static_cast<PAIR*>(n->element);
        // Key and value are both bencode values, so one body writes them, the key first as the
        // format requires.
        for (void* part : {pair->key, pair->value}) {
            auto* value = static_cast<BENCODE_OBJECT*>(part);
            u32 count = 0;
            ret = yb_pass_up(value->ops.to_str(value, buf + pos, size - pos, &count));
            pos += count;
            // Without this, the value would be written after a failed key, and its result would
            // replace the error in ret.
            if (ret != SUCCESS) break;
        }
    }
    if (ret == SUCCESS) ret = put_byte(buf, size, &pos, 'e');
    if (ret == SUCCESS) *written = pos;
    return ret;
}

int bc_dict_uninit(BENCODE_OBJECT* self) {
    SET* set = &static_cast<BENCODE_DICT*>(self)->map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) {
        auto* pair = static_cast<PAIR*>(n->element);
        free_value(static_cast<BENCODE_OBJECT*>(pair->key));
        free_value(static_cast<BENCODE_OBJECT*>(pair->value));
    }
    // Comes after the walk, because the walk reads the nodes and pairs to reach the trees that
    // have to be freed.
    map_clear(&static_cast<BENCODE_DICT*>(self)->map);
    mpool_free_slip(g_dict_slab, self);
    return SUCCESS;
}

namespace {

// A cleared record of the kind from its pool, with the kind's operations.
int make_value(u32 kind, BENCODE_OBJECT** out) {
    *out = nullptr;
    void* record = nullptr;
    int ret = SUCCESS;
    // A failed take returns with *out still null. Each record is overwritten with an empty one
    // before its fields are set, so that uninit can run on it even when from_str stops early.
    switch (kind) {
    case BENCODE_KIND_INT: {
        BENCODE_INT* integer = nullptr;
        ret = mpool_take_record(g_int_slab, &integer);
        if (ret != SUCCESS) return ret;
        *integer = BENCODE_INT{};
        integer->ops = {bc_int_from_str, bc_int_to_str, bc_int_uninit};
        record = integer;
        break;
    }
    case BENCODE_KIND_STR: {
        BENCODE_STR* str = nullptr;
        ret = mpool_take_record(g_str_slab, &str);
        if (ret != SUCCESS) return ret;
        *str = BENCODE_STR{};
        str->ops = {bc_str_from_str, bc_str_to_str, bc_str_uninit};
        record = str;
        break;
    }
    case BENCODE_KIND_LIST: {
        BENCODE_LIST* list = nullptr;
        ret = mpool_take_record(g_list_slab, &list);
        if (ret != SUCCESS) return ret;
        *list = BENCODE_LIST{};
        // Must follow the clearing above, which would wipe out the links set here.
        list_init(&list->items);
        list->ops = {bc_list_from_str, bc_list_to_str, bc_list_uninit};
        record = list;
        break;
    }
    default: {
        BENCODE_DICT* dict = nullptr;
        ret = mpool_take_record(g_dict_slab, &dict);
        if (ret != SUCCESS) return ret;
        *dict = BENCODE_DICT{};
        map_init(&dict->map, bc_map_compare_fun);
        dict->ops = {bc_dict_from_str, bc_dict_to_str, bc_dict_uninit};
        record = dict;
        break;
    }
    }
    *out = static_cast<BENCODE_OBJECT*>(record);
    (*out)->kind = kind;
    return SUCCESS;
}

// Moves both counters together. It checks nothing itself, so the caller must have made sure that
// count bytes are unread.
void advance(BENCODE_PARSER* parser, u32 count) {
    parser->offset += count;
    parser->consumed += count;
}

// The value of a plain unsigned decimal that fits 64 bits; anything else (empty, a sign, another
// byte, too many digits) reads as 0.
u64 parse_digits(const u8* text, u32 len) {
    if (len == 0) return 0;
    u64 value = 0;
    for (u32 i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        u32 digit = static_cast<u32>(text[i] - '0');
        // Tests for overflow before it can happen. With value 1844674407370955161, a digit of 5
        // gives the 64-bit maximum and is accepted, while for a 6 the limit drops to
        // 1844674407370955160 and the result is 0.
        if (value > (~0ull - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// Decimal digits of value into out (no terminator); their count.
u32 format_decimal(u64 value, char* out) {
    // Twenty places suffice, as the largest 64-bit number has 20 digits; callers size their own
    // arrays the same.
    char reversed[20];
    u32 count = 0;
    // The body runs at least once, so 0 gives one digit. Digits come lowest first: 305 is stored
    // as 5, 0, 3 and turned round below.
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (u32 i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
    return count;
}

// On a full buffer *pos stays as it is, which keeps it at or below size for the size - pos of the
// container writers.
int put_byte(char* buf, u32 size, u32* pos, char byte) {
    if (*pos >= size) return ERR_BUFFER_TOO_SMALL;
    buf[(*pos)++] = byte;
    return SUCCESS;
}

}  // namespace
