// Serving the streaming modes: refusals, withdrawal and serving again, the
// callee-side capability gate, and a service-addressed streaming call that
// finds its provider in the caller's capability index.
#include <gtest/gtest.h>

#include <functional>

#include "base/clock.h"
#include "rpc_stream_fixture.h"
#include "zura/capability/announcement.h"
#include "zura/capability/capability_set.h"
#include "zura/fold/capability_bridge.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"

namespace zav::zura {
namespace {

using namespace rpcstreamtest;

rt::Task<base::Result<ServeHandle, ServeError>> serve_mode(std::shared_ptr<ZuraNode> node, int mode,
                                                           std::string service) {
  switch (mode) {
    case 0: co_return ZuraNode::serve_rpc_streaming(node, std::move(service), std::make_shared<CountingStream>());
    case 1: co_return ZuraNode::serve_rpc_client_stream(node, std::move(service), std::make_shared<Upload>());
    default: co_return ZuraNode::serve_rpc_duplex(node, std::move(service), std::make_shared<Echo>());
  }
}

TEST_F(RpcStreamTest, EveryStreamingModeRefusesBadAndTakenNamesAndServesAgainAfterRelease) {
  for (int mode = 0; mode < 3; ++mode) {
    const std::string service = fmt::format("svc{}", mode);
    auto bad = run(serve_mode(b_, mode, "Bad Name"));
    ASSERT_FALSE(bad) << mode;
    EXPECT_TRUE(bad.error().to_string().starts_with("invalid service name: ")) << bad.error().to_string();
    EXPECT_FALSE(has_local_capability(*b_->folds->capability_fold, b_->node_id, "zrpc:Bad Name"));

    auto first = run(serve_mode(b_, mode, service));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(has_local_capability(*b_->folds->capability_fold, b_->node_id, "zrpc:" + service))
        << "the node lists its own service before the serve returns";
    auto twice = run(serve_mode(b_, mode, service));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().to_string(), "already serving service `" + service + "` on this node");

    first->release();
    EXPECT_FALSE(b_->rpc->local_services->get(service));
    auto again = run(serve_mode(b_, mode, service));
    EXPECT_TRUE(again) << mode;
  }
}

// Announces B's services to B's own index with `allowed` as its only
// admitted callers.
void restrict_callers(const std::shared_ptr<ZuraNode>& b, std::vector<std::string> tags,
                      std::vector<uint64_t> allowed) {
  CapabilityAnnouncement ann;
  ann.node_id = b->node_id;
  ann.entity_id = b->keypair->entity_id();
  ann.version = b->announcements->announce_version->fetch_add(1) + 1;
  ann.timestamp_ns = base::current_timestamp();
  ann.ttl_secs = 300;
  CapabilitySet caps;
  for (const auto& t : tags) caps = std::move(caps).add_tag(t);
  ann.capabilities = caps;
  ann.allowed_nodes = std::move(allowed);
  ASSERT_TRUE(ann.sign(*b->keypair));
  ASSERT_TRUE(project_announcement(*b->folds->capability_fold, ann, true, nullptr));
}

rt::Task<Drained> stream_once(std::shared_ptr<ZuraNode> a, uint64_t target, std::string service) {
  auto stream = co_await ZuraNode::call_streaming(a, target, std::move(service), Bytes("2"), {});
  if (!stream) co_return drained_error(stream.error().to_string());
  auto drained = co_await drain(&*stream);
  co_return drained;
}

rt::Task<Drained> duplex_once(std::shared_ptr<ZuraNode> a, uint64_t target, std::string service) {
  auto call = co_await ZuraNode::call_duplex(a, target, std::move(service), {});
  if (!call) co_return drained_error(call.error().to_string());
  auto sent = co_await call->send(Bytes("x"));
  if (!sent) co_return drained_error(sent.error().to_string());
  auto drained = co_await drain_duplex(&call->stream());
  co_return drained;
}

TEST_F(RpcStreamTest, TheCapabilityGateEndsARefusedStreamWithStatusEight) {
  auto streaming = std::make_shared<CountingStream>();
  auto echo = std::make_shared<Echo>();
  serve_streaming("ss", streaming);
  serve_duplex("dx", echo);
  restrict_callers(b_, {"zrpc:ss", "zrpc:dx"}, {0x77});
  auto refused = run(stream_once(a_, b_->node_id, "ss"));
  EXPECT_TRUE(refused.chunks.empty());
  EXPECT_EQ(refused.error, "server returned status 0x0008: callee-side capability-auth gate denied zrpc:ss");
  auto refused_duplex = run(duplex_once(a_, b_->node_id, "dx"));
  EXPECT_EQ(refused_duplex.error, "server returned status 0x0008: callee-side capability-auth gate denied zrpc:dx");
  EXPECT_EQ(streaming->started.load() + echo->started.load(), 0);
  // Every refused frame counts: the stream's REQUEST and the CANCEL its
  // release still sends.
  EXPECT_TRUE(testing::eventually([&] { return metrics("ss")->capability_denied_total.load() == 2; }));
  EXPECT_EQ(metrics("dx")->capability_denied_total.load(), 1u);

  restrict_callers(b_, {"zrpc:ss", "zrpc:dx"}, {a_->node_id});
  auto admitted = run(stream_once(a_, b_->node_id, "ss"));
  EXPECT_EQ(admitted.error, "");
  EXPECT_EQ(admitted.chunks, numbers(2));
  expect_settled("ss");
}

rt::Task<Drained> service_stream(std::shared_ptr<ZuraNode> a, std::string service) {
  auto stream = co_await ZuraNode::call_service_streaming(a, std::move(service), Bytes("3"), {});
  if (!stream) co_return drained_error(stream.error().to_string());
  auto drained = co_await drain(&*stream);
  co_return drained;
}

TEST_F(RpcStreamTest, AServiceAddressedStreamFindsItsProviderInTheCallersIndex) {
  serve_streaming("ss", std::make_shared<CountingStream>());
  // A learns of B's service as from B's announcement.
  CapabilityAnnouncement ann;
  ann.node_id = b_->node_id;
  ann.entity_id = b_->keypair->entity_id();
  ann.version = 1;
  ann.timestamp_ns = base::current_timestamp();
  ann.ttl_secs = 300;
  ann.capabilities = CapabilitySet{}.add_tag("zrpc:ss");
  ASSERT_TRUE(ann.sign(*b_->keypair));
  ASSERT_TRUE(project_announcement(*a_->folds->capability_fold, ann, true, nullptr));

  auto got = run(service_stream(a_, "ss"));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.chunks, numbers(3));
  expect_settled("ss");
}

}  // namespace
}  // namespace zav::zura
