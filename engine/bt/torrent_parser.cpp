// Torrent reader: the byte-at-a-time reader over file blocks (strings are copied in bulk), the
// storing of the values a torrent is read for, the finishing checks with name conversion and
// repair, the accessors and the detached summary.

#include "engine/bt/torrent_parser.h"

#include <string.h>
#include <strings.h>

#include <atomic>

#include "engine/bt/bt_errors.h"
#include "platform/charset.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "platform/url_coding.h"

namespace {

// Reads a bencoded torrent with a state machine that can stop at any byte, so blocks may split
// numbers, strings and names anywhere. tp_parse_seed, or a caller pushing blocks itself, feeds
// hptp_parse_torrent_part; the TORRENT keeps the open node in `current`, and each value is stored
// or dropped soon after it closes. hptp_finish must follow the last block: it checks sizes and
// hashes, then builds the tracker list and converts names. The accessors lend pointers into the
// record, while make_summary moves the file records out of it. Both kinds of record come from
// slabs that init_tp_module makes.
constexpr u64 kUnknown = ~0ull;
// Sizes are signed 64-bit numbers in every BitTorrent implementation; a larger one is refused.
constexpr u64 kMaxSize = 0x7FFFFFFFFFFFFFFFull;
// Room that a repaired name may need: the repair's replacement name and its terminator.
constexpr u32 kRepairRoom = 32;

// Taking and freeing records loads these pointers without the module lock, which is why they are
// atomic.
std::atomic<SLAB*> g_torrent_slab{nullptr};
std::atomic<SLAB*> g_file_slab{nullptr};
TASK_LOCK g_module_lock = PTHREAD_MUTEX_INITIALIZER;
u32 g_module_users = 0;  // under g_module_lock
std::atomic<u32> g_default_mode{TORRENT_SWITCH_MODE_UTF8};

// One call of the reader: the block and the position in it.
struct Reader {
    TORRENT* torrent;
    const u8* bytes;
    u32 count;
    u32 pos;
    u64 block_start;  // file offset of bytes[0]
};

void setup_torrent(TORRENT* torrent, u32 switch_mode);
void release_contents(TORRENT* torrent);
void free_node(TORRENT_NODE* node);
void free_items(TORRENT_NODE* list);
void free_file(TORRENT_FILE_INFO* file);
// The stored default may itself be TORRENT_SWITCH_MODE_DEFAULT, as the setter accepts it; the
// result is then still that value and tp_convert_charset handles it in its last branch.
u32 resolve_mode(u32 mode) { return mode == TORRENT_SWITCH_MODE_DEFAULT ? g_default_mode.load() : mode; }

int step(Reader* r);
void hash_info_part(TORRENT* torrent, const u8* bytes, u64 block_start, u32 taken);
int read_block(int fd, u8* block, u32 want);

int make_summary(TORRENT* torrent, TORRENT_SEED_INFO** out);
int find_file(TORRENT* torrent, u32 index, TORRENT_FILE_INFO** out);

int convert_and_repair_names(TORRENT* torrent);
int finish_files(TORRENT* torrent);
int list_trackers(TORRENT* torrent);

// Owns a yb_malloc block.
class Block {
public:
    Block() = default;
    ~Block() { yb_free(data_); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    int allocate(u32 size) {
        void* block = nullptr;
        int ret = yb_malloc(size, &block);
        data_ = static_cast<u8*>(block);
        return yb_pass_up(ret);
    }
    u8* get() const { return data_; }

private:
    u8* data_ = nullptr;
};

}  // namespace

// ---- module ----

int init_tp_module(void) {
    TaskLockGuard guard(&g_module_lock);
    if (g_module_users == 0) {
        SLAB* torrents = nullptr;
        SLAB* files = nullptr;
        int ret = mpool_create_slab(sizeof(TORRENT), 2, 0, &torrents);
        if (ret == SUCCESS) ret = mpool_create_slab(sizeof(TORRENT_FILE_INFO), 16, 0, &files);
        if (ret != SUCCESS) {
            // When the second slab fails, the first exists already and has to go, because the
            // globals are set only after both succeeded.
            if (torrents != nullptr) mpool_destory_slab(torrents);
            return yb_pass_up(ret);
        }
        g_torrent_slab = torrents;
        g_file_slab = files;
        g_default_mode = TORRENT_SWITCH_MODE_UTF8;
    }
    g_module_users++;
    return SUCCESS;
}

// Only the call that brings the count to 0 destroys the slabs; a call with the count already at 0
// does nothing. Torrents and summaries have to be released before that, because their freeing
// looks the slabs up in the globals.
int uninit_tp_module(void) {
    TaskLockGuard guard(&g_module_lock);
    if (g_module_users == 0 || --g_module_users != 0) return SUCCESS;
    mpool_destory_slab(g_file_slab.exchange(nullptr));
    mpool_destory_slab(g_torrent_slab.exchange(nullptr));
    return SUCCESS;
}

int tp_set_default_switch_mode(u32 mode) {
    // Relies on TORRENT_SWITCH_MODE_DEFAULT being the largest mode number.
    if (mode > TORRENT_SWITCH_MODE_DEFAULT) return TP_ERR_SWITCH_MODE;
    g_default_mode = mode;
    return SUCCESS;
}

u32 tp_get_default_encoding_mode(void) { return g_default_mode.load(); }

// ---- summary ----

int tp_get_seed_info(const char* path, u32 switch_mode, TORRENT_SEED_INFO** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return ERR_INVALID_ARGUMENT;
    TORRENT* torrent = nullptr;
    int ret = tp_create(&torrent, switch_mode);
    if (ret != SUCCESS) return ret;
    ret = tp_parse_seed(torrent, path);
    if (ret == SUCCESS) ret = make_summary(torrent, out);
    tp_destroy(torrent);
    return ret;
}

// Frees the file records one by one through the array; their `next` links are not followed. The
// records go back to the file slab, so the module must still be initialised.
int tp_release_seed_info(TORRENT_SEED_INFO* info) {
    if (info == nullptr) return SUCCESS;
    for (u32 i = 0; info->files != nullptr && i < info->file_count; ++i) free_file(info->files[i]);
    yb_free(info->files);
    yb_free(info);
    return SUCCESS;
}

// ---- torrent records ----

int tp_create(TORRENT** out, u32 switch_mode) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (switch_mode > TORRENT_SWITCH_MODE_DEFAULT) return TP_ERR_SWITCH_MODE;
    TORRENT* torrent = nullptr;
    // On success the record is set up before the caller sees it, so it can be parsed into or
    // destroyed at once.
    int ret = mpool_take_record(g_torrent_slab.load(), &torrent);
    if (ret != SUCCESS) return ret;
    setup_torrent(torrent, switch_mode);
    *out = torrent;
    return SUCCESS;
}

// With null it creates a record, and gives null back when that fails. With a record it empties and
// restarts it, so the record must have been set up before: release_contents walks its lists and
// frees what its pointers name.
TORRENT* hptp_torrent_init(TORRENT* torrent) {
    if (torrent == nullptr) {
        tp_create(&torrent, TORRENT_SWITCH_MODE_DEFAULT);
        return torrent;
    }
    release_contents(torrent);
    setup_torrent(torrent, TORRENT_SWITCH_MODE_DEFAULT);
    return torrent;
}

int tp_destroy(TORRENT* torrent) {
    if (torrent == nullptr) return SUCCESS;
    release_contents(torrent);
    mpool_free_slip(g_torrent_slab.load(), torrent);
    return SUCCESS;
}

// ---- reading ----

int tp_parse_seed(TORRENT* torrent, const char* path) {
    if (torrent == nullptr || path == nullptr) return ERR_INVALID_ARGUMENT;
    FileHandle file;
    int ret = file.open(path, YB_OPEN_READ_ONLY);
    if (ret != SUCCESS) return ret;
    u64 remaining = 0;
    ret = yb_filesize(file.fd(), &remaining);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Knowing where the stream ends lets step_string refuse a string longer than the rest of the
    // file before it allocates anything.
    torrent->stream_size = torrent->stream_pos + remaining;
    Block block;
    ret = block.allocate(TP_READ_BLOCK_SIZE);
    if (ret != SUCCESS) return ret;
    while (remaining > 0 && torrent->current != nullptr) {
        const u32 block_size = TP_READ_BLOCK_SIZE;
        u32 want = remaining < block_size ? static_cast<u32>(remaining) : block_size;
        ret = read_block(file.fd(), block.get(), want);
        if (ret != SUCCESS) return ret;
        u32 taken = hptp_parse_torrent_part(torrent, block.get(), want);
        // A block taken only in part is fine when the torrent ended inside it, which sets
        // `current` to null. With a node still open it means that the reader refused a byte.
        if (torrent->current != nullptr && (taken < want || torrent->failed)) return TP_ERR_FORMAT;
        remaining -= want;
    }
    return hptp_finish(torrent);
}

int tp_task_parse_seed(TORRENT* torrent, const char* path) { return tp_parse_seed(torrent, path); }

// Takes the next consecutive bytes of the stream and returns how many were used. Fewer than
// `count` means that the torrent ended there or that the input was refused, which `failed` tells;
// after either, further calls return 0. Each successful step moves `pos` forward by at least one
// byte, so the loop ends.
u32 hptp_parse_torrent_part(TORRENT* torrent, const u8* bytes, u32 count) {
    if (torrent == nullptr || bytes == nullptr || torrent->current == nullptr || torrent->failed) return 0;
    Reader r = {torrent, bytes, count, 0, torrent->stream_pos};
    while (r.pos < count && torrent->current != nullptr) {
        if (step(&r) != SUCCESS) {
            torrent->failed = 1;
            break;
        }
    }
    torrent->stream_pos = r.block_start + r.pos;
    // The hash is fed once per block, after the steps, because only then is it known whether
    // "info" began or ended in this block.
    if (!torrent->failed) hash_info_part(torrent, bytes, r.block_start, r.pos);
    return r.pos;
}

// ---- finishing ----

int hptp_finish(TORRENT* torrent) {
    if (torrent == nullptr) return ERR_INVALID_ARGUMENT;
    // A file that ends inside the torrent is refused, even when every field was already read.
    if (torrent->failed || torrent->current != nullptr) return TP_ERR_FORMAT;
    // store_integer lets a piece length of 0 through; it is stopped here, before the division
    // below.
    if (torrent->piece_hashes == nullptr || torrent->piece_length == 0 || torrent->piece_hashes_len == 0)
        return TP_ERR_FORMAT;
    // Without the hash of an "info" there is no torrent to find peers for.
    if (!torrent->info_hash_done) return TP_ERR_FORMAT;
    int ret = finish_files(torrent);
    if (ret != SUCCESS) return ret;
    if (torrent->total_size == 0) return TP_ERR_NO_FILES;
    if (torrent->title == nullptr || torrent->title_len == 0) return TP_ERR_FORMAT;
    if (torrent->files_head == nullptr) return TP_ERR_NO_FILES;
    // Exactly one hash per piece: the piece checks index the string by piece number.
    u64 pieces = torrent->total_size / torrent->piece_length + (torrent->total_size % torrent->piece_length != 0);
    // For example 40,000 bytes in pieces of 16,384 make 2 full pieces and a rest, so 3 pieces and
    // exactly 3 hashes.
    if (torrent->piece_hashes_len % TP_PIECE_HASH_SIZE != 0 || torrent->piece_hashes_len / TP_PIECE_HASH_SIZE != pieces)
        return TP_ERR_FORMAT;
    ret = list_trackers(torrent);
    if (ret != SUCCESS) return ret;
    ret = convert_and_repair_names(torrent);
    if (ret != SUCCESS) return ret;
    torrent->finished = 1;
    return SUCCESS;
}

// Picks the converter from the text's encoding and the wanted mode. A result of -1 means that no
// conversion applies or that a guess at an unnamed encoding failed, so the caller keeps its text.
// `*dst_len` carries the room of `dst` in and the length of the result out.
int tp_convert_charset(const char* src, u32 len, u32 encoding, u32 switch_mode, char* dst, u32* dst_len) {
    if (src == nullptr || dst == nullptr || dst_len == nullptr || len == 0) return -1;
    auto converted = [](int ret, int failure) { return ret == 0 ? SUCCESS : failure; };
    const u32 mode = resolve_mode(switch_mode);
    const bool utf8 = encoding == TORRENT_ENCODING_UTF8;
    const bool gbk = encoding == TORRENT_ENCODING_GBK;
    const bool big5 = encoding == TORRENT_ENCODING_BIG5;
    switch (mode) {
    case TORRENT_SWITCH_MODE_GBK:
        if (utf8) return converted(yb_utf8_2_gbk(src, len, dst, dst_len), TP_ERR_TO_GBK);
        // Text in either Chinese code page is left as it is in this mode, even when the page is
        // not the wanted one.
        if (gbk || big5) return -1;
        return converted(yb_any_format_to_utf8(src, len, dst, dst_len), -1);
    case TORRENT_SWITCH_MODE_BIG5:
        if (utf8) return converted(yb_utf8_2_big5(src, len, dst, dst_len), TP_ERR_TO_BIG5);
        if (gbk || big5) return -1;
        return converted(yb_any_format_to_utf8(src, len, dst, dst_len), -1);
    case TORRENT_SWITCH_MODE_UTF8:
        if (utf8) return -1;
        if (gbk) return converted(yb_any_format_to_utf8(src, len, dst, dst_len), TP_ERR_TO_UTF8_FROM_GBK);
        if (big5) return converted(yb_big5_2_utf8(src, len, dst, dst_len), TP_ERR_TO_UTF8_FROM_BIG5);
        return converted(yb_any_format_to_utf8(src, len, dst, dst_len), -1);
    // Reached when the default mode itself is TORRENT_SWITCH_MODE_DEFAULT. Everything but UTF-8
    // goes through the detecting converter, and the named encoding only selects the error code.
    default:
        if (utf8) return -1;
        return converted(yb_any_format_to_utf8(src, len, dst, dst_len),
                         gbk ? TP_ERR_TO_UTF8_FROM_GBK : big5 ? TP_ERR_TO_UTF8_FROM_BIG5 : -1);
    }
}

// ---- accessors ----

int tp_get_seed_title_name(TORRENT* torrent, char** out) {
    if (torrent == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = torrent->title;
    return SUCCESS;
}

u32 tp_get_seed_file_num(TORRENT* torrent) { return torrent->file_count; }

u64 tp_get_file_total_size(TORRENT* torrent) { return torrent->total_size; }

u64 tp_get_piece_size(TORRENT* torrent) { return torrent->piece_length; }

// Rounds up, so a shorter last piece counts as one. The test for 0 is needed because a record not
// yet finished may have no piece length.
u32 tp_get_piece_num(TORRENT* torrent) {
    if (torrent->piece_length == 0) return 0;
    u64 pieces = torrent->total_size / torrent->piece_length + (torrent->total_size % torrent->piece_length != 0);
    return static_cast<u32>(pieces);
}

// Lends the hashes of all pieces as one binary string, in piece order; it can contain zero bytes,
// so use the length.
int tp_get_piece_hash(TORRENT* torrent, const u8** out, u32* out_len) {
    if (torrent == nullptr || out == nullptr || out_len == nullptr) return ERR_INVALID_ARGUMENT;
    *out = reinterpret_cast<const u8*>(torrent->piece_hashes);
    *out_len = torrent->piece_hashes_len;
    return SUCCESS;
}

// The bytes are meaningful only once the "info" dictionary was read to its end; until then they
// are zeros.
int tp_get_file_info_hash(TORRENT* torrent, const u8** out) {
    if (torrent == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = torrent->info_hash;
    return SUCCESS;
}

// Lends the list inside the record. hptp_finish fills it, so it is empty before; its strings are
// freed with the torrent.
int tp_get_tracker_url(TORRENT* torrent, LIST** out) {
    if (torrent == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = &torrent->trackers;
    return SUCCESS;
}

u32 tp_has_dir(TORRENT* torrent) { return torrent->has_dir; }

int tp_get_file_info(TORRENT* torrent, u32 index, TORRENT_FILE_INFO** out) {
    if (torrent == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    return find_file(torrent, index, out);
}

int tp_get_file_name_ptr(TORRENT* torrent, u32 index, char** out) {
    if (torrent == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    TORRENT_FILE_INFO* file = nullptr;
    int ret = find_file(torrent, index, &file);
    if (ret != SUCCESS) return ret;
    *out = file->name;
    return SUCCESS;
}

int tp_get_sub_file_size(TORRENT* torrent, u32 index, u64* out) {
    if (torrent == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    TORRENT_FILE_INFO* file = nullptr;
    // Either failure of find_file is reported as TP_ERR_FILE_INDEX here, unlike in the other
    // accessors.
    if (find_file(torrent, index, &file) != SUCCESS) return TP_ERR_FILE_INDEX;
    *out = file->size;
    return SUCCESS;
}

// `*len` is the room on entry and the name's length without terminator on return, also when the
// room was too small. A name of 10 bytes therefore needs room for 11.
int tp_get_file_name(TORRENT* torrent, u32 index, char* buf, u32* len) {
    if (torrent == nullptr || buf == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    TORRENT_FILE_INFO* file = nullptr;
    int ret = find_file(torrent, index, &file);
    if (ret != SUCCESS) return ret;
    const u32 room = *len;
    *len = file->name_len;
    if (file->name_len >= room) return ERR_BUFFER_TOO_SMALL;
    memcpy(buf, file->name, file->name_len + 1);
    return SUCCESS;
}

int tp_get_file_path_and_name(TORRENT* torrent, u32 index, char* dir_buf, u32* dir_len, char* name_buf,
                              u32* name_len) {
    if (torrent == nullptr || dir_buf == nullptr || dir_len == nullptr || name_buf == nullptr || name_len == nullptr)
        return ERR_INVALID_ARGUMENT;
    TORRENT_FILE_INFO* file = nullptr;
    int ret = find_file(torrent, index, &file);
    if (ret != SUCCESS) return ret;
    // If either buffer is too small nothing is copied, and both lengths come back as the room
    // needed with the terminator, so one retry is enough.
    if (file->dir_len >= *dir_len || file->name_len >= *name_len) {
        *dir_len = file->dir_len + 1;
        *name_len = file->name_len + 1;
        return ERR_BUFFER_TOO_SMALL;
    }
    memcpy(dir_buf, file->dir, file->dir_len + 1);
    memcpy(name_buf, file->name, file->name_len + 1);
    *dir_len = file->dir_len;
    *name_len = file->name_len;
    return SUCCESS;
}

// Writes folders and name as one path into `buf` and gives the file's size.
int tp_get_file_info_detail(TORRENT* torrent, u32 index, char* buf, u32* len, u64* size) {
    if (torrent == nullptr || buf == nullptr || len == nullptr || size == nullptr) return ERR_INVALID_ARGUMENT;
    TORRENT_FILE_INFO* file = nullptr;
    int ret = find_file(torrent, index, &file);
    if (ret != SUCCESS) return ret;
    // The 2 stands for the "/" and the terminator: folders "a/b" and name "c" need 3 + 1 + 2 = 6
    // bytes. A file without folders is asked for the same 2, though it uses one byte less.
    const u64 needed = static_cast<u64>(file->dir_len) + file->name_len + 2;
    if (*len < needed) {
        *len = static_cast<u32>(needed);
        return ERR_BUFFER_TOO_SMALL;
    }
    u32 pos = 0;
    if (file->dir_len != 0) {
        memcpy(buf, file->dir, file->dir_len);
        pos = file->dir_len;
        buf[pos++] = '/';
    }
    memcpy(buf + pos, file->name, file->name_len + 1);
    *len = pos + file->name_len;
    *size = file->size;
    return SUCCESS;
}

namespace {

// ---- records ----

void setup_torrent(TORRENT* torrent, u32 switch_mode) {
    memset(torrent, 0, sizeof *torrent);
    torrent->root.kind = TP_NODE_DICT;
    // The root is not opened by open_node, so it alone still waits for its own "d".
    torrent->root.state = TP_DICT_EXPECT_D;
    torrent->root.depth = 1;
    torrent->current = &torrent->root;
    sha1_initialize(&torrent->info_sha1);
    // Until tp_parse_seed sets it, the size is unknown and string lengths are held only to the
    // fixed limit.
    torrent->stream_size = kUnknown;
    torrent->info_end = kUnknown;
    list_init(&torrent->trackers);
    torrent->encoding = TORRENT_ENCODING_OTHER;
    // The mode is resolved now, so a later change of the default does not reach this torrent,
    // unless the default was TORRENT_SWITCH_MODE_DEFAULT at this moment.
    torrent->switch_mode = resolve_mode(switch_mode);
}

// Works at any point of a parse: nodes still open hang below the root's key or value, and the
// announce nodes were detached into a list of their own. The root is part of the record and is not
// freed. Afterwards the record is all zeros, and must be set up again or given back to the slab.
void release_contents(TORRENT* torrent) {
    free_node(torrent->root.key);
    free_node(torrent->root.pair_value);
    for (TORRENT_NODE* n = torrent->announce_head; n != nullptr;) {
        TORRENT_NODE* next = n->next;
        free_node(n);
        n = next;
    }
    for (LIST_NODE* n = torrent->trackers.next; n != &torrent->trackers; n = n->next) yb_free(n->element);
    list_clear(&torrent->trackers);
    for (TORRENT_FILE_INFO* f = torrent->files_head; f != nullptr;) {
        TORRENT_FILE_INFO* next = f->next;
        free_file(f);
        f = next;
    }
    yb_free(torrent->title);
    yb_free(torrent->piece_hashes);
    memset(torrent, 0, sizeof *torrent);
}

// Nodes nest at most TP_MAX_DEPTH deep, which bounds the recursion.
void free_node(TORRENT_NODE* node) {
    if (node == nullptr) return;
    yb_free(node->data);
    free_items(node);
    free_node(node->key);
    free_node(node->pair_value);
    yb_free(node);
}

// Empties a list but keeps its node, since step_list also uses it, through store_list, while the
// list is still being read.
void free_items(TORRENT_NODE* list) {
    for (TORRENT_NODE* item = list->first_item; item != nullptr;) {
        TORRENT_NODE* next = item->next;
        free_node(item);
        item = next;
    }
    list->first_item = nullptr;
    list->last_item = nullptr;
}

void free_file(TORRENT_FILE_INFO* file) {
    if (file == nullptr) return;
    yb_free(file->name);
    yb_free(file->dir);
    mpool_free_slip(g_file_slab.load(), file);
}

// Goes on after short reads until the block is full. A read of 0 bytes before that means that the
// file holds less than its size promised, which is an error.
int read_block(int fd, u8* block, u32 want) {
    u32 got = 0;
    while (got < want) {
        u32 n = 0;
        int ret = yb_read(fd, block + got, want - got, &n);
        if (ret != SUCCESS) return yb_pass_up(ret);
        if (n == 0) return BT_ERR_FILE_READ;
        got += n;
    }
    return SUCCESS;
}

// ---- the reader ----

bool is_digit(u8 c) { return c >= '0' && c <= '9'; }

// Compares length and bytes, so a key with a zero byte inside does not match. False for null, for
// other kinds and for a string whose bytes were not allocated yet or were taken away.
bool text_is(const TORRENT_NODE* node, const char* text) {
    const size_t len = strlen(text);
    return node != nullptr && node->kind == TP_NODE_STRING && node->data != nullptr && node->length == len &&
           memcmp(node->data, text, len) == 0;
}

bool is_list_item(const TORRENT_NODE* node) { return node->parent != nullptr && node->parent->kind == TP_NODE_LIST; }

// The key under which a dictionary is reading its current value.
bool reading_value_of(const TORRENT_NODE* dict, const char* key) {
    return dict != nullptr && dict->kind == TP_NODE_DICT && dict->state == TP_DICT_IN_VALUE && text_is(dict->key, key);
}

// Only the value of the root's own "info" key counts; a dictionary of that name deeper down does
// not.
bool is_info_dict(const TORRENT* torrent, const TORRENT_NODE* node) {
    return node->parent == &torrent->root && reading_value_of(&torrent->root, "info");
}

// A dictionary that is an item of the list under a key "files".
bool is_file_entry(const TORRENT_NODE* dict) {
    // The two parents exist: a list always lies below the root, so an item of it has at least a
    // list and that list's parent above it.
    return is_list_item(dict) && reading_value_of(dict->parent->parent, "files");
}

// A size the torrent states: neither negative nor beyond a signed 64-bit number.
bool is_size(const TORRENT_NODE* node) {
    return node->kind == TP_NODE_INT && !node->overflow && node->value <= kMaxSize;
}

// Current becomes the parent; a parent dictionary moves on to its value or its next key.
void close_node(TORRENT* torrent, TORRENT_NODE* node) {
    TORRENT_NODE* parent = node->parent;
    torrent->current = parent;
    if (parent != nullptr && parent->kind == TP_NODE_DICT)
        parent->state = parent->state == TP_DICT_IN_KEY ? TP_DICT_VALUE : TP_DICT_KEY_OR_END;
}

// A new node for the value whose first byte is c, below parent; the digit of a string is its
// first length digit.
int open_node(TORRENT_NODE* parent, u8 c, TORRENT_NODE** out) {
    *out = nullptr;
    u32 kind = 0;
    if (is_digit(c)) {
        kind = TP_NODE_STRING;
    } else if (c == 'd') {
        kind = TP_NODE_DICT;
    } else if (c == 'l') {
        kind = TP_NODE_LIST;
    } else if (c == 'i') {
        kind = TP_NODE_INT;
    } else {
        return TP_ERR_FORMAT;
    }
    // A torrent nests a few levels; "llll..." must not grow the tree without bound.
    if (parent->depth >= TP_MAX_DEPTH) return TP_ERR_FORMAT;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(TORRENT_NODE), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* node = static_cast<TORRENT_NODE*>(block);
    memset(node, 0, sizeof *node);
    node->kind = kind;
    node->parent = parent;
    node->depth = parent->depth + 1;
    if (kind == TP_NODE_STRING) {
        // The caller consumes the first digit, so it must be kept here: for "12:" the length
        // starts as 1 and step_string makes it 1 x 10 + 2 = 12.
        node->state = TP_STRING_LENGTH;
        node->length = static_cast<u32>(c - '0');
    } else if (kind == TP_NODE_DICT) {
        // The "d" was this very byte, so a nested dictionary starts directly with its first key or
        // its end.
        node->state = TP_DICT_KEY_OR_END;
    }
    *out = node;
    return SUCCESS;
}

int step_integer(Reader* r, TORRENT_NODE* node) {
    u8 c = r->bytes[r->pos];
    if (is_digit(c)) {
        u32 digit = static_cast<u32>(c - '0');
        // Tests before multiplying whether the result fits 64 bits. With 1844674407370955161 read
        // so far a digit 5 still fits, while for a 6 the bound drops to 1844674407370955160 and
        // the flag is set. Reading goes on; only is_size refuses the number, so an oversized value
        // under an unused key does no harm.
        if (node->value > (kUnknown - digit) / 10) node->overflow = 1;
        node->value = node->value * 10 + digit;
    } else if (c == '-') {
        // The changed kind is remembered instead of a sign, and makes is_size refuse the value.
        // step sends both kinds here, so the remaining digits are still read.
        node->kind = TP_NODE_NEGATIVE_INT;
    } else if (c == 'e') {
        r->pos++;
        close_node(r->torrent, node);
        return SUCCESS;
    } else {
        return TP_ERR_FORMAT;
    }
    r->pos++;
    return SUCCESS;
}

// Runs once all bytes are in, with `pos` already behind them. The terminator fits because one byte
// more than the length was allocated.
int complete_string(Reader* r, TORRENT_NODE* node) {
    TORRENT* torrent = r->torrent;
    node->data[node->length] = '\0';
    TORRENT_NODE* parent = node->parent;
    if (parent == &torrent->root && parent->state == TP_DICT_IN_KEY && text_is(node, "info")) {
        // Two "info" values would leave the info-hash ambiguous.
        if (torrent->info_seen) return TP_ERR_FORMAT;
        torrent->info_seen = 1;
        // The offset of the value's first byte: in "d4:infod" the key ends at offset 6, so the
        // hash starts with the "d" at offset 7.
        torrent->info_start = r->block_start + r->pos;
    }
    close_node(torrent, node);
    return SUCCESS;
}

int step_string(Reader* r, TORRENT_NODE* node) {
    if (node->state == TP_STRING_BYTES) {
        // Copies as much as both the block and the string have left; a string that crosses blocks
        // goes on here with the next one.
        u32 n = r->count - r->pos;
        if (n > node->length - node->bytes_read) n = node->length - node->bytes_read;
        memcpy(node->data + node->bytes_read, r->bytes + r->pos, n);
        node->bytes_read += n;
        r->pos += n;
        return node->bytes_read == node->length ? complete_string(r, node) : SUCCESS;
    }
    u8 c = r->bytes[r->pos];
    if (is_digit(c)) {
        // Computed in 64 bits, so that the limit is tested before the value could wrap in 32.
        u64 length = static_cast<u64>(node->length) * 10 + static_cast<u32>(c - '0');
        if (length > TP_MAX_STRING_LENGTH) return TP_ERR_FORMAT;
        node->length = static_cast<u32>(length);
        r->pos++;
        return SUCCESS;
    }
    if (c != ':') return TP_ERR_FORMAT;
    // Nothing is allocated for bytes the file does not hold.
    const u64 after_colon = r->block_start + r->pos + 1;
    const u64 left = r->torrent->stream_size == kUnknown ? kUnknown
                     : r->torrent->stream_size > after_colon ? r->torrent->stream_size - after_colon
                                                             : 0;
    // With a stream of 100 bytes and the ":" at offset 89, 10 bytes are left, so a length of 11 is
    // refused.
    if (node->length > left) return TP_ERR_FORMAT;
    void* block = nullptr;
    int ret = yb_malloc(node->length + 1, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    node->data = static_cast<char*>(block);
    node->state = TP_STRING_BYTES;
    r->pos++;
    // An empty string has no byte to wait for, so it must be completed now; otherwise the next
    // byte, which belongs to its parent, would be taken for its own.
    return node->length == 0 ? complete_string(r, node) : SUCCESS;
}

int store_pair(TORRENT* torrent, TORRENT_NODE* dict);
int store_list(TORRENT* torrent, TORRENT_NODE* list);

// A dictionary goes round three states: key or end, key read and value due, inside the value.
// While a key or value is open `current` is that child, so this runs only between them.
int step_dict(Reader* r, TORRENT_NODE* node) {
    TORRENT* torrent = r->torrent;
    u8 c = r->bytes[r->pos];
    if (node->state == TP_DICT_KEY_OR_END) {
        // The pair before is stored on the byte after its value. No pair is lost by that, because
        // a dictionary needs a further byte, a key's digit or its "e", to go on.
        if (node->key != nullptr && node->pair_value != nullptr) {
            int ret = store_pair(torrent, node);
            // Key and value go even when storing failed. What store_pair kept was taken out of
            // them before: text is detached from its node, and an announce node is unhooked from
            // the dictionary.
            free_node(node->key);
            free_node(node->pair_value);
            node->key = nullptr;
            node->pair_value = nullptr;
            if (ret != SUCCESS) return ret;
        }
        if (is_digit(c)) {
            TORRENT_NODE* key = nullptr;
            int ret = open_node(node, c, &key);
            if (ret != SUCCESS) return ret;
            node->key = key;
            node->state = TP_DICT_IN_KEY;
            torrent->current = key;
            r->pos++;
            return SUCCESS;
        }
        if (c != 'e') return TP_ERR_FORMAT;
        r->pos++;
        // One past the closing "e", which belongs to the hashed bytes. This has to come before
        // close_node, since the test needs the root still inside the "info" value.
        if (is_info_dict(torrent, node)) torrent->info_end = r->block_start + r->pos;
        if (node->parent == nullptr) {
            // The root has closed: a null `current` is the sign that the torrent is complete.
            torrent->current = nullptr;
            return SUCCESS;
        }
        close_node(torrent, node);
        return SUCCESS;
    }
    if (node->state == TP_DICT_VALUE) {
        // Only a dictionary sets `info_end` when it closes; any other value would leave the hash
        // without an end.
        if (node == &torrent->root && text_is(node->key, "info") && c != 'd') return TP_ERR_FORMAT;
        TORRENT_NODE* value = nullptr;
        int ret = open_node(node, c, &value);
        if (ret != SUCCESS) return ret;
        node->pair_value = value;
        node->state = TP_DICT_IN_VALUE;
        torrent->current = value;
        r->pos++;
        return SUCCESS;
    }
    // Only the root gets here, with the first byte of the stream.
    if (c != 'd') return TP_ERR_FORMAT;
    node->state = TP_DICT_KEY_OR_END;
    r->pos++;
    return SUCCESS;
}

// Strings collect until the list ends, because a path is needed as a whole. A list that starts
// with another kind is emptied before each further item, so of a long "files" list only one entry
// is in memory at a time.
int step_list(Reader* r, TORRENT_NODE* node) {
    if (node->first_item != nullptr && node->first_item->kind != TP_NODE_STRING) {
        int ret = store_list(r->torrent, node);
        if (ret != SUCCESS) return ret;
    }
    u8 c = r->bytes[r->pos];
    if (c == 'e') {
        // Stored before close_node, while the parent dictionary is still inside this value and its
        // key can be compared. After an emptying above the list has no items left, and this call
        // just finds it empty.
        int ret = store_list(r->torrent, node);
        if (ret != SUCCESS) return ret;
        r->pos++;
        close_node(r->torrent, node);
        return SUCCESS;
    }
    TORRENT_NODE* item = nullptr;
    int ret = open_node(node, c, &item);
    if (ret != SUCCESS) return ret;
    // Appends at the tail, so path items and tracker URLs keep the order of the file.
    if (node->last_item != nullptr) {
        node->last_item->next = item;
    } else {
        node->first_item = item;
    }
    node->last_item = item;
    r->torrent->current = item;
    r->pos++;
    return SUCCESS;
}

int step(Reader* r) {
    TORRENT_NODE* node = r->torrent->current;
    switch (node->kind) {
    case TP_NODE_INT:
    case TP_NODE_NEGATIVE_INT: return step_integer(r, node);
    case TP_NODE_STRING: return step_string(r, node);
    case TP_NODE_LIST: return step_list(r, node);
    default: return step_dict(r, node);
    }
}

// Feeds the part of this block that lies inside the "info" value, from the "d" to its "e". For a
// block of 100 bytes at offset 200 and a value from 250 to 280, that is 30 bytes from `bytes` +
// 50.
void hash_info_part(TORRENT* torrent, const u8* bytes, u64 block_start, u32 taken) {
    if (!torrent->info_seen || torrent->info_hash_done) return;
    const u64 block_end = block_start + taken;
    const u64 from = torrent->info_start > block_start ? torrent->info_start : block_start;
    // `info_end` is kUnknown while the value is open, so the rest of the block is taken.
    const u64 to = torrent->info_end < block_end ? torrent->info_end : block_end;
    if (from < to) sha1_update(&torrent->info_sha1, bytes + (from - block_start), static_cast<u32>(to - from));
    // Tested even when this block added no bytes; finishing once and setting the flag keeps later
    // blocks out of the hash.
    if (torrent->info_end <= block_end) {
        sha1_finish(&torrent->info_sha1, torrent->info_hash);
        torrent->info_hash_done = 1;
    }
}

// ---- storing ----

// Takes the string's bytes out of its node. Names are made free of NUL here: no code page has it
// inside a character, and the texts go on as C strings.
void take_text(TORRENT_NODE* node, char** text, u32* len, bool is_name) {
    // A repeated key replaces the earlier text, which would leak otherwise.
    yb_free(*text);
    *text = node->data;
    *len = node->length;
    // Ownership has moved, so freeing the node later must not free the text.
    node->data = nullptr;
    if (!is_name) return;
    for (u32 i = 0; i < *len; ++i)
        if ((*text)[i] == '\0') (*text)[i] = '_';
}

// Takes over the whole node. Its links are cut because its former parent is freed soon, while this
// list lives until hptp_finish.
void append_announce(TORRENT* torrent, TORRENT_NODE* node) {
    node->next = nullptr;
    node->parent = nullptr;
    if (torrent->announce_tail != nullptr) {
        torrent->announce_tail->next = node;
    } else {
        torrent->announce_head = node;
    }
    torrent->announce_tail = node;
}

// Any case matches but the spelling must be exact, so "UTF8" without the hyphen counts as unknown.
// The value is used only at finishing, so the key may stand before or after the names.
u32 parse_encoding(const TORRENT_NODE* node) {
    if (strcasecmp(node->data, "gbk") == 0) return TORRENT_ENCODING_GBK;
    if (strcasecmp(node->data, "utf-8") == 0) return TORRENT_ENCODING_UTF8;
    if (strcasecmp(node->data, "big5") == 0) return TORRENT_ENCODING_BIG5;
    return TORRENT_ENCODING_OTHER;
}

// The last file record while it lacks its name, folders or size; else a new record behind it.
int file_being_filled(TORRENT* torrent, TORRENT_FILE_INFO** out) {
    TORRENT_FILE_INFO* last = torrent->files_tail;
    if (last != nullptr && (last->name == nullptr || last->dir == nullptr || last->size == kUnknown)) {
        *out = last;
        return SUCCESS;
    }
    u64 offset = 0;
    if (last != nullptr) {
        if (last->size > kMaxSize - last->offset) return TP_ERR_FORMAT;  // the sizes' sum must fit
        // Files lie back to back in the torrent: after sizes of 100 and 50 the third file starts
        // at 150.
        offset = last->offset + last->size;
    }
    TORRENT_FILE_INFO* file = nullptr;
    int ret = mpool_take_record(g_file_slab.load(), &file);
    if (ret != SUCCESS) return ret;
    memset(file, 0, sizeof *file);
    file->file_index = last != nullptr ? last->file_index + 1 : 0;
    file->offset = offset;
    // Marks the size as missing; 0 would not do, since an empty file is valid.
    file->size = kUnknown;
    if (last != nullptr) {
        last->next = file;
    } else {
        torrent->files_head = file;
    }
    torrent->files_tail = file;
    torrent->file_count++;
    *out = file;
    return SUCCESS;
}

// Stores the numbers the torrent needs; others are dropped without a range check. It runs while
// the parent is still inside this dictionary's value, which is_info_dict and is_file_entry depend
// on.
int store_integer(TORRENT* torrent, TORRENT_NODE* dict, TORRENT_NODE* key, TORRENT_NODE* value) {
    if (is_list_item(dict) && is_list_item(dict->parent)) return TP_ERR_FORMAT;
    if (text_is(key, "piece length") && !is_list_item(dict)) {
        if (!is_size(value)) return TP_ERR_FORMAT;
        torrent->piece_length = value->value;
    } else if (text_is(key, "length") && is_info_dict(torrent, dict)) {
        if (!is_size(value)) return TP_ERR_FORMAT;
        // The total of a torrent with a single file; when file entries exist, finish_files
        // overwrites it with their sum.
        torrent->total_size = value->value;
    } else if (text_is(key, "length") && is_file_entry(dict)) {
        if (!is_size(value)) return TP_ERR_FORMAT;
        TORRENT_FILE_INFO* file = nullptr;
        int ret = file_being_filled(torrent, &file);
        if (ret != SUCCESS) return ret;
        file->size = value->value;
    }
    return SUCCESS;
}

// Handles integers and strings only. Lists were stored when they closed, and the pairs of a nested
// dictionary while it was read, so for both nothing is left to do.
int store_pair(TORRENT* torrent, TORRENT_NODE* dict) {
    TORRENT_NODE* key = dict->key;
    TORRENT_NODE* value = dict->pair_value;
    if (value->kind == TP_NODE_INT || value->kind == TP_NODE_NEGATIVE_INT)
        return store_integer(torrent, dict, key, value);
    if (value->kind != TP_NODE_STRING) return SUCCESS;
    // Leaves out the root and dictionaries in lists, so a "name" inside a file entry does not
    // replace the title.
    const bool inner = dict != &torrent->root && !is_list_item(dict);
    if (text_is(key, "name") && inner) {
        take_text(value, &torrent->title, &torrent->title_len, true);
    } else if (text_is(key, "pieces") && inner) {
        // The hashes are binary and zero bytes in them are real data, so they must not be replaced
        // as in a name.
        take_text(value, &torrent->piece_hashes, &torrent->piece_hashes_len, false);
    } else if (text_is(key, "announce") && dict == &torrent->root) {
        append_announce(torrent, value);
        // The node now belongs to the announce list; step_dict would free it if it stayed here.
        dict->pair_value = nullptr;
    } else if (text_is(key, "encoding") && dict == &torrent->root) {
        torrent->encoding = parse_encoding(value);
    }
    return SUCCESS;
}

// A file's "path": its last item is the name, the items before it the folders, kept joined by
// "/" until the names are converted. A "/" or NUL inside an item is replaced first, so the join
// keeps the items apart.
int store_path(TORRENT* torrent, TORRENT_NODE* list) {
    u64 folders_len = 0;
    u32 items = 0;
    for (TORRENT_NODE* item = list->first_item; item != nullptr; item = item->next) {
        if (item->kind != TP_NODE_STRING) return TP_ERR_FORMAT;
        for (u32 i = 0; i < item->length; ++i)
            if (item->data[i] == '\0' || item->data[i] == '/') item->data[i] = '_';
        // Counts the joined folders: for the items "a", "bc" and "x.txt" it is 1, then 2 + 1 for
        // the slash, so 4 for "a/bc". The last item is the name and adds nothing.
        if (item->next != nullptr) folders_len += item->length + (items != 0 ? 1 : 0);
        items++;
    }
    // An empty path has no name and is refused, which also ensures that the loop below finds a
    // first item. The upper bound leaves room for the terminator in 32 bits.
    if (items == 0 || folders_len >= 0xFFFFFFFFull) return TP_ERR_FORMAT;
    TORRENT_FILE_INFO* file = nullptr;
    int ret = file_being_filled(torrent, &file);
    if (ret != SUCCESS) return ret;
    void* block = nullptr;
    ret = yb_malloc(static_cast<u32>(folders_len) + 1, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* folders = static_cast<char*>(block);
    u32 pos = 0;
    for (TORRENT_NODE* item = list->first_item; item->next != nullptr; item = item->next) {
        if (item != list->first_item) folders[pos++] = '/';
        memcpy(folders + pos, item->data, item->length);
        pos += item->length;
    }
    folders[pos] = '\0';
    // The record may have folders already when its size is still missing and a second "path"
    // arrives.
    yb_free(file->dir);
    file->dir = folders;
    file->dir_len = pos;
    // Zero bytes were replaced above, so take_text need not look for them again.
    take_text(list->last_item, &file->name, &file->name_len, false);
    return SUCCESS;
}

// Uses what a list holds and then empties it, also after an error. Which list it is follows from
// its parent and from the key that the parent is reading.
int store_list(TORRENT* torrent, TORRENT_NODE* list) {
    TORRENT_NODE* parent = list->parent;
    int ret = SUCCESS;
    if (parent->kind == TP_NODE_LIST) {
        // Lists of lists belong to the top level only ("announce-list", "nodes").
        if (parent->parent != &torrent->root) return TP_ERR_FORMAT;
        TORRENT_NODE* first = list->first_item;
        if (reading_value_of(&torrent->root, "announce-list") && first != nullptr && first->kind == TP_NODE_STRING) {
            // Unhooks the first URL so that free_items drops only the other URLs of the tier.
            list->first_item = first->next;
            if (list->first_item == nullptr) list->last_item = nullptr;
            append_announce(torrent, first);
        }
    } else if (parent != &torrent->root && reading_value_of(parent, "path")) {
        ret = store_path(torrent, list);
    }
    free_items(list);
    return ret;
}

// ---- finishing ----

// A terminated copy; out of memory while finishing is TP_ERR_NO_FILES.
int copy_text(const char* text, u32 len, char** out) {
    void* block = nullptr;
    if (yb_malloc(len + 1, &block) != SUCCESS) return TP_ERR_NO_FILES;
    *out = static_cast<char*>(block);
    memcpy(*out, text, len);
    (*out)[len] = '\0';
    return SUCCESS;
}

// The single file of a torrent without "files" takes the title as its name; with files, the total
// is where the last one ends.
int finish_files(TORRENT* torrent) {
    TORRENT_FILE_INFO* last = torrent->files_tail;
    if (last != nullptr) {
        // An entry that lacked its length or path leaves the last record incomplete, and the
        // torrent is refused.
        if (last->name == nullptr || last->dir == nullptr || last->size == kUnknown) return TP_ERR_NO_FILES;
        if (last->size > kMaxSize - last->offset) return TP_ERR_FORMAT;
        torrent->total_size = last->offset + last->size;
        return SUCCESS;
    }
    if (torrent->title == nullptr || torrent->title_len == 0) return SUCCESS;  // refused by the caller
    TORRENT_FILE_INFO* file = nullptr;
    if (mpool_take_record(g_file_slab.load(), &file) != SUCCESS) return TP_ERR_NO_FILES;
    memset(file, 0, sizeof *file);
    // Uses the raw title; convert_and_repair_names then treats title and name separately. The
    // folders become an empty text rather than null, because the accessors copy them with their
    // terminator.
    if (copy_text(torrent->title, torrent->title_len, &file->name) != SUCCESS ||
        copy_text("", 0, &file->dir) != SUCCESS) {
        free_file(file);
        return TP_ERR_NO_FILES;
    }
    file->name_len = torrent->title_len;
    file->size = torrent->total_size;
    torrent->files_head = file;
    torrent->files_tail = file;
    torrent->file_count = 1;
    return SUCCESS;
}

// "announce" first, then the first URL of each tier, as they were met.
int list_trackers(TORRENT* torrent) {
    while (torrent->announce_head != nullptr) {
        TORRENT_NODE* node = torrent->announce_head;
        int ret = list_push(&torrent->trackers, node->data);
        if (ret != SUCCESS) return TP_ERR_NO_FILES;
        // Cleared only after the push: the list owns the text now. When the push fails, the node
        // still has it and stays in the announce list for release_contents.
        node->data = nullptr;
        torrent->announce_head = node->next;
        free_node(node);
    }
    torrent->announce_tail = nullptr;
    return SUCCESS;
}

// Converts a text for the torrent's encoding and mode; the text is kept when no conversion applies,
// when it fails or when no buffer can be had.
void convert_text(TORRENT* torrent, char** text, u32* len) {
    if (*len == 0) return;
    // Any of the conversions at most doubles the bytes; the converters want a little spare room.
    const u64 room = static_cast<u64>(*len) * 2 + 16;
    if (room > 0xFFFFFFFFull) return;
    Block out;
    if (out.allocate(static_cast<u32>(room)) != SUCCESS) return;
    u32 out_len = static_cast<u32>(room);
    int ret = tp_convert_charset(*text, *len, torrent->encoding, torrent->switch_mode,
                                 reinterpret_cast<char*>(out.get()), &out_len);
    // An empty result counts as a failure, so a name is not lost to a conversion.
    if (ret != SUCCESS || out_len == 0) return;
    char* converted = nullptr;
    if (copy_text(reinterpret_cast<char*>(out.get()), out_len, &converted) != SUCCESS) return;
    yb_free(*text);
    *text = converted;
    *len = out_len;
}

// One file-name component from outside: "", ".", "..", separators, control bytes and the other
// bytes a file name cannot hold are repaired as every name of the system is.
int repair_component(char** text, u32* len) {
    if (yb_is_file_name_valid(*text) == 1) return SUCCESS;
    const u32 size = *len + kRepairRoom;
    void* block = nullptr;
    int ret = yb_malloc(size, &block);
    if (ret != SUCCESS) return TP_ERR_NO_FILES;
    auto* repaired = static_cast<char*>(block);
    // The zeros behind the copied text terminate it, and leave the repair room to write a longer
    // name.
    memset(repaired, 0, size);
    memcpy(repaired, *text, *len);
    yb_get_valid_name(repaired, size, nullptr);
    yb_free(*text);
    *text = repaired;
    *len = static_cast<u32>(strlen(repaired));
    return SUCCESS;
}

// Appends "/" and a component to a text from yb_malloc.
int append_component(char** text, u32* len, const char* component, u32 component_len) {
    const u64 total = static_cast<u64>(*len) + 1 + component_len;
    // `total` leaves out the terminator; the bound makes sure that adding it still fits 32 bits.
    if (total >= 0xFFFFFFFFull) return TP_ERR_NO_FILES;
    void* block = nullptr;
    if (yb_malloc(static_cast<u32>(total) + 1, &block) != SUCCESS) return TP_ERR_NO_FILES;
    auto* longer = static_cast<char*>(block);
    memcpy(longer, *text, *len);
    longer[*len] = '/';
    memcpy(longer + *len + 1, component, component_len);
    longer[total] = '\0';
    yb_free(*text);
    *text = longer;
    *len = static_cast<u32>(total);
    return SUCCESS;
}

// The folders of one file: converted as one text, then each repaired on its own, behind the title.
// Empty folder items are dropped.
int make_dir(TORRENT* torrent, TORRENT_FILE_INFO* file) {
    char* folders = file->dir;
    u32 folders_len = file->dir_len;
    // The record gives up its old folders first, so that a failure below cannot leave it with a
    // freed pointer.
    file->dir = nullptr;
    file->dir_len = 0;
    convert_text(torrent, &folders, &folders_len);
    char* dir = nullptr;
    u32 dir_len = torrent->title_len;
    int ret = copy_text(torrent->title, torrent->title_len, &dir);
    for (u32 start = 0; ret == SUCCESS && start < folders_len;) {
        const void* slash = memchr(folders + start, '/', folders_len - start);
        const u32 end = slash != nullptr ? static_cast<u32>(static_cast<const char*>(slash) - folders) : folders_len;
        u32 component_len = end - start;
        if (component_len == 0) {  // an empty folder item adds no folder
            start = end + 1;
            continue;
        }
        char* component = nullptr;
        ret = copy_text(folders + start, component_len, &component);
        // Each folder is repaired alone, so a ".." cannot lead out of the title's folder, and the
        // slashes that join them are not touched.
        if (ret == SUCCESS) ret = repair_component(&component, &component_len);
        if (ret == SUCCESS) ret = append_component(&dir, &dir_len, component, component_len);
        yb_free(component);
        // Behind the last folder this passes the end of the text and stops the loop.
        start = end + 1;
    }
    yb_free(folders);
    if (ret != SUCCESS) {
        yb_free(dir);
        return ret;
    }
    file->dir = dir;
    file->dir_len = dir_len;
    return SUCCESS;
}

// The title comes first because make_dir puts it in front of the folders.
int convert_and_repair_names(TORRENT* torrent) {
    convert_text(torrent, &torrent->title, &torrent->title_len);
    int ret = repair_component(&torrent->title, &torrent->title_len);
    if (ret != SUCCESS) return ret;
    torrent->has_dir = 0;
    const bool several = torrent->file_count > 1;
    for (TORRENT_FILE_INFO* file = torrent->files_head; file != nullptr; file = file->next) {
        convert_text(torrent, &file->name, &file->name_len);
        ret = repair_component(&file->name, &file->name_len);
        if (ret != SUCCESS) return ret;
        // A lone file without folders is stored directly, with empty folders. With several files
        // each gets the title as its top folder, even those that have none of their own.
        if (file->dir_len == 0 && !several) continue;
        ret = make_dir(torrent, file);
        if (ret != SUCCESS) return ret;
        torrent->has_dir = 1;
    }
    return SUCCESS;
}

// ---- summary ----

int make_summary(TORRENT* torrent, TORRENT_SEED_INFO** out) {
    void* block = nullptr;
    if (yb_malloc(sizeof(TORRENT_SEED_INFO), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    auto* info = static_cast<TORRENT_SEED_INFO*>(block);
    memset(info, 0, sizeof *info);
    if (yb_malloc(torrent->file_count * static_cast<u32>(sizeof(TORRENT_FILE_INFO*)), &block) != SUCCESS) {
        yb_free(info);
        return ERR_OUT_OF_MEMORY;
    }
    info->files = static_cast<TORRENT_FILE_INFO**>(block);
    u32 count = 0;
    for (TORRENT_FILE_INFO* file = torrent->files_head; file != nullptr; file = file->next) info->files[count++] = file;
    info->file_count = count;
    // The records belong to the summary from here on. Emptying the torrent's list keeps tp_destroy
    // from freeing them a second time.
    torrent->files_head = nullptr;
    torrent->files_tail = nullptr;
    torrent->file_count = 0;
    memcpy(info->info_hash, torrent->info_hash, sizeof info->info_hash);
    info->encoding = torrent->encoding;
    info->total_size = torrent->total_size;
    // A longer title is cut, never in the middle of a UTF-8 character.
    u32 len = torrent->title_len;
    if (len > TP_SEED_TITLE_SIZE - 1) {
        // title[len] is the first byte cut off. While it is a continuation byte the cut lies
        // inside a character, so it moves back to that character's first byte and drops the
        // character whole.
        len = TP_SEED_TITLE_SIZE - 1;
        while (len > 0 && (static_cast<u8>(torrent->title[len]) & 0xC0) == 0x80) len--;
    }
    memcpy(info->title, torrent->title, len);
    info->title[len] = '\0';
    info->title_len = len;
    *out = info;
    return SUCCESS;
}

// Walks the list from its head, so a loop over all indexes takes quadratic time. `*out` is null
// when nothing is found.
int find_file(TORRENT* torrent, u32 index, TORRENT_FILE_INFO** out) {
    *out = nullptr;
    if (index >= torrent->file_count) return TP_ERR_FILE_INDEX;
    for (TORRENT_FILE_INFO* file = torrent->files_head; file != nullptr; file = file->next) {
        if (file->file_index != index) continue;
        *out = file;
        return SUCCESS;
    }
    return TP_ERR_NO_FILE_RECORD;
}

}  // namespace
