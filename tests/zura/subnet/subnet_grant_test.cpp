#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"
#include "zura/subnet/subnet_floor_registry.h"
#include "zura/subnet/subnet_grant.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::zura {
namespace {

namespace fx = fixtures;
using AK = SubnetAuthErrorKind;

SubnetCredentialSet decode_hex(std::string_view hex) {
  auto s = SubnetCredentialSet::decode(fx::bytes(hex));
  EXPECT_TRUE(s) << s.error();
  return *s;
}

// A node with authority A (roots 1 and 2) at topology epoch 7.
struct Node {
  SubnetAuthorityConfig authority{{fx::key(fx::kRoot1Hex), fx::key(fx::kRoot2Hex)},
                                  fx::key(fx::kAuthorityAHex),
                                  2'592'000};
  SubnetKey entity = fx::key(fx::kNodeKeyHex);
  uint32_t epoch = fx::kEpoch;
  SubnetId attachment{0x01020300};
  SubnetFloorRegistry floors;
  uint64_t now = fx::kT0;

  base::Result<VerifiedGatewayContext, SubnetAuthError> verify(const SubnetCredentialSet& s) const {
    return s.verify_gateway_context(GatewayNodeFacts{authority, entity, epoch, attachment, floors, now});
  }
  AK error(const SubnetCredentialSet& s) const {
    auto r = verify(s);
    EXPECT_FALSE(r);
    return r ? AK::ClockSkewTooLarge : r.error().kind;
  }
};

TEST(SubnetCredentialSet, DecodesIndependentlySignedRecords) {
  const auto bytes = fx::bytes(fx::kDirectHex);
  ASSERT_EQ(bytes.size(), 199u);
  auto direct = decode_hex(fx::kDirectHex);
  const SubnetGrant& g = direct.grant();
  EXPECT_FALSE(direct.issuer_grant());
  EXPECT_EQ(g.authority, fx::key(fx::kAuthorityAHex));
  EXPECT_EQ(g.issuer, fx::key(fx::kRoot1Hex));
  EXPECT_EQ(g.subject, fx::key(fx::kNodeKeyHex));
  EXPECT_EQ(g.subnet, SubnetId(0x01020000));
  EXPECT_EQ(g.topology_epoch, 7u);
  EXPECT_EQ(g.rights, 0x06);
  EXPECT_EQ(g.generation, 5u);
  EXPECT_EQ(g.not_before, fx::kT0);
  EXPECT_EQ(g.not_after, fx::kT0 + 86400);
  EXPECT_EQ(g.extra, 0xDEADBEEFu);
  EXPECT_TRUE(g.verify());
  EXPECT_EQ(std::vector<uint8_t>(direct.bytes().begin(), direct.bytes().end()), bytes);
  EXPECT_EQ(SubnetCredentialSet::direct(g).bytes().size(), 199u);
  EXPECT_TRUE(std::ranges::equal(SubnetCredentialSet::direct(g).bytes(), bytes));

  auto delegated = decode_hex(fx::kDelegatedHex);
  ASSERT_TRUE(delegated.issuer_grant());
  const SubnetIssuerGrant& ig = *delegated.issuer_grant();
  EXPECT_EQ(ig.subject, fx::key(fx::kIssuerKeyHex));
  EXPECT_EQ(ig.subnet, SubnetId(0x01000000));
  EXPECT_EQ(ig.rights, 7);
  EXPECT_EQ(ig.generation, 3u);
  EXPECT_EQ(ig.not_before, fx::kT0 - 100);
  EXPECT_EQ(delegated.grant().issuer, fx::key(fx::kIssuerKeyHex));
  EXPECT_TRUE(std::ranges::equal(SubnetCredentialSet::delegated(ig, delegated.grant()).bytes(),
                                 fx::bytes(fx::kDelegatedHex)));
}

TEST(SubnetCredentialSet, DecodeErrors) {
  const auto direct = fx::bytes(fx::kDirectHex);
  const auto delegated = fx::bytes(fx::kDelegatedHex);
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto resized = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  namespace w = subnet_grant_wire;
  const size_t g = 1, dg = 1 + w::kIssuerGrantSize;  // grant offsets in the two forms
  // not_after := not_before: the low byte of not_after set to that of not_before (both fit).
  auto window_equal = [](std::vector<uint8_t> b, size_t grant_at, size_t nb, size_t na) {
    std::copy_n(b.begin() + grant_at + nb, 8, b.begin() + grant_at + na);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<AK> error;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", {}, AK::InvalidFormat},
           {"kind 3", with(direct, 0, 3), AK::InvalidFormat},
           {"kind 0", with(direct, 0, 0), AK::InvalidFormat},
           {"198", resized(direct, 198), AK::InvalidFormat},
           {"200", resized(direct, 200), AK::InvalidFormat},
           {"direct as delegated", with(direct, 0, 2), AK::InvalidFormat},
           {"356", resized(delegated, 356), AK::InvalidFormat},
           {"358", resized(delegated, 358), AK::InvalidFormat},
           {"version 2", with(direct, g + w::kGrantVersion, 2), AK::InvalidFormat},
           {"rights 0", with(direct, g + w::kGrantRights, 0), AK::InvalidRights},
           {"rights 8", with(direct, g + w::kGrantRights, 8), AK::InvalidRights},
           {"rights 7", with(direct, g + w::kGrantRights, 7), std::nullopt},
           {"version before rights", with(with(direct, g + w::kGrantRights, 0), g, 0), AK::InvalidFormat},
           {"window", window_equal(direct, g, w::kGrantNotBefore, w::kGrantNotAfter),
            AK::InvalidValidityWindow},
           {"issuer version", with(delegated, 1 + w::kIssuerVersion, 0), AK::InvalidFormat},
           {"issuer rights", with(delegated, 1 + w::kIssuerRights, 9), AK::InvalidRights},
           {"issuer window", window_equal(delegated, 1, w::kIssuerNotBefore, w::kIssuerNotAfter),
            AK::InvalidValidityWindow},
           {"issuer checked first", with(with(delegated, dg + w::kGrantVersion, 5), 1 + w::kIssuerRights, 0),
            AK::InvalidRights},
           {"inner grant rights", with(delegated, dg + w::kGrantRights, 0), AK::InvalidRights},
       }) {
    auto r = SubnetCredentialSet::decode(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

TEST(SubnetCredentialSet, HashIsKeyedBlake2sOfTheCanonicalBytes) {
  auto set = decode_hex(fx::kDirectHex);
  EXPECT_EQ(set.credential_set_hash(), fx::key(fx::kDirectHashHex));
  auto bytes = fx::bytes(fx::kDirectHex);
  for (size_t i = 1; i < bytes.size(); ++i) {
    auto b = bytes;
    b[i] ^= 0x01;
    if (i == 1 + subnet_grant_wire::kGrantRights) b[i] = 0x07;  // stay decodable
    auto other = SubnetCredentialSet::decode(b);
    if (!other) continue;  // a window byte can break the order
    EXPECT_NE(other->credential_set_hash(), set.credential_set_hash()) << i;
  }
}

TEST(SubnetGrant, VerifyCapsLifetimeAndChecksSignature) {
  EXPECT_TRUE(decode_hex(fx::kDirectLifetime30dHex).grant().verify());
  EXPECT_EQ(decode_hex(fx::kDirectLifetime30dPlus1Hex).grant().verify().error().kind,
            AK::LifetimeTooWide);
  SubnetGrant g = decode_hex(fx::kDirectHex).grant();
  g.extra ^= 1;  // signed, so the signature no longer holds
  EXPECT_EQ(g.verify().error().kind, AK::InvalidSignature);
  g = decode_hex(fx::kDirectHex).grant();
  g.issuer[0] ^= 0x80;
  EXPECT_EQ(g.verify().error().kind, AK::InvalidSignature);
  g = decode_hex(fx::kDirectHex).grant();
  g.not_after = g.not_before;
  EXPECT_EQ(g.verify().error().kind, AK::InvalidValidityWindow);
}

TEST(SubnetCredentialSet, VerifiesDirectAndDelegatedForThisNode) {
  Node n;
  n.attachment = SubnetId(0x01020000);
  auto direct = n.verify(decode_hex(fx::kDirectHex));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->scope, SubnetId(0x01020000));
  EXPECT_EQ(direct->rights, 0x06);
  EXPECT_EQ(direct->expiry, fx::kT0 + 86400);
  EXPECT_EQ(direct->generation, 5u);
  EXPECT_EQ(direct->subject, n.entity);
  EXPECT_EQ(direct->authority, n.authority.authority);
  EXPECT_EQ(direct->attachment_subnet, n.attachment);
  EXPECT_EQ(direct->credential_set_hash, fx::key(fx::kDirectHashHex));
  EXPECT_EQ(direct->auth_epoch, 0u);

  n.attachment = SubnetId(0x01020300);
  auto delegated = n.verify(decode_hex(fx::kDelegatedHex));
  ASSERT_TRUE(delegated) << delegated.error();
  EXPECT_EQ(delegated->scope, SubnetId(0x01020300));
  EXPECT_EQ(delegated->rights, 0x03);
}

TEST(SubnetCredentialSet, VerificationErrorsInOrder) {
  const auto direct = decode_hex(fx::kDirectHex);
  const auto delegated = decode_hex(fx::kDelegatedHex);
  {
    Node n;
    n.entity[0] ^= 1;
    EXPECT_EQ(n.error(direct), AK::WrongSubject);
    n.epoch = 8;  // subject still decides first
    EXPECT_EQ(n.error(direct), AK::WrongSubject);
  }
  {
    Node n;
    n.authority.authority[0] ^= 1;
    EXPECT_EQ(n.error(direct), AK::WrongAuthority);
  }
  {
    Node n;
    n.authority.roots.clear();
    EXPECT_EQ(n.error(direct), AK::UnknownAuthority);
  }
  {
    Node n;
    n.epoch = 8;
    EXPECT_EQ(n.error(direct), AK::WrongTopologyEpoch);
    EXPECT_EQ(n.error(delegated), AK::WrongTopologyEpoch);
  }
  {
    Node n;  // only root 2: the direct grant's signer is no root
    n.authority.roots = {fx::key(fx::kRoot2Hex)};
    EXPECT_EQ(n.error(direct), AK::IssuerNotAuthorized);
    n.authority.roots = {fx::key(fx::kRoot1Hex)};  // the issuer grant was signed by root 2
    EXPECT_EQ(n.error(delegated), AK::IssuerNotAuthorized);
  }
  {
    Node n;
    n.attachment = SubnetId(0x01020000);
    SubnetGrant g = direct.grant();
    g.extra ^= 1;
    EXPECT_EQ(n.error(SubnetCredentialSet::direct(g)), AK::InvalidSignature);
    // A delegated grant's signer must be the delegated issuer.
    SubnetGrant inner = delegated.grant();
    inner.issuer = fx::key(fx::kRoot1Hex);
    EXPECT_EQ(n.error(SubnetCredentialSet::delegated(*delegated.issuer_grant(), inner)),
              AK::IssuerNotAuthorized);
    SubnetIssuerGrant ig = *delegated.issuer_grant();
    ig.generation ^= 1;  // no root verifies it any more
    EXPECT_EQ(n.error(SubnetCredentialSet::delegated(ig, delegated.grant())), AK::IssuerNotAuthorized);
  }
  {
    Node n;
    n.attachment = SubnetId(0x01020000);
    EXPECT_EQ(n.error(decode_hex(fx::kDelegatedBroadenedHex)), AK::IssuerAttenuationBroadened);
  }
  {
    Node n;
    n.attachment = SubnetId(0x01020000);
    n.authority.maximum_grant_lifetime_secs = 3600;
    EXPECT_EQ(n.error(direct), AK::LifetimeTooWide);
    n.authority.maximum_grant_lifetime_secs = 86400;
    EXPECT_TRUE(n.verify(direct));
  }
}

TEST(SubnetCredentialSet, ClockSkewAtBothEnds) {
  Node n;
  n.attachment = SubnetId(0x01020000);
  const auto direct = decode_hex(fx::kDirectHex);
  struct Case {
    uint64_t now;
    std::optional<AK> error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {fx::kT0 - 60, std::nullopt},
           {fx::kT0 - 61, AK::NotYetValid},
           {fx::kT0 + 86400 + 59, std::nullopt},
           {fx::kT0 + 86400 + 60, AK::Expired},
           {0, AK::NotYetValid},
       }) {
    n.now = c.now;
    auto r = n.verify(direct);
    if (c.error) {
      ASSERT_FALSE(r) << c.now;
      EXPECT_EQ(r.error().kind, *c.error) << c.now;
    } else {
      EXPECT_TRUE(r) << c.now << " " << r.error();
    }
  }
  // The issuer grant's own window is checked too: it began at kT0 - 100.
  n.attachment = SubnetId(0x01020300);
  const auto delegated = decode_hex(fx::kDelegatedHex);
  n.now = fx::kT0 - 161;
  EXPECT_EQ(n.verify(delegated).error().kind, AK::NotYetValid);
}

TEST(SubnetCredentialSet, FloorsRevokeOnScopeAndAncestors) {
  const auto direct = decode_hex(fx::kDirectHex);        // scope 1.2, generation 5
  const auto delegated = decode_hex(fx::kDelegatedHex);  // issuer grant 1 gen 3; grant 1.2.3 gen 4
  const SubnetKey a = fx::key(fx::kAuthorityAHex);
  {
    Node n;
    n.attachment = SubnetId(0x01020000);
    ASSERT_TRUE(n.floors.raise_floor({a, 7, SubnetId(0x01000000)}, 1, 5));
    EXPECT_TRUE(n.verify(direct));
    ASSERT_TRUE(n.floors.raise_floor({a, 7, SubnetId(0)}, 1, 6));
    EXPECT_EQ(n.error(direct), AK::Revoked);
    EXPECT_EQ(n.floors.max_floor(a, 7, SubnetId(0x01020304)), 6u);
  }
  {
    Node n;  // floor 5 on the parent of the grant's scope
    ASSERT_TRUE(n.floors.raise_floor({a, 7, SubnetId(0x01020000)}, 1, 5));
    EXPECT_EQ(n.error(delegated), AK::Revoked);
  }
  {
    Node n;
    ASSERT_TRUE(n.floors.raise_floor({a, 7, SubnetId(0x01020000)}, 1, 4));
    EXPECT_TRUE(n.verify(delegated));
    ASSERT_TRUE(n.floors.raise_floor({a, 8, SubnetId(0)}, 1, 100));  // another topology epoch
    EXPECT_TRUE(n.verify(delegated));
    ASSERT_TRUE(n.floors.raise_floor({a, 7, SubnetId(0x01000000)}, 2, 4));  // revokes the issuer grant (gen 3)
    EXPECT_EQ(n.error(delegated), AK::Revoked);
  }
  {
    Node n;
    (void)n.floors.bump_auth_epoch(a);
    (void)n.floors.bump_auth_epoch(a);
    EXPECT_EQ(n.verify(delegated)->auth_epoch, 2u);
  }
}

TEST(SubnetCredentialSet, ScopeAgainstAttachmentSubnet) {
  const auto relay = decode_hex(fx::kDirectHex);       // 1.2 without MEMBER
  const auto member = decode_hex(fx::kDelegatedHex);   // 1.2.3 with MEMBER
  const auto global = decode_hex(fx::kDirectGlobalMemberHex);
  struct Case {
    const SubnetCredentialSet* set;
    uint32_t attachment;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {&relay, 0x01000000, true},  // the scope lies within the node's subnet
           {&relay, 0x01020300, true},  // the node's subnet lies within the scope
           {&relay, 0x02000000, false},
           {&relay, 0, true},
           {&relay, 0x01030000, false},
           {&member, 0, false},
           {&member, 0x01020000, false},
           {&member, 0x01020309, true},
           {&global, 0x05060708, true},
       }) {
    Node n;
    n.attachment = SubnetId(c.attachment);
    auto r = n.verify(*c.set);
    if (c.ok) {
      EXPECT_TRUE(r) << SubnetId(c.attachment) << " " << r.error();
    } else {
      ASSERT_FALSE(r) << SubnetId(c.attachment);
      EXPECT_EQ(r.error().kind, AK::ScopeNotAncestor) << SubnetId(c.attachment);
    }
  }
}

VerifiedGatewayContext ctx(uint32_t scope, SubnetRights rights, uint64_t expiry) {
  VerifiedGatewayContext c;
  c.authority.fill(0xA1);
  c.scope = SubnetId(scope);
  c.rights = rights;
  c.expiry = expiry;
  c.topology_epoch = 7;
  c.auth_epoch = 2;
  return c;
}

TEST(VerifiedGatewayContextSet, Merge) {
  auto set = VerifiedGatewayContextSet::from_contexts(std::vector{
      ctx(0x01020000, 0x02, 500), ctx(0x01000000, 0x01, 900), ctx(0x01020000, 0x04, 300)});
  ASSERT_TRUE(set);
  ASSERT_EQ(set->contexts().size(), 2u);
  EXPECT_EQ(set->contexts()[0].rights, 0x06);
  EXPECT_EQ(set->contexts()[0].expiry, 300u);
  EXPECT_EQ(set->expiry(), 300u);
  EXPECT_EQ(set->auth_epoch(), 2u);
  EXPECT_EQ(set->topology_epoch(), 7u);
  ASSERT_EQ(set->index().entries().size(), 2u);
  EXPECT_EQ(set->index().entries()[0].first, SubnetId(0x01000000));  // sorted by scope
  EXPECT_EQ(set->index().find(SubnetId(0x01020000)), 0x06);
  EXPECT_FALSE(set->index().find(SubnetId(0x01030000)));

  auto other = ctx(1, 1, 1);
  other.authority.fill(0xB2);
  EXPECT_EQ(VerifiedGatewayContextSet::from_contexts(std::vector{ctx(2, 1, 1), other}).error().kind,
            AK::WrongAuthority);
  auto epoch = ctx(1, 1, 1);
  epoch.topology_epoch = 8;
  EXPECT_EQ(VerifiedGatewayContextSet::from_contexts(std::vector{ctx(2, 1, 1), epoch}).error().kind,
            AK::MixedGatewayEpochs);
  auto auth_epoch = ctx(2, 1, 1);
  auth_epoch.auth_epoch = 3;
  EXPECT_EQ(VerifiedGatewayContextSet::from_contexts(std::vector{ctx(2, 1, 1), auth_epoch}).error().kind,
            AK::MixedGatewayEpochs);

  std::vector<VerifiedGatewayContext> many;
  for (uint32_t i = 1; i <= 32; ++i) many.push_back(ctx(i << 24, 0x02, 100));
  many.push_back(ctx(1u << 24, 0x04, 50));  // an existing scope does not count
  EXPECT_TRUE(VerifiedGatewayContextSet::from_contexts(many));
  many.push_back(ctx(33u << 24, 0x02, 100));
  EXPECT_EQ(VerifiedGatewayContextSet::from_contexts(many).error().kind, AK::TooManyGatewayContexts);
}

TEST(SubnetCredentialSet, HostileInputNeverReadsOutOfBounds) {
  std::mt19937 rng(20261216);
  const std::vector<std::vector<uint8_t>> seeds{fx::bytes(fx::kDirectHex), fx::bytes(fx::kDelegatedHex)};
  Node n;
  for (int i = 0; i < 3000; ++i) {
    auto b = seeds[i % 2];
    switch (rng() % 3) {
      case 0: b.resize(rng() % (b.size() + 8), static_cast<uint8_t>(rng())); break;
      default:
        for (int k = 0, m = 1 + rng() % 4; k < m; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    }
    auto set = SubnetCredentialSet::decode(b);
    if (!set) continue;
    EXPECT_TRUE(std::ranges::equal(set->bytes(), b));
    (void)n.verify(*set);  // only that it does not misbehave
  }
}

}  // namespace
}  // namespace zav::zura
