#include "zura/subnet/subnet_grant.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/blake2s.h"
#include "base/byte_io.h"
#include "base/ed25519.h"
#include "base/saturating.h"
#include "zura/subnet/subnet_floor_registry.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::zura {

namespace w = subnet_grant_wire;
using K = SubnetAuthErrorKind;

namespace {

std::unexpected<SubnetAuthError> err(K k) { return base::fail(SubnetAuthError{k}); }

template <size_t N>
std::array<uint8_t, N> take(const uint8_t* p) {
  std::array<uint8_t, N> a;
  std::memcpy(a.data(), p, N);
  return a;
}

std::vector<uint8_t> labelled(std::string_view label, std::span<const uint8_t> body) {
  std::vector<uint8_t> m(label.begin(), label.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

bool verifies(const SubnetKey& key, std::span<const uint8_t> message, const SubnetSignature& sig) {
  return base::ed25519_verify(key, message, sig) == base::VerifyOutcome::Valid;
}

// The ±60 s window check shared by grants and issuer grants.
base::Result<void, SubnetAuthError> check_time(uint64_t now, uint64_t not_before, uint64_t not_after) {
  if (now < base::saturating_sub(not_before, w::kValiditySkewSecs)) return err(K::NotYetValid);
  if (now >= base::saturating_add(not_after, w::kValiditySkewSecs)) return err(K::Expired);
  return {};
}

// The form checks decoding makes on each record, in their order.
base::Result<void, SubnetAuthError> check_form(uint8_t version, uint8_t rights, uint64_t not_before,
                                               uint64_t not_after) {
  if (version != w::kVersion) return err(K::InvalidFormat);
  if (!subnet_rights_valid(rights)) return err(K::InvalidRights);
  if (not_after <= not_before) return err(K::InvalidValidityWindow);
  return {};
}

}  // namespace

SubnetGrant SubnetGrant::read(std::span<const uint8_t, w::kGrantSize> in) {
  const uint8_t* p = in.data();
  SubnetGrant g;
  g.version = p[w::kGrantVersion];
  g.authority = take<32>(p + w::kGrantAuthority);
  g.subnet = SubnetId(base::load_le<uint32_t>(p + w::kGrantSubnet));
  g.topology_epoch = base::load_le<uint32_t>(p + w::kGrantTopologyEpoch);
  g.issuer = take<32>(p + w::kGrantIssuer);
  g.subject = take<32>(p + w::kGrantSubject);
  g.rights = p[w::kGrantRights];
  g.generation = base::load_le<uint32_t>(p + w::kGrantGeneration);
  g.not_before = base::load_le<uint64_t>(p + w::kGrantNotBefore);
  g.not_after = base::load_le<uint64_t>(p + w::kGrantNotAfter);
  g.extra = base::load_le<uint64_t>(p + w::kGrantExtra);
  g.signature = take<64>(p + w::kGrantBodySize);
  return g;
}

std::array<uint8_t, w::kGrantSize> SubnetGrant::encode() const {
  std::array<uint8_t, w::kGrantSize> out{};
  uint8_t* p = out.data();
  p[w::kGrantVersion] = version;
  std::memcpy(p + w::kGrantAuthority, authority.data(), 32);
  base::store_le(p + w::kGrantSubnet, subnet.raw());
  base::store_le(p + w::kGrantTopologyEpoch, topology_epoch);
  std::memcpy(p + w::kGrantIssuer, issuer.data(), 32);
  std::memcpy(p + w::kGrantSubject, subject.data(), 32);
  p[w::kGrantRights] = rights;
  base::store_le(p + w::kGrantGeneration, generation);
  base::store_le(p + w::kGrantNotBefore, not_before);
  base::store_le(p + w::kGrantNotAfter, not_after);
  base::store_le(p + w::kGrantExtra, extra);
  std::memcpy(p + w::kGrantBodySize, signature.data(), 64);
  return out;
}

std::vector<uint8_t> SubnetGrant::signed_message() const {
  const auto bytes = encode();
  return labelled(w::kGrantLabel, std::span(bytes).first<w::kGrantBodySize>());
}

base::Result<void, SubnetAuthError> SubnetGrant::verify() const {
  if (not_before >= not_after) return err(K::InvalidValidityWindow);
  if (not_after - not_before > w::kMaxGrantLifetimeSecs) return err(K::LifetimeTooWide);
  if (!verifies(issuer, signed_message(), signature)) return err(K::InvalidSignature);
  return {};
}

SubnetIssuerGrant SubnetIssuerGrant::read(std::span<const uint8_t, w::kIssuerGrantSize> in) {
  const uint8_t* p = in.data();
  SubnetIssuerGrant g;
  g.version = p[w::kIssuerVersion];
  g.authority = take<32>(p + w::kIssuerAuthority);
  g.subnet = SubnetId(base::load_le<uint32_t>(p + w::kIssuerSubnet));
  g.topology_epoch = base::load_le<uint32_t>(p + w::kIssuerTopologyEpoch);
  g.subject = take<32>(p + w::kIssuerSubject);
  g.rights = p[w::kIssuerRights];
  g.generation = base::load_le<uint32_t>(p + w::kIssuerGeneration);
  g.not_before = base::load_le<uint64_t>(p + w::kIssuerNotBefore);
  g.not_after = base::load_le<uint64_t>(p + w::kIssuerNotAfter);
  g.signature = take<64>(p + w::kIssuerBodySize);
  return g;
}

std::array<uint8_t, w::kIssuerGrantSize> SubnetIssuerGrant::encode() const {
  std::array<uint8_t, w::kIssuerGrantSize> out{};
  uint8_t* p = out.data();
  p[w::kIssuerVersion] = version;
  std::memcpy(p + w::kIssuerAuthority, authority.data(), 32);
  base::store_le(p + w::kIssuerSubnet, subnet.raw());
  base::store_le(p + w::kIssuerTopologyEpoch, topology_epoch);
  std::memcpy(p + w::kIssuerSubject, subject.data(), 32);
  p[w::kIssuerRights] = rights;
  base::store_le(p + w::kIssuerGeneration, generation);
  base::store_le(p + w::kIssuerNotBefore, not_before);
  base::store_le(p + w::kIssuerNotAfter, not_after);
  std::memcpy(p + w::kIssuerBodySize, signature.data(), 64);
  return out;
}

std::vector<uint8_t> SubnetIssuerGrant::signed_message() const {
  const auto bytes = encode();
  return labelled(w::kIssuerGrantLabel, std::span(bytes).first<w::kIssuerBodySize>());
}

base::Result<SubnetCredentialSet, SubnetAuthError> SubnetCredentialSet::decode(
    std::span<const uint8_t> bytes) {
  if (bytes.empty()) return err(K::InvalidFormat);
  SubnetCredentialSet out;
  size_t grant_at = 1;
  if (bytes[0] == w::kKindDirect) {
    if (bytes.size() != w::kDirectSize) return err(K::InvalidFormat);
  } else if (bytes[0] == w::kKindDelegated) {
    if (bytes.size() != w::kDelegatedSize) return err(K::InvalidFormat);
    const auto ig = SubnetIssuerGrant::read(bytes.subspan(1).first<w::kIssuerGrantSize>());
    if (auto ok = check_form(ig.version, ig.rights, ig.not_before, ig.not_after); !ok)
      return base::fail(ok.error());
    out.issuer_ = ig;
    grant_at = 1 + w::kIssuerGrantSize;
  } else {
    return err(K::InvalidFormat);
  }
  out.grant_ = SubnetGrant::read(bytes.subspan(grant_at).first<w::kGrantSize>());
  const SubnetGrant& g = out.grant_;
  if (auto ok = check_form(g.version, g.rights, g.not_before, g.not_after); !ok)
    return base::fail(ok.error());
  out.bytes_.assign(bytes.begin(), bytes.end());
  return out;
}

SubnetCredentialSet SubnetCredentialSet::direct(const SubnetGrant& grant) {
  SubnetCredentialSet out;
  out.grant_ = grant;
  out.bytes_.push_back(w::kKindDirect);
  const auto g = grant.encode();
  out.bytes_.insert(out.bytes_.end(), g.begin(), g.end());
  return out;
}

SubnetCredentialSet SubnetCredentialSet::delegated(const SubnetIssuerGrant& issuer,
                                                   const SubnetGrant& grant) {
  SubnetCredentialSet out;
  out.issuer_ = issuer;
  out.grant_ = grant;
  out.bytes_.push_back(w::kKindDelegated);
  const auto ig = issuer.encode();
  out.bytes_.insert(out.bytes_.end(), ig.begin(), ig.end());
  const auto g = grant.encode();
  out.bytes_.insert(out.bytes_.end(), g.begin(), g.end());
  return out;
}

std::array<uint8_t, 32> SubnetCredentialSet::credential_set_hash() const {
  // The key is a fixed 21-byte label, within BLAKE2s's key limit.
  return *base::blake2s_256_keyed(w::kCredentialSetHashKey, bytes_);
}

base::Result<VerifiedGatewayContext, SubnetAuthError> SubnetCredentialSet::verify_gateway_context(
    const GatewayNodeFacts& node) const {
  const SubnetGrant& g = grant_;
  const SubnetAuthorityConfig& auth = node.authority;
  if (g.subject != node.entity_id) return err(K::WrongSubject);
  if (g.authority != auth.authority) return err(K::WrongAuthority);
  if (auth.roots.empty()) return err(K::UnknownAuthority);
  if (g.topology_epoch != node.topology_epoch) return err(K::WrongTopologyEpoch);

  if (issuer_) {
    const SubnetIssuerGrant& ig = *issuer_;
    if (ig.authority != auth.authority) return err(K::WrongAuthority);
    if (ig.topology_epoch != node.topology_epoch) return err(K::WrongTopologyEpoch);
    const uint64_t span = ig.not_after - ig.not_before;  // decode ordered the window
    bool rooted = false;
    if (span != 0 && span <= w::kMaxGrantLifetimeSecs) {
      const auto message = ig.signed_message();
      rooted = std::any_of(auth.roots.begin(), auth.roots.end(),
                           [&](const SubnetKey& r) { return verifies(r, message, ig.signature); });
    }
    if (!rooted) return err(K::IssuerNotAuthorized);
    if (g.issuer != ig.subject) return err(K::IssuerNotAuthorized);
    if (auto ok = g.verify(); !ok) return base::fail(ok.error());
    if (!ig.subnet.is_global() && !SubnetId::is_within(g.subnet, ig.subnet))
      return err(K::ScopeNotAncestor);
    if ((g.rights & ~ig.rights) != 0) return err(K::IssuerAttenuationBroadened);
    if (g.not_before < ig.not_before || g.not_after > ig.not_after)
      return err(K::IssuerAttenuationBroadened);
    if (auto ok = check_time(node.now, ig.not_before, ig.not_after); !ok)
      return base::fail(ok.error());
    if (ig.generation < node.floors.max_floor(auth.authority, node.topology_epoch, ig.subnet))
      return err(K::Revoked);
  } else {
    if (std::find(auth.roots.begin(), auth.roots.end(), g.issuer) == auth.roots.end())
      return err(K::IssuerNotAuthorized);
    if (auto ok = g.verify(); !ok) return base::fail(ok.error());
  }

  if (auto ok = check_time(node.now, g.not_before, g.not_after); !ok) return base::fail(ok.error());
  if (g.not_after - g.not_before > auth.maximum_grant_lifetime_secs) return err(K::LifetimeTooWide);
  if (g.generation < node.floors.max_floor(auth.authority, node.topology_epoch, g.subnet))
    return err(K::Revoked);

  const uint64_t auth_epoch = node.floors.auth_epoch(auth.authority);
  const auto hash = credential_set_hash();

  const SubnetId n = node.attachment_subnet, s = g.subnet;
  if (!s.is_global()) {
    const bool ok = (g.rights & kSubnetRightMember)
                        ? SubnetId::is_within(n, s)
                        : n.is_global() || SubnetId::is_within(n, s) || SubnetId::is_within(s, n);
    if (!ok) return err(K::ScopeNotAncestor);
  }

  VerifiedGatewayContext c;
  c.authority = auth.authority;
  c.subject = node.entity_id;
  c.credential_set_hash = hash;
  c.auth_epoch = auth_epoch;
  c.expiry = g.not_after;
  c.attachment_subnet = n;
  c.scope = s;
  c.topology_epoch = g.topology_epoch;
  c.generation = g.generation;
  c.rights = g.rights;
  return c;
}

}  // namespace zav::zura
