// A signed, expiring grant: `issuer` lets `subject` perform the actions in
// `scope` on one channel (named by its 64-bit hash) or, with the wildcard
// bit, on every channel. Byte layout in token_wire.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/ed25519.h"
#include "base/error.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/token_error.h"
#include "zura/identity/token_wire.h"

namespace zav::zura {

class EntityKeypair;

// Scope bits. Other bits are carried, signed and narrowed alike but grant
// nothing.
inline constexpr uint32_t kScopePublish = 0x01;
inline constexpr uint32_t kScopeSubscribe = 0x02;
inline constexpr uint32_t kScopeAdmin = 0x04;  // carried and narrowed; enforced nowhere here
inline constexpr uint32_t kScopeDelegate = 0x08;
inline constexpr uint32_t kScopeWildcard = 0x10;  // the channel hash is ignored

struct ScopeName {
  uint32_t bit;
  std::string_view name;
};
// The names the bindings accept and print.
inline constexpr std::array<ScopeName, 5> kScopeNames = {{
    {kScopePublish, "publish"},
    {kScopeSubscribe, "subscribe"},
    {kScopeAdmin, "admin"},
    {kScopeDelegate, "delegate"},
    {kScopeWildcard, "wildcard"},
}};

// Bounds the TTL at issue and the window not_after - not_before at every
// check: 365 days.
inline constexpr uint64_t kMaxTokenLifetimeSecs = 31'536'000;

// Immutable value type.
class PermissionToken {
 public:
  using Bytes = std::array<uint8_t, token_wire::kTokenSize>;

  // Valid from now for `ttl_secs` seconds (1 to 365 days), with a fresh
  // random nonce. A failing random source ends the process.
  [[nodiscard]] static base::Result<PermissionToken, TokenError> try_issue_with_generation(
      const EntityKeypair& issuer, uint32_t issuer_generation, const EntityId& subject,
      uint32_t scope, uint64_t channel_hash, uint64_t ttl_secs, uint8_t delegation_depth);

  // A child of `parent` for `new_subject`, signed by the parent's subject:
  // scope narrowed to parent.scope & restricted_scope, same channel and
  // expiry, one delegation step less. `issuer_generation` is the signer's.
  [[nodiscard]] static base::Result<PermissionToken, TokenError> delegate_with_generation(
      const PermissionToken& parent, const EntityKeypair& signer, uint32_t issuer_generation,
      const EntityId& new_subject, uint32_t restricted_scope);

  // Any 169 bytes decode; nothing is verified. Other lengths: InvalidFormat.
  [[nodiscard]] static base::Result<PermissionToken, TokenError> from_bytes(
      std::span<const uint8_t> bytes);
  [[nodiscard]] Bytes to_bytes() const noexcept;
  // Bytes 0..104 of the wire form: what the issuer signs.
  [[nodiscard]] std::array<uint8_t, token_wire::kSignedPayloadSize> signed_payload() const noexcept;

  // The signature alone (strict Ed25519 under `issuer`): InvalidSignature
  // when the issuer is no curve point or the signature fails.
  [[nodiscard]] base::Result<void, TokenError> verify() const noexcept;
  // now >= not_after, with no tolerance.
  [[nodiscard]] bool is_expired() const;

  [[nodiscard]] const EntityId& issuer() const noexcept { return issuer_; }
  [[nodiscard]] const EntityId& subject() const noexcept { return subject_; }
  [[nodiscard]] uint32_t scope() const noexcept { return scope_; }
  [[nodiscard]] uint64_t channel_hash() const noexcept { return channel_hash_; }
  [[nodiscard]] uint32_t issuer_generation() const noexcept { return issuer_generation_; }
  [[nodiscard]] uint64_t not_before() const noexcept { return not_before_; }
  [[nodiscard]] uint64_t not_after() const noexcept { return not_after_; }
  [[nodiscard]] uint8_t delegation_depth() const noexcept { return delegation_depth_; }
  [[nodiscard]] uint64_t nonce() const noexcept { return nonce_; }
  [[nodiscard]] const base::Ed25519Signature& signature() const noexcept { return signature_; }

  friend bool operator==(const PermissionToken&, const PermissionToken&) = default;

 private:
  PermissionToken() = default;
  void sign_with(const EntityKeypair& signer);

  EntityId issuer_;
  EntityId subject_;
  uint32_t scope_ = 0;
  uint64_t channel_hash_ = 0;
  uint32_t issuer_generation_ = 0;
  uint64_t not_before_ = 0;
  uint64_t not_after_ = 0;
  uint8_t delegation_depth_ = 0;
  uint64_t nonce_ = 0;
  base::Ed25519Signature signature_{};
};

}  // namespace zav::zura
