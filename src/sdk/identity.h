// The SDK's issuing identity: an Ed25519 keypair, a token cache and the
// issuer generation stamped into every token it issues. Every SDK token
// lives on one channel, "zav.mcp.capability-invoke", with the scopes
// subscribe (the right to invoke) and delegate.
//
// Immutable value type; copies share the keypair and the token cache, and
// may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "zura/channel/channel_name.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/token_cache.h"
#include "zura/identity/token_error.h"

namespace zav::sdk {

inline constexpr std::string_view GATEWAY_DELEGATION_CHANNEL = "zav.mcp.capability-invoke";
inline constexpr uint32_t kSdkTokenScope = zura::kScopeSubscribe | zura::kScopeDelegate;
static_assert(kSdkTokenScope == 0x0A);

// The gateway channel as a name (its validity is checked once; a failure
// would be a broken build and ends the process) and its XXH3-64 hash.
[[nodiscard]] const zura::ChannelName& gateway_channel();
[[nodiscard]] uint64_t gateway_channel_hash();

class Identity {
 public:
  // Exactly 32 bytes of Ed25519 seed; any other length is "invalid token
  // format". Generation 0.
  [[nodiscard]] static base::Result<Identity, zura::TokenError> from_bytes(std::span<const uint8_t> seed);
  // Generation 0; a public-only keypair is taken (issuing fails later).
  [[nodiscard]] static Identity from_keypair(zura::EntityKeypair keypair);

  // The same key and cache at another generation.
  [[nodiscard]] Identity with_generation(uint32_t generation) const;

  // Scope 0x0A on `channel`, from now for `ttl_seconds`; the token
  // errors of issuing pass through unchanged.
  [[nodiscard]] base::Result<zura::PermissionToken, zura::TokenError> try_issue_token(
      const zura::EntityId& subject, const zura::ChannelName& channel, uint64_t ttl_seconds,
      uint8_t delegation_depth) const;

  [[nodiscard]] const zura::EntityKeypair& keypair() const { return *keypair_; }
  [[nodiscard]] const zura::EntityId& entity_id() const { return keypair_->entity_id(); }
  [[nodiscard]] const std::shared_ptr<zura::TokenCache>& token_cache() const { return token_cache_; }
  [[nodiscard]] uint32_t issuer_generation() const { return issuer_generation_; }

 private:
  Identity(std::shared_ptr<const zura::EntityKeypair> k, std::shared_ptr<zura::TokenCache> c, uint32_t g)
      : keypair_(std::move(k)), token_cache_(std::move(c)), issuer_generation_(g) {}

  std::shared_ptr<const zura::EntityKeypair> keypair_;
  std::shared_ptr<zura::TokenCache> token_cache_;
  uint32_t issuer_generation_ = 0;
};

}  // namespace zav::sdk
