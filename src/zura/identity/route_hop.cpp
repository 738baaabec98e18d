#include "zura/identity/route_hop.h"

#include <blake2.h>

#include <cstring>

#include "base/byte_io.h"
#include "base/secure.h"

namespace zav::zura::route_hop {

RouteHopTag compute_tag(std::span<const uint8_t, 32> key, uint64_t session_id,
                        uint64_t hop_counter,
                        std::span<const uint8_t, kRoutedHeaderSize> routed_header,
                        std::span<const uint8_t> payload) {
  // Streamed, so the payload is hashed where it lies.
  blake2s_state st;
  blake2s_init_key(&st, 32, key.data(), key.size());
  uint8_t ids[16];
  base::store_le(ids, session_id);
  base::store_le(ids + 8, hop_counter);
  blake2s_update(&st, reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size());
  blake2s_update(&st, ids, sizeof ids);
  blake2s_update(&st, routed_header.data(), routed_header.size());
  blake2s_update(&st, payload.data(), payload.size());
  uint8_t digest[32];
  blake2s_final(&st, digest, sizeof digest);
  RouteHopTag tag;
  std::memcpy(tag.data(), digest, kTagSize);
  base::secure_zero(std::span(reinterpret_cast<uint8_t*>(&st), sizeof st));
  return tag;
}

}  // namespace zav::zura::route_hop
