// The subnet admission state of a peer that failed or was forgotten. Kept
// apart: the subnet headers and the routing table share type names.
#include "zura/node/housekeeping.h"
#include "zura/node/subnets.h"
#include "zura/subnet/subnet_admission.h"

namespace zav::zura {

void forget_subnet_admission(NodeSubnets& subnets, uint64_t node_id) {
  subnets.subnet_challenges->forget_peer(node_id);
  (void)subnets.subnet_contexts->remove(node_id);
}

}  // namespace zav::zura
