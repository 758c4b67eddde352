// The KAD source search, the answer handlers of KAD lookups and the KAD task logic. Engine thread
// only.

#include "engine/dht/find_source.h"

#include "engine/dht/dk_errors.h"
#include "engine/dht/dk_manager.h"
#include "engine/dht/kad_emule_interface.h"
#include "engine/dht/kad_packet.h"
#include "engine/dht/socket_handler.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/string_util.h"

namespace {

const u8* search_target(const FIND_SOURCE_HANDLER* h) { return h->lookup.target.bits; }

bool is_source_candidate(const FIND_SOURCE_HANDLER* h, u32 ip, u16 port);
void destroy_source_candidates(FIND_SOURCE_HANDLER* h);
int publish_source(FIND_SOURCE_HANDLER* h, DK_SOCKET_HANDLER* sh, const KAD_NODE_INFO* candidate);

}  // namespace

// ---- the search ----

int find_source_init(FIND_SOURCE_HANDLER* h, const u8* target, u32 target_length, void* owner) {
    // The target must be exactly 16 bytes. list_init resets the list head without freeing
    // anything, so a record that has already run must go through find_source_uninit before it is
    // started again.
    if (h == nullptr || target == nullptr || target_length != KAD_ID_SIZE) return ERR_INVALID_ARGUMENT;
    h->sink.response = find_source_res_notify_handler;
    list_init(&h->source_candidates);
    int ret = fnh_init(DK_INSTANCE_KAD, &h->lookup, target, target_length, KAD_SOURCE_SEARCH_TYPE);
    if (ret != SUCCESS) {
        // Clearing the sink leaves its handler null, which marks the record as not running, so a
        // later uninit stops after the lookup.
        h->sink = DK_RESPONSE_SINK{};
        return ret;
    }
    // Must follow fnh_init, which installs the protocol entry's answer handler. Without this
    // replacement, answering nodes would leave the lookup but never become source candidates.
    h->lookup.response = find_node_wrap_handler;
    h->sink.owner = owner;
    // Set last, on success only: a non-null sink.handler is the mark of a live search that uninit
    // and both answer handlers test.
    h->sink.handler = h;
    return SUCCESS;
}

int find_source_set_file_size(FIND_SOURCE_HANDLER* h, u64 file_size) {
    // find_source_init does not touch the size, so it may be set before or after the start. Source
    // queries and publications read it when they are built, so a change applies from the next one.
    h->file_size = file_size;
    return SUCCESS;
}

int find_source_update(FIND_SOURCE_HANDLER* h) {
    // The lookup goes first because this tick may end it; the source step is then skipped, and no
    // new query is sent for an ended search.
    fnh_update(&h->lookup);
    if (fnh_get_status(&h->lookup) == FIND_NODE_ENDED) return SUCCESS;
    return find_source_find(h);
}

int find_source_find(FIND_SOURCE_HANDLER* h) {
    // With no candidates the idle count is left alone, so the lookup can run out of idle ticks and
    // end.
    if (h->source_candidates.next == &h->source_candidates) return SUCCESS;
    // A lookup keeps running while it has sources to ask.
    h->lookup.idle_ticks = 0;
    DK_SOCKET_HANDLER* sh = sh_ptr(DK_INSTANCE_KAD);
    // The count is fixed before the loop because asked candidates go back to the tail. With 2
    // queued, each is asked once this tick; with 45, the first 30 are asked and the other 15 head
    // the queue next tick.
    u32 rounds = list_size(&h->source_candidates);
    if (rounds > FIND_SOURCE_ONCE_NUM) rounds = FIND_SOURCE_ONCE_NUM;
    for (u32 i = 0; i < rounds; ++i) {
        auto* candidate = static_cast<KAD_NODE_INFO*>(h->source_candidates.next->element);
        list_erase(&h->source_candidates, h->source_candidates.next);
        u8* datagram = nullptr;
        u32 length = 0;
        u32 key = 0;
        int ret = kad_build_find_source_cmd(candidate->info.ip, candidate->info.port, candidate->version,
                                            search_target(h), h->file_size, &datagram, &length, &key);
        // One failed build costs this candidate and ends the step; the others stay queued for the
        // next tick.
        if (ret != SUCCESS) {
            kad_node_info_destoryer(candidate);
            return SUCCESS;
        }
        ret = sh_send_packet(sh, candidate->info.ip, candidate->info.port, datagram, length, &h->sink, key);
        if (ret != SUCCESS) {
            // 19462 leaves the datagram with the socket handler, every other refusal with us.
            if (ret != DK_ERR_KEY_IN_USE) yb_free(datagram);
            // The candidate goes back without its query_count raised, so a refused send does not
            // use up one of its four queries. If it cannot be queued again, it is destroyed, since
            // no list holds it at this point.
            if (list_insert(&h->source_candidates, candidate, h->source_candidates.next) != SUCCESS)
                kad_node_info_destoryer(candidate);
            return SUCCESS;
        }
        // The result is ignored on purpose: a failed publication changes neither the candidate's
        // count nor the rest of the step.
        publish_source(h, sh, candidate);
        // Only accepted queries count. The fourth brings the count to 4 and destroys the candidate
        // without trying the push; before that it returns to the tail.
        if (++candidate->info.query_count >= FIND_SOURCE_RETRY_TIMES ||
            list_push(&h->source_candidates, candidate) != SUCCESS)
            kad_node_info_destoryer(candidate);
    }
    return SUCCESS;
}

int find_source_uninit(FIND_SOURCE_HANDLER* h) {
    fnh_uninit(&h->lookup);
    // A record that was never started, or was already ended, has a null handler and stops here.
    // This lets kad_task_logic_destory call uninit again after kad_task_logic_uninit.
    if (h->sink.handler == nullptr) return SUCCESS;
    h->sink = DK_RESPONSE_SINK{};
    destroy_source_candidates(h);
    // The sink is embedded in the record, so its transactions must be gone before the record is
    // freed. They are matched by the sink's address, which clearing its fields does not change.
    sh_clear_resp_handler(sh_ptr(DK_INSTANCE_KAD), &h->sink);
    return SUCCESS;
}

u32 find_source_get_status(const FIND_SOURCE_HANDLER* h) { return fnh_get_status(&h->lookup); }

// ---- answers ----

int kad_find_node_response_handler(FIND_NODE_HANDLER* lookup, u32 ip, u16 port, u8, void* answer) {
    // A null answer counts as an empty contact list: nothing is taken in, but the node still
    // counts as having answered.
    const auto* contacts = static_cast<const KAD_CONTACT_LIST*>(answer);
    for (u32 i = 0; contacts != nullptr && i < contacts->count; ++i) {
        KAD_CONTACT contact;
        kad_contact_list_get(contacts, i, &contact);
        int ret = fnh_handler_new_peer(lookup, contact.ip, contact.udp_port, contact.version, contact.id, KAD_ID_SIZE);
        // An error leaves the answering node among the lookup's candidates, and
        // find_node_wrap_handler then does not make it a source candidate either.
        if (ret != SUCCESS) return ret;
    }
    return find_node_remove_node_info(lookup, ip, port);
}

int find_node_wrap_handler(FIND_NODE_HANDLER* lookup, u32 ip, u16 port, u8 version, void* answer) {
    int ret = kad_find_node_response_handler(lookup, ip, port, version, answer);
    if (ret != SUCCESS) return ret;
    // The lookup is the search's first member.
    auto* h = reinterpret_cast<FIND_SOURCE_HANDLER*>(lookup);
    // A node is identified by ip:port alone, so a second answer from one still queued adds nothing
    // and keeps its query count.
    if (h->sink.handler == nullptr || is_source_candidate(h, ip, port)) return SUCCESS;
    void* candidate = nullptr;
    // The id is left out because the source step uses only the address, port and version.
    ret = kad_node_info_creater(ip, port, version, nullptr, 0, &candidate);
    if (ret != SUCCESS) return ret;
    ret = list_push(&h->source_candidates, candidate);
    if (ret != SUCCESS) kad_node_info_destoryer(candidate);
    return ret;
}

int find_source_res_notify_handler(DK_RESPONSE_SINK* sink, u32 ip, u16 port, const u8* source_id,
                                   EMULE_TAG_LIST* tags) {
    auto* h = static_cast<FIND_SOURCE_HANDLER*>(sink->handler);
    if (h == nullptr) return SUCCESS;
    for (LIST_NODE* n = h->source_candidates.next; n != &h->source_candidates;) {
        // Saved first, because list_erase takes n out of the list.
        LIST_NODE* next = n->next;
        auto* candidate = static_cast<KAD_NODE_INFO*>(n->element);
        if (candidate->info.ip == ip && candidate->info.port == port) {
            list_erase(&h->source_candidates, n);
            kad_node_info_destoryer(candidate);
        }
        n = next;
    }
    return kad_res_nofity(sink->owner, source_id, tags);
}

int find_source_fill_announce_tag_list(u64 file_size, EMULE_TAG_LIST** out) {
    const KAD_EMULE_INTERFACE* emule = kad_get_emule_interface();
    if (emule == nullptr || out == nullptr) return -1;
    EMULE_TAG_LIST* list = nullptr;
    int ret = emule->tag_list_create(&list);
    if (ret != SUCCESS) return ret;
    // Behind a private address the box cannot be reached, so it names no details.
    if (!yb_is_in_nat(yb_get_local_ip())) {
        // The limit lies below the u32 maximum of 4,294,967,295, so the cast never truncates. A
        // size of exactly 4,290,048,000 goes out as u32 with source type 1; one byte more makes it
        // u64 with type 4.
        const bool large = file_size > KAD_U32_SIZE_LIMIT;
        ret = large ? emule->tag_list_add_u64(list, KAD_TAG_FILE_SIZE, file_size)
                    : emule->tag_list_add_u32(list, KAD_TAG_FILE_SIZE, static_cast<u32>(file_size));
        if (ret == SUCCESS)
            ret = emule->tag_list_add_u8(list, KAD_TAG_SOURCE_TYPE,
                                         large ? KAD_SOURCE_TYPE_U64_SIZE : KAD_SOURCE_TYPE_U32_SIZE);
        if (ret == SUCCESS) ret = emule->tag_list_add_u16(list, KAD_TAG_SOURCE_PORT, 0);
    }
    // The first failing add skips the rest, and the partly filled list is destroyed here, so the
    // caller gets either a complete list or none.
    if (ret != SUCCESS) {
        emule->tag_list_destroy(list);
        return ret;
    }
    *out = list;
    return SUCCESS;
}

// ---- task logic ----

int kad_task_logic_create(DK_TASK** out) {
    void* block = nullptr;
    int ret = yb_malloc(sizeof(KAD_TASK), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    yb_memset(block, 0, sizeof(KAD_TASK));
    auto* record = static_cast<KAD_TASK*>(block);
    // Zero would mean FIND_NODE_FILLING. Marked as ended, a record destroyed before its init
    // passes through fnh_uninit without effect.
    record->search.lookup.state = FIND_NODE_ENDED;
    list_init(&record->search.source_candidates);
    *out = &record->task;
    return SUCCESS;
}

int kad_task_logic_init(DK_TASK* task) {
    return find_source_init(kad_task_search(task), task->target, task->target_length, task->owner);
}

int kad_task_logic_update(DK_TASK* task) {
    FIND_SOURCE_HANDLER* h = kad_task_search(task);
    find_source_update(h);
    // Only the lookup's end finishes the task, and that waits until the source candidates are used
    // up, as they keep its idle count at 0.
    if (find_source_get_status(h) == FIND_NODE_ENDED) task->state = DK_TASK_DONE;
    return SUCCESS;
}

int kad_task_logic_uninit(DK_TASK* task) { return find_source_uninit(kad_task_search(task)); }

int kad_task_logic_destory(DK_TASK* task) {
    // The search is ended before the memory goes, because the socket handler's transactions point
    // into this record. The task is the first member of KAD_TASK, so freeing it frees the whole
    // block.
    find_source_uninit(kad_task_search(task));
    return yb_free(task);
}

int kad_task_logic_set_file_size(DK_TASK* task, u64 file_size) {
    return find_source_set_file_size(kad_task_search(task), file_size);
}

// Valid only for tasks made by kad_task_logic_create, where the task sits at the start of a
// KAD_TASK.
FIND_SOURCE_HANDLER* kad_task_search(DK_TASK* task) { return &reinterpret_cast<KAD_TASK*>(task)->search; }

namespace {

bool is_source_candidate(const FIND_SOURCE_HANDLER* h, u32 ip, u16 port) {
    for (const LIST_NODE* n = h->source_candidates.next; n != &h->source_candidates; n = n->next) {
        const auto* candidate = static_cast<const KAD_NODE_INFO*>(n->element);
        if (candidate->info.ip == ip && candidate->info.port == port) return true;
    }
    return false;
}

void destroy_source_candidates(FIND_SOURCE_HANDLER* h) {
    void* candidate = nullptr;
    while (list_pop(&h->source_candidates, &candidate) == SUCCESS && candidate != nullptr)
        kad_node_info_destoryer(candidate);
}

// The publication that goes with every source query; a refused send only costs this one.
int publish_source(FIND_SOURCE_HANDLER* h, DK_SOCKET_HANDLER* sh, const KAD_NODE_INFO* candidate) {
    const KAD_EMULE_INTERFACE* emule = kad_get_emule_interface();
    EMULE_TAG_LIST* tags = nullptr;
    // With no eMule interface this returns -1, so the interface pointer is not used further down.
    int ret = find_source_fill_announce_tag_list(h->file_size, &tags);
    if (ret != SUCCESS) return ret;
    u8* datagram = nullptr;
    u32 length = 0;
    ret = kad_build_announce_source_cmd(candidate->version, search_target(h), tags, &datagram, &length);
    // Destroyed before the build result is checked, so the list is released on both paths.
    emule->tag_list_destroy(tags);
    if (ret != SUCCESS) return ret;
    // No sink and key 0: no transaction waits for an answer to the publication.
    ret = sh_send_packet(sh, candidate->info.ip, candidate->info.port, datagram, length, nullptr, 0);
    if (ret != SUCCESS) yb_free(datagram);
    return ret;
}

}  // namespace
