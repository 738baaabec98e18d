#include <gtest/gtest.h>

#include <functional>

#include "org_fixture.h"
#include "zura/org/admission.h"

namespace zav::zura::org {
namespace {

using namespace org_fixture;
using D = AdmissionDenied;

constexpr uint64_t kSec = 1'000'000'000;

// One call as the provider sees it: a Granted service "zrpc:echo" on node
// 04.. owned by org B, called by member 02.. of org A; the clock stands 30 s
// before the proof deadline.
struct Call {
  Documents docs;
  OrgCallProof proof;
  bool resign = true;
  AdmissionContext ctx;
  OrgRevocationState floors;
  ClockSample clock;
  std::vector<std::vector<uint8_t>> headers;
  bool authority_current = true;
  bool policy = true;
  bool no_header = false;

  Call() {
    ctx.provider_org = Keys::id(docs.keys.org_b);
    ctx.capability = docs.capability;
    ctx.request_digest.fill(0x44);
    ctx.call_id = 42;
    ctx.caller = docs.keys.member.entity_id();
    ctx.provider = docs.keys.provider.entity_id();
    ctx.mode = static_cast<uint8_t>(AdmissionMode::Granted);
    clock.wall_ns = (kNb + 30) * kSec;
    clock.monotonic = ClockSample::Instant(std::chrono::seconds(1000));
    proof = docs.proof(true);
  }
  void same_org() {
    ctx.mode = static_cast<uint8_t>(AdmissionMode::SameOrg);
    ctx.provider_org = Keys::id(docs.keys.org_a);
    proof.capability_grant.reset();
  }
  AdmissionResult run(AdmissionReplayGuard& guard) {
    ctx.revocation = &floors;
    if (resign) {
      proof.signature = proof.binding_for_verify(ctx.provider_org, ctx.provider, ctx.call_id, ctx.capability,
                                                 ctx.request_digest)
                            .sign(docs.keys.member);
    }
    if (headers.empty() && !no_header) headers.push_back(proof.encode());
    std::vector<std::span<const uint8_t>> views(headers.begin(), headers.end());
    return verify_org_admission(ctx, views, guard, clock, [&] { return authority_current; },
                                [&](const OrgCallProof&) { return policy; });
  }
};

std::unique_ptr<AdmissionReplayGuard> fresh_guard(AdmissionReplayConfig c = {}) {
  return std::move(*AdmissionReplayGuard::create(c));
}

std::string outcome(const AdmissionResult& r) {
  if (std::holds_alternative<AdmittedCaller>(r)) return "Admitted";
  return std::string(debug_name(std::get<AdmissionDenied>(r)));
}

void regrant(Call& c, const std::function<void(OrgCapabilityGrant&)>& edit) {
  edit(*c.proof.capability_grant);
  c.proof.capability_grant->signature = c.docs.keys.org_b.sign(c.proof.capability_grant->signing_input());
}

TEST(OrgAdmission, EveryCheckInOrder) {
  struct Row {
    const char* want;
    std::function<void(Call&)> setup;
  };
  const Row rows[] = {
      {"Admitted", [](Call&) {}},
      {"Admitted", [](Call& c) { c.same_org(); }},
      {"NotOrgProtected", [](Call& c) { c.ctx.mode = 0; }},
      {"MissingHeader", [](Call& c) { c.no_header = true; }},
      {"MultipleHeaders", [](Call& c) { c.headers = {c.proof.encode(), c.proof.encode()}; }},
      {"MalformedProof", [](Call& c) { c.headers = {std::vector<uint8_t>(1025, 0)}; }},
      {"MalformedProof", [](Call& c) { c.headers = {std::vector<uint8_t>(10, 0)}; }},
      {"StreamingUnsupported", [](Call& c) { c.ctx.unary = false; }},
      {"MemberBindingMismatch", [](Call& c) { c.ctx.caller = c.docs.keys.provider.entity_id(); }},
      {"ActingOrgMismatch", [](Call& c) { c.proof.dispatcher_grant.org_id = Keys::id(c.docs.keys.org_b); }},
      {"GranteeMismatch", [](Call& c) { c.same_org(); c.ctx.provider_org = Keys::id(c.docs.keys.org_b); }},
      {"UnexpectedCapabilityGrant", [](Call& c) { c.same_org(); c.proof.capability_grant = c.docs.grant; }},
      {"MissingCapabilityGrant", [](Call& c) { c.proof.capability_grant.reset(); }},
      {"ForeignIssuer", [](Call& c) { c.ctx.provider_org = Keys::id(c.docs.keys.org_a); }},
      {"GranteeMismatch", [](Call& c) { regrant(c, [](auto& g) { g.grantee_org.bytes[0] ^= 1; }); }},
      {"InsufficientRights", [](Call& c) { regrant(c, [](auto& g) { g.rights = kRightDiscover; }); }},
      {"CapabilityMismatch", [](Call& c) { regrant(c, [](auto& g) { g.capability.bytes[0] ^= 1; }); }},
      {"TargetNotCovered", [](Call& c) { regrant(c, [&](auto& g) { g.target = GrantTargetNode{c.ctx.caller}; }); }},
      {"Admitted",
       [](Call& c) { regrant(c, [&](auto& g) { g.target = GrantTargetAnyNodeOwnedBy{c.ctx.provider_org}; }); }},
      {"DispatcherGrantScope",
       [](Call& c) { c.proof.dispatcher_grant.scope = DispatcherScopeCapability{CapabilityAuthorityId::for_tag("x")}; }},
      {"DispatcherGrantScope", [](Call& c) { c.proof.dispatcher_grant.dispatcher = c.ctx.provider; }},
      {"MembershipInvalid", [](Call& c) { c.proof.membership.nonce ^= 1; }},
      {"MembershipInvalid", [](Call& c) { c.ctx.skew = 301; }},
      {"MembershipRevoked",
       [](Call& c) {
         c.floors = OrgRevocationState({{FloorKey{c.proof.membership.org_id, c.proof.membership.member}, 8}});
       }},
      {"Admitted",
       [](Call& c) {
         c.floors = OrgRevocationState({{FloorKey{c.proof.membership.org_id, c.proof.membership.member}, 7}});
       }},
      {"DispatcherGrantInvalid", [](Call& c) { c.proof.dispatcher_grant.nonce ^= 1; }},
      {"CapabilityGrantInvalid", [](Call& c) { c.proof.capability_grant->nonce ^= 1; }},
      {"ProofExpired", [](Call& c) { c.clock.wall_ns = c.proof.deadline_ns; }},
      {"Admitted", [](Call& c) { c.clock.wall_ns = c.proof.deadline_ns - 1; }},
      {"ProofExpired", [](Call& c) { c.clock.wall_ns = c.proof.deadline_ns - 30 * kSec - 1; }},
      {"Admitted", [](Call& c) { c.ctx.skew = 300; c.clock.wall_ns = c.proof.deadline_ns + 299 * kSec; }},
      {"BindingInvalid", [](Call& c) { c.resign = false; c.ctx.request_digest[0] ^= 1; }},
      {"BindingInvalid", [](Call& c) { c.resign = false; c.ctx.call_id = 43; }},
      {"AuthorityChanged", [](Call& c) { c.authority_current = false; }},
      {"ProviderPolicyRejected", [](Call& c) { c.policy = false; }},
  };
  for (const auto& row : rows) {
    Call c;
    row.setup(c);
    auto guard = fresh_guard();
    const std::string got = outcome(c.run(*guard));
    EXPECT_EQ(got, row.want) << "row " << (&row - rows);
  }
}

TEST(OrgAdmission, ReplayAndCapacityReasons) {
  auto guard = fresh_guard({4, 2, 2, 1});
  Call first;
  auto r = first.run(*guard);
  ASSERT_EQ(outcome(r), "Admitted");
  const auto& who = std::get<AdmittedCaller>(r);
  EXPECT_EQ(who.entity, first.ctx.caller);
  EXPECT_EQ(who.acting_org, Keys::id(first.docs.keys.org_a));
  EXPECT_FALSE(who.is_same_org());
  Call again;
  EXPECT_EQ(outcome(again.run(*guard)), "Replay");
  Call collide;
  collide.proof.deadline_ns -= kSec;
  EXPECT_EQ(outcome(collide.run(*guard)), "CallIdCollision");
  Call org_full;
  org_full.ctx.call_id = 7;
  EXPECT_EQ(outcome(org_full.run(*guard)), "PerOrganizationReplayCapacity");

  // A policy refusal keeps the replay entry.
  auto g2 = fresh_guard();
  Call refused;
  refused.policy = false;
  EXPECT_EQ(outcome(refused.run(*g2)), "ProviderPolicyRejected");
  Call retry;
  EXPECT_EQ(outcome(retry.run(*g2)), "Replay");
}

TEST(OrgAdmission, CoarseReasons) {
  for (size_t i = 0; i < kAdmissionDeniedCount; ++i) {
    const auto d = static_cast<AdmissionDenied>(i);
    const auto c = coarse(d);
    const bool unavailable = d == D::ProviderAuthorityUnavailable || d == D::AuthorityChanged ||
                             d == D::ReplayCapacity || d == D::PerCallerReplayCapacity ||
                             d == D::PerOrganizationReplayCapacity || d == D::ExternalPoolReplayCapacity;
    const auto want = unavailable                      ? CoarseAdmissionReason::Unavailable
                      : d == D::StreamingUnsupported ? CoarseAdmissionReason::NotSupported
                                                     : CoarseAdmissionReason::Denied;
    EXPECT_EQ(c, want) << debug_name(d);
  }
  EXPECT_EQ(debug_name(D::ProviderPolicyRejected), "ProviderPolicyRejected");
  EXPECT_EQ(debug_name(CoarseAdmissionReason::NotSupported), "NotSupported");
  EXPECT_EQ(static_cast<int>(CoarseAdmissionReason::Unavailable), 2);
}

}  // namespace
}  // namespace zav::zura::org
