// The data manager's questions that the file record answers: block hashes and size, the task's
// texts, the byte reports and the state of ranges. Engine thread.
#include <stddef.h>

#include "engine/core/data_manager.h"
#include "engine/core/file_info_query.h"

int dm_get_bcids(DATA_MANAGER* dm, u32* count, u8** buffer) {
    // Each out pointer that is given is cleared before the null checks, so every return of 0
    // leaves count 0 and a null buffer behind, even when only the other pointer was missing.
    if (count != nullptr) *count = 0;
    if (buffer != nullptr) *buffer = nullptr;
    if (dm == nullptr || count == nullptr || buffer == nullptr) return 0;
    FILE_INFO* file = &dm->file_info;
    // Either condition is enough: the record calls its hashes valid, or the file size is valid and
    // the record reports everything checked. The size test stands first, so the checked state is
    // not asked for without a valid size.
    const bool known = file_info_bcid_valid(file) ||
                       (file_info_filesize_is_valid(file) && file_info_is_all_checked(file));
    if (!known || file_info_get_bcid_num(file) == 0) return 0;
    *count = file_info_get_bcid_num(file);
    *buffer = file_info_get_bcid_buffer(file);
    return 1;
}

int dm_bcid_is_valid(DATA_MANAGER* dm) { return dm != nullptr ? file_info_bcid_valid(&dm->file_info) : 0; }

// Gives 0 while the size is not valid, although the layout rule itself has a default block size
// for an unknown size. A caller that divides by the result must test for 0 first.
u32 dm_get_block_size(DATA_MANAGER* dm) {
    if (dm == nullptr || !file_info_filesize_is_valid(&dm->file_info)) return 0;
    return file_info_get_blocksize(&dm->file_info);
}

namespace {

// Shared refusal of the text getters below: a null manager still clears the caller's pointer, so
// no stale text is left in it.
int no_text(char** out) {
    if (out != nullptr) *out = nullptr;
    return 0;
}

}  // namespace

int dm_get_origin_url(DATA_MANAGER* dm, char** out) {
    return dm != nullptr && out != nullptr ? file_info_get_origin_url(&dm->file_info, out) : no_text(out);
}
int dm_get_origin_ref_url(DATA_MANAGER* dm, char** out) {
    return dm != nullptr && out != nullptr ? file_info_get_origin_ref_url(&dm->file_info, out) : no_text(out);
}
int dm_get_filnal_file_name(DATA_MANAGER* dm, char** out) {
    return dm != nullptr && out != nullptr ? file_info_get_file_name(&dm->file_info, out) : no_text(out);
}
int dm_get_file_path(DATA_MANAGER* dm, char** out) {
    return dm != nullptr && out != nullptr ? file_info_get_file_path(&dm->file_info, out) : no_text(out);
}

FILE_REPORT_PARA* dm_get_report_para(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_report_para(&dm->file_info) : nullptr;
}
RANGE_LIST* dm_get_recved_range_list(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_recved_range_list(&dm->file_info) : nullptr;
}

// The four range questions answer a null manager or range with 0, which a caller cannot tell from
// a plain no.
int dm_range_is_cached(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr && range != nullptr ? file_info_range_is_cached(&dm->file_info, range) : 0;
}
int dm_range_is_check(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr && range != nullptr ? file_info_range_is_check(&dm->file_info, range) : 0;
}
int dm_range_is_write(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr && range != nullptr ? file_info_range_is_write(&dm->file_info, range) : 0;
}
int dm_range_is_recv(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr && range != nullptr ? file_info_range_is_recv(&dm->file_info, range) : 0;
}

// Unlike the questions above, a refused call gives -1 and not 0; an empty range is refused like a
// null argument.
int dm_get_range_data_buffer(DATA_MANAGER* dm, const RANGE* range, LIST* list) {
    if (dm == nullptr || range == nullptr || list == nullptr || range->num == 0) return -1;
    return file_info_get_range_data_buffer(&dm->file_info, range->index, range->num, list);
}
