// BitTorrent range switch: the padded unit table of a torrent and its conversions. Engine thread.

#include "engine/bt/bt_range_switch.h"

#include <string.h>

#include <algorithm>

#include "engine/bt/bt_errors.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Converts between torrent bytes, units of one file, and a padded unit space in which every file
// starts on a unit boundary. brs_init_struct builds one entry per file; after that the conversions
// only read the table. Most of them check the range, let search find the first and last entry it
// touches, then shift by those entries' starts and allow for tail_padding, the unused bytes of a
// file's last unit. search needs both offset and padding_start to ascend with the file index.
// Functions that return record lists need brs_init_module first, and their records go back through
// the matching release function.
const u64 kUnit = DATA_UNIT_SIZE;
const u32 kRecordHint = 64;

SLAB* g_padding_info_slab = nullptr;
SLAB* g_read_info_slab = nullptr;

// Chooses at compile time which start search compares, so that one search serves both torrent
// bytes and padded units.
enum class Space { kBytes, kUnits };

template <Space S>
u64 key_of(const BT_RANGE_SWITCH_ENTRY& entry) {
    return S == Space::kBytes ? entry.offset : entry.padding_start;
}

// One past the file's last unit, in u64 so that the sum cannot wrap. An empty file ends where it
// starts.
u64 end_unit(const BT_RANGE_SWITCH_ENTRY& entry) { return static_cast<u64>(entry.padding_start) + entry.unit_count; }
u64 end_byte(const BT_RANGE_SWITCH_ENTRY& entry) { return entry.offset + entry.size; }
// The last entry ends the padded space. It reads entry file_count - 1, so has_table must have
// passed before.
u64 padding_units(const BT_RANGE_SWITCH* sw) { return end_unit(sw->entries[sw->file_count - 1]); }
// Adds the remainder test to the quotient instead of adding divisor - 1 to the value, which could
// overflow near the top of u64. 10 by 4 gives 3, 8 by 4 gives 2, 0 gives 0.
u64 ceil_div(u64 value, u64 divisor) { return value / divisor + (value % divisor != 0); }

bool has_file(const BT_RANGE_SWITCH* sw, u32 file_index) {
    return sw != nullptr && sw->entries != nullptr && file_index < sw->file_count;
}
bool has_table(const BT_RANGE_SWITCH* sw) { return sw != nullptr && sw->entries != nullptr && sw->file_count > 0; }

template <Space S>
void search(const BT_RANGE_SWITCH* sw, u64 pos, u64 length, u32* first, u32* last);
int find_byte_range(const BT_RANGE_SWITCH* sw, const BT_RANGE* in, int empty_code, u32* first, u32* last);

int fill_entries(BT_RANGE_SWITCH* sw, TORRENT* torrent);
void mark_wanted(BT_RANGE_SWITCH* sw, const u32* wanted, u32 count);
int set_piece_fields(BT_RANGE_SWITCH* sw, u64 piece_length);
int take_padding_info(u32 file_index, u32 first_unit, u32 unit_count, LIST* out);
int take_read_info(const BT_RANGE_SWITCH_ENTRY& entry, u64 position, u64 range_end, LIST* out, u64* taken);
int release_list(SLAB* slab, LIST* list);

}  // namespace

// ---- module ----

int brs_init_module(void) {
    // Slabs that exist already are kept. If one cannot be created, both are dropped, so the module
    // is never left half ready.
    int ret = SUCCESS;
    if (g_padding_info_slab == nullptr)
        ret = mpool_create_slab(sizeof(SUB_FILE_PADDING_RANGE_INFO), kRecordHint, 0, &g_padding_info_slab);
    if (ret == SUCCESS && g_read_info_slab == nullptr)
        ret = mpool_create_slab(sizeof(READ_RANGE_INFO), kRecordHint, 0, &g_read_info_slab);
    if (ret != SUCCESS) brs_uninit_module();
    return yb_pass_up(ret);
}

int brs_uninit_module(void) {
    if (g_read_info_slab != nullptr) mpool_destory_slab(g_read_info_slab);
    if (g_padding_info_slab != nullptr) mpool_destory_slab(g_padding_info_slab);
    g_read_info_slab = nullptr;
    g_padding_info_slab = nullptr;
    return SUCCESS;
}

// ---- table ----

int brs_init_struct(BT_RANGE_SWITCH* sw, TORRENT* torrent, const u32* wanted, u32 count) {
    if (sw == nullptr || torrent == nullptr || (wanted == nullptr && count > 0)) return ERR_INVALID_ARGUMENT;
    // Clears the struct without freeing anything, so a table built earlier must go through
    // brs_uninit_struct before it is built again.
    memset(sw, 0, sizeof *sw);
    const u32 file_count = tp_get_seed_file_num(torrent);
    if (file_count == 0) return BRS_ERR_NO_FILES;
    // The piece length has to be set and known to be nonzero before fill_entries, which divides by
    // it to count the pieces.
    int ret = set_piece_fields(sw, tp_get_piece_size(torrent));
    if (ret == SUCCESS) ret = fill_entries(sw, torrent);
    if (ret != SUCCESS) {
        brs_uninit_struct(sw);
        return ret;
    }
    mark_wanted(sw, wanted, count);
    return SUCCESS;
}

int brs_uninit_struct(BT_RANGE_SWITCH* sw) {
    if (sw == nullptr) return SUCCESS;
    yb_free(sw->entries);
    // With entries null and file_count 0, later lookups fail their has_file or has_table check
    // instead of reading freed memory.
    memset(sw, 0, sizeof *sw);
    return SUCCESS;
}

// ---- lookups ----

int brs_get_piece_num(const BT_RANGE_SWITCH* sw, u32* out) {
    if (sw == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = sw->piece_count;
    return SUCCESS;
}

int brs_get_piece_size(const BT_RANGE_SWITCH* sw, u32* out) {
    if (sw == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = sw->piece_length;
    return SUCCESS;
}

int brs_get_file_size(const BT_RANGE_SWITCH* sw, u32 file_index, u64* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_file(sw, file_index)) return TP_ERR_FILE_INDEX;
    *out = sw->entries[file_index].size;
    return SUCCESS;
}

int brs_get_file_p2sp_pos(const BT_RANGE_SWITCH* sw, u32 file_index, u32* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_file(sw, file_index)) return TP_ERR_FILE_INDEX;
    *out = sw->entries[file_index].padding_start;
    return SUCCESS;
}

int brs_get_padding_range_from_file_index(const BT_RANGE_SWITCH* sw, u32 file_index, RANGE* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_file(sw, file_index)) return BRS_ERR_RANGE;
    *out = RANGE{sw->entries[file_index].padding_start, sw->entries[file_index].unit_count};
    return SUCCESS;
}

int brs_get_piece_range_from_file_index(const BT_RANGE_SWITCH* sw, u32 file_index, u32* first, u32* last) {
    if (first == nullptr || last == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_file(sw, file_index) || sw->piece_length == 0) return BRS_ERR_RANGE;
    const BT_RANGE_SWITCH_ENTRY& entry = sw->entries[file_index];
    // An empty file has no last byte, so the end - 1 below would name a byte outside it. Otherwise
    // both bounds are inclusive: with pieces of 100 bytes, a file at 250 with 150 bytes touches
    // pieces 2 to 3.
    if (entry.size == 0) return BRS_ERR_NO_PIECE;
    *first = static_cast<u32>(entry.offset / sw->piece_length);
    *last = static_cast<u32>((end_byte(entry) - 1) / sw->piece_length);
    return SUCCESS;
}

int brs_get_inner_piece_range_from_file_index(const BT_RANGE_SWITCH* sw, u32 file_index, u32* first, u32* last) {
    if (first == nullptr || last == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_file(sw, file_index) || sw->piece_length == 0) return BRS_ERR_RANGE;
    const BT_RANGE_SWITCH_ENTRY& entry = sw->entries[file_index];
    if (entry.size == 0) return BRS_ERR_NO_PIECE;
    // Pieces counted as piece_length long: begin at or after the file's start, end at or before its end.
    const u64 inner_first = ceil_div(entry.offset, sw->piece_length);
    const u64 end_pieces = end_byte(entry) / sw->piece_length;  // pieces that end at or before the file's end
    // With pieces of 100 bytes, a file from 250 to 400 gives inner_first 3 and end_pieces 4, so
    // piece 3 alone lies inside. A file from 250 to 350 gives 3 and 3, and no whole piece fits.
    if (end_pieces <= inner_first) return BRS_ERR_NO_PIECE;
    *first = static_cast<u32>(inner_first);
    *last = static_cast<u32>(end_pieces - 1);
    return SUCCESS;
}

// These two functions also serve as selectors: brs_search_file_index compares the pointer it is
// given with their addresses and does not call them.
u64 brs_get_file_bt_pos(const BT_RANGE_SWITCH_ENTRY* entry) { return entry->offset; }
u64 brs_get_file_padding_pos(const BT_RANGE_SWITCH_ENTRY* entry) { return entry->padding_start; }

int brs_search_file_index(const BT_RANGE_SWITCH* sw, u64 pos, u64 length, BRS_POS_FUN key, u32* first, u32* last) {
    if (sw == nullptr || first == nullptr || last == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_table(sw)) return BRS_ERR_NO_FILES;
    if (key == brs_get_file_bt_pos) {
        search<Space::kBytes>(sw, pos, length, first, last);
    } else if (key == brs_get_file_padding_pos) {
        search<Space::kUnits>(sw, pos, length, first, last);
    } else {
        // A caller's own key function is refused, since search exists only for the two built-in
        // keys.
        return ERR_INVALID_ARGUMENT;
    }
    return SUCCESS;
}

// ---- conversions ----

int brs_padding_range_to_file_range(const BT_RANGE_SWITCH* sw, u32 file_index, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // The test keeps the subtraction below from wrapping. The range's end is not compared with the
    // file's; num is passed on unchanged.
    if (!has_file(sw, file_index) || in->index < sw->entries[file_index].padding_start) return BRS_ERR_RANGE;
    *out = RANGE{in->index - sw->entries[file_index].padding_start, in->num};
    return SUCCESS;
}

int brs_file_range_to_padding_range(const BT_RANGE_SWITCH* sw, u32 file_index, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_file(sw, file_index)) return BRS_ERR_RANGE;
    // Added in u64, so that a sum beyond the u32 unit space is refused rather than wrapped to a
    // low unit.
    const u64 index = static_cast<u64>(in->index) + sw->entries[file_index].padding_start;
    if (index > UINT32_MAX) return BRS_ERR_RANGE;
    *out = RANGE{static_cast<u32>(index), in->num};
    return SUCCESS;
}

int brs_padding_range_to_sub_file_range(const BT_RANGE_SWITCH* sw, const RANGE* in, u32* file_index, RANGE* out) {
    if (in == nullptr || file_index == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_table(sw) || in->num == 0) return BRS_ERR_RANGE;
    u32 first = 0, last = 0;
    search<Space::kUnits>(sw, in->index, in->num, &first, &last);
    const BT_RANGE_SWITCH_ENTRY& entry = sw->entries[first];
    // Only the first entry matters here: a range that runs past its end, into the next file or
    // past the table, is refused rather than cut.
    if (static_cast<u64>(in->index) + in->num > end_unit(entry)) return BRS_ERR_RANGE;
    *file_index = entry.file_index;
    *out = RANGE{in->index - entry.padding_start, in->num};
    return SUCCESS;
}

int brs_bt_range_to_padding_range(const BT_RANGE_SWITCH* sw, const BT_RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = RANGE{0, 0};
    u32 first = 0, last = 0;
    int ret = find_byte_range(sw, in, BRS_ERR_NO_WHOLE_UNIT, &first, &last);
    if (ret != SUCCESS) return ret;
    const BT_RANGE_SWITCH_ENTRY& f = sw->entries[first];
    const BT_RANGE_SWITCH_ENTRY& l = sw->entries[last];
    // Rounds up, because a unit entered in its middle is not whole. With a unit of 10 bytes and a
    // file of 25, offset 5 starts at unit 1, and offset 22 rounds up to the first unit of the next
    // file.
    const u64 start = f.padding_start + ceil_div(in->offset - f.offset, kUnit);
    // The padding-space byte of the range's last byte; a range reaching the file's end takes its padding too.
    const u64 last_in_file = in->offset + in->length - 1 - l.offset;
    u64 e = l.padding_start * kUnit + last_in_file;
    // A file's last unit counts as whole once its real bytes are covered. With units of 10 and a
    // file of 25 bytes at offset 0, bytes 5 to 24 give e = 24 + 5 = 29, hence units 1 and 2.
    if (last_in_file == l.size - 1) e += l.tail_padding;
    out->index = static_cast<u32>(start);
    // Also guards the subtraction below, since start may lie beyond e after rounding up. With
    // units of 10, bytes 5 to 14 give start 1 and e 14, and 15 is less than 20. In that case out
    // keeps num 0 but index is already set.
    if (e + 1 < (start + 1) * kUnit) return BRS_ERR_NO_WHOLE_UNIT;
    out->num = static_cast<u32>((e + 1 - start * kUnit) / kUnit);
    return SUCCESS;
}

int brs_bt_range_to_extra_padding_range(const BT_RANGE_SWITCH* sw, const BT_RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = RANGE{0, 0};
    u32 first = 0, last = 0;
    int ret = find_byte_range(sw, in, BRS_ERR_NO_WHOLE_UNIT, &first, &last);
    if (ret != SUCCESS) return ret;
    const BT_RANGE_SWITCH_ENTRY& f = sw->entries[first];
    const BT_RANGE_SWITCH_ENTRY& l = sw->entries[last];
    // Rounds down here and up at the end, so each unit the range touches is included. With units
    // of 10, bytes 5 to 14 give units 0 and 1, where brs_bt_range_to_padding_range finds none.
    const u64 start = f.padding_start + (in->offset - f.offset) / kUnit;
    const u64 e = l.padding_start * kUnit + (in->offset + in->length - 1 - l.offset);
    *out = RANGE{static_cast<u32>(start), static_cast<u32>(ceil_div(e + 1 - start * kUnit, kUnit))};
    return SUCCESS;
}

int brs_piece_to_extra_padding_range(const BT_RANGE_SWITCH* sw, u32 piece, RANGE* out) {
    if (sw == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = RANGE{0, 0};
    // Also covers a torrent without pieces, so piece_count - 1 below cannot wrap.
    if (piece >= sw->piece_count) return BRS_ERR_RANGE;
    // The last piece needs its own size; with the full piece length its range could reach past the
    // torrent's end and be refused.
    const BT_RANGE bytes{static_cast<u64>(piece) * sw->piece_length,
                         piece == sw->piece_count - 1 ? sw->last_piece_size : sw->piece_length};
    return brs_bt_range_to_extra_padding_range(sw, &bytes, out);
}

int brs_padding_range_to_bt_range(const BT_RANGE_SWITCH* sw, const RANGE* in, BT_RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_table(sw) || in->num == 0) return BRS_ERR_RANGE;
    const u64 range_end = static_cast<u64>(in->index) + in->num;
    // search does not check the end of the space and would place a range beyond it in the last
    // file, so the limit is tested first.
    if (range_end > padding_units(sw)) return BRS_ERR_RANGE;
    u32 first = 0, last = 0;
    search<Space::kUnits>(sw, in->index, in->num, &first, &last);
    const BT_RANGE_SWITCH_ENTRY& f = sw->entries[first];
    const BT_RANGE_SWITCH_ENTRY& l = sw->entries[last];
    // Starts from whole units and takes off the padding the range runs over. With units of 10,
    // file A of 25 bytes (units 0 to 2, padding 5) and file B of 20, units 1 to 3 give 30 - 5 = 25
    // bytes from offset 10.
    u64 length = in->num * kUnit;
    for (u32 i = first; i < last; ++i) length -= sw->entries[i].tail_padding;
    // The last file's padding lies in the range only if the range goes up to that file's last
    // unit.
    if (range_end == end_unit(l)) length -= l.tail_padding;
    *out = BT_RANGE{f.offset + (in->index - f.padding_start) * kUnit, length};
    return SUCCESS;
}

int brs_range_to_extra_piece(const BT_RANGE_SWITCH* sw, const RANGE* in, u32* first, u32* last) {
    if (first == nullptr || last == nullptr) return ERR_INVALID_ARGUMENT;
    BT_RANGE bytes{0, 0};
    int ret = brs_padding_range_to_bt_range(sw, in, &bytes);
    if (ret != SUCCESS) return ret;
    // The byte range here has at least one byte, because padding is always less than a unit, so
    // the inclusive last byte below is well defined.
    if (sw->piece_length == 0) return BRS_ERR_RANGE;
    *first = static_cast<u32>(bytes.offset / sw->piece_length);
    *last = static_cast<u32>((bytes.offset + bytes.length - 1) / sw->piece_length);
    return SUCCESS;
}

int brs_sub_file_exact_range_to_bt_range(const BT_RANGE_SWITCH* sw, u32 file_index, const BT_RANGE* in_file,
                                         BT_RANGE* out) {
    if (in_file == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_file(sw, file_index)) return BRS_ERR_RANGE;
    *out = BT_RANGE{in_file->offset + sw->entries[file_index].offset, in_file->length};
    return SUCCESS;
}

int brs_get_padding_range_file_index_list(const BT_RANGE_SWITCH* sw, const RANGE* in, LIST* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_table(sw) || in->num == 0) return BRS_ERR_RANGE;
    if (static_cast<u64>(in->index) + in->num > padding_units(sw)) return BRS_ERR_RANGE;
    u32 first = 0, last = 0;
    search<Space::kUnits>(sw, in->index, in->num, &first, &last);
    u32 unit = in->index;
    u32 remaining = in->num;
    for (u32 i = first; i <= last; ++i) {
        const BT_RANGE_SWITCH_ENTRY& entry = sw->entries[i];
        if (remaining == 0) {
            brs_release_padding_range_file_index_list(out);
            return BRS_ERR_RANGE;
        }
        // Takes what is left or what the file still has, whichever is less. With 3 units left at
        // unit 8 and a file ending at 10, this file gets 2 and the next one 1.
        const u32 units = static_cast<u32>(std::min<u64>(remaining, end_unit(entry) - unit));
        int ret = take_padding_info(entry.file_index, unit, units, out);
        // Nothing to release here: take_padding_info has already emptied the list on its failure.
        if (ret != SUCCESS) return ret;
        unit += units;
        remaining -= units;
    }
    return SUCCESS;
}

int brs_bt_range_to_read_range_info_list(const BT_RANGE_SWITCH* sw, const BT_RANGE* in, LIST* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    u32 first = 0, last = 0;
    int ret = find_byte_range(sw, in, BRS_ERR_RANGE, &first, &last);
    if (ret != SUCCESS) return ret;
    const u64 range_end = in->offset + in->length;
    u64 position = in->offset;
    for (u32 i = first; i <= last; ++i) {
        // An empty file has no bytes to read, and take_read_info needs a length of at least 1,
        // because it subtracts 1 to find the last unit.
        if (sw->entries[i].size == 0) continue;
        u64 taken = 0;
        ret = take_read_info(sw->entries[i], position, range_end, out, &taken);
        if (ret != SUCCESS) return ret;
        // The next file's read starts where this one ended, so the records join without gaps and
        // together cover the range.
        position += taken;
    }
    return SUCCESS;
}

int brs_release_padding_range_file_index_list(LIST* list) {
    return release_list(g_padding_info_slab, list);
}

int brs_release_read_range_info_list(LIST* list) { return release_list(g_read_info_slab, list); }

int brs_release_read_range_info(READ_RANGE_INFO* info) {
    // Returns the record only. A list node that still points to it has to be removed by the
    // caller, or a later list release would free it twice.
    if (info != nullptr) mpool_free_slip(g_read_info_slab, info);
    return SUCCESS;
}

namespace {

// first: the last entry whose key is at or before pos; last: the last whose key lies before pos + length.
template <Space S>
void search(const BT_RANGE_SWITCH* sw, u64 pos, u64 length, u32* first, u32* last) {
    const BT_RANGE_SWITCH_ENTRY* begin = sw->entries;
    const BT_RANGE_SWITCH_ENTRY* end = sw->entries + sw->file_count;
    // Starting at the second entry keeps first at 0 or above. An empty file shares its start with
    // the next one, and upper_bound passes all equal keys: with starts 0, 3, 3, 5 and position 3,
    // first is entry 2, the file that really holds it.
    const BT_RANGE_SWITCH_ENTRY* after = std::upper_bound(
        begin + 1, end, pos, [](u64 value, const BT_RANGE_SWITCH_ENTRY& entry) { return value < key_of<S>(entry); });
    *first = static_cast<u32>(after - begin - 1);
    // Stops at the top of u64 instead of wrapping, because a wrapped end would lie before pos.
    const u64 range_end = length > UINT64_MAX - pos ? UINT64_MAX : pos + length;
    // Most ranges lie in one file: look at the next entry before searching the rest.
    if (after == end || key_of<S>(*after) >= range_end) {
        *last = *first;
        return;
    }
    // The entry at after is known to start before range_end, so the search begins behind it. With
    // starts 0, 3, 3, 5, position 3 and length 3, range_end is 6 and last is entry 3.
    const BT_RANGE_SWITCH_ENTRY* at_end = std::lower_bound(
        after + 1, end, range_end, [](const BT_RANGE_SWITCH_ENTRY& entry, u64 value) { return key_of<S>(entry) < value; });
    *last = static_cast<u32>(at_end - begin - 1);
}

// The entries of a torrent byte range; empty_code for an empty range, 15388 past the torrent.
int find_byte_range(const BT_RANGE_SWITCH* sw, const BT_RANGE* in, int empty_code, u32* first, u32* last) {
    if (!has_table(sw)) return BRS_ERR_RANGE;
    if (in->length == 0) return empty_code;
    // Compares the length with the room behind the offset rather than adding the two, since that
    // sum could wrap for values taken from outside.
    if (in->offset > sw->total_size || in->length > sw->total_size - in->offset) return BRS_ERR_PAST_END;
    search<Space::kBytes>(sw, in->offset, in->length, first, last);
    return SUCCESS;
}

int set_piece_fields(BT_RANGE_SWITCH* sw, u64 piece_length) {
    // Zero is refused because the piece length is a divisor later, and larger values because the
    // table stores it as u32.
    if (piece_length == 0 || piece_length > UINT32_MAX) return BRS_ERR_RANGE;
    sw->piece_length = static_cast<u32>(piece_length);
    return SUCCESS;
}

// Walks the torrent's file records in index order (a lookup per index would be quadratic).
int fill_entries(BT_RANGE_SWITCH* sw, TORRENT* torrent) {
    const u32 file_count = tp_get_seed_file_num(torrent);
    // Keeps the byte count of the allocation below within u32.
    if (file_count > UINT32_MAX / sizeof(BT_RANGE_SWITCH_ENTRY)) return ERR_OUT_OF_MEMORY;
    void* block = nullptr;
    int ret = yb_malloc(file_count * static_cast<u32>(sizeof(BT_RANGE_SWITCH_ENTRY)), &block);
    if (ret != SUCCESS) return ret;
    // Stored in the table before the loop, so that brs_init_struct can free the array when a later
    // step fails.
    sw->entries = static_cast<BT_RANGE_SWITCH_ENTRY*>(block);
    sw->file_count = file_count;
    TORRENT_FILE_INFO* file = nullptr;
    u64 units = 0;
    u64 total = 0;
    for (u32 i = 0; i < file_count; ++i) {
        file = file != nullptr ? file->next : nullptr;
        // The first pass has no record yet and looks one up. After that the next pointer is
        // followed, and a lookup happens only if the chain ends early or its index does not match.
        if (file == nullptr || file->file_index != i) {
            ret = tp_get_file_info(torrent, i, &file);
            if (ret != SUCCESS) return ret;
        }
        // Units and pieces are u32 everywhere in the engine.
        const u64 unit_count = ceil_div(file->size, kUnit);
        // Limiting the running unit sum makes the casts of padding_start and unit_count below
        // exact. The second test catches a total that wraps around u64.
        if (units + unit_count > UINT32_MAX || total + file->size < total) return BRS_ERR_RANGE;
        BT_RANGE_SWITCH_ENTRY& entry = sw->entries[i];
        entry.file_index = i;
        entry.offset = file->offset;
        entry.size = file->size;
        entry.padding_start = static_cast<u32>(units);
        entry.unit_count = static_cast<u32>(unit_count);
        // What the last unit lacks: with units of 10, 25 bytes take 3 units and leave 5. It is 0
        // for an exact fit and for an empty file.
        entry.tail_padding = static_cast<u32>(unit_count * kUnit - file->size);
        entry.wanted = 0;
        units += unit_count;
        total += file->size;
    }
    sw->total_size = total;
    const u64 pieces = ceil_div(total, sw->piece_length);
    if (pieces > UINT32_MAX) return BRS_ERR_RANGE;
    sw->piece_count = static_cast<u32>(pieces);
    // With pieces of 100 bytes, a total of 250 gives 3 pieces with a last one of 50. A total of
    // 300 has no rest, so its last piece is a full 100.
    const u32 rest = static_cast<u32>(total % sw->piece_length);
    sw->last_piece_size = rest != 0 ? rest : sw->piece_length;
    return SUCCESS;
}

void mark_wanted(BT_RANGE_SWITCH* sw, const u32* wanted, u32 count) {
    // Indexes beyond the file table are skipped without an error, and naming a file twice changes
    // nothing.
    for (u32 i = 0; i < count; ++i)
        if (wanted[i] < sw->file_count) sw->entries[wanted[i]].wanted = 1;
}

int take_padding_info(u32 file_index, u32 first_unit, u32 unit_count, LIST* out) {
    SUB_FILE_PADDING_RANGE_INFO* info = nullptr;
    int ret = mpool_take_record(g_padding_info_slab, &info);
    if (ret == SUCCESS) {
        *info = SUB_FILE_PADDING_RANGE_INFO{file_index, first_unit, unit_count};
        ret = list_push(out, info);
        if (ret != SUCCESS) mpool_free_slip(g_padding_info_slab, info);
    }
    // Drops the whole list, including records added by earlier calls, so the caller never receives
    // a partial result.
    if (ret != SUCCESS) brs_release_padding_range_file_index_list(out);
    return ret;
}

// The read of one file from `position` up to range_end or the file's end; *taken its bytes.
int take_read_info(const BT_RANGE_SWITCH_ENTRY& entry, u64 position, u64 range_end, LIST* out, u64* taken) {
    const u64 in_file = position - entry.offset;
    // Ends at the range's end or the file's, whichever comes first; a range that goes on is
    // continued in the next file's record.
    const u64 length = std::min(range_end, end_byte(entry)) - position;
    const u64 first_unit = in_file / kUnit;
    // Counts the units from the first to the last byte, both included. With units of 10, 10 bytes
    // from position 15 end at byte 24, so units 1 and 2 are needed.
    const u64 unit_count = (in_file + length - 1) / kUnit + 1 - first_unit;
    const bool reaches_last_unit = first_unit + unit_count == entry.unit_count;
    READ_RANGE_INFO* info = nullptr;
    int ret = mpool_take_record(g_read_info_slab, &info);
    if (ret == SUCCESS) {
        info->file_index = entry.file_index;
        // The real bytes in those units, which is less than whole units if the file's last one is
        // short. With units of 10 and a file of 25, units 1 and 2 hold 25 - 10 = 15 bytes.
        info->unit_bytes = reaches_last_unit ? entry.size - first_unit * kUnit : unit_count * kUnit;
        info->first_unit = static_cast<u32>(first_unit);
        info->unit_count = static_cast<u32>(unit_count);
        info->offset = in_file;
        info->length = length;
        info->not_wanted = entry.wanted ? 0 : 1;
        ret = list_push(out, info);
        if (ret != SUCCESS) mpool_free_slip(g_read_info_slab, info);
    }
    if (ret != SUCCESS) {
        // Earlier files' records are released as well, so after an error the caller has an empty
        // list and nothing to clean up.
        brs_release_read_range_info_list(out);
        return ret;
    }
    *taken = length;
    return SUCCESS;
}

int release_list(SLAB* slab, LIST* list) {
    if (list == nullptr) return SUCCESS;
    // The records go back first, while the nodes still point to them, and the nodes follow. The
    // slab must be the one the records were taken from, which is why each record type has its own
    // public release function.
    for (LIST_NODE* node = list->next; node != list; node = node->next) mpool_free_slip(slab, node->element);
    list_clear(list);
    return SUCCESS;
}

}  // namespace
