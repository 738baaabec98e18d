// Chunk fetches between real nodes, with a small in-test engine on each
// side: the holder answers a request with the chunk on the fetch's own
// transfer stream, the fetcher completes the waiting fetch with it.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "node_fixture.h"
#include "zura/node/extension_slots.h"
#include "zura/node/lifecycle.h"
#include "zura/node/zura_node.h"
#include "zura/transport/zav_socket.h"
#include "test_util.h"

namespace zav::zura {
namespace {

using testing::eventually;
using testing::kBound;
using testing::loopback_config;
using testing::NodeTest;

using Hash = std::array<uint8_t, 32>;

using testing::join;

rt::Task<void> serve(std::weak_ptr<ZuraNode> weak, uint64_t to, uint64_t stream_id, base::Bytes chunk) {
  auto node = weak.lock();
  if (!node) co_return;
  auto h = node->open_stream(to, stream_id, StreamConfig{.reliability = Reliability::Reliable});
  if (!h) co_return;
  std::vector<base::Bytes> events;
  events.push_back(std::move(chunk));
  auto r = co_await node->send_with_retry(*h, std::move(events), 8);
  (void)r;
}

class TestEngine final : public BlobTransferEngine {
 public:
  std::weak_ptr<ZuraNode> node;
  std::map<Hash, base::Bytes> held;

  void on_data(uint64_t, uint64_t stream_id, uint64_t, std::span<const base::Bytes> events) override {
    std::lock_guard lk(mu_);
    auto it = pending_.find(stream_id);
    if (it == pending_.end() || events.empty()) return;
    (void)it->second.second.send(events[0]);
    pending_.erase(it);
  }
  void finish(uint64_t, uint64_t, std::string_view) override {}
  std::optional<rt::Task<void>> on_request(uint64_t sender, uint64_t stream_id, Hash hash) override {
    auto it = held.find(hash);
    if (it == held.end()) return std::nullopt;
    return serve(node, sender, stream_id, it->second);
  }
  void register_pending(uint64_t stream_id, uint64_t holder, Hash, FetchReply reply) override {
    std::lock_guard lk(mu_);
    pending_.emplace(stream_id, std::pair{holder, std::move(reply)});
  }
  std::optional<uint64_t> remove_pending(uint64_t stream_id) override {
    std::lock_guard lk(mu_);
    auto it = pending_.find(stream_id);
    if (it == pending_.end()) return std::nullopt;
    const uint64_t holder = it->second.first;
    pending_.erase(it);
    return holder;
  }
  void close_receive_stream(uint64_t, uint64_t) override { closed.fetch_add(1); }
  size_t pending() {
    std::lock_guard lk(mu_);
    return pending_.size();
  }
  std::atomic<int> closed{0};

 private:
  std::mutex mu_;
  std::map<uint64_t, std::pair<uint64_t, FetchReply>> pending_;
};

class BlobFetchTest : public NodeTest {
 protected:
  static ZuraNodeConfig config_on(uint8_t last) {
    auto c = loopback_config();
    c.bind_addr = base::SocketAddr::v4({127, 0, 0, last}, 0);
    return c;
  }
  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(60), std::move(t));
  }
  void link(const std::shared_ptr<ZuraNode>& a, const std::shared_ptr<ZuraNode>& b) {
    auto accepting = rt::spawn(rt_, b->accept(a->node_id));
    ASSERT_TRUE(eventually([&] { return b->lifecycle->pending_accepts.load() == 1; }));
    auto c = run(a->connect(b->socket->local_addr(), b->noise_static.public_key, b->node_id));
    ASSERT_TRUE(c) << c.error().to_string();
    ASSERT_TRUE(run(join(&accepting)));
  }
  std::shared_ptr<TestEngine> engine_on(const std::shared_ptr<ZuraNode>& n) {
    auto e = std::make_shared<TestEngine>();
    e->node = n;
    EXPECT_EQ(n->serve_blob_transfer(e), e);
    return e;
  }
  void TearDown() override {
    for (auto& n : nodes_) shutdown(n);
  }
  std::vector<std::shared_ptr<ZuraNode>> nodes_;
};

TEST_F(BlobFetchTest, HexAndTransferStreamIds) {
  Hash zero{}, ab;
  ab.fill(0xAB);
  EXPECT_EQ(ZuraNode::blob_hex(zero), std::string(64, '0'));
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(ZuraNode::blob_hex(ab), abab);
  const uint64_t first = ZuraNode::next_transfer_stream_id();
  const uint64_t second = ZuraNode::next_transfer_stream_id();
  EXPECT_EQ(first >> 48, 0x2000u);
  EXPECT_EQ((second & 0xFFFFFFFFFFFFull) - (first & 0xFFFFFFFFFFFFull), 1u);
}

TEST_F(BlobFetchTest, FetchFromAHolderOverItsTransferStream) {
  auto a = build(config_on(1)), b = build(config_on(2));
  nodes_ = {a, b};
  link(a, b);
  Hash hash{};
  hash[0] = 7;

  // Without an engine nothing is registered and the fetch fails at once.
  auto none = run(a->transfer_fetch_chunk(b->node_id, hash));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "blob backend error: blob transfer: engine not installed (serve_blob_transfer?)");

  auto mine = engine_on(a);
  auto theirs = engine_on(b);
  theirs->held[hash] = base::Bytes(std::vector<uint8_t>(3000, 0x42));
  start(a);
  start(b);
  auto got = run(a->transfer_fetch_chunk(b->node_id, hash));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->size(), 3000u);
  EXPECT_EQ((*got)[0], 0x42);
  EXPECT_EQ(mine->pending(), 0u);

  // No session with the holder: the request cannot go, and nothing is left
  // pending.
  auto lost = run(a->transfer_fetch_chunk(0xdead, hash));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(),
            "blob backend error: blob transfer: send request failed: connection error: transfer control: no "
            "session for 0xdead");
  EXPECT_EQ(mine->pending(), 0u);
  EXPECT_EQ(mine->closed.load(), 1);
}

TEST_F(BlobFetchTest, DiscoveryWithoutPeersAndWithoutAHolder) {
  auto a = build(config_on(1));
  nodes_ = {a};
  engine_on(a);
  start(a);
  Hash hash{};
  auto r = run(a->transfer_fetch_chunk_discovered(hash));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "blob not found: blob transfer: no connected peers to discover mesh://" + std::string(64, '0'));
}

}  // namespace
}  // namespace zav::zura
