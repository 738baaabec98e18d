// Fold envelopes of every payload kind, and the aggregator clients'
// response decoders.
#include "zura/fold/fold_query_client.h"
#include "zura/fold/registry_client.h"
#include "zura/fold/wire.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(fold) {
  using namespace zav;
  if (in.empty()) return;
  auto body = in.subspan(1);
  switch (in[0] % 5) {
    case 0:
      if (auto e = zura::decode_envelope<zura::CapabilityMembership>(body))
        fuzz::require(zura::decode_envelope<zura::CapabilityMembership>(zura::encode_envelope(*e)).has_value());
      break;
    case 1:
      if (auto e = zura::decode_envelope<zura::ReservationAnnouncement>(body))
        fuzz::require(zura::decode_envelope<zura::ReservationAnnouncement>(zura::encode_envelope(*e)).has_value());
      break;
    case 2:
      if (auto e = zura::decode_envelope<zura::IslandRecord>(body))
        fuzz::require(zura::decode_envelope<zura::IslandRecord>(zura::encode_envelope(*e)).has_value());
      break;
    case 3: (void)zura::decode_fold_query_response(body); break;
    default:
      if (auto r = zura::decode_registry_response(body)) (void)zura::debug_string(*r);
  }
}
