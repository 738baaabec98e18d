#include "zura/identity/causal_link.h"

#include "base/byte_io.h"

namespace zav::zura {

std::array<uint8_t, CausalLink::kSize> CausalLink::to_bytes() const noexcept {
  std::array<uint8_t, kSize> out;
  base::store_le(out.data(), origin_hash);
  base::store_le(out.data() + 8, horizon_encoded);
  base::store_le(out.data() + 16, sequence);
  base::store_le(out.data() + 24, parent_hash);
  return out;
}

}  // namespace zav::zura
