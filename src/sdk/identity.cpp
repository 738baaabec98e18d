#include "sdk/identity.h"

#include "base/xxh3.h"

namespace zav::sdk {

const zura::ChannelName& gateway_channel() {
  static const zura::ChannelName name = [] {
    auto n = zura::ChannelName::create(GATEWAY_DELEGATION_CHANNEL);
    if (!n) base::fatal("GATEWAY_DELEGATION_CHANNEL is a valid channel name");
    return *n;
  }();
  return name;
}

uint64_t gateway_channel_hash() {
  static const uint64_t hash = base::xxh3_64(GATEWAY_DELEGATION_CHANNEL);
  return hash;
}

base::Result<Identity, zura::TokenError> Identity::from_bytes(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return base::fail(zura::TokenError{zura::TokenErrorKind::InvalidFormat});
  return from_keypair(zura::EntityKeypair::from_bytes(seed.first<32>()));
}

Identity Identity::from_keypair(zura::EntityKeypair keypair) {
  return Identity(std::make_shared<const zura::EntityKeypair>(std::move(keypair)),
                  std::make_shared<zura::TokenCache>(), 0);
}

Identity Identity::with_generation(uint32_t generation) const {
  return Identity(keypair_, token_cache_, generation);
}

base::Result<zura::PermissionToken, zura::TokenError> Identity::try_issue_token(
    const zura::EntityId& subject, const zura::ChannelName& channel, uint64_t ttl_seconds,
    uint8_t delegation_depth) const {
  return zura::PermissionToken::try_issue_with_generation(*keypair_, issuer_generation_, subject, kSdkTokenScope,
                                                          base::xxh3_64(channel.as_str()), ttl_seconds,
                                                          delegation_depth);
}

}  // namespace zav::sdk
