// Unary calls between loopback nodes: replies and server statuses, what a
// call records, the serve refusals, and the refusals a caller meets before
// anything is sent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "rpc_mesh_fixture.h"
#include "zura/capability/announcement.h"
#include "zura/capability/capability_set.h"
#include "zura/fold/capability_bridge.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/org.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura::rpcnodetest {
namespace {

class UnaryTest : public RpcMeshTest {};

TEST_F(UnaryTest, DirectCallAnswersAndLeavesNothingBehind) {
  build_mesh();
  auto handler = std::make_shared<TestHandler>();
  serve(b_, "echo", handler);
  auto observer = std::make_shared<RecordingObserver>();
  a_->rpc->rpc_observer->install(observer);

  CallOptions opts;
  opts.trace = TraceContext{"00-abc-def-01", ""};
  opts.headers.push_back(RpcHeader::text("x-caller", "a"));
  auto r = call(a_, b_->node_id, "echo", "echo:hello", std::move(opts));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(text_of(r->body), "hello");
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0].name, "x-served");

  // Trace headers first (no empty tracestate), then the caller's.
  const auto seen = handler->last_headers();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "traceparent");
  EXPECT_EQ(seen[1].name, "x-caller");
  EXPECT_EQ(handler->last_flags(), FLAG_RPC_TRACE_CONTEXT);
  EXPECT_EQ(handler->last_deadline_ns(), 0u);

  auto m = metrics(a_, "echo");
  EXPECT_EQ(m->calls_total.load(), 1u);
  EXPECT_EQ(m->in_flight.load(), 0);
  EXPECT_EQ(m->errors_server.load() + m->errors_transport.load() + m->errors_no_route.load(), 0u);
  EXPECT_EQ(a_->rpc->rpc_pending->size(), 0u);
  const auto events = observer->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status.kind, RpcCallStatusKind::Ok);
  EXPECT_EQ(events[0].caller, a_->node_id);
  EXPECT_EQ(events[0].callee, b_->node_id);
  EXPECT_EQ(events[0].request_bytes, 10u);
  EXPECT_EQ(events[0].response_bytes, 5u);

  // The second call reuses the subscription: no second membership entry.
  ASSERT_TRUE(call(a_, b_->node_id, "echo", "echo:again"));
  EXPECT_EQ(a_->rpc->reply_subscriptions.size(), 1u);
}

TEST_F(UnaryTest, ServerStatusesReachTheCallerAsErrors) {
  build_mesh();
  serve(b_, "echo", std::make_shared<TestHandler>());
  struct Row {
    std::string body;
    uint16_t status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"fail", 6, "boom"},
      {"app", 0x1234, "<3 bytes of non-utf8 body>"},
      // An answer too large for one frame is replaced, not lost.
      {"big", 6, "response frame too large ("},
  };
  for (const auto& row : rows) {
    auto r = call(a_, b_->node_id, "echo", row.body);
    ASSERT_FALSE(r) << row.body;
    EXPECT_EQ(r.error().kind, RpcErrorKind::ServerStatus) << row.body;
    EXPECT_EQ(r.error().status, row.status) << row.body;
    EXPECT_EQ(r.error().message.substr(0, row.message.size()), row.message) << row.body;
  }
  EXPECT_EQ(metrics(a_, "echo")->errors_server.load(), 3u);
  EXPECT_EQ(a_->rpc->rpc_pending->size(), 0u);
}

TEST_F(UnaryTest, CallerRefusesWhatTheWireCannotCarryBeforeSendingAnything) {
  build_mesh();
  auto handler = std::make_shared<TestHandler>();
  serve(b_, "echo", handler);
  struct Row {
    const char* what;
    std::string body;
    CallOptions opts;
  };
  CallOptions many_headers;
  for (int i = 0; i < 33; ++i) many_headers.headers.push_back(RpcHeader::text(fmt::format("h{}", i), "v"));
  std::vector<Row> rows;
  rows.push_back({"body over one packet event", std::string(9000, 'x'), {}});
  rows.push_back({"33 headers", "echo:x", std::move(many_headers)});
  for (auto& row : rows) {
    auto r = call(a_, b_->node_id, "echo", row.body, std::move(row.opts));
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().kind, RpcErrorKind::Codec) << row.what;
    EXPECT_EQ(r.error().direction, CodecDirection::Encode) << row.what;
  }
  EXPECT_EQ(handler->invocations.load(), 0);
  EXPECT_EQ(metrics(a_, "echo")->calls_total.load(), 0u) << "refused before the call counts";
  EXPECT_EQ(metrics(a_, "echo")->in_flight.load(), 0);
  // At the limit the call goes through.
  auto fits = call(a_, b_->node_id, "echo", std::string(7000, 'y'));
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->body.size(), 7000u);
}

TEST_F(UnaryTest, NoSessionIsNoRouteAndBadNamesFailBeforeAnyRecord) {
  build_mesh();
  auto r = call(a_, 0xdead, "echo", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::NoRoute);
  EXPECT_EQ(r.error().target, 0xdeadu);
  EXPECT_EQ(metrics(a_, "echo")->errors_no_route.load(), 1u);
  EXPECT_EQ(a_->rpc->rpc_pending->size(), 0u);

  auto bad = call(a_, b_->node_id, "Echo", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().rfind(fmt::format("no route to target {:#x}: invalid service name: ", b_->node_id), 0),
            0u)
      << bad.error().to_string();
  EXPECT_EQ(metrics(a_, "Echo")->calls_total.load() + metrics(a_, "Echo")->errors_no_route.load(), 0u);
}

TEST_F(UnaryTest, ServeRefusalsRegisterNothing) {
  build_mesh();
  struct Row {
    std::string service;
    AdmissionForm form;
    std::string text;
  };
  std::vector<Row> rows;
  rows.push_back({"Upper", AdmissionForm::public_form(), "invalid service name: "});
  // Answers to it could never be addressed: its reply channels are too long.
  rows.push_back({std::string(240, 's'), AdmissionForm::public_form(), "invalid service name: "});
  rows.push_back({"prot",
                  AdmissionForm::protected_form(AdmissionMode::PublicAuthenticated, nullptr),
                  "invalid protected registration: protected registration requires an org-protected admission "
                  "mode, not PublicAuthenticated"});
  for (auto& row : rows) {
    auto h = run(serve_task(b_, row.service, std::make_shared<TestHandler>(), std::move(row.form)));
    ASSERT_FALSE(h) << row.service;
    EXPECT_EQ(h.error().to_string().rfind(row.text, 0), 0u) << h.error().to_string();
    EXPECT_FALSE(b_->rpc->local_services->get(row.service)) << row.service;
  }
  EXPECT_EQ(b_->rpc->rpc_inbound.size(), 0u);

  serve(b_, "echo", std::make_shared<TestHandler>());
  auto twice = run(serve_task(b_, "echo", std::make_shared<TestHandler>(), AdmissionForm::public_form()));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "already serving service `echo` on this node");
  ASSERT_TRUE(call(a_, b_->node_id, "echo", "echo:still")) << "the first keeps serving";

  // Released, the name is free again and the new service answers.
  handles_.clear();
  EXPECT_FALSE(b_->rpc->local_services->get("echo"));
  serve(b_, "echo", std::make_shared<TestHandler>());
  auto again = call(a_, b_->node_id, "echo", "echo:new");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(text_of(again->body), "new");
}

// The handle withdraws the service, not the calls it already took.
TEST_F(UnaryTest, ACallInFlightWhenTheHandleGoesStillGetsItsAnswer) {
  build_mesh();
  auto handler = std::make_shared<TestHandler>();
  serve(b_, "echo", handler);
  auto pending = rt::spawn(rt_, call_task(a_, b_->node_id, "echo", bytes_of("gate"), {}));
  ASSERT_TRUE(eventually([&] { return handler->waiting.load() == 1; }));
  handles_.clear();
  EXPECT_FALSE(b_->rpc->local_services->get("echo"));
  serve(b_, "echo", std::make_shared<TestHandler>());
  handler->gate->notify_one();
  auto r = pending.wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().to_string();
  EXPECT_EQ(text_of((*r)->body), "opened");
  auto fresh = call(a_, b_->node_id, "echo", "echo:new");
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(handler->invocations.load(), 1) << "the new service took the new call";
}

// B announces its services only to R: A is refused by the callee gate.
TEST_F(UnaryTest, AllowedNodesGateAnswersStatusEightAndTheCallerSeesCapabilityDenied) {
  build_mesh();
  auto handler = std::make_shared<TestHandler>();
  serve(b_, "echo", handler);
  CapabilityAnnouncement ann;
  ann.node_id = b_->node_id;
  ann.entity_id = b_->keypair->entity_id();
  ann.version = b_->announcements->announce_version->fetch_add(1) + 1;
  ann.timestamp_ns = base::current_timestamp();
  ann.ttl_secs = 300;
  ann.capabilities = CapabilitySet{}.add_tag("zrpc:echo");
  ann.allowed_nodes = {0x77};
  ASSERT_TRUE(ann.sign(*b_->keypair));
  ASSERT_TRUE(project_announcement(*b_->folds->capability_fold, ann, true, nullptr));

  auto observer = std::make_shared<RecordingObserver>();
  a_->rpc->rpc_observer->install(observer);
  auto r = call(a_, b_->node_id, "echo", "echo:x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), fmt::format("capability denied: target {:#x} does not authorize zrpc:echo", b_->node_id));
  EXPECT_EQ(handler->invocations.load(), 0);
  EXPECT_EQ(metrics(b_, "echo")->capability_denied_total.load(), 1u);
  EXPECT_EQ(metrics(a_, "echo")->errors_server.load(), 1u);
  const auto events = observer->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status.kind, RpcCallStatusKind::Error);
  EXPECT_EQ(events[0].status.message, "callee-side capability-auth gate denied zrpc:echo");
}

TEST_F(UnaryTest, ProtectedServiceWithoutAnAuthorityRefusesWithTheCoarseByte) {
  build_mesh();
  auto handler = std::make_shared<TestHandler>();
  serve(b_, "vault", handler, AdmissionForm::protected_form(AdmissionMode::SameOrg, nullptr));
  auto r = call(a_, b_->node_id, "vault", "echo:x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::ServerStatus);
  EXPECT_EQ(r.error().status, 9);
  EXPECT_EQ(r.error().message, std::string(1, '\x02')) << "Unavailable";
  EXPECT_EQ(handler->invocations.load(), 0);
}

// The caller's own checks of an admission proof, each before anything is
// sent or counted.
TEST_F(UnaryTest, AdmissionProofsAreBoundToThePinnedProviderBeforeSigning) {
  build_mesh();
  serve(b_, "vault", std::make_shared<TestHandler>(), AdmissionForm::protected_form(AdmissionMode::SameOrg, nullptr));
  OrgProofIntent good;
  good.provider = b_->keypair->entity_id();
  good.capability = org::CapabilityAuthorityId::for_tag("zrpc:vault");
  good.ttl_secs = 10;
  good.signer = std::make_shared<const EntityKeypair>(EntityKeypair::generate());

  struct Row {
    const char* what;
    uint64_t target;
    std::function<void(CallOptions&)> tweak;
    std::string message;
  };
  const uint64_t b = b_->node_id;
  const std::vector<Row> rows = {
      {"no pinned entity", 0x5150, [](CallOptions&) {},
       "org admission: target 0x5150 has no pinned entity to bind the proof to"},
      {"another provider", b, [](CallOptions& o) {
         auto other = o.org_proof_intent->provider.bytes();
         other[0] ^= 1;
         o.org_proof_intent->provider = EntityId(other);
       },
       fmt::format("org admission: proof provider does not match the pinned entity of target {:#x}", b)},
      {"header already there", b,
       [](CallOptions& o) { o.headers.push_back(RpcHeader::text("zav-org-admission", "x")); },
       "org admission: request already carries a zav-org-admission header"},
      {"33 headers with the proof", b,
       [](CallOptions& o) {
         for (int i = 0; i < 32; ++i) o.headers.push_back(RpcHeader::text(fmt::format("h{}", i), "v"));
       },
       "org admission: finalized request exceeds wire bounds: length 33 exceeds limit 32 for headers"},
  };
  for (const auto& row : rows) {
    CallOptions opts;
    opts.org_proof_intent = good;
    row.tweak(opts);
    auto r = call(a_, row.target, "vault", "echo:x", std::move(opts));
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().kind, RpcErrorKind::Codec) << row.what;
    EXPECT_EQ(r.error().direction, CodecDirection::Encode) << row.what;
    EXPECT_EQ(r.error().message, row.message) << row.what;
  }
  // A letter-case variant of the header name is just another header.
  CallOptions opts;
  opts.org_proof_intent = good;
  opts.headers.push_back(RpcHeader::text("Zav-Org-Admission", "x"));
  auto r = call(a_, b, "vault", "echo:x", std::move(opts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::ServerStatus) << r.error().to_string();
  EXPECT_EQ(metrics(a_, "vault")->calls_total.load(), 1u) << "only the call that was sent counts";
}

}  // namespace
}  // namespace zav::zura::rpcnodetest
