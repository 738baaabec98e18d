#include "zura/identity/fork.h"

#include <cstring>

#include "base/byte_io.h"
#include "base/xxh3.h"

namespace zav::zura {

uint64_t fork_hash(uint64_t original_origin, uint64_t fork_seq) noexcept {
  uint8_t in[20];
  base::store_le(in, original_origin);
  base::store_le(in + 8, fork_seq);
  std::memcpy(in + 16, "fork", 4);
  return base::xxh3_64(std::span<const uint8_t>(in, sizeof in));
}

ForkedEntity fork_entity(uint64_t original_origin, uint64_t fork_seq) {
  EntityKeypair kp = EntityKeypair::generate();
  const uint64_t forked = kp.origin_hash();
  CausalLink genesis{forked, 0, 0, fork_hash(original_origin, fork_seq)};
  ForkRecord record{original_origin, forked, fork_seq, std::nullopt, genesis};
  ChainState chain{forked, genesis, {}};
  return ForkedEntity{std::move(kp), record, std::move(chain)};
}

}  // namespace zav::zura
