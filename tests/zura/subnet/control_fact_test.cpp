#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/byte_io.h"
#include "base/clock.h"
#include "fixtures.h"
#include "zura/subnet/control_fact.h"
#include "zura/subnet/control_fact_wire.h"
#include "zura/subnet/subnet_admission.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::zura {
namespace {

namespace fx = fixtures;
namespace w = control_fact_wire;
using AK = SubnetAuthErrorKind;
using CK = ControlFactKind;

// A node trusting authority A (roots 1 and 2) and authority B (whose root
// is the delegated issuer's key), its clock at kT0.
class ControlFacts : public ::testing::Test {
 protected:
  ControlFacts() : clock_(std::chrono::seconds(fx::kT0)), override_(clock_) {
    authorities_.push_back({{fx::key(fx::kRoot1Hex), fx::key(fx::kRoot2Hex)}, a_, 3600});
    SubnetAuthorityConfig b{{fx::key(fx::kIssuerKeyHex)}, SubnetKey{}, 3600};
    b.authority.fill(0xBB);
    authorities_.push_back(b);
  }

  base::Result<ControlFactOutcome, SubnetAuthError> apply(const std::vector<uint8_t>& fact) {
    return apply_subnet_control_fact_with(fact, authorities_, store_, floors_, contexts_);
  }
  base::Result<ControlFactOutcome, SubnetAuthError> apply(std::string_view hex) {
    return apply(fx::bytes(hex));
  }
  AK error(const std::vector<uint8_t>& fact) {
    auto r = apply(fact);
    EXPECT_FALSE(r);
    return r ? AK::ClockSkewTooLarge : r.error().kind;
  }
  void at(int64_t offset) { clock_.set_wall(std::chrono::seconds(int64_t(fx::kT0) + offset)); }

  base::ManualClock clock_;
  base::ClockOverride override_;
  const SubnetKey a_ = fx::key(fx::kAuthorityAHex);
  std::vector<SubnetAuthorityConfig> authorities_;
  SubnetControlStore store_;
  SubnetFloorRegistry floors_;
  SubnetContextStore contexts_;
};

std::vector<uint8_t> with(std::vector<uint8_t> b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}
std::vector<uint8_t> resized(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}

TEST_F(ControlFacts, FormIsCheckedFirst) {
  const auto desc = fx::bytes(fx::kDescriptorSeq1Hex);
  const auto policy = fx::bytes(fx::kPolicyHex);
  ASSERT_EQ(desc.size(), w::kDescriptorSize);
  ASSERT_EQ(policy.size(), w::export_policy_size(2));
  auto policy_n = [&](uint8_t n, size_t len) { return resized(with(policy, w::kPolicyCount, n), len); };
  for (const auto& bad : std::vector<std::vector<uint8_t>>{
           {}, resized(desc, 153), resized(desc, 155), with(desc, w::kVersionAt, 2),
           with(desc, 0, 0), with(desc, 0, 5), with(desc, 0, 2), with(desc, 0, 4),
           policy_n(17, w::export_policy_size(17)), policy_n(2, 180), resized(policy, 162),
           with(policy, w::kVersionAt, 0)})
    EXPECT_EQ(error(bad), AK::InvalidFormat) << bad.size();
  // n = 16 at 291 bytes passes the form checks; its window, moved into the
  // zero padding, is what fails next.
  EXPECT_EQ(error(policy_n(16, 291)), AK::InvalidValidityWindow);
  // Equal window ends are refused before the signature is looked at.
  auto ad = fx::bytes(fx::kGatewayAdHex);
  std::copy_n(ad.begin() + w::kAdNotBefore, 8, ad.begin() + w::kAdNotAfter);
  EXPECT_EQ(error(ad), AK::InvalidValidityWindow);
}

TEST_F(ControlFacts, AuthorityIssuerAndSignature) {
  auto desc = fx::bytes(fx::kDescriptorSeq1Hex);
  auto unknown = desc;
  unknown[w::kAuthority] ^= 1;
  EXPECT_EQ(error(unknown), AK::UnknownAuthority);
  // Signed with B's root but naming A.
  auto foreign = desc;
  const auto b_root = fx::key(fx::kIssuerKeyHex);
  std::copy(b_root.begin(), b_root.end(), foreign.begin() + w::kIssuer);
  EXPECT_EQ(error(foreign), AK::IssuerNotAuthorized);
  auto tampered = with(desc, w::kDescExtra, desc[w::kDescExtra] ^ 1);
  EXPECT_EQ(error(tampered), AK::InvalidSignature);
  authorities_[0].roots.clear();
  EXPECT_EQ(error(desc), AK::UnknownAuthority);
}

TEST_F(ControlFacts, DescriptorsAreMonotonicPerKey) {
  EXPECT_EQ(*apply(fx::kDescriptorSeq1Hex), (ControlFactOutcome{CK::Descriptor, true}));
  EXPECT_EQ(*apply(fx::kDescriptorSeq1Hex), (ControlFactOutcome{CK::Descriptor, false}));
  EXPECT_EQ(*apply(fx::kDescriptorSeq2Hex), (ControlFactOutcome{CK::Descriptor, true}));
  EXPECT_EQ(*apply(fx::kDescriptorSeq1Hex), (ControlFactOutcome{CK::Descriptor, false}));
  const ControlFactKey key{a_, 7, SubnetId(0x01020000)};
  auto stored = store_.descriptor(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sequence, 2u);
  EXPECT_EQ(stored->extra, 0xABCDu);
  EXPECT_EQ(stored->head.issuer, fx::key(fx::kRoot1Hex));
  const auto seq2 = fx::bytes(fx::kDescriptorSeq2Hex);
  EXPECT_TRUE(std::ranges::equal(stored->signature, std::span(seq2).last(64)));
  // Another topology epoch is another key.
  EXPECT_EQ(*apply(fx::kDescriptorSeq1Epoch8Hex), (ControlFactOutcome{CK::Descriptor, true}));
  EXPECT_EQ(store_.descriptor({a_, 8, SubnetId(0x01020000)})->sequence, 1u);
  EXPECT_EQ(store_.descriptor(key)->sequence, 2u);
  EXPECT_EQ(control_fact_kind_text(CK::Descriptor), "descriptor");
  EXPECT_EQ(control_fact_kind_text(CK::GatewayAdvertisement), "gateway_advertisement");
  EXPECT_EQ(control_fact_kind_text(CK::ExportPolicy), "export_policy");
  EXPECT_EQ(control_fact_kind_text(CK::RevocationFloor), "revocation_floor");
}

TEST_F(ControlFacts, WindowedFactsAndSkew) {
  // The advertisement is valid on [kT0, kT0 + 3600).
  struct Case {
    int64_t offset;
    std::optional<AK> error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {-100, AK::NotYetValid}, {-61, AK::NotYetValid}, {-60, std::nullopt},
           {3600 + 59, std::nullopt}, {3600 + 60, AK::Expired}}) {
    at(c.offset);
    SubnetControlStore fresh;
    auto r = apply_subnet_control_fact_with(fx::bytes(fx::kGatewayAdHex), authorities_, fresh,
                                            floors_, contexts_);
    if (c.error) {
      ASSERT_FALSE(r) << c.offset;
      EXPECT_EQ(r.error().kind, *c.error) << c.offset;
    } else {
      ASSERT_TRUE(r) << c.offset << " " << r.error();
      EXPECT_EQ(*r, (ControlFactOutcome{CK::GatewayAdvertisement, true})) << c.offset;
    }
  }
  at(0);
  ASSERT_TRUE(apply(fx::kGatewayAdHex));
  auto ad = store_.gateway_advertisement({a_, 7, SubnetId(0x01020000)});
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->advertised_key[31], 31);
  EXPECT_EQ(ad->extra, 9u);
  EXPECT_EQ(ad->sequence, 1u);
  EXPECT_EQ(*apply(fx::kPolicyHex), (ControlFactOutcome{CK::ExportPolicy, true}));
  auto policy = store_.export_policy({a_, 7, SubnetId(0x01020000)});
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->entries, (std::vector<uint64_t>{0x1111, 0x2222}));
  EXPECT_EQ(policy->not_after, fx::kT0 + 3600);
  // Descriptors and floors carry no window: any clock will do.
  at(-int64_t(fx::kT0));
  EXPECT_TRUE(apply(fx::kDescriptorSeq1Hex));
}

VerifiedSubnetContext session_ctx(const SubnetKey& authority, uint64_t epoch) {
  VerifiedSubnetContext c;
  c.authority = authority;
  c.auth_epoch = epoch;
  c.expiry = UINT64_MAX;
  return c;
}

TEST_F(ControlFacts, FloorRaiseMovesTheEpochAndEvictsStaleContexts) {
  SubnetKey other;
  other.fill(0xBB);
  contexts_.insert(1, session_ctx(a_, 0));
  contexts_.insert(2, session_ctx(other, 0));
  const FloorKey key{a_, 7, SubnetId(0x01000000)};

  EXPECT_EQ(*apply(fx::kFloorSeq1Value0Hex), (ControlFactOutcome{CK::RevocationFloor, false}));
  EXPECT_EQ(floors_.entry(key), (FloorEntry{1, 0}));
  EXPECT_EQ(floors_.auth_epoch(a_), 0u);
  EXPECT_EQ(contexts_.size(), 2u);

  EXPECT_EQ(*apply(fx::kFloorSeq5Value3Hex), (ControlFactOutcome{CK::RevocationFloor, true}));
  EXPECT_EQ(floors_.auth_epoch(a_), 1u);
  EXPECT_FALSE(contexts_.get_for_session(1, 0));
  EXPECT_TRUE(contexts_.get_for_session(2, 0));  // another authority's context stays
  contexts_.insert(3, session_ctx(a_, 1));        // verified after the raise

  EXPECT_FALSE(apply(fx::kFloorSeq6Value3Hex)->applied);  // newer, but not higher
  EXPECT_FALSE(apply(fx::kFloorSeq4Value9Hex)->applied);  // higher, but older
  EXPECT_EQ(floors_.entry(key), (FloorEntry{5, 3}));
  EXPECT_EQ(floors_.auth_epoch(a_), 1u);
  EXPECT_TRUE(contexts_.get_for_session(3, 0));

  EXPECT_TRUE(apply(fx::kFloorSeq7Value9Hex)->applied);
  EXPECT_EQ(floors_.entry(key), (FloorEntry{7, 9}));
  EXPECT_EQ(floors_.auth_epoch(a_), 2u);
  EXPECT_FALSE(contexts_.get_for_session(3, 0));
  EXPECT_TRUE(contexts_.get_for_session(2, 0));
  EXPECT_EQ(floors_.max_floor(a_, 7, SubnetId(0x01020304)), 9u);
  EXPECT_EQ(floors_.max_floor(a_, 7, SubnetId(0x02000000)), 0u);
}

TEST_F(ControlFacts, ConcurrentVersionsKeepTheGreatestSequence) {
  const std::vector<std::string_view> facts{fx::kDescriptorSeq1Hex, fx::kDescriptorSeq2Hex,
                                            fx::kFloorSeq5Value3Hex, fx::kFloorSeq7Value9Hex,
                                            fx::kFloorSeq6Value3Hex};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        (void)apply(facts[(t + i) % facts.size()]);
        contexts_.insert(100 + t, session_ctx(a_, floors_.auth_epoch(a_)));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_.descriptor({a_, 7, SubnetId(0x01020000)})->sequence, 2u);
  EXPECT_EQ(floors_.entry({a_, 7, SubnetId(0x01000000)}), (FloorEntry{7, 9}));
  // Floor 9 first leaves nothing for floor 3 to raise; floor 3 first makes two raises.
  EXPECT_GE(floors_.auth_epoch(a_), 1u);
  EXPECT_LE(floors_.auth_epoch(a_), 2u);
}

TEST_F(ControlFacts, HostileInputIsRefusedCleanly) {
  std::mt19937 rng(4112);
  const std::vector<std::vector<uint8_t>> seeds{
      fx::bytes(fx::kDescriptorSeq1Hex), fx::bytes(fx::kGatewayAdHex), fx::bytes(fx::kPolicyHex),
      fx::bytes(fx::kFloorSeq7Value9Hex)};
  for (int i = 0; i < 3000; ++i) {
    auto b = seeds[i % seeds.size()];
    if (rng() % 3 == 0) b.resize(rng() % (b.size() + 16), static_cast<uint8_t>(rng()));
    else
      for (int k = 0, m = 1 + rng() % 3; k < m && !b.empty(); ++k)
        b[rng() % std::min<size_t>(b.size(), 80)] = static_cast<uint8_t>(rng());
    (void)apply(b);
  }
}

}  // namespace
}  // namespace zav::zura
