// A delegation chain: 1 to 8 tokens from a root grant (index 0, issued by a
// trusted root) down to the leaf naming the presenter. Byte form: a count
// byte, then each token's 169 bytes, exactly 1 + 169 * count in all.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/token_error.h"

namespace zav::zura {

class RevocationRegistry;

// Immutable value type.
class TokenChain {
 public:
  [[nodiscard]] static TokenChain single(PermissionToken token);

  // Nothing is verified; any count but 1..8 or any length but the exact
  // one is InvalidFormat.
  [[nodiscard]] static base::Result<TokenChain, TokenError> from_bytes(
      std::span<const uint8_t> bytes);
  [[nodiscard]] std::vector<uint8_t> to_bytes() const;

  // Whether the chain lets `presenter` perform `required_scope` on
  // `channel_hash` now, under `trusted_roots` and the issuers' floors in
  // `revocations`, tolerating `skew_secs` of clock difference. The first
  // failing check decides the error: root, presenter, then per token
  // (signature when `check_signatures`, time, lifetime, floor, scope,
  // channel), then per link. A caller that verified the chain fully may
  // re-check it with `check_signatures` false.
  [[nodiscard]] base::Result<void, TokenError> verify_inner(
      uint32_t required_scope, uint64_t channel_hash, const EntityId& presenter,
      std::span<const EntityId> trusted_roots, const RevocationRegistry& revocations,
      uint64_t skew_secs, bool check_signatures) const;

  [[nodiscard]] std::span<const PermissionToken> tokens() const noexcept { return tokens_; }
  [[nodiscard]] size_t size() const noexcept { return tokens_.size(); }

  friend bool operator==(const TokenChain&, const TokenChain&) = default;

 private:
  explicit TokenChain(std::vector<PermissionToken> tokens) : tokens_(std::move(tokens)) {}

  std::vector<PermissionToken> tokens_;
};

}  // namespace zav::zura
