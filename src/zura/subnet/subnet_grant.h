// Gateway credentials: a grant from a root (Direct) or from an issuer that
// a root delegated to (Delegated), and their verification for this node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "zura/subnet/gateway_context.h"
#include "zura/subnet/subnet_error.h"
#include "zura/subnet/subnet_grant_wire.h"
#include "zura/subnet/subnet_id.h"
#include "zura/subnet/subnet_key.h"

namespace zav::zura {

struct SubnetAuthorityConfig;
class SubnetFloorRegistry;

using SubnetSignature = std::array<uint8_t, 64>;

// A plain value: fields as read, nothing checked.
struct SubnetGrant {
  uint8_t version = subnet_grant_wire::kVersion;
  SubnetKey authority{};
  SubnetId subnet;
  uint32_t topology_epoch = 0;
  SubnetKey issuer{};
  SubnetKey subject{};
  SubnetRights rights = 0;
  uint32_t generation = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t extra = 0;
  SubnetSignature signature{};

  [[nodiscard]] static SubnetGrant read(std::span<const uint8_t, subnet_grant_wire::kGrantSize> in);
  [[nodiscard]] std::array<uint8_t, subnet_grant_wire::kGrantSize> encode() const;
  // Label followed by the body: what the issuer signs.
  [[nodiscard]] std::vector<uint8_t> signed_message() const;
  // Window order, the 30-day cap, then the issuer's signature. Looks at no
  // clock, authority or floor.
  [[nodiscard]] base::Result<void, SubnetAuthError> verify() const;
  friend bool operator==(const SubnetGrant&, const SubnetGrant&) = default;
};

struct SubnetIssuerGrant {
  uint8_t version = subnet_grant_wire::kVersion;
  SubnetKey authority{};
  SubnetId subnet;
  uint32_t topology_epoch = 0;
  SubnetKey subject{};  // the delegated issuer
  SubnetRights rights = 0;
  uint32_t generation = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  SubnetSignature signature{};

  [[nodiscard]] static SubnetIssuerGrant read(
      std::span<const uint8_t, subnet_grant_wire::kIssuerGrantSize> in);
  [[nodiscard]] std::array<uint8_t, subnet_grant_wire::kIssuerGrantSize> encode() const;
  [[nodiscard]] std::vector<uint8_t> signed_message() const;
  friend bool operator==(const SubnetIssuerGrant&, const SubnetIssuerGrant&) = default;
};

// What verification needs of the node. The references must outlive the call.
struct GatewayNodeFacts {
  const SubnetAuthorityConfig& authority;
  SubnetKey entity_id{};
  uint32_t topology_epoch = 0;
  SubnetId attachment_subnet;
  const SubnetFloorRegistry& floors;
  uint64_t now = 0;  // Unix seconds
};

// One gateway credential. Immutable value type; keeps the bytes it was
// decoded from, which are its canonical encoding.
class SubnetCredentialSet {
 public:
  // Exact lengths, version bytes, rights 1..7 and window order; no
  // signature is looked at.
  [[nodiscard]] static base::Result<SubnetCredentialSet, SubnetAuthError> decode(
      std::span<const uint8_t> bytes);
  // Canonical sets from records as they stand: nothing is checked, so
  // received bytes go through `decode`.
  [[nodiscard]] static SubnetCredentialSet direct(const SubnetGrant& grant);
  [[nodiscard]] static SubnetCredentialSet delegated(const SubnetIssuerGrant& issuer,
                                                     const SubnetGrant& grant);

  // Keyed BLAKE2s-256 of the canonical encoding.
  [[nodiscard]] std::array<uint8_t, 32> credential_set_hash() const;
  // The checks in their fixed order; the first failure decides.
  [[nodiscard]] base::Result<VerifiedGatewayContext, SubnetAuthError> verify_gateway_context(
      const GatewayNodeFacts& node) const;

  [[nodiscard]] const SubnetGrant& grant() const noexcept { return grant_; }
  [[nodiscard]] const std::optional<SubnetIssuerGrant>& issuer_grant() const noexcept {
    return issuer_;
  }
  [[nodiscard]] std::span<const uint8_t> bytes() const noexcept { return bytes_; }

 private:
  SubnetCredentialSet() = default;
  std::optional<SubnetIssuerGrant> issuer_;
  SubnetGrant grant_;
  std::vector<uint8_t> bytes_;
};

}  // namespace zav::zura
