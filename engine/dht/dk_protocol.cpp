// The protocol entries of the two instances. Engine thread only.

#include "engine/dht/dk_protocol.h"

#include "platform/errors.h"

namespace {

DK_PROTOCOL g_protocols[DK_INSTANCE_COUNT] = {};

// An entry serves only with every slot the engine calls (the file size is KAD's alone).
bool complete(const DK_PROTOCOL& p) {
    const DK_TASK_LOGIC& l = p.logic;
    return l.create != nullptr && l.init != nullptr && l.update != nullptr && l.uninit != nullptr &&
           l.destory != nullptr && p.build_ping != nullptr && p.build_find_node != nullptr &&
           p.find_node_response != nullptr && p.packet_handler != nullptr;
}

}  // namespace

int dk_set_protocol(DK_INSTANCE instance, const DK_PROTOCOL* protocol) {
    if (instance >= DK_INSTANCE_COUNT) return -1;
    g_protocols[instance] = protocol != nullptr ? *protocol : DK_PROTOCOL{};
    return SUCCESS;
}

const DK_PROTOCOL* dk_get_protocol(DK_INSTANCE instance) {
    if (instance >= DK_INSTANCE_COUNT || !complete(g_protocols[instance])) return nullptr;
    return &g_protocols[instance];
}
