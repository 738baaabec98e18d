// RpcInboundEvent: one inbound RPC frame as the receive path hands it to a
// service worker or a reply subscription. Value type.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace zav::zura {

struct RpcInboundEvent {
  base::Bytes frame;
  uint64_t route = 0;          // the route it was delivered under
  uint64_t sender_origin = 0;  // the originator's origin hash (relays keep it)
  uint64_t sender_node_id = 0; // the directly connected peer that delivered it; 0: none
};

}  // namespace zav::zura
