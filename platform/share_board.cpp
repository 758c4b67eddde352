// Reader/writer flag boards. A begin succeeds with acquire ordering and an end clears its flag with
// release ordering, so what one side wrote inside is visible to the other side's next begin.

#include "platform/share_board.h"

#include <new>

#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/thread.h"

namespace {

// The low u16 counts the readers inside, so that readers on several threads (the manager and the
// main thread) may read at once; the high u16 is the writer's flag.
constexpr u32 kReading = 0x00000001;
constexpr u32 kReaderMask = 0x0000FFFF;
constexpr u32 kWriting = 0x00010000;
constexpr u32 kBlockedReadRetryMs = 1;

SHARE_BOARD g_default_rw_sharebrd{{0}, nullptr};

// Sets the writer's flag, or adds a reader, unless the other side is inside, as one step.
bool try_enter(SHARE_BOARD* board, u32 mine, u32 theirs) {
    u32 flags = board->flags.load(std::memory_order_relaxed);
    u32 next = 0;
    do {
        if ((flags & theirs) != 0) return false;
        if (mine == kReading && (flags & kReaderMask) == kReaderMask) return false;
        next = mine == kReading ? flags + kReading : flags | mine;
    } while (!board->flags.compare_exchange_weak(flags, next, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
}

void leave(SHARE_BOARD* board, u32 mine) {
    if (mine == kReading)
        board->flags.fetch_sub(kReading, std::memory_order_release);
    else
        board->flags.fetch_and(~mine, std::memory_order_release);
}

void clear_board(SHARE_BOARD* board, void* data) {
    board->flags.store(0, std::memory_order_relaxed);
    board->data = data;
}

}  // namespace

int init_customed_rw_sharebrd(void* data, SHARE_BOARD** out) {
    *out = nullptr;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(SHARE_BOARD), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    *out = new (block) SHARE_BOARD{{0}, data};
    return SUCCESS;
}

int uninit_customed_rw_sharebrd(SHARE_BOARD* board) {
    if (board == nullptr) return SUCCESS;
    board->~SHARE_BOARD();
    return yb_free(board);
}

int cus_rws_begin_write_data(SHARE_BOARD* board, void** out) {
    *out = nullptr;
    if (!try_enter(board, kWriting, kReaderMask)) return ERR_SHARE_BOARD_BUSY;
    *out = board->data;
    return SUCCESS;
}

int cus_rws_end_write_data(SHARE_BOARD* board) {
    leave(board, kWriting);
    return SUCCESS;
}

int cus_rws_begin_read_data(SHARE_BOARD* board, void** out) {
    *out = nullptr;
    if (board == nullptr || !try_enter(board, kReading, kWriting)) return ERR_SHARE_BOARD_BUSY;
    *out = board->data;
    return SUCCESS;
}

int cus_rws_begin_read_data_block(SHARE_BOARD* board, void** out) {
    for (;;) {
        int ret = cus_rws_begin_read_data(board, out);
        if (ret != ERR_SHARE_BOARD_BUSY || board == nullptr) return ret;
        yb_sleep(kBlockedReadRetryMs);
    }
}

int cus_rws_end_read_data(SHARE_BOARD* board) {
    leave(board, kReading);
    return SUCCESS;
}

int init_default_rw_sharebrd(void* data) {
    clear_board(&g_default_rw_sharebrd, data);
    return SUCCESS;
}

int uninit_default_rw_sharebrd(void) {
    clear_board(&g_default_rw_sharebrd, nullptr);
    return SUCCESS;
}

int begin_write_data(void** out) { return cus_rws_begin_write_data(&g_default_rw_sharebrd, out); }
int end_write_data(void) { return cus_rws_end_write_data(&g_default_rw_sharebrd); }
int begin_read_data(void** out) { return cus_rws_begin_read_data(&g_default_rw_sharebrd, out); }
int begin_read_data_block(void** out) { return cus_rws_begin_read_data_block(&g_default_rw_sharebrd, out); }
int end_read_data(void) { return cus_rws_end_read_data(&g_default_rw_sharebrd); }
