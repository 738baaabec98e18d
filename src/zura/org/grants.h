// Capability ids, the two grant documents (capability grants between orgs,
// dispatcher grants to members) and grant audience secrets.
//
// Value types; share them only as immutable values. `OrgAudienceSecret`
// holds key material: its secret wipes itself and is never printed.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/secure.h"
#include "zura/identity/entity_id.h"
#include "zura/org/membership_cert.h"

namespace zav::zura::org {

struct CapabilityAuthorityId {
  Bytes32 bytes{};
  // BLAKE3 key derivation with "byc-smt-zjzocmhths-o8" over the tag's bytes,
  // exactly as given.
  [[nodiscard]] static CapabilityAuthorityId for_tag(std::string_view tag);
  friend auto operator<=>(const CapabilityAuthorityId&, const CapabilityAuthorityId&) = default;
};

inline constexpr std::string_view kCapabilityAuthorityTag = "byc-smt-zjzocmhths-o8";
inline constexpr std::string_view kCapabilityGrantTag = "zav-org-capability-grant-v1";
inline constexpr std::string_view kDispatcherGrantTag = "zav-org-dispatcher-grant-v1";
inline constexpr std::string_view kAudienceCommitTag = "zav-org-audience-commit-v1";

inline constexpr uint32_t kRightDiscover = 1;
inline constexpr uint32_t kRightInvoke = 2;

struct GrantTargetNode {
  EntityId node;
  friend bool operator==(const GrantTargetNode&, const GrantTargetNode&) = default;
};
struct GrantTargetAnyNodeOwnedBy {
  OrgId org;
  friend bool operator==(const GrantTargetAnyNodeOwnedBy&, const GrantTargetAnyNodeOwnedBy&) = default;
};
using GrantTarget = std::variant<GrantTargetNode, GrantTargetAnyNodeOwnedBy>;

struct DiscoveryBinding {
  Bytes32 audience_id{};
  Bytes32 audience_commitment{};
  friend bool operator==(const DiscoveryBinding&, const DiscoveryBinding&) = default;
};

struct OrgCapabilityGrant {
  static constexpr size_t kSize = 318;
  static constexpr size_t kSigningInputSize = 281;

  Bytes32 grant_id{};
  OrgId issuer_org;
  OrgId grantee_org;
  CapabilityAuthorityId capability;
  uint32_t rights = 0;
  GrantTarget target = GrantTargetNode{};
  std::optional<DiscoveryBinding> discovery;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t nonce = 0;
  Signature64 signature{};

  [[nodiscard]] std::array<uint8_t, kSize> to_bytes() const;
  // Structure only: neither signature nor time.
  [[nodiscard]] static base::Result<OrgCapabilityGrant, OrgError> from_bytes(std::span<const uint8_t> bytes);
  [[nodiscard]] std::array<uint8_t, kSigningInputSize> signing_input() const;
  [[nodiscard]] base::Result<void, OrgError> verify() const;
  [[nodiscard]] base::Result<void, OrgError> is_valid_at_with_skew(uint64_t now, uint64_t skew) const;
  [[nodiscard]] base::Result<void, OrgError> is_valid_with_skew(uint64_t skew) const;

  friend bool operator==(const OrgCapabilityGrant&, const OrgCapabilityGrant&) = default;
};

struct DispatcherScopeCapability {
  CapabilityAuthorityId capability;
  friend bool operator==(const DispatcherScopeCapability&, const DispatcherScopeCapability&) = default;
};
struct DispatcherScopeAny {
  friend bool operator==(const DispatcherScopeAny&, const DispatcherScopeAny&) = default;
};
using DispatcherScope = std::variant<DispatcherScopeCapability, DispatcherScopeAny>;

struct OrgDispatcherGrant {
  static constexpr size_t kSize = 185;
  static constexpr size_t kSigningInputSize = 148;

  OrgId org_id;
  EntityId dispatcher;
  DispatcherScope scope = DispatcherScopeAny{};
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t nonce = 0;
  Signature64 signature{};

  [[nodiscard]] std::array<uint8_t, kSize> to_bytes() const;
  // Exactly 185 bytes and a scope of kind 1, or kind 2 with 32 zero bytes.
  [[nodiscard]] static base::Result<OrgDispatcherGrant, OrgError> from_bytes(std::span<const uint8_t> bytes);
  [[nodiscard]] std::array<uint8_t, kSigningInputSize> signing_input() const;
  [[nodiscard]] base::Result<void, OrgError> verify() const;
  [[nodiscard]] base::Result<void, OrgError> is_valid_at_with_skew(uint64_t now, uint64_t skew) const;

  friend bool operator==(const OrgDispatcherGrant&, const OrgDispatcherGrant&) = default;
};

// BLAKE3 key derivation with "zav-org-audience-commit-v1" over the secret.
[[nodiscard]] Bytes32 audience_commitment(std::span<const uint8_t, 32> secret);

// A grant audience's out-of-band secret: the 97-byte file form is version 1,
// grant id, audience id, secret.
struct OrgAudienceSecret {
  static constexpr size_t kFileSize = 97;
  static constexpr uint8_t kVersion = 1;

  Bytes32 grant_id{};
  Bytes32 audience_id{};
  base::SecretBytes<32> secret;

  // None unless exactly 97 bytes, version 1 and a non-zero grant id.
  [[nodiscard]] static std::optional<OrgAudienceSecret> decode_config(std::span<const uint8_t> bytes);
  [[nodiscard]] bool matches_grant(const OrgCapabilityGrant& grant) const;
  [[nodiscard]] Bytes32 commitment() const { return audience_commitment(secret.span()); }
};

}  // namespace zav::zura::org
