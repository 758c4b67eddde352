// The P2P pipe's sending queue: eight FIFO lists by command code and their push rules. Engine
// thread only; called by the pipe's socket device.
#include "engine/p2p/p2p_sending_queue.h"

#include "engine/p2p/p2p_cmd.h"
#include "engine/p2p/ptl_interface.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Holds built commands that cannot leave yet and decides which goes next. A push maps the command
// code to a list, drops waiting commands that the new one makes obsolete, and appends; a pop scans
// the lists in a fixed priority order. Ownership moves with the record: the queue frees what it
// drops or still holds at destruction, while a popped command belongs to the caller. The rules
// touch waiting commands alone, not one already handed to the transport.
enum Queue : int {
    QUEUE_CANCEL = 0,
    QUEUE_REQUEST = 1,
    QUEUE_INTERESTED = 2,
    QUEUE_CANCEL_RESP = 3,
    QUEUE_CHOKE = 4,
    QUEUE_DATA = 5,
    QUEUE_INTERESTED_RESP = 6,
    QUEUE_KEEPALIVE = 7,
    QUEUE_NONE = -1,
};

// Data leaves last, behind even the keep-alive.
const int kSendOrder[P2P_SENDING_QUEUE_COUNT] = {0, 1, 2, 3, 4, 6, 7, 5};

// Codes without a list, the handshake among them, give QUEUE_NONE, so such commands can be sent
// only while nothing is in flight.
int queue_of(u8 code) {
    switch (code) {
        case P2P_CMD_CANCEL: return QUEUE_CANCEL;
        case P2P_CMD_REQUEST:
        // Shares the request list and so keeps its order relative to the requests.
        case P2P_CMD_FIN_RESP: return QUEUE_REQUEST;
        case P2P_CMD_INTERESTED:
        case P2P_CMD_NOT_INTERESTED: return QUEUE_INTERESTED;
        case P2P_CMD_CANCEL_RESP: return QUEUE_CANCEL_RESP;
        case P2P_CMD_CHOKE:
        case P2P_CMD_UNCHOKE: return QUEUE_CHOKE;
        case P2P_CMD_REQUEST_RESP: return QUEUE_DATA;
        case P2P_CMD_INTERESTED_RESP: return QUEUE_INTERESTED_RESP;
        case P2P_CMD_KEEPALIVE: return QUEUE_KEEPALIVE;
        default: return QUEUE_NONE;
    }
}

// Frees the records together with their buffers, so a dropped command needs no further care.
void empty(LIST* list) {
    void* element = nullptr;
    while (list_pop(list, &element) == SUCCESS && element != nullptr)
        p2p_sending_cmd_destroy(static_cast<P2P_SENDING_CMD*>(element));
}

}  // namespace

int p2p_sending_queue_create(P2P_SENDING_QUEUE** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* block = nullptr;
    if (yb_malloc(sizeof(P2P_SENDING_QUEUE), &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    P2P_SENDING_QUEUE* queue = static_cast<P2P_SENDING_QUEUE*>(block);
    // The block comes from a plain allocation, so each list has to be set up before its first use.
    for (LIST& list : queue->queues) list_init(&list);
    *out = queue;
    return SUCCESS;
}

void p2p_sending_queue_destroy(P2P_SENDING_QUEUE* queue) {
    if (queue == nullptr) return;
    for (LIST& list : queue->queues) empty(&list);
    yb_free(queue);
}

int p2p_sending_cmd_create(P2P_SENDING_CMD** out, char* buffer, u32 length, u8 code) {
    if (out == nullptr || buffer == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* block = nullptr;
    if (yb_malloc(sizeof(P2P_SENDING_CMD), &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    P2P_SENDING_CMD* cmd = static_cast<P2P_SENDING_CMD*>(block);
    // The buffer changes hands only here, after the allocation has worked; on the earlier returns
    // the caller must still free it.
    cmd->buffer = buffer;
    cmd->length = length;
    cmd->code = code;
    *out = cmd;
    return SUCCESS;
}

void p2p_sending_cmd_destroy(P2P_SENDING_CMD* cmd) {
    if (cmd == nullptr) return;
    ptl_free_cmd_buffer(cmd->buffer);
    yb_free(cmd);
}

// Push rules (besides dropping a waiting keep-alive): a cancel drops the waiting requests; a fin
// response, a cancel response and a choke drop the waiting data; an interested, a choke state and
// an interested response replace the one waiting.
int p2p_sending_queue_push(P2P_SENDING_QUEUE* queue, P2P_SENDING_CMD* cmd) {
    if (queue == nullptr || cmd == nullptr) return ERR_INVALID_ARGUMENT;
    const int target = queue_of(cmd->code);
    // Refused before anything is dropped, so a code that cannot be queued leaves the waiting
    // commands as they were.
    if (target == QUEUE_NONE) return -1;
    LIST* q = queue->queues;
    // Runs for a keep-alive too, so at most one waits at a time.
    empty(&q[QUEUE_KEEPALIVE]);
    switch (cmd->code) {
        case P2P_CMD_CANCEL: empty(&q[QUEUE_REQUEST]); break;
        case P2P_CMD_FIN_RESP:
        case P2P_CMD_CANCEL_RESP:
        // An unchoke is absent from this case: it replaces a waiting choke below, but data dropped
        // by that choke does not come back.
        case P2P_CMD_CHOKE: empty(&q[QUEUE_DATA]); break;
        default: break;
    }
    // Emptied before the push, so the list holds just the newest. With a choke waiting, pushing an
    // unchoke leaves the unchoke alone.
    if (target == QUEUE_INTERESTED || target == QUEUE_CHOKE || target == QUEUE_INTERESTED_RESP) empty(&q[target]);
    // If this fails the caller keeps cmd, but the commands dropped above are already gone.
    const int ret = list_push(&q[target], cmd);
    return ret == SUCCESS ? SUCCESS : yb_pass_up(ret);
}

P2P_SENDING_CMD* p2p_sending_queue_pop(P2P_SENDING_QUEUE* queue) {
    if (queue == nullptr) return nullptr;
    // The scan restarts at the highest priority on each call. With two data responses waiting, an
    // interested pushed afterwards leaves before both.
    for (int index : kSendOrder) {
        void* element = nullptr;
        if (list_size(&queue->queues[index]) > 0 && list_pop(&queue->queues[index], &element) == SUCCESS)
            return static_cast<P2P_SENDING_CMD*>(element);
    }
    return nullptr;
}

u32 p2p_sending_queue_size(const P2P_SENDING_QUEUE* queue) {
    if (queue == nullptr) return 0;
    u32 n = 0;
    // A command already handed to the transport is not counted.
    for (const LIST& list : queue->queues) n += list_size(&list);
    return n;
}
