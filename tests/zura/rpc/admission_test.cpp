// Org-protected calls as far as the RPC side goes alone: the admission
// proof and its signature, request digests, the per-frame origin check,
// admission-header removal, service registrations, refusal payloads and
// the coarse reasons.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <vector>

#include "base/blake3.h"
#include "base/byte_io.h"
#include "base/clock.h"
#include "base/ed25519.h"
#include "base/hex.h"
#include "support/seed.h"
#include "zura/rpc/admission_proof.h"
#include "zura/rpc/org_admission.h"
#include "zura/rpc/preflight.h"
#include "zura/rpc/registered_service.h"
#include "zura/rpc/request_digest.h"
#include "zura/rpc/rpc_wire.h"
#include "zura/rpc/subnet_export.h"

namespace zav::zura {
namespace {

using base::Bytes;

template <size_t N>
std::array<uint8_t, N> filled(uint8_t v) {
  std::array<uint8_t, N> a;
  a.fill(v);
  return a;
}

void leb128(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(b | (v ? 0x80 : 0));
  } while (v);
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

org::OrgCapabilityGrant grant_of(uint8_t v) {
  org::OrgCapabilityGrant g;
  g.grant_id = filled<32>(v);
  g.rights = org::kRightInvoke;
  g.not_after = v;
  g.signature = filled<64>(v);
  return g;
}

constexpr uint64_t kWallSecs = 1'700'000'000;
constexpr uint64_t kCallId = 0x0102030405060708;

class ProofTest : public ::testing::Test {
 protected:
  ProofTest() : clock_(std::chrono::seconds(kWallSecs)), guard_(clock_) {
    intent.acting_org = org::OrgId{filled<32>(0xA1)};
    intent.provider_org = org::OrgId{filled<32>(0xA2)};
    intent.provider = EntityId(filled<32>(0xA3));
    intent.capability = org::CapabilityAuthorityId::for_tag("zrpc:svc");
    intent.ttl_secs = 30;
    intent.signer = std::make_shared<EntityKeypair>(EntityKeypair::from_bytes(seed_));
    intent.membership_cert = *org::OrgMembershipCert::from_bytes(filled<156>(0x11));
    intent.dispatcher_grant.org_id = org::OrgId{filled<32>(0x22)};
    intent.dispatcher_grant.not_after = 0x2222;
    intent.dispatcher_grant.signature = filled<64>(0x22);
    request.service = "svc";
    request.deadline_ns = 0x1122;
    request.body = Bytes::copy_from("b");
  }

  // The digest and the binding signature built from the layouts, not
  // through the code under test.
  std::array<uint8_t, 32> expected_request_digest() const {
    std::vector<uint8_t> bytes = {3, 's', 'v', 'c', 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'b'};
    return base::blake3_derive_key("ewd-cdu-qjk-copkxrx-d6", bytes);
  }
  base::Ed25519Signature expected_signature(uint64_t deadline, bool with_grant) const {
    std::vector<uint8_t> t;
    base::ByteWriter w(t);
    w.bytes(intent.acting_org.bytes);
    w.bytes(intent.signer->entity_id().bytes());
    w.bytes(intent.provider_org.bytes);
    w.bytes(intent.provider.bytes());
    w.u64le(kCallId);
    w.bytes(intent.capability.bytes);
    w.u64le(deadline);
    w.bytes(base::blake3_hash(intent.membership_cert.to_bytes()));
    w.bytes(base::blake3_hash(intent.dispatcher_grant.to_bytes()));
    if (with_grant) w.bytes(base::blake3_hash(intent.capability_grant->to_bytes()));
    else w.zeros(32);
    w.bytes(expected_request_digest());
    EXPECT_EQ(t.size(), 304u);
    const auto hash = base::blake3_derive_key("zav-org-call-v1", t);
    return base::Ed25519Keypair::from_seed(seed_).sign(hash);
  }

  std::array<uint8_t, 32> seed_ = filled<32>(0x07);
  base::ManualClock clock_;
  base::ClockOverride guard_;
  OrgProofIntent intent;
  RpcRequestPayload request;
};

TEST_F(ProofTest, HeaderLayoutOfBothSizes) {
  const uint64_t deadline = (kWallSecs + 30) * 1'000'000'000ull;
  for (bool with_grant : {false, true}) {
    if (with_grant) intent.capability_grant = grant_of(0x33);
    auto signed_header = sign_admission_proof(intent, kCallId, request);
    ASSERT_TRUE(signed_header.has_value()) << signed_header.error().to_string();
    EXPECT_EQ(signed_header->first, "zav-org-admission");

    std::vector<uint8_t> want = {0x9C, 0x01};
    append(want, intent.membership_cert.to_bytes());
    want.insert(want.end(), {0xB9, 0x01});
    append(want, intent.dispatcher_grant.to_bytes());
    if (with_grant) {
      want.insert(want.end(), {0x01, 0xBE, 0x02});
      append(want, intent.capability_grant->to_bytes());
    } else {
      want.push_back(0x00);
    }
    leb128(want, deadline);
    want.push_back(0x40);
    append(want, expected_signature(deadline, with_grant));
    EXPECT_EQ(base::hex::encode(signed_header->second.span()), base::hex::encode(want));
    EXPECT_EQ(signed_header->second.size(), with_grant ? 740u : 420u);

    auto decoded = OrgCallProof::decode(signed_header->second.span());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->deadline_ns, deadline);
    EXPECT_EQ(decoded->capability_grant.has_value(), with_grant);
    EXPECT_EQ(Bytes(decoded->encode()), signed_header->second);
  }
}

TEST_F(ProofTest, SigningRefusals) {
  struct Row {
    const char* what;
    std::function<void(OrgProofIntent&, RpcRequestPayload&)> change;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"ttl 0", [](auto& i, auto&) { i.ttl_secs = 0; },
       "codec (Encode): org admission: proof TTL 0s out of range (1..=30)"},
      {"ttl 31", [](auto& i, auto&) { i.ttl_secs = 31; },
       "codec (Encode): org admission: proof TTL 31s out of range (1..=30)"},
      {"another service", [](auto&, auto& r) { r.service = "other"; },
       "codec (Encode): org admission: intent capability does not match the invoked service `other`"},
      {"too many headers", [](auto&, auto& r) { r.headers.assign(33, RpcHeader::text("h", "")); },
       "codec (Encode): org admission: request digest failed: length 33 exceeds limit 32 for headers"},
      {"cannot sign", [](auto& i, auto&) {
         i.signer = std::make_shared<EntityKeypair>(EntityKeypair::public_only(i.signer->entity_id()));
       },
       "codec (Encode): org admission: proof encode failed: invalid wire format"},
  };
  for (const auto& row : rows) {
    OrgProofIntent i = intent;
    RpcRequestPayload r = request;
    row.change(i, r);
    auto out = sign_admission_proof(i, kCallId, r);
    ASSERT_FALSE(out.has_value()) << row.what;
    EXPECT_EQ(out.error().to_string(), row.text) << row.what;
  }
  intent.ttl_secs = 1;
  EXPECT_TRUE(sign_admission_proof(intent, kCallId, request).has_value());
}

TEST(ProofDecode, RefusesWhatDoesNotFollowTheLayout) {
  OrgCallProof p;
  p.deadline_ns = 5;
  const Bytes good(p.encode());
  ASSERT_TRUE(OrgCallProof::decode(good.span()));
  std::vector<uint8_t> b = good.to_vec();
  b.push_back(0);
  ASSERT_TRUE(OrgCallProof::decode(b));  // bytes after the signature are not examined
  EXPECT_EQ(*OrgCallProof::decode(b), *OrgCallProof::decode(good.span()));
  EXPECT_FALSE(OrgCallProof::decode(good.slice(0, good.size() - 1).span()));
  b = good.to_vec();
  b[0] = 0x9B;  // certificate of 155 bytes
  EXPECT_FALSE(OrgCallProof::decode(b));
  b = good.to_vec();
  b[2 + 156 + 2 + 185] = 2;  // neither 0 nor 1
  EXPECT_FALSE(OrgCallProof::decode(b));
  EXPECT_FALSE(OrgCallProof::decode(std::vector<uint8_t>(1025, 0)));

  std::mt19937_64 rng(testing::test_seed());
  p.capability_grant = grant_of(0x33);
  const std::vector<Bytes> seeds = {good, Bytes(p.encode())};
  for (int round = 0; round < 5000; ++round) {
    std::vector<uint8_t> m = seeds[rng() % 2].to_vec();
    if (rng() % 2) m[rng() % m.size()] ^= uint8_t(1 + rng() % 255);
    else m.resize(rng() % m.size());
    if (auto d = OrgCallProof::decode(m)) {
      ASSERT_LE(d->encode().size(), kMaxOrgProofLen);
    }
  }
}

TEST(RequestDigest, LeavesOutOnlyTheExactAdmissionHeader) {
  RpcRequestPayload plain;
  plain.service = "svc";
  plain.headers = {RpcHeader::text("a", "1"), RpcHeader::text("b", "2")};
  RpcRequestPayload proven = plain;
  proven.headers.insert(proven.headers.begin() + 1, RpcHeader::text("zav-org-admission", "proof"));
  EXPECT_EQ(*org_request_digest(plain), *org_request_digest(proven));

  RpcRequestPayload cased = plain;
  cased.headers.push_back(RpcHeader::text("Zav-Org-Admission", "proof"));
  EXPECT_NE(*org_request_digest(plain), *org_request_digest(cased));

  RpcRequestPayload full = plain;
  full.headers.assign(32, RpcHeader::text("h", ""));
  EXPECT_TRUE(org_request_digest(full).has_value());
  full.headers.push_back(RpcHeader::text("zav-org-admission", "p"));
  EXPECT_EQ(org_request_digest(full).error().to_string(), "length 33 exceeds limit 32 for headers");

  RpcRequestPayload long_name = plain;
  long_name.service = std::string(256, 's');
  EXPECT_EQ(org_request_digest(long_name).error(), RpcCodecError::too_long(256, 255, "service"));
}

Bytes request_frame(std::string_view service, uint64_t origin, RpcHeaders headers = {},
                    std::string_view body = "") {
  RpcRequestPayload r;
  r.service = std::string(service);
  r.headers = std::move(headers);
  r.body = Bytes::copy_from(body);
  return *build_request_frame(origin, 9, 1, r);
}

TEST(OriginCheck, DropsWrongServicesAndForgedOrigins) {
  struct Row {
    const char* what;
    RpcInboundEvent event;
    bool passes;
    bool counted;
  };
  std::vector<uint8_t> zero_len = request_frame("a", 5).to_vec();
  zero_len[32] = 0;
  std::vector<uint8_t> overrun = request_frame("a", 5).to_vec();
  overrun[32] = 200;
  const std::vector<Row> rows = {
      {"own service", {request_frame("b", 5), 1, 5, 3}, true, false},
      {"other service", {request_frame("a", 5), 1, 5, 3}, false, false},
      {"name length 0", {Bytes(std::vector<uint8_t>(zero_len)), 1, 5, 3}, true, false},
      {"name overruns", {Bytes(std::vector<uint8_t>(overrun)), 1, 5, 3}, true, false},
      {"forged origin", {request_frame("b", 5), 1, 6, 3}, false, true},
      {"no sender", {request_frame("b", 5), 1, 6, 0}, true, false},
      {"cancel", {build_cancel_frame(5, 9, 1), 1, 5, 3}, true, false},
      {"too short", {build_cancel_frame(5, 9, 1).slice(0, 23), 1, 5, 3}, false, false},
  };
  for (const auto& row : rows) {
    ServiceMetricsAtomic m;
    auto h = bridge_origin_check(row.event, "b", &m);
    EXPECT_EQ(h.has_value(), row.passes) << row.what;
    EXPECT_EQ(m.origin_mismatch_total.load(), row.counted ? 1u : 0u) << row.what;
    if (h) {
      EXPECT_EQ(h->call_id, 9u) << row.what;
    }
  }
}

TEST(AdmissionHeaderRemoval, PublicRequestsLoseOnlyTheExactHeader) {
  const RpcHeaders headers = {RpcHeader::text("a", "1"), RpcHeader::text("zav-org-admission", "p1"),
                              RpcHeader::text("Zav-Org-Admission", "kept"),
                              RpcHeader::text("zav-org-admission", "p2"), RpcHeader::text("b", "2")};
  const Bytes frame = request_frame("svc", 5, headers);
  const Bytes stripped = strip_admission_header_from_frame(frame);
  EXPECT_EQ(stripped.slice(0, kRpcPrefixSize), frame.slice(0, kRpcPrefixSize));
  auto back = RpcRequestPayload::decode(stripped.slice(kRpcPrefixSize));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->headers, (RpcHeaders{RpcHeader::text("a", "1"), RpcHeader::text("Zav-Org-Admission", "kept"),
                                       RpcHeader::text("b", "2")}));

  const Bytes body_only = request_frame("svc", 5, {}, "... zav-org-admission ...");
  EXPECT_EQ(strip_admission_header_from_frame(body_only).data(), body_only.data());  // untouched
  std::vector<uint8_t> broken = frame.to_vec();
  broken.resize(broken.size() - 1);
  const Bytes undecodable(std::move(broken));
  EXPECT_EQ(strip_admission_header_from_frame(undecodable).data(), undecodable.data());
}

TEST(RegisteredServices, ProtectedModesAreNonZero) {
  auto pub = RegisteredRpcService::public_service({1}, "svc");
  EXPECT_FALSE(pub.is_protected());
  EXPECT_EQ(*pub.name, "svc");
  EXPECT_FALSE(pub.export_binding.has_value());

  auto refused = RegisteredRpcService::protected_service({2}, "svc", AdmissionMode::PublicAuthenticated,
                                                         [](const OrgCallProof&) { return true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "protected registration requires an org-protected admission mode, not PublicAuthenticated");
  EXPECT_FALSE(RegisteredRpcService::subnet_exported({3}, "svc", AdmissionMode::PublicAuthenticated, {},
                                                     [](const OrgCallProof&) { return true; }));

  SubnetExportBinding binding{filled<32>(9), SubnetId(4), 5};
  auto exported = RegisteredRpcService::subnet_exported({4}, "svc", AdmissionMode::Granted, binding,
                                                        [](const OrgCallProof&) { return true; });
  ASSERT_TRUE(exported.has_value());
  EXPECT_TRUE(exported->is_protected());
  EXPECT_EQ(exported->export_binding, binding);
  EXPECT_EQ(exported->organisation_access, 0);
  EXPECT_TRUE((*exported->provider_policy)(OrgCallProof{}));
}

TEST(CoarseReasons, EveryKindMapsToItsBucket) {
  using C = CoarseAdmissionReason;
  const std::vector<C> want = {
      C::Denied,      C::Denied,      C::Denied,      C::Denied,      C::NotSupported, C::Denied,
      C::Denied,      C::Denied,      C::Denied,      C::Denied,      C::Denied,       C::Denied,
      C::Denied,      C::Denied,      C::Denied,      C::Denied,      C::Denied,       C::Denied,
      C::Denied,      C::Denied,      C::Denied,      C::Unavailable, C::Unavailable,  C::Denied,
      C::Denied,      C::Unavailable, C::Unavailable, C::Unavailable, C::Unavailable,  C::Denied,
  };
  ASSERT_EQ(want.size(), kAdmissionDeniedKinds);
  for (size_t k = 0; k < kAdmissionDeniedKinds; ++k)
    EXPECT_EQ(coarse_reason(static_cast<AdmissionDenied>(k)), want[k]) << k;
}

TEST(CoarseReasons, WithoutAnAuthorityEveryProtectedCallIsUnavailable) {
  InstalledAuthorityAdmission none([] { return nullptr; }, *org::AdmissionReplayGuard::create({}),
                                   std::make_shared<org::AdmissionFailureLimiter>());
  auto service = RegisteredRpcService::protected_service({1}, "svc", AdmissionMode::SameOrg,
                                                         [](const OrgCallProof&) { return true; });
  ProtectedAdmission request;
  request.service = &*service;
  request.sender_node_id = 3;
  auto out = none.admit(request);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, AdmissionDenied::ProviderAuthorityUnavailable);
  EXPECT_FALSE(out.error().limited);
  const auto payload = admission_denial_payload(coarse_reason(out.error().kind));
  EXPECT_EQ(payload.status, RpcStatus::AdmissionDenied());
  EXPECT_EQ(payload.body.to_vec(), std::vector<uint8_t>{2});
  EXPECT_TRUE(payload.headers.empty());

  const auto denial = capability_denial_payload("svc");
  EXPECT_EQ(denial.status, RpcStatus::CapabilityDenied());
  EXPECT_EQ(denial.body.as_string_view(), "callee-side capability-auth gate denied zrpc:svc");
}


// The provider's subnet-export standing: a gateway state that passes, then
// each condition broken alone.
class SubnetExportTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kEpoch = 3;
  static constexpr uint64_t kExpiry = 1000;  // seconds
  const SubnetId subnet_{0x01020000};

  void install(SubnetRights rights = kSubnetRightMember | kSubnetRightCrossBoundary, uint64_t auth_epoch = 0,
               std::vector<SubnetId> boundaries = {}) {
    VerifiedGatewayContext ctx;
    ctx.authority = authority_;
    ctx.auth_epoch = auth_epoch;
    ctx.expiry = kExpiry;
    ctx.scope = subnet_;
    ctx.topology_epoch = kEpoch;
    ctx.rights = rights;
    auto set = VerifiedGatewayContextSet::from_contexts(std::vector{ctx});
    ASSERT_TRUE(set.has_value());
    gateway_.publish_gateway_member_paced(std::make_shared<const VerifiedGatewayContextSet>(std::move(*set)),
                                          [](int) {});
    gateway_.declare_boundaries(authority_, kEpoch, boundaries.empty() ? std::vector{subnet_} : boundaries);
  }
  base::Result<SubnetExportFacts, AdmissionDenied> verify(uint64_t wall_secs = kExpiry - 1,
                                                         uint32_t node_epoch = kEpoch) {
    return verify_subnet_export(gateway_, floors_, node_epoch, binding_, wall_secs * 1'000'000'000 + 999'999'999);
  }

  SubnetKey authority_ = [] {
    SubnetKey k{};
    k.fill(0xA1);
    return k;
  }();
  SubnetExportBinding binding_{authority_, subnet_, kEpoch};
  SubnetGatewayAuthority gateway_;
  SubnetFloorRegistry floors_;
};

TEST_F(SubnetExportTest, EveryConditionMustHold) {
  EXPECT_FALSE(verify().has_value()) << "nothing installed";
  install();
  auto facts = verify();
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->authority, authority_);
  EXPECT_EQ(facts->topology_epoch, kEpoch);
  EXPECT_EQ(facts->auth_epoch, 0u);

  EXPECT_EQ(verify(kExpiry).error(), AdmissionDenied::ProviderAuthorityUnavailable) << "at the expiry second";
  EXPECT_FALSE(verify(kExpiry - 1, kEpoch + 1).has_value()) << "node epoch moved";
  binding_.topology_epoch = kEpoch + 1;
  EXPECT_FALSE(verify(kExpiry - 1, kEpoch + 1).has_value()) << "binding epoch differs from the contexts";
  binding_.topology_epoch = kEpoch;
  binding_.authority[0] ^= 1;
  EXPECT_FALSE(verify().has_value()) << "another authority";
  binding_.authority = authority_;
  binding_.subnet = SubnetId(0x01030000);
  EXPECT_FALSE(verify().has_value()) << "subnet not a boundary";
  binding_.subnet = subnet_;

  install(kSubnetRightMember);
  EXPECT_FALSE(verify().has_value()) << "no cross-boundary right";
  install(kSubnetRightCrossBoundary, 0, {SubnetId(0x01030000)});
  EXPECT_FALSE(verify().has_value()) << "boundary set without the subnet";
  install();
  floors_.bump_auth_epoch(authority_);
  EXPECT_FALSE(verify().has_value()) << "authorization epoch moved on";
  install(kSubnetRightCrossBoundary, 1);
  EXPECT_TRUE(verify().has_value()) << "verified against the current epoch";
}

TEST_F(SubnetExportTest, FreshnessNoticesAnyReplacement) {
  install();
  auto facts = verify();
  ASSERT_TRUE(facts.has_value());
  EXPECT_TRUE(facts->is_current(gateway_, floors_, kEpoch));
  EXPECT_FALSE(facts->is_current(gateway_, floors_, kEpoch + 1));
  floors_.bump_auth_epoch(authority_);
  EXPECT_FALSE(facts->is_current(gateway_, floors_, kEpoch));

  install(kSubnetRightMember | kSubnetRightCrossBoundary, 1);
  auto again = verify();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->is_current(gateway_, floors_, kEpoch));
  // The same content installed anew is a replacement.
  install(kSubnetRightMember | kSubnetRightCrossBoundary, 1);
  EXPECT_FALSE(again->is_current(gateway_, floors_, kEpoch));
}

}  // namespace
}  // namespace zav::zura
