// The KAD source search (FIND_SOURCE_HANDLER), the search of a KAD DK_TASK: a node lookup toward
// the file hash (find_node.h) whose every answering node becomes a source candidate; each tick
// every source candidate (at most 30, four times each) is asked for sources of the file and told
// that this box is a source too. Sources found go to the eMule module through kad_res_nofity. Also
// the answer handler of KAD's routing lookups and the five KAD slots of DK_TASK_LOGIC. Engine
// thread only; the instance tick runs the searches.
#pragma once

#include "engine/dht/dk_protocol.h"
#include "engine/dht/find_node.h"
#include "platform/list.h"
#include "platform/types.h"

struct EMULE_TAG_LIST;

enum {
    KAD_SOURCE_SEARCH_TYPE = 4,     // node queries of a source search ask for 4 contacts
    FIND_SOURCE_ONCE_NUM = 30,      // source candidates asked in one tick at most
    FIND_SOURCE_RETRY_TIMES = 4,    // source queries one candidate gets
    // The file size above which the published size is a u64 tag (and the source type 4).
    KAD_U32_SIZE_LIMIT = 0xFFB4F000u,  // 4,290,048,000 bytes
    KAD_SOURCE_TYPE_U32_SIZE = 1,
    KAD_SOURCE_TYPE_U64_SIZE = 4,
    // The one-byte names of the published source tags.
    KAD_TAG_FILE_SIZE = 0x02,
    KAD_TAG_SOURCE_TYPE = 0xFF,
    KAD_TAG_SOURCE_PORT = 0xFD,
};

typedef struct FIND_SOURCE_HANDLER {
    FIND_NODE_HANDLER lookup;      // first: its transactions and answers name the record
    DK_RESPONSE_SINK sink;         // source answers: find_source_res_notify_handler, owner, this record
    LIST source_candidates;        // KAD_NODE_INFO of the nodes that answered the lookup, in queue order
    u64 file_size;
} FIND_SOURCE_HANDLER;

// The record of a KAD DK_TASK: the task, then its search.
typedef struct KAD_TASK {
    DK_TASK task;
    FIND_SOURCE_HANDLER search;
} KAD_TASK;

// Starts the search of `target` (16 bytes) for `owner`: the lookup of search type 4 with
// find_node_wrap_handler as its answer handler, the sink, no source candidates. fnh_init's errors;
// 1624 for a target that is not 16 bytes.
int find_source_init(FIND_SOURCE_HANDLER* handler, const u8* target, u32 target_length, void* owner);
int find_source_set_file_size(FIND_SOURCE_HANDLER* handler, u64 file_size);
// One tick: the lookup's (fnh_update), then, while it runs, the source step. 0.
int find_source_update(FIND_SOURCE_HANDLER* handler);
// The source step: for up to min(30, candidates) source candidates from the head, a source query
// (transaction for the sink) and a source publication; each candidate is asked four times at
// most. A send the socket handler refuses puts its candidate back and ends the step; so does a
// failed build, which drops the candidate. The lookup's idle ticks go back to 0 while there are
// candidates. 0.
int find_source_find(FIND_SOURCE_HANDLER* handler);
// Ends the search: the lookup, the sink's words, the source candidates and the sink's transactions.
// Nothing when ended already. 0.
int find_source_uninit(FIND_SOURCE_HANDLER* handler);
u32 find_source_get_status(const FIND_SOURCE_HANDLER* handler);

// The answer handler of a search's lookup (FIND_NODE_RESPONSE; answer is a KAD_CONTACT_LIST):
// kad_find_node_response_handler, then the answering node joins the source candidates (once).
int find_node_wrap_handler(FIND_NODE_HANDLER* lookup, u32 ip, u16 port, u8 version, void* answer);
// The answer handler of KAD's routing lookups: every contact is taken in (fnh_handler_new_peer),
// then the answering node leaves the candidates. The first error of the take.
int kad_find_node_response_handler(FIND_NODE_HANDLER* lookup, u32 ip, u16 port, u8 version, void* answer);
// A source the answering node ip:port named (DK_SINK_RESPONSE): that node leaves the source
// candidates, and the source goes to the owner (kad_res_nofity). 0.
int find_source_res_notify_handler(DK_RESPONSE_SINK* sink, u32 ip, u16 port, const u8* source_id,
                                   struct EMULE_TAG_LIST* tags);
// The box's tags of a source publication in a new list (one-byte count), the caller's to destroy
// through the eMule interface: empty behind a private local address; else 0x02 the file size (a
// u64 tag above 4,290,048,000 bytes, else u32), 0xFF the source type (4 with a u64 size, else 1),
// 0xFD the source port 0 (u16). -1 while the eMule interface is empty; the codec's errors.
int find_source_fill_announce_tag_list(u64 file_size, struct EMULE_TAG_LIST** out);

// The KAD slots of DK_TASK_LOGIC: a zeroed KAD_TASK; find_source_init with the task's target and
// owner; find_source_update, the task done once its lookup ended; find_source_uninit; the record
// freed. And the file size given at registration.
int kad_task_logic_create(DK_TASK** out);
int kad_task_logic_init(DK_TASK* task);
int kad_task_logic_update(DK_TASK* task);
int kad_task_logic_uninit(DK_TASK* task);
int kad_task_logic_destory(DK_TASK* task);
int kad_task_logic_set_file_size(DK_TASK* task, u64 file_size);
// The search of a KAD task.
FIND_SOURCE_HANDLER* kad_task_search(DK_TASK* task);
