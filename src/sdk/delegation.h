// DelegationChain: the root-first chain of permission tokens on the gateway
// delegation channel that attributes an invocation to its leaf. Never
// empty. Byte form: the token chain's (a count byte, 169 bytes per token).
//
// Immutable value type.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "sdk/identity.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_chain.h"

namespace zav::sdk {

class DelegationChain {
 public:
  // root -> device, one token: scope 0x0A, `max_depth` further hops.
  [[nodiscard]] static base::Result<DelegationChain, zura::TokenError> derive_device(
      const Identity& root, const zura::EntityId& device, uint64_t ttl_seconds, uint8_t max_depth);

  // Parses the byte form; nothing is verified.
  [[nodiscard]] static base::Result<DelegationChain, zura::TokenError> from_bytes(std::span<const uint8_t> bytes);
  [[nodiscard]] static DelegationChain from_token_chain(zura::TokenChain chain) { return DelegationChain(std::move(chain)); }

  // Whether `chain` still lets `presenter` invoke under `root` alone, the
  // floors of `registry` and `skew_seconds` of clock drift: subscribe on the
  // gateway channel, signatures checked. The first failing check decides.
  [[nodiscard]] static base::Result<void, zura::TokenError> verify(const DelegationChain& chain,
                                                                   const zura::EntityId& presenter,
                                                                   const zura::EntityId& root,
                                                                   const zura::RevocationRegistry& registry,
                                                                   uint64_t skew_seconds);

  [[nodiscard]] std::vector<uint8_t> to_bytes() const { return chain_.to_bytes(); }
  [[nodiscard]] const zura::TokenChain& token_chain() const { return chain_; }
  [[nodiscard]] std::span<const zura::PermissionToken> tokens() const { return chain_.tokens(); }
  // The first token's issuer and the last token's subject.
  [[nodiscard]] const zura::EntityId& root() const { return chain_.tokens().front().issuer(); }
  [[nodiscard]] const zura::EntityId& leaf() const { return chain_.tokens().back().subject(); }
  // The earliest not_after over the links.
  [[nodiscard]] uint64_t expires_at() const;

  friend bool operator==(const DelegationChain&, const DelegationChain&) = default;

 private:
  explicit DelegationChain(zura::TokenChain chain) : chain_(std::move(chain)) {}
  zura::TokenChain chain_;
};

}  // namespace zav::sdk
