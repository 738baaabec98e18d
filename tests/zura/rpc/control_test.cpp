// The caller's control-frame publishers: the CANCEL and STREAM_GRANT bytes
// and the runtime a publication is spawned on, from threads inside and
// outside every runtime, and once runtimes are gone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/byte_io.h"
#include "recording_node.h"
#include "zura/channel/channel_id.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/control_publish.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {
namespace {

using rpctest::RecordingNode;
using rpctest::SentVia;
using rpctest::small_runtime;

constexpr uint64_t kServer = 0x42;
constexpr uint64_t kOrigin = 0x1122334455667788;
constexpr uint64_t kCallId = 0x0102030405060708;

std::shared_ptr<const std::string> requests() { return std::make_shared<const std::string>("svc.requests"); }

// Runs `f` on a fresh thread outside every runtime and waits for it.
template <class F>
auto on_plain_thread(F f) {
  decltype(f()) out{};
  std::thread t([&] { out = f(); });
  t.join();
  return out;
}

// Calls `remember_cancel_publish_runtime` from inside `runtime`.
void remember_inside(const std::shared_ptr<rt::Runtime>& runtime) {
  auto done = rt::block_on(runtime, []() -> rt::Task<void> {
    remember_cancel_publish_runtime();
    co_return;
  }());
  ASSERT_TRUE(done.has_value());
}

TEST(ControlFrames, GoldenBytesOfCancelAndStreamGrant) {
  auto runtime = small_runtime();
  auto node = std::make_shared<RecordingNode>();
  node->set_runtime(runtime);
  const uint64_t route = channel_hash("svc.requests");
  ASSERT_TRUE(spawn_cancel_publish(node, kServer, requests(), kOrigin, kCallId));
  ASSERT_TRUE(spawn_grant_publish(node, kServer, route, route | (uint64_t{1} << 48), kOrigin, kCallId, 0x0A0B0C0D));
  auto sent = node->wait_sent(2);
  ASSERT_EQ(sent.size(), 2u);
  // The two tasks may finish in either order.
  if (sent[0].via != SentVia::PeerChannel) std::swap(sent[0], sent[1]);

  std::vector<uint8_t> prefix = {0x12, 0, 0, 0,                                        // kind, flags, reserved
                                 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,      // origin
                                 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,      // call id
                                 0, 0, 0, 0,                                          // checksum
                                 0, 0, 0, 0, 0, 0, 0, 0};                             // route
  base::store_le<uint64_t>(prefix.data() + 24, route);
  EXPECT_EQ(sent[0].frame.to_vec(), prefix);
  EXPECT_EQ(sent[0].peer, kServer);
  EXPECT_EQ(sent[0].channel, "svc.requests");

  std::vector<uint8_t> grant = prefix;
  grant[0] = 0x14;
  grant.insert(grant.end(), {0x0A, 0x0B, 0x0C, 0x0D});  // credits, big-endian
  EXPECT_EQ(sent[1].via, SentVia::PeerStream);
  EXPECT_EQ(sent[1].frame.to_vec(), grant);
  EXPECT_EQ(sent[1].peer, kServer);
  EXPECT_EQ(sent[1].route, route);
  EXPECT_EQ(sent[1].stream_id, route | (uint64_t{1} << 48));
}

// One script: the remembered runtime is process-wide state.
TEST(ControlFrames, RuntimeChoiceOutsideEveryRuntime) {
  auto node = std::make_shared<RecordingNode>();  // the node names no runtime of its own
  auto spawn_cancel = [&](uint64_t call_id) {
    return on_plain_thread([&] { return spawn_cancel_publish(node, kServer, requests(), kOrigin, call_id); });
  };

  // A remembered runtime that is gone is never used: nothing is sent, no
  // crash, no wait.
  {
    auto gone = small_runtime();
    remember_inside(gone);
    EXPECT_EQ(cancel_publish_runtime(), gone);
  }
  EXPECT_EQ(cancel_publish_runtime(), nullptr);
  EXPECT_FALSE(spawn_cancel(1));
  EXPECT_FALSE(on_plain_thread([&] { return spawn_grant_publish(node, kServer, 1, 2, kOrigin, 1, 8); }));
  remember_cancel_publish_runtime();  // outside a runtime: nothing to remember
  EXPECT_EQ(cancel_publish_runtime(), nullptr);

  // The first runtime remembered stays while it lives; a call guard dropped
  // on a thread outside every runtime sends its CANCEL on it.
  auto first = small_runtime();
  auto second = small_runtime();
  remember_inside(first);
  remember_inside(second);
  EXPECT_EQ(cancel_publish_runtime(), first);
  auto pending = std::make_shared<RpcClientPending>();
  auto [rx, ticket] = pending->register_unary(2, kServer);
  auto control = std::make_shared<PeerCallControl>(
      node, PeerCallControl::Call{kServer, requests(), channel_hash("svc.requests"), 0, kOrigin, 2});
  auto guard = std::make_unique<UnaryCallGuard>(pending, ticket, control);
  std::thread([g = std::move(guard)]() mutable { g.reset(); }).join();
  auto sent = node->wait_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(RpcFrameHeader::parse(sent[0].frame.span())->kind, RPC_KIND_CANCEL);
  EXPECT_EQ(RpcFrameHeader::parse(sent[0].frame.span())->call_id, 2u);
  EXPECT_FALSE(pending->contains(2));

  // Once it is gone, the next runtime to remember replaces it.
  first.reset();
  EXPECT_EQ(cancel_publish_runtime(), nullptr);
  remember_inside(second);
  EXPECT_EQ(cancel_publish_runtime(), second);
  second.reset();

  // The node's own runtime comes before the remembered one.
  auto own = small_runtime();
  node->set_runtime(own);
  EXPECT_TRUE(spawn_cancel(3));
  EXPECT_EQ(node->wait_sent(2).size(), 2u);

  // A runtime that has stopped takes the task and drops it unstarted.
  own->shutdown();
  EXPECT_TRUE(spawn_cancel(4));
  control->publish_grant(4);
  EXPECT_EQ(node->sent().size(), 2u);
}

}  // namespace
}  // namespace zav::zura
