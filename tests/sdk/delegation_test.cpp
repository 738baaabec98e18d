// SDK identities and delegation chains with real tokens, on a stepped
// wall clock.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "sdk/delegation.h"

namespace zav::sdk {
namespace {

using zura::EntityKeypair;
using zura::TokenErrorKind;

constexpr int64_t kStart = 1'700'000'000;

class DelegationTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{std::chrono::seconds(kStart)};
  base::ClockOverride guard_{clock_};
  Identity root_ = Identity::from_keypair(EntityKeypair::generate());
  EntityKeypair device_ = EntityKeypair::generate();
  zura::RevocationRegistry registry_;

  void at(int64_t secs) { clock_.set_wall(std::chrono::seconds(secs)); }
  DelegationChain device_chain(uint64_t ttl = 3600, uint8_t depth = 4) {
    auto c = DelegationChain::derive_device(root_, device_.entity_id(), ttl, depth);
    EXPECT_TRUE(c) << c.error().to_string();
    return *c;
  }
  std::string verdict(const DelegationChain& c, const zura::EntityId& presenter, const zura::EntityId& root,
                      uint64_t skew = 0) {
    auto r = DelegationChain::verify(c, presenter, root, registry_, skew);
    return r ? "ok" : r.error().to_string();
  }
};

TEST_F(DelegationTest, SeedsAreExactly32Bytes) {
  const std::vector<uint8_t> s31(31, 1), s32(32, 1), s33(33, 1);
  EXPECT_EQ(Identity::from_bytes(s31).error().kind, TokenErrorKind::InvalidFormat);
  EXPECT_EQ(Identity::from_bytes(s33).error().kind, TokenErrorKind::InvalidFormat);
  auto id = Identity::from_bytes(s32);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->issuer_generation(), 0u);
  EXPECT_EQ(id->entity_id(), EntityKeypair::from_bytes(std::span<const uint8_t, 32>(s32.data(), 32)).entity_id());
}

TEST_F(DelegationTest, DeviceChainsCarryTheGatewayGrant) {
  const std::vector<std::pair<uint64_t, std::string>> ttls = {
      {31'536'000, "ok"},
      {31'536'001, "token TTL exceeds the maximum of 31536000 seconds"},
      {0, "token TTL must be > 0 seconds"},
  };
  for (const auto& [ttl, text] : ttls) {
    auto c = DelegationChain::derive_device(root_, device_.entity_id(), ttl, 3);
    EXPECT_EQ(c ? "ok" : c.error().to_string(), text) << ttl;
  }
  const DelegationChain c = device_chain(3600, 3);
  ASSERT_EQ(c.tokens().size(), 1u);
  const auto& t = c.tokens()[0];
  EXPECT_EQ(t.issuer(), root_.entity_id());
  EXPECT_EQ(t.subject(), device_.entity_id());
  EXPECT_EQ(t.scope(), 0x0Au);
  EXPECT_EQ(t.delegation_depth(), 3);
  EXPECT_EQ(t.not_before(), static_cast<uint64_t>(kStart));
  EXPECT_EQ(c.expires_at(), static_cast<uint64_t>(kStart + 3600));
  auto back = DelegationChain::from_bytes(c.to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  auto ro = Identity::from_keypair(EntityKeypair::public_only(root_.entity_id()));
  EXPECT_EQ(DelegationChain::derive_device(ro, device_.entity_id(), 60, 1).error().to_string(),
            "signer keypair is public-only");
}

TEST_F(DelegationTest, VerificationTable) {
  const DelegationChain c = device_chain(3600);
  const auto other = EntityKeypair::generate().entity_id();
  struct Row {
    const char* what;
    int64_t now;
    zura::EntityId presenter, root;
    uint64_t skew;
    std::string verdict;
  };
  const auto d = device_.entity_id();
  const auto r = root_.entity_id();
  const std::vector<Row> rows = {
      {"device under its root", kStart, d, r, 0, "ok"},
      {"presented by the root", kStart, r, r, 0, "not authorized"},
      {"another root", kStart, d, other, 0, "not authorized"},
      {"10 s before it starts, strict", kStart - 10, d, r, 0, "token not yet valid"},
      {"10 s before it starts, skew 30", kStart - 10, d, r, 30, "ok"},
      {"at not_after, strict", kStart + 3600, d, r, 0, "token expired"},
      {"expired 10 s ago, strict", kStart + 3610, d, r, 0, "token expired"},
      {"expired 10 s ago, skew 30", kStart + 3610, d, r, 30, "ok"},
      {"expired 30 s ago, skew 30", kStart + 3630, d, r, 30, "token expired"},
  };
  for (const auto& row : rows) {
    at(row.now);
    EXPECT_EQ(verdict(c, row.presenter, row.root, row.skew), row.verdict) << row.what;
  }
}

TEST_F(DelegationTest, AFloorAboveTheRootsGenerationRevokes) {
  const DelegationChain c = device_chain();
  registry_.revoke_below(root_.entity_id(), 0);
  EXPECT_EQ(verdict(c, device_.entity_id(), root_.entity_id()), "ok") << "a floor equal to the generation";
  registry_.revoke_below(root_.entity_id(), 1);
  EXPECT_EQ(verdict(c, device_.entity_id(), root_.entity_id()), "token chain link is revoked");
  const Identity later = root_.with_generation(1);
  auto fresh = DelegationChain::derive_device(later, device_.entity_id(), 60, 1);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(verdict(*fresh, device_.entity_id(), root_.entity_id()), "ok") << "issued at the raised generation";
}

TEST_F(DelegationTest, ASubagentWithoutDelegateVerifiesButCannotExtend) {
  const DelegationChain c = device_chain(3600, 4);
  const auto sub = EntityKeypair::generate();
  auto link = zura::PermissionToken::delegate_with_generation(c.tokens()[0], device_, 0, sub.entity_id(),
                                                             zura::kScopeSubscribe);
  ASSERT_TRUE(link);
  std::vector<uint8_t> two = {2};
  for (const auto& t : {c.tokens()[0], *link}) {
    const auto b = t.to_bytes();
    two.insert(two.end(), b.begin(), b.end());
  }
  auto extended = DelegationChain::from_bytes(two);
  ASSERT_TRUE(extended);
  EXPECT_EQ(verdict(*extended, sub.entity_id(), root_.entity_id()), "ok");

  const auto deeper = EntityKeypair::generate();
  auto below = zura::PermissionToken::delegate_with_generation(*link, sub, 0, deeper.entity_id(),
                                                              zura::kScopeSubscribe);
  if (below) {
    std::vector<uint8_t> three = {3};
    for (const auto& t : {c.tokens()[0], *link, *below}) {
      const auto b = t.to_bytes();
      three.insert(three.end(), b.begin(), b.end());
    }
    auto chain3 = DelegationChain::from_bytes(three);
    ASSERT_TRUE(chain3);
    EXPECT_EQ(verdict(*chain3, deeper.entity_id(), root_.entity_id()), "delegation not allowed by scope");
  } else {
    EXPECT_EQ(below.error().kind, TokenErrorKind::DelegationNotAllowed);
  }
}

TEST_F(DelegationTest, ATokenOnAnotherChannelNeverVerifies) {
  auto other = zura::ChannelName::create("some.other.channel");
  ASSERT_TRUE(other);
  auto t = root_.try_issue_token(device_.entity_id(), *other, 60, 1);
  ASSERT_TRUE(t);
  const DelegationChain c = DelegationChain::from_token_chain(zura::TokenChain::single(*t));
  EXPECT_EQ(verdict(c, device_.entity_id(), root_.entity_id(), 300), "not authorized");
}

}  // namespace
}  // namespace zav::sdk
