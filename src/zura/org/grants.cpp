#include "zura/org/grants.h"

#include <algorithm>
#include <cstring>

#include "base/blake3.h"

namespace zav::zura::org {

namespace {

bool all_zero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The common tail of both grant kinds' validity checks: skew first, then
// the document's own verification, then the window.
template <class Grant>
base::Result<void, OrgError> grant_valid_at(const Grant& g, uint64_t now, uint64_t skew) {
  if (skew > kMaxTokenClockSkewSecs) return base::fail(OrgError::SkewTooLarge);
  if (auto v = g.verify(); !v) return v;
  OrgError why{};
  if (!window_admits(g.not_before, g.not_after, now, skew, why)) return base::fail(why);
  return {};
}

base::Result<void, OrgError> grant_window_shape(uint64_t not_before, uint64_t not_after) {
  if (not_before >= not_after) return base::fail(OrgError::CertWindowReversed);
  if (not_after - not_before > kMaxGrantTtlSecs) return base::fail(OrgError::CertWindowTooLong);
  return {};
}

base::Result<void, OrgError> capability_grant_rules(const OrgCapabilityGrant& g) {
  if (all_zero(g.grant_id)) return base::fail(OrgError::GrantIdZero);
  if (g.rights == 0) return base::fail(OrgError::GrantRightsEmpty);
  if (g.rights > (kRightDiscover | kRightInvoke)) return base::fail(OrgError::GrantUnknownRights);
  if (((g.rights & kRightDiscover) != 0) != g.discovery.has_value())
    return base::fail(OrgError::GrantDiscoverBindingMismatch);
  if (const auto* any = std::get_if<GrantTargetAnyNodeOwnedBy>(&g.target); any && any->org != g.issuer_org)
    return base::fail(OrgError::GrantAnyNodeForeignOrg);
  return {};
}

}  // namespace

CapabilityAuthorityId CapabilityAuthorityId::for_tag(std::string_view tag) {
  return {base::blake3_derive_key(kCapabilityAuthorityTag,
                                  {reinterpret_cast<const uint8_t*>(tag.data()), tag.size()})};
}

std::array<uint8_t, OrgCapabilityGrant::kSize> OrgCapabilityGrant::to_bytes() const {
  std::array<uint8_t, kSize> b{};
  std::memcpy(b.data(), grant_id.data(), 32);
  std::memcpy(b.data() + 32, issuer_org.bytes.data(), 32);
  std::memcpy(b.data() + 64, grantee_org.bytes.data(), 32);
  std::memcpy(b.data() + 96, capability.bytes.data(), 32);
  detail::put_u32le(b.data() + 128, rights);
  if (const auto* n = std::get_if<GrantTargetNode>(&target)) {
    b[132] = 1;
    std::memcpy(b.data() + 133, n->node.bytes().data(), 32);
  } else {
    b[132] = 2;
    std::memcpy(b.data() + 133, std::get<GrantTargetAnyNodeOwnedBy>(target).org.bytes.data(), 32);
  }
  if (discovery) {
    b[165] = 1;
    std::memcpy(b.data() + 166, discovery->audience_id.data(), 32);
    std::memcpy(b.data() + 198, discovery->audience_commitment.data(), 32);
  }
  detail::put_u64le(b.data() + 230, not_before);
  detail::put_u64le(b.data() + 238, not_after);
  detail::put_u64le(b.data() + 246, nonce);
  std::memcpy(b.data() + 254, signature.data(), 64);
  return b;
}

base::Result<OrgCapabilityGrant, OrgError> OrgCapabilityGrant::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != kSize) return base::fail(OrgError::InvalidWireFormat);
  OrgCapabilityGrant g;
  std::memcpy(g.grant_id.data(), b.data(), 32);
  if (all_zero(g.grant_id)) return base::fail(OrgError::GrantIdZero);
  std::memcpy(g.issuer_org.bytes.data(), b.data() + 32, 32);
  std::memcpy(g.grantee_org.bytes.data(), b.data() + 64, 32);
  std::memcpy(g.capability.bytes.data(), b.data() + 96, 32);
  g.rights = detail::get_u32le(b.data() + 128);
  if (g.rights == 0) return base::fail(OrgError::GrantRightsEmpty);
  if (g.rights > (kRightDiscover | kRightInvoke)) return base::fail(OrgError::GrantUnknownRights);
  const std::span<const uint8_t, 32> target_id(b.data() + 133, 32);
  if (b[132] == 1) {
    g.target = GrantTargetNode{EntityId(target_id)};
  } else if (b[132] == 2) {
    OrgId org;
    std::memcpy(org.bytes.data(), target_id.data(), 32);
    g.target = GrantTargetAnyNodeOwnedBy{org};
  } else {
    return base::fail(OrgError::InvalidWireFormat);
  }
  if (b[165] == 0) {
    if (!all_zero(b.subspan(166, 64))) return base::fail(OrgError::InvalidWireFormat);
  } else if (b[165] == 1) {
    DiscoveryBinding d;
    std::memcpy(d.audience_id.data(), b.data() + 166, 32);
    std::memcpy(d.audience_commitment.data(), b.data() + 198, 32);
    g.discovery = d;
  } else {
    return base::fail(OrgError::InvalidWireFormat);
  }
  if (((g.rights & kRightDiscover) != 0) != g.discovery.has_value())
    return base::fail(OrgError::GrantDiscoverBindingMismatch);
  if (const auto* any = std::get_if<GrantTargetAnyNodeOwnedBy>(&g.target); any && any->org != g.issuer_org)
    return base::fail(OrgError::GrantAnyNodeForeignOrg);
  g.not_before = detail::get_u64le(b.data() + 230);
  g.not_after = detail::get_u64le(b.data() + 238);
  g.nonce = detail::get_u64le(b.data() + 246);
  std::memcpy(g.signature.data(), b.data() + 254, 64);
  return g;
}

std::array<uint8_t, OrgCapabilityGrant::kSigningInputSize> OrgCapabilityGrant::signing_input() const {
  std::array<uint8_t, kSigningInputSize> in{};
  const auto b = to_bytes();
  std::memcpy(in.data(), kCapabilityGrantTag.data(), kCapabilityGrantTag.size());
  std::memcpy(in.data() + kCapabilityGrantTag.size(), b.data(), 254);
  return in;
}

base::Result<void, OrgError> OrgCapabilityGrant::verify() const {
  if (auto w = grant_window_shape(not_before, not_after); !w) return w;
  if (auto r = capability_grant_rules(*this); !r) return r;
  return issuer_org.verify(signing_input(), signature);
}

base::Result<void, OrgError> OrgCapabilityGrant::is_valid_at_with_skew(uint64_t now, uint64_t skew) const {
  return grant_valid_at(*this, now, skew);
}

base::Result<void, OrgError> OrgCapabilityGrant::is_valid_with_skew(uint64_t skew) const {
  const uint64_t now = current_timestamp();
  return is_valid_at_with_skew(now, skew);
}

std::array<uint8_t, OrgDispatcherGrant::kSize> OrgDispatcherGrant::to_bytes() const {
  std::array<uint8_t, kSize> b{};
  std::memcpy(b.data(), org_id.bytes.data(), 32);
  std::memcpy(b.data() + 32, dispatcher.bytes().data(), 32);
  if (const auto* c = std::get_if<DispatcherScopeCapability>(&scope)) {
    b[64] = 1;
    std::memcpy(b.data() + 65, c->capability.bytes.data(), 32);
  } else {
    b[64] = 2;
  }
  detail::put_u64le(b.data() + 97, not_before);
  detail::put_u64le(b.data() + 105, not_after);
  detail::put_u64le(b.data() + 113, nonce);
  std::memcpy(b.data() + 121, signature.data(), 64);
  return b;
}

base::Result<OrgDispatcherGrant, OrgError> OrgDispatcherGrant::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != kSize) return base::fail(OrgError::InvalidWireFormat);
  OrgDispatcherGrant g;
  std::memcpy(g.org_id.bytes.data(), b.data(), 32);
  g.dispatcher = EntityId(std::span<const uint8_t, 32>(b.data() + 32, 32));
  if (b[64] == 1) {
    DispatcherScopeCapability c;
    std::memcpy(c.capability.bytes.data(), b.data() + 65, 32);
    g.scope = c;
  } else if (b[64] == 2 && all_zero(b.subspan(65, 32))) {
    g.scope = DispatcherScopeAny{};
  } else {
    return base::fail(OrgError::InvalidWireFormat);
  }
  g.not_before = detail::get_u64le(b.data() + 97);
  g.not_after = detail::get_u64le(b.data() + 105);
  g.nonce = detail::get_u64le(b.data() + 113);
  std::memcpy(g.signature.data(), b.data() + 121, 64);
  return g;
}

std::array<uint8_t, OrgDispatcherGrant::kSigningInputSize> OrgDispatcherGrant::signing_input() const {
  std::array<uint8_t, kSigningInputSize> in{};
  const auto b = to_bytes();
  std::memcpy(in.data(), kDispatcherGrantTag.data(), kDispatcherGrantTag.size());
  std::memcpy(in.data() + kDispatcherGrantTag.size(), b.data(), 121);
  return in;
}

base::Result<void, OrgError> OrgDispatcherGrant::verify() const {
  if (auto w = grant_window_shape(not_before, not_after); !w) return w;
  return org_id.verify(signing_input(), signature);
}

base::Result<void, OrgError> OrgDispatcherGrant::is_valid_at_with_skew(uint64_t now, uint64_t skew) const {
  return grant_valid_at(*this, now, skew);
}

Bytes32 audience_commitment(std::span<const uint8_t, 32> secret) {
  return base::blake3_derive_key(kAudienceCommitTag, secret);
}

std::optional<OrgAudienceSecret> OrgAudienceSecret::decode_config(std::span<const uint8_t> b) {
  if (b.size() != kFileSize || b[0] != kVersion) return std::nullopt;
  OrgAudienceSecret s;
  std::memcpy(s.grant_id.data(), b.data() + 1, 32);
  if (all_zero(s.grant_id)) return std::nullopt;
  std::memcpy(s.audience_id.data(), b.data() + 33, 32);
  s.secret = base::SecretBytes<32>(std::span<const uint8_t, 32>(b.data() + 65, 32));
  return s;
}

bool OrgAudienceSecret::matches_grant(const OrgCapabilityGrant& grant) const {
  if (grant_id != grant.grant_id || !grant.discovery) return false;
  if (audience_id != grant.discovery->audience_id) return false;
  const Bytes32 c = commitment();
  return base::constant_time_equal(c, grant.discovery->audience_commitment);
}

}  // namespace zav::zura::org
