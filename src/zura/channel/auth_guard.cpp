#include "zura/channel/auth_guard.h"

#include "absl/hash/hash.h"
#include "base/byte_io.h"
#include "base/xxh3.h"

namespace zav::zura {

size_t AuthGuard::NameHash::operator()(const NameView& k) const noexcept {
  return absl::HashOf(k.principal, k.name);
}

std::pair<uint32_t, uint32_t> AuthGuard::filter_positions(uint64_t node_id,
                                                          uint64_t hash) noexcept {
  uint8_t input[17];
  base::store_le(input, node_id);
  base::store_le(input + 8, hash);
  input[16] = 0x01;
  const uint64_t h = base::xxh3_64(std::span<const uint8_t>(input, sizeof input));
  return {static_cast<uint32_t>(h & kFilterPositionMask),
          static_cast<uint32_t>((h >> 15) & kFilterPositionMask)};
}

void AuthGuard::allow_channel(uint64_t node_id, const ChannelName& channel) {
  const auto principal = AclPrincipal::node(node_id);
  if (!by_name_.contains(NameView{principal, channel.as_str()}))
    by_name_.insert(NameKey{principal, channel});
  const uint64_t hash = channel_hash(channel.as_str());
  const auto [p1, p2] = filter_positions(node_id, hash);
  set_filter_bit(p1);
  set_filter_bit(p2);
  by_hash_.insert_or_assign(HashKey{principal, hash}, true);
}

void AuthGuard::revoke_channel(uint64_t node_id, const ChannelName& channel) {
  const auto principal = AclPrincipal::node(node_id);
  by_name_.remove(NameView{principal, channel.as_str()});
  by_hash_.remove(HashKey{principal, channel_hash(channel.as_str())});
}

bool AuthGuard::is_authorized_full(const AclPrincipal& principal,
                                   const ChannelName& channel) const {
  return by_name_.contains(NameView{principal, channel.as_str()});
}

bool AuthGuard::is_authorized(uint64_t node_id, const ChannelId& channel) {
  const auto [p1, p2] = filter_positions(node_id, channel.hash());
  // Every admission set both bits, so a clear one is a final no.
  if (!filter_bit(p1) || !filter_bit(p2)) return false;
  const auto principal = AclPrincipal::node(node_id);
  if (by_hash_.contains(HashKey{principal, channel.hash()}))
    return is_authorized_full(principal, channel.name());
  if (!is_authorized_full(principal, channel.name())) return false;
  allow_channel(node_id, channel.name());
  return true;
}

}  // namespace zav::zura
