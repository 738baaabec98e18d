// Org-protected services between loopback nodes whose provider has adopted
// a real authority directory: every refusal a caller can provoke answers
// status 9 with its coarse byte while the fine reason is counted on the
// provider only; proofs are admitted once; the failure limiter holds back
// the caller that keeps failing and nobody else.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "rpc_mesh_fixture.h"
#include "zura/node/org.h"
#include "zura/node/org_authority_fixture.h"
#include "zura/node/rpc_tables.h"
#include "zura/rpc/admission_proof.h"
#include "zura/rpc/org_admission.h"
#include "zura/rpc/request_digest.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_node_port.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura::rpcnodetest {
namespace {

using testing::AuthorityDirs;
using testing::org_id_of;
using testing::org_keypair;
using testing::signed_cert;
using testing::signed_dispatcher;
using testing::signed_grant;
using testing::unix_now;
using D = AdmissionDenied;
using C = CoarseAdmissionReason;

constexpr uint64_t kSecs = 1'000'000'000;

// Sends an already framed REQUEST the way a call does and waits for its
// answer: the test picks the call id and the proof bytes.
rt::Task<std::optional<RpcResponsePayload>> raw_call_task(std::shared_ptr<ZuraNode> from, uint64_t target,
                                                          RpcRequestPayload request, uint64_t call_id) {
  auto route = from->rpc_route_or_no_route(target, request.service);
  if (!route) co_return std::nullopt;
  auto frame = build_request_frame(from->identity_origin_hash(), call_id, (*route)->request_hash, request);
  if (!frame) co_return std::nullopt;
  auto pending = from->rpc->rpc_pending;
  auto [rx, ticket] = pending->register_unary(call_id, target);
  auto sent = from->rpc_port()->try_publish_to_peer_now(target, (*route)->request_hash, (*route)->request_stream_id,
                                                        *frame, false);
  std::optional<RpcResponsePayload> out;
  if (sent && *sent && **sent == DirectSendOutcome::Delivered) {
    auto answer = co_await rt::timeout(base::Duration::from_secs(20), rx.recv());
    if (answer && *answer) out = std::move(**answer);
  }
  pending->remove(ticket);
  co_return out;
}

// What one caller presents, and how the test signs it.
struct Presented {
  org::OrgMembershipCert cert;
  org::OrgDispatcherGrant dispatcher;
  std::optional<org::OrgCapabilityGrant> grant;
  uint64_t deadline_ns = 0;
  org::OrgId provider_org;
  std::shared_ptr<const EntityKeypair> signer;
};

class OrgAdmissionTest : public RpcMeshTest {
 protected:
  void SetUp() override {
    now_ = unix_now();
    provider_org_ = org_id_of(provider_key_);
    other_org_ = org_id_of(other_key_);
  }

  // B provides under the provider org, with a floor of 5 for A there; A
  // and R call. R belongs to the provider org too.
  void adopt(const std::shared_ptr<ZuraNode>& provider) {
    const auto a = a_->keypair->entity_id();
    const auto dir = dirs_.provision(
        "provider", signed_cert(provider_key_, provider->keypair->entity_id(), 1, now_ - 60, now_ + 86400),
        {{provider_org_, a, 5}});
    auto installed = run(provider->install_node_authority(dir));
    ASSERT_TRUE(installed) << installed.error().message;
    handler_ = std::make_shared<TestHandler>();
    serve(provider, "vault", handler_, AdmissionForm::protected_form(AdmissionMode::SameOrg, nullptr));
    serve(provider, "shared", handler_, AdmissionForm::protected_form(AdmissionMode::Granted, nullptr));
    serve(provider, "picky", handler_,
          AdmissionForm::protected_form(AdmissionMode::SameOrg, [](const OrgCallProof&) { return false; }));
  }

  org::CapabilityAuthorityId capability(const std::string& service) const {
    return org::CapabilityAuthorityId::for_tag("zrpc:" + service);
  }
  // A member of the provider org calling "vault".
  Presented same_org(const std::shared_ptr<ZuraNode>& caller, const std::string& service = "vault") const {
    Presented p;
    const auto e = caller->keypair->entity_id();
    p.cert = signed_cert(provider_key_, e, 7, now_ - 60, now_ + 86400);
    p.dispatcher = signed_dispatcher(provider_key_, e, org::DispatcherScopeCapability{capability(service)},
                                     now_ - 60, now_ + 3600);
    p.deadline_ns = (now_ + 20) * kSecs;
    p.provider_org = provider_org_;
    p.signer = caller->keypair;
    return p;
  }
  // A member of the other org calling "shared" under the provider org's grant.
  Presented granted(const std::shared_ptr<ZuraNode>& caller) const {
    Presented p;
    const auto e = caller->keypair->entity_id();
    p.cert = signed_cert(other_key_, e, 7, now_ - 60, now_ + 86400);
    p.dispatcher = signed_dispatcher(other_key_, e, org::DispatcherScopeAny{}, now_ - 60, now_ + 3600);
    p.grant = signed_grant(provider_key_, other_org_, capability("shared"), org::kRightInvoke,
                           org::GrantTargetNode{b_->keypair->entity_id()}, now_ - 60, now_ + 3600);
    p.deadline_ns = (now_ + 20) * kSecs;
    p.provider_org = provider_org_;
    p.signer = caller->keypair;
    return p;
  }

  static RpcRequestPayload request(const std::string& service) {
    RpcRequestPayload r;
    r.service = service;
    r.body = bytes_of("echo:ok");
    return r;
  }
  // The proof over `r` as it stands (without its header) for `call_id`.
  base::Bytes proof(const Presented& p, const RpcRequestPayload& r, uint64_t call_id) const {
    org::OrgCallProof proof{p.cert, p.dispatcher, p.grant, p.deadline_ns, {}};
    auto digest = org_request_digest(r);
    EXPECT_TRUE(digest);
    proof.signature = proof.binding_for_verify(p.provider_org, b_->keypair->entity_id(), call_id,
                                               capability(r.service), *digest)
                          .sign(*p.signer);
    return base::Bytes(proof.encode());
  }
  std::optional<RpcResponsePayload> send(const std::shared_ptr<ZuraNode>& from, RpcRequestPayload r,
                                         uint64_t call_id) {
    return run(raw_call_task(from, b_->node_id, std::move(r), call_id));
  }
  std::optional<RpcResponsePayload> send_proved(const std::shared_ptr<ZuraNode>& from, const Presented& p,
                                                const std::string& service, uint64_t call_id) {
    auto r = request(service);
    r.headers.push_back(RpcHeader{std::string(kOrgAdmissionHeader), proof(p, r, call_id)});
    return send(from, std::move(r), call_id);
  }
  AdmissionDecisionCounts& counts() const { return *b_->org->admission_counts; }

  AuthorityDirs dirs_;
  uint64_t now_ = 0;
  base::Ed25519Keypair provider_key_ = org_keypair(0x51), other_key_ = org_keypair(0x52);
  org::OrgId provider_org_, other_org_;
  std::shared_ptr<TestHandler> handler_;
  uint64_t next_call_ = 0x7000;
};

TEST_F(OrgAdmissionTest, EveryRefusalAnswersItsCoarseByteAndKeepsItsReasonOnTheProvider) {
  build_mesh();
  adopt(b_);
  // The reply subscriptions of each service, and two admitted calls.
  for (const char* s : {"vault", "shared", "picky"}) (void)call(a_, b_->node_id, s, "echo:subscribe");
  auto ok = send_proved(a_, same_org(a_), "vault", ++next_call_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, RpcStatus::Ok());
  EXPECT_EQ(text_of(ok->body), "ok");
  ok = send_proved(a_, granted(a_), "shared", ++next_call_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, RpcStatus::Ok());
  EXPECT_EQ(counts().admitted.load(), 2u);
  ASSERT_EQ(handler_->invocations.load(), 2);

  const auto other_entity = r_ ? r_->keypair->entity_id() : EntityKeypair::generate().entity_id();
  struct Row {
    const char* what;
    D kind;
    std::string service;
    std::function<Presented()> presented;
    // Builds the request, headers included; empty: one proof of `presented`.
    std::function<RpcRequestPayload(uint64_t call_id)> custom;
  };
  const auto vault = [this] { return same_org(a_); };
  const auto shared = [this] { return granted(a_); };
  const auto with = [](std::function<Presented()> base, std::function<void(Presented&)> change) {
    return [base, change] {
      auto p = base();
      change(p);
      return p;
    };
  };
  const auto resign_cert = [this](Presented& p, const base::Ed25519Keypair& key) {
    p.cert.signature = key.sign(p.cert.signing_input());
  };
  const auto resign_dispatcher = [](Presented& p, const base::Ed25519Keypair& key) {
    p.dispatcher.signature = key.sign(p.dispatcher.signing_input());
  };
  const auto resign_grant = [](Presented& p, const base::Ed25519Keypair& key) {
    p.grant->signature = key.sign(p.grant->signing_input());
  };
  const std::vector<Row> rows = {
      {"no header", D::MissingHeader, "vault", nullptr,
       [](uint64_t) { return request("vault"); }},
      {"two headers", D::MultipleHeaders, "vault", nullptr,
       [&](uint64_t id) {
         auto r = request("vault");
         auto p = proof(vault(), r, id);
         r.headers.push_back(RpcHeader{std::string(kOrgAdmissionHeader), p});
         r.headers.push_back(RpcHeader{std::string(kOrgAdmissionHeader), p});
         return r;
       }},
      {"not a proof", D::MalformedProof, "vault", nullptr,
       [](uint64_t) {
         auto r = request("vault");
         r.headers.push_back(RpcHeader::text(std::string(kOrgAdmissionHeader), "x"));
         return r;
       }},
      {"1025 bytes", D::MalformedProof, "vault", nullptr,
       [&](uint64_t id) {
         auto r = request("vault");
         auto p = proof(vault(), r, id).to_vec();
         p.resize(1025, 0);  // a good proof, padded past the limit
         r.headers.push_back(RpcHeader{std::string(kOrgAdmissionHeader), base::Bytes(std::move(p))});
         return r;
       }},
      {"streaming response", D::StreamingUnsupported, "vault", nullptr,
       [&](uint64_t id) {
         auto r = request("vault");
         r.flags = FLAG_RPC_STREAMING_RESPONSE;
         r.headers.push_back(RpcHeader{std::string(kOrgAdmissionHeader), proof(vault(), r, id)});
         return r;
       }},
      {"certificate of another member", D::MemberBindingMismatch, "vault",
       with(vault, [&](Presented& p) {
         p.cert.member = other_entity;
         resign_cert(p, provider_key_);
       }),
       nullptr},
      {"dispatcher of another org", D::ActingOrgMismatch, "vault",
       with(vault, [&](Presented& p) {
         p.dispatcher.org_id = other_org_;
         resign_dispatcher(p, other_key_);
       }),
       nullptr},
      {"same-org service, other org", D::GranteeMismatch, "vault",
       with(shared, [&](Presented& p) { p.grant.reset(); }), nullptr},
      {"same-org service, a grant", D::UnexpectedCapabilityGrant, "vault",
       with(vault, [&](Presented& p) { p.grant = granted(a_).grant; }), nullptr},
      {"granted service, no grant", D::MissingCapabilityGrant, "shared",
       with(shared, [](Presented& p) { p.grant.reset(); }), nullptr},
      {"grant of another issuer", D::ForeignIssuer, "shared",
       with(shared, [&](Presented& p) {
         p.grant->issuer_org = other_org_;
         resign_grant(p, other_key_);
       }),
       nullptr},
      {"grant to another org", D::GranteeMismatch, "shared",
       with(shared, [&](Presented& p) {
         p.grant->grantee_org = provider_org_;
         resign_grant(p, provider_key_);
       }),
       nullptr},
      {"discover only", D::InsufficientRights, "shared",
       with(shared, [&](Presented& p) {
         p.grant->rights = org::kRightDiscover;
         p.grant->discovery = org::DiscoveryBinding{};  // what a discover right needs
         resign_grant(p, provider_key_);
       }),
       nullptr},
      {"grant for another service", D::CapabilityMismatch, "shared",
       with(shared, [&](Presented& p) {
         p.grant->capability = capability("vault");
         resign_grant(p, provider_key_);
       }),
       nullptr},
      {"grant for another node", D::TargetNotCovered, "shared",
       with(shared, [&](Presented& p) {
         p.grant->target = org::GrantTargetNode{a_->keypair->entity_id()};
         resign_grant(p, provider_key_);
       }),
       nullptr},
      {"dispatcher for another service", D::DispatcherGrantScope, "vault",
       with(vault, [&](Presented& p) {
         p.dispatcher.scope = org::DispatcherScopeCapability{capability("picky")};
         resign_dispatcher(p, provider_key_);
       }),
       nullptr},
      {"dispatcher expired", D::DispatcherGrantInvalid, "vault",
       with(vault, [&](Presented& p) {
         p.dispatcher.not_before = now_ - 7200;
         p.dispatcher.not_after = now_ - 3600;
         resign_dispatcher(p, provider_key_);
       }),
       nullptr},
      {"certificate signed by another key", D::MembershipInvalid, "vault",
       with(vault, [&](Presented& p) { resign_cert(p, other_key_); }), nullptr},
      {"certificate expired", D::MembershipInvalid, "vault",
       with(vault, [&](Presented& p) {
         p.cert.not_before = now_ - 7200;
         p.cert.not_after = now_ - 3600;
         resign_cert(p, provider_key_);
       }),
       nullptr},
      {"generation below the floor", D::MembershipRevoked, "vault",
       with(vault, [&](Presented& p) {
         p.cert.member_generation = 4;
         resign_cert(p, provider_key_);
       }),
       nullptr},
      {"grant expired", D::CapabilityGrantInvalid, "shared",
       with(shared, [&](Presented& p) {
         p.grant->not_before = now_ - 7200;
         p.grant->not_after = now_ - 3600;
         resign_grant(p, provider_key_);
       }),
       nullptr},
      {"deadline passed", D::ProofExpired, "vault",
       with(vault, [&](Presented& p) { p.deadline_ns = (now_ - 120) * kSecs; }), nullptr},
      {"deadline too far ahead", D::ProofExpired, "vault",
       with(vault, [&](Presented& p) { p.deadline_ns = (now_ + 600) * kSecs; }), nullptr},
      {"signed by another key", D::BindingInvalid, "vault",
       with(vault, [&](Presented& p) {
         p.signer = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
       }),
       nullptr},
      {"bound to another provider org", D::BindingInvalid, "vault",
       with(vault, [&](Presented& p) { p.provider_org = other_org_; }), nullptr},
      {"the provider's own policy", D::ProviderPolicyRejected, "picky", [&] { return same_org(a_, "picky"); },
       nullptr},
  };
  for (const auto& row : rows) {
    const uint64_t id = ++next_call_;
    const uint64_t before = counts().denied_for(row.kind);
    std::optional<RpcResponsePayload> answer;
    if (row.custom) {
      answer = send(a_, row.custom(id), id);
    } else {
      answer = send_proved(a_, row.presented(), row.service, id);
    }
    ASSERT_TRUE(answer) << row.what;
    EXPECT_EQ(answer->status, RpcStatus::AdmissionDenied()) << row.what;
    EXPECT_EQ(answer->body.to_vec(), std::vector<uint8_t>{static_cast<uint8_t>(coarse_reason(row.kind))})
        << row.what;
    EXPECT_TRUE(answer->headers.empty()) << row.what;
    EXPECT_EQ(counts().denied_for(row.kind), before + 1) << row.what;
  }
  EXPECT_EQ(handler_->invocations.load(), 2);
  EXPECT_EQ(counts().admitted.load(), 2u);
  EXPECT_EQ(counts().throttled.load(), 0u);
}

TEST_F(OrgAdmissionTest, AProofIsAdmittedOnceAndItsCallIdIsHeldForIt) {
  build_mesh();
  adopt(b_);
  (void)call(a_, b_->node_id, "vault", "echo:subscribe");
  const uint64_t id = ++next_call_;
  auto r = request("vault");
  r.headers.push_back(RpcHeader{std::string(kOrgAdmissionHeader), proof(same_org(a_), request("vault"), id)});
  auto first = send(a_, r, id);
  auto again = send(a_, r, id);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->status, RpcStatus::Ok());
  EXPECT_EQ(again->status, RpcStatus::AdmissionDenied());
  EXPECT_EQ(again->body.to_vec(), std::vector<uint8_t>{0});
  EXPECT_EQ(counts().denied_for(D::Replay), 1u);

  // Another proof (a later deadline) under the call id a live entry holds.
  auto later = same_org(a_);
  later.deadline_ns += kSecs;
  auto collision = send_proved(a_, later, "vault", id);
  ASSERT_TRUE(collision);
  EXPECT_EQ(collision->status, RpcStatus::AdmissionDenied());
  EXPECT_EQ(counts().denied_for(D::CallIdCollision), 1u);
  EXPECT_EQ(handler_->invocations.load(), 1);
}

TEST_F(OrgAdmissionTest, TheClientSignsWhatTheProviderAdmits) {
  build_mesh();
  adopt(b_);
  const auto p = same_org(a_);
  OrgProofIntent intent;
  intent.acting_org = provider_org_;
  intent.provider_org = provider_org_;
  intent.provider = b_->keypair->entity_id();
  intent.capability = capability("vault");
  // The longest TTL: its deadline lies exactly 30 s past the caller's
  // reading, which the provider's own reading must not make look further.
  intent.ttl_secs = 30;
  intent.signer = a_->keypair;
  intent.membership_cert = p.cert;
  intent.dispatcher_grant = p.dispatcher;
  for (int i = 0; i < 8; ++i) {
    CallOptions opts;
    opts.org_proof_intent = intent;
    auto r = call(a_, b_->node_id, "vault", "echo:signed", std::move(opts));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(text_of(r->body), "signed");
  }
  EXPECT_EQ(counts().admitted.load(), 8u);
  // Without a proof the same call is refused, coarse Denied.
  auto bare = call(a_, b_->node_id, "vault", "echo:bare");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().status, 9);
  EXPECT_EQ(bare.error().message, std::string(1, '\0'));
}

// A's failures drain its bucket until it is held back (coarse Unavailable,
// counted apart from the reasons); R, a good caller, still gets through, and
// a caller's share of the replay guard is bounded.
TEST_F(OrgAdmissionTest, TheLimiterHoldsBackTheFailingCallerOnly) {
  a_ = build(config_on(1));
  auto cfg = config_on(2);
  cfg.admission_failure_limiter_config.capacity = 3;
  cfg.admission_failure_limiter_config.refill_per_sec = 1;
  cfg.admission_replay_config.max_entries_per_caller = 2;
  b_ = build(cfg);
  r_ = build(config_on(3));
  ASSERT_TRUE(a_ && b_ && r_);
  connect_pair(a_, b_);
  connect_pair(r_, b_);
  for (auto& n : nodes()) start(n);
  bind_all_entities();
  adopt(b_);
  (void)call(a_, b_->node_id, "vault", "echo:subscribe");
  (void)call(r_, b_->node_id, "vault", "echo:subscribe");

  for (int i = 0; i < 2; ++i) {
    auto ok = send_proved(r_, same_org(r_), "vault", ++next_call_);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, RpcStatus::Ok());
  }
  auto full = send_proved(r_, same_org(r_), "vault", ++next_call_);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body.to_vec(), std::vector<uint8_t>{2});
  EXPECT_EQ(counts().denied_for(D::PerCallerReplayCapacity), 1u);

  // Bounded: the bucket holds 3 and refills one a second, so a handful of
  // quick failures empties it even on a slow machine.
  bool held_back = false;
  for (int i = 0; i < 40 && !held_back; ++i) {
    auto denied = send(a_, request("vault"), ++next_call_);
    ASSERT_TRUE(denied);
    ASSERT_EQ(denied->status, RpcStatus::AdmissionDenied());
    held_back = denied->body.to_vec() == std::vector<uint8_t>{2};
  }
  ASSERT_TRUE(held_back);
  EXPECT_GE(counts().throttled.load(), 1u);
  // R has failed once (its full share) and is not held back: a call it may
  // make gets past the limiter to the replay guard's verdict.
  auto r_again = send_proved(r_, same_org(r_), "vault", ++next_call_);
  ASSERT_TRUE(r_again);
  EXPECT_EQ(counts().denied_for(D::PerCallerReplayCapacity), 2u);
}

}  // namespace
}  // namespace zav::zura::rpcnodetest
