#include "zura/node/rendezvous_pair.h"

#include <array>

#include "zura/node/upgrade_cache.h"

namespace zav::zura {

namespace {

using P = NatPairClass;
// Rows: own class; columns: the peer's (unknown, open, cone, symmetric).
constexpr std::array<std::array<P, 4>, 4> kPairs{{
    {P::Direct, P::Direct, P::Punch, P::RoutedOnly},
    {P::Direct, P::Direct, P::Direct, P::Punch},
    {P::Punch, P::Direct, P::Punch, P::Punch},
    {P::RoutedOnly, P::Punch, P::Punch, P::RoutedOnly},
}};

}  // namespace

NatPairClass classify_nat_pair(NatClass own, NatClass peer) noexcept {
  return kPairs[static_cast<uint8_t>(own) & 3][static_cast<uint8_t>(peer) & 3];
}

base::Duration nat_pair_deferral(NatPairClass pair, uint64_t own_node_id, uint64_t peer_node_id) noexcept {
  const uint64_t x = upgrade_pair_jitter_input(own_node_id, peer_node_id);
  switch (pair) {
    case NatPairClass::Punch:
      return jittered_delay(base::Duration::from_secs(30), base::Duration::from_millis(7500), x);
    case NatPairClass::RoutedOnly:
      return jittered_delay(base::Duration::from_secs(300), base::Duration::from_secs(75), x);
    case NatPairClass::Direct:
      break;
  }
  return base::Duration{};
}

}  // namespace zav::zura
