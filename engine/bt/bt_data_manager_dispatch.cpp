// BT data manager: what the task's dispatcher reads through its data interface. The missing
// units (need-download minus received, or the play windows), the temp file's units still to fetch,
// the per-sub-file cut of 1,024 units a round, and the priority (playback) ranges. Engine thread.

#include <algorithm>

#include "engine/bt/bt_data_manager.h"
#include "platform/errors.h"

namespace {

// The opaque pointer is the one bdm_get_dispatcher_data_info stores as the last member of the
// interface. The cast holds only because that member is the data manager itself.
BT_DATA_MANAGER* self(void* dm) { return static_cast<BT_DATA_MANAGER*>(dm); }

u64 dispatcher_file_size(void* dm) { return dm != nullptr ? bdm_get_file_size(self(dm)) : 0; }
int never(void*) { return 0; }
int never_origin(void*, RESOURCE*) { return 0; }
int priority_range(void* dm, RANGE_LIST* out) { return bdm_get_priority_range(self(dm), out); }
int uncomplete_range(void* dm, RANGE_LIST* out) { return bdm_get_uncomplete_range(self(dm), out); }
// The caller gets the correct manager's own list, not a copy, so the pointer must not outlive the
// data manager's record, and later changes to the list show through it.
int error_blocks(void* dm, LIST** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    LIST* blocks = dm != nullptr ? &self(dm)->correct_manager.error_blocks : nullptr;
    *out = blocks != nullptr && list_size(blocks) != 0 ? blocks : nullptr;
    return SUCCESS;
}
int vod_flag(void* dm) { return bdm_is_vod_mode(self(dm)); }

// out := a - b (out emptied first).
void minus(const RANGE_LIST* a, const RANGE_LIST* b, RANGE_LIST* out) {
    // The copy overwrites out before b is read, so out must never be the same list as b.
    range_list_cp_range_list(a, out);
    range_list_delete_range_list(out, b);
}

// The play windows: from vod_position, (vod_step + 1) x 32 units each, the next one tried while a
// window is all received; past the played sub-file's end, the whole sub-file.
void play_windows(BT_DATA_MANAGER* dm, RANGE_LIST* out) {
    const RANGE_LIST* received = &dm->range_download_info.received;
    RANGE file{};
    if (brs_get_padding_range_from_file_index(&dm->range_switch, static_cast<u32>(dm->vod_file_index), &file) !=
        SUCCESS)
        return;
    // The sum is made in 64 bits so that a sub-file near the top of the 32-bit unit space cannot
    // wrap its end to a small number.
    const u64 end = static_cast<u64>(file.index) + file.num;
    RANGE_LIST window;
    range_list_init(&window);
    // Position and step live in the record, so a later call resumes where this one stopped. From
    // position 100 and step 0 the window is units 100 to 131; once those are received the next is
    // 132 to 195 (64 units), then 96 units from 196.
    while (dm->vod_position != BDM_VOD_POSITION_END && dm->vod_position < end) {
        const u64 width = (static_cast<u64>(dm->vod_step) + 1) * BDM_VOD_WINDOW_UNITS;
        const RANGE next = {dm->vod_position, static_cast<u32>(std::min<u64>(width, end - dm->vod_position))};
        range_list_clear(&window);
        range_list_add_range(&window, &next, nullptr, nullptr);
        minus(&window, received, out);
        // Position and step stay as they are here, so the same window is offered again, less what
        // has arrived, until all of it is received.
        if (range_list_size(out) != 0) {
            range_list_clear(&window);
            return;
        }
        dm->vod_position += next.num;
        dm->vod_step += 1;
    }
    range_list_clear(&window);
    // The marker makes later calls skip the windows and go straight to the whole sub-file, which
    // also picks up units before the first window that no window covered.
    dm->vod_position = BDM_VOD_POSITION_END;
    RANGE_LIST whole;
    range_list_init(&whole);
    range_list_add_range(&whole, &file, nullptr, nullptr);
    minus(&whole, received, out);
    range_list_clear(&whole);
}

}  // namespace

int bdm_get_dispatcher_data_info(BT_DATA_MANAGER* dm, DISPATCHER_DATA_INTERFACE* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = DISPATCHER_DATA_INTERFACE{dispatcher_file_size, never,      never_origin, priority_range,
                                     uncomplete_range,     error_blocks, vod_flag,   dm};
    return SUCCESS;
}

int bdm_get_priority_range(BT_DATA_MANAGER* dm, RANGE_LIST* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(out);
    if (dm == nullptr) return 0;
    RANGE_LIST* priority = &dm->correct_manager.priority_ranges;
    if (range_list_size(priority) == 0) return 0;
    minus(priority, &dm->range_download_info.received, out);
    if (range_list_size(out) != 0) return 0;
    // Clearing makes the answer 1 a single event: the next call finds an empty list and returns 0.
    correct_manager_clear_prority_range_list(&dm->correct_manager);
    return 1;
}

int bdm_get_uncomplete_range(BT_DATA_MANAGER* dm, RANGE_LIST* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(out);
    if (dm == nullptr || dm->status == BDM_STATUS_CLOSED || bdm_get_file_size(dm) == 0) return 0;
    // Playback returns before the filter, so the cut of 1,024 units a round does not apply to the
    // play windows.
    if (dm->vod_mode && dm->vod_file_index >= 0) {
        play_windows(dm, out);
        return 0;
    }
    BT_RANGE_DOWNLOAD_INFO* info = &dm->range_download_info;
    RANGE_LIST missing;
    range_list_init(&missing);
    minus(&info->need_download, &info->received, &missing);
    int moved = 0;
    // The order of the two tests matters: the call can move a big sub-file's window, so it may run
    // only when nothing is missing. After a move need_download has changed and the difference must
    // be taken again.
    if (range_list_size(&missing) == 0 && bfm_update_big_file_downloading_range(&dm->file_manager) == 1) {
        moved = 1;
        minus(&info->need_download, &info->received, &missing);
    }
    RANGE_LIST tmp;
    range_list_init(&tmp);
    if (bt_checker_get_need_download_range(&dm->piece_checker, &tmp) == SUCCESS)
        range_list_add_range_list(&missing, &tmp);
    range_list_clear(&tmp);
    const int ret = bdm_filter_uncomplete_rangelist(dm, &missing, out);
    range_list_clear(&missing);
    return ret != SUCCESS ? ret : moved;
}

int bdm_filter_uncomplete_rangelist(BT_DATA_MANAGER* dm, const RANGE_LIST* in, RANGE_LIST* out) {
    if (dm == nullptr || in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(out);
    bool have_previous = false;
    u32 previous = 0;
    u32 taken = 0;
    // The count in taken carries over from one input range to the next and restarts when the file
    // index changes. This is why the input must be in order: a sub-file met again after another
    // one would get a second full share.
    for (const RANGE_NODE* node = in->head; node != nullptr; node = node->next) {
        LIST parts;
        list_init(&parts);
        int ret = brs_get_padding_range_file_index_list(&dm->range_switch, &node->range, &parts);
        if (ret != SUCCESS) continue;  // units past the torrent: nothing to fetch there
        for (LIST_NODE* n = parts.next; n != &parts; n = n->next) {
            const auto* part = static_cast<const SUB_FILE_PADDING_RANGE_INFO*>(n->element);
            if (part->unit_count == 0) continue;
            const bool same = have_previous && part->file_index == previous;
            if (!same) {
                have_previous = true;
                previous = part->file_index;
                taken = 0;
            }
            // This cannot wrap, because each cut is at most rest and taken therefore stays within
            // 1,024. After 600 units a further range of 500 is cut to 424; after 800 units rest is
            // 224, below 256, and the further range is left out.
            const u32 rest = BDM_FILTER_UNITS - taken;
            // Little left of this round's share: the next round takes the sub-file on.
            if (same && rest < BDM_FILTER_MIN_REST) continue;
            const RANGE cut = {part->first_unit, std::min(part->unit_count, rest)};
            ret = range_list_add_range(out, &cut, nullptr, nullptr);
            if (ret != SUCCESS) {
                // The parts list was allocated by the range switch and has to be released on this
                // early exit too; out keeps the ranges added so far.
                brs_release_padding_range_file_index_list(&parts);
                return ret;
            }
            taken += cut.num;
        }
        brs_release_padding_range_file_index_list(&parts);
    }
    return SUCCESS;
}
