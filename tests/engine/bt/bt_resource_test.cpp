// test-labels: unit concurrency
// The BitTorrent peer source through the engine's real start-up: the connect manager's kind calls
// make, key and free peers once kx_init has run, and the kind is gone after kx_uninit.
#include "engine/bt/bt_resource.h"

#include <gtest/gtest.h>
#include <string.h>

#include "engine/bt/bt_pipe_blocks.h"
#include "engine/connect/resource_kind.h"
#include "tests/support/engine_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::on_engine;

// Takes one peer through its life on the engine thread: the general resource calls create it, give
// its key and free it, and the key is compared with the one computed directly from address, port
// and info hash. In that sequence ret keeps the first failure, and the codes -100 to -104 tell
// which check failed. After kx_uninit the same kind of creation must fail.
const u8 kInfoHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

RESOURCE_PARAM peer_param(u32 ip, u16 port) {
    RESOURCE_PARAM param = {};
    param.ip = ip;
    param.tcp_port = port;
    // The parameter holds a pointer to the hash, so the hash must outlive it, as this global does.
    param.info_hash = kInfoHash;
    return param;
}

u32 loopback(u8 last) {
    const u8 bytes[4] = {127, 0, 0, last};
    u32 ip = 0;
    // Copying the bytes keeps them in network order whatever the host's byte order.
    memcpy(&ip, bytes, 4);
    return ip;
}

using BtResource = EngineTest;

TEST_F(BtResource, KindMakesKeysAndFreesPeers) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    EXPECT_EQ(on_engine([] {
                  const RESOURCE_PARAM param = peer_param(loopback(2), 51413);
                  RESOURCE* resource = nullptr;
                  int ret = rk_resource_create(RESOURCE_TYPE_BT, &param, &resource);
                  if (ret != SUCCESS) return ret;
                  auto* peer = reinterpret_cast<BT_RESOURCE*>(resource);
                  // The type is compared first, so the peer's fields are not read through the cast
                  // when the type is wrong.
                  if (resource->resource_type != RESOURCE_TYPE_BT || peer->ip != loopback(2) || peer->port != 51413)
                      ret = -100;
                  u32 key = 0, expected = 0;
                  if (ret == SUCCESS) ret = rk_get_hash_value(RESOURCE_TYPE_BT, &param, &key);
                  bt_get_peer_hash_value(loopback(2), 51413, kInfoHash, &expected);
                  if (ret == SUCCESS && key != expected) ret = -101;
                  // Another address is another peer.
                  const RESOURCE_PARAM other = peer_param(loopback(3), 51413);
                  u32 other_key = 0;
                  if (ret == SUCCESS) ret = rk_get_hash_value(RESOURCE_TYPE_BT, &other, &other_key);
                  if (ret == SUCCESS && other_key == key) ret = -102;
                  // Runs even after a failed check, so the peer is not left behind; its own result
                  // counts only if nothing failed before.
                  int destroyed = rk_resource_destroy(&resource);
                  if (ret == SUCCESS) ret = destroyed;
                  if (ret == SUCCESS && resource != nullptr) ret = -103;
                  return ret;
              }),
              SUCCESS);
    // Only BitTorrent peers are freed here.
    EXPECT_EQ(on_engine([] {
                  RESOURCE other = {};
                  init_resource_info(&other, RESOURCE_TYPE_HTTP);
                  RESOURCE* pointer = &other;
                  int ret = bt_resource_destroy(&pointer);
                  // The resource is a local variable, so the call must refuse it with -1 and leave
                  // the pointer as it was.
                  return ret == -1 && pointer == &other ? SUCCESS : -104;
              }),
              SUCCESS);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    const RESOURCE_PARAM param = peer_param(loopback(2), 1);
    RESOURCE* resource = nullptr;
    EXPECT_NE(rk_resource_create(RESOURCE_TYPE_BT, &param, &resource), SUCCESS);
    EXPECT_EQ(resource, nullptr);
}

}  // namespace
