#include "sdk/delegation.h"

#include <algorithm>
#include <array>

namespace zav::sdk {

base::Result<DelegationChain, zura::TokenError> DelegationChain::derive_device(const Identity& root,
                                                                              const zura::EntityId& device,
                                                                              uint64_t ttl_seconds,
                                                                              uint8_t max_depth) {
  auto token = root.try_issue_token(device, gateway_channel(), ttl_seconds, max_depth);
  if (!token) return base::fail(token.error());
  return DelegationChain(zura::TokenChain::single(std::move(*token)));
}

base::Result<DelegationChain, zura::TokenError> DelegationChain::from_bytes(std::span<const uint8_t> bytes) {
  auto chain = zura::TokenChain::from_bytes(bytes);
  if (!chain) return base::fail(chain.error());
  return DelegationChain(std::move(*chain));
}

base::Result<void, zura::TokenError> DelegationChain::verify(const DelegationChain& chain,
                                                             const zura::EntityId& presenter,
                                                             const zura::EntityId& root,
                                                             const zura::RevocationRegistry& registry,
                                                             uint64_t skew_seconds) {
  const std::array<zura::EntityId, 1> roots{root};
  return chain.chain_.verify_inner(zura::kScopeSubscribe, gateway_channel_hash(), presenter, roots, registry,
                                   skew_seconds, true);
}

uint64_t DelegationChain::expires_at() const {
  uint64_t earliest = UINT64_MAX;
  for (const auto& t : chain_.tokens()) earliest = std::min(earliest, t.not_after());
  return earliest;
}

}  // namespace zav::sdk
