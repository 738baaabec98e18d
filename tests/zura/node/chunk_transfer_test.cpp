// Chunk transfers between real nodes with the node's own engine: sizes
// around the frame and length limits through a lossy link, a holder that
// lies, a third node that injects data and resets into another's fetch, the
// fetch time-out, and the serving limits.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "brimholt/chunk_source.h"
#include "brimholt/transfer_wire.h"
#include "lossy_proxy.h"
#include "node_fixture.h"
#include "rt/notify.h"
#include "test_util.h"
#include "zura/node/blob_transfer_engine.h"
#include "zura/node/lifecycle.h"
#include "zura/node/zura_node.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {
namespace {

using testing::eventually;
using testing::join;
using testing::loopback_config;
using testing::LossyProxy;
using testing::NodeTest;
using testing::ProxyAction;
using testing::ProxyDir;

using Hash = std::array<uint8_t, 32>;

base::Bytes pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return base::Bytes(std::move(v));
}

// Chunks by hash; a held-back source answers nothing until opened.
class MapSource final : public brimholt::ChunkSource {
 public:
  Hash put(base::Bytes b) {
    const Hash h = brimholt::blob_hash(b.span());
    std::lock_guard lk(mu_);
    chunks_[h] = std::move(b);
    return h;
  }
  // Serves `b` for `h` whatever it hashes to: a lying holder.
  void put_as(const Hash& h, base::Bytes b) {
    std::lock_guard lk(mu_);
    chunks_[h] = std::move(b);
  }
  void hold() { open_ = false; }
  void release() {
    open_ = true;
    gate_.notify_waiters();
  }
  std::atomic<int> entered{0};

  brimholt::Task<brimholt::BlobResult<base::Bytes>> fetch_chunk(brimholt::BlobHash hash) override {
    entered.fetch_add(1);
    for (;;) {
      auto w = gate_.prepare();
      if (open_.load()) break;
      co_await w.wait();
    }
    std::lock_guard lk(mu_);
    auto it = chunks_.find(hash);
    if (it == chunks_.end()) co_return base::fail(brimholt::BlobError::not_found("zura://"));
    co_return it->second;
  }

 private:
  std::mutex mu_;
  std::map<Hash, base::Bytes> chunks_;
  std::atomic<bool> open_{true};
  rt::Notify gate_;
};

class ChunkTransferTest : public NodeTest {
 protected:
  static ZuraNodeConfig config_on(uint8_t last) {
    auto c = loopback_config();
    c.bind_addr = base::SocketAddr::v4({127, 0, 0, last}, 0);
    return c;
  }
  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(120), std::move(t));
  }
  void link(const std::shared_ptr<ZuraNode>& a, const std::shared_ptr<ZuraNode>& b,
            std::optional<base::SocketAddr> via = std::nullopt) {
    auto accepting = rt::spawn(rt_, b->accept(a->node_id));
    ASSERT_TRUE(eventually([&] { return b->lifecycle->pending_accepts.load() == 1; }));
    auto c = run(a->connect(via.value_or(b->socket->local_addr()), b->noise_static.public_key, b->node_id));
    ASSERT_TRUE(c) << c.error().to_string();
    ASSERT_TRUE(run(join(&accepting)));
  }
  std::shared_ptr<ZuraNode> node(uint8_t last) {
    auto n = build(config_on(last));
    nodes_.push_back(n);
    return n;
  }
  void TearDown() override {
    for (auto& n : nodes_) shutdown(n);
  }
  // The id the next fetch of this process will use.
  static uint64_t next_fetch_stream() {
    const uint64_t now = ZuraNode::next_transfer_stream_id();
    return ((now + 1) & 0xFFFFFFFFFFFFull) | 0x2000000000000000ull;
  }
  std::vector<std::shared_ptr<ZuraNode>> nodes_;
};

TEST_F(ChunkTransferTest, SizesThroughALossyLink) {
  auto a = node(1), b = node(2);
  LossyProxy proxy(a->socket->local_addr(), b->socket->local_addr(), [](ProxyDir, uint64_t i) {
    if (i < 8) return ProxyAction::Deliver;  // the handshake
    switch (i % 97) {
      case 13: return ProxyAction::Drop;
      case 41: return ProxyAction::Hold;
      case 77: return ProxyAction::Duplicate;
      default: return ProxyAction::Deliver;
    }
  });
  link(a, b, proxy.a_side());
  auto source = std::make_shared<MapSource>();
  auto mine = ChunkTransferEngine::install(a, std::make_shared<MapSource>());
  auto theirs = ChunkTransferEngine::install(b, source);
  start(a);
  start(b);
  struct Case {
    size_t size;
    std::string error;  // empty: arrives intact
  };
  const std::vector<Case> cases = {
      {0, ""}, {1, ""}, {8000, ""}, {8001, ""}, {MAX_TRANSFER_LEN, ""},
      {MAX_TRANSFER_LEN + 1, "blob backend error: transfer: total_len 16777217 exceeds cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto content = pattern(c.size, static_cast<uint8_t>(c.size));
    const Hash h = source->put(content);
    auto got = run(a->transfer_fetch_chunk(b->node_id, h));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_TRUE(std::ranges::equal(got->span(), content.span()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
    EXPECT_EQ(mine->pending_count(), 0u);
  }
  EXPECT_GT(proxy.dropped(), 0u);

  // What the holder lacks, and what a lying holder sends.
  Hash absent{};
  absent[0] = 1;
  auto missing = run(a->transfer_fetch_chunk(b->node_id, absent));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "blob not found: transfer: holder NotFound");
  const auto lie = pattern(100, 1);
  source->put_as(absent, lie);
  auto forged = run(a->transfer_fetch_chunk(b->node_id, absent));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), brimholt::BlobError::hash_mismatch(absent, brimholt::blob_hash(lie.span())));
  EXPECT_TRUE(eventually([&] { return theirs->serving() == 0; }));
}

TEST_F(ChunkTransferTest, AThirdNodeCannotAnswerAnotherNodesFetch) {
  auto a = node(1), b = node(2), c = node(3);
  link(a, b);
  link(c, a);
  auto source = std::make_shared<MapSource>();
  const auto content = pattern(20'000, 3);
  const Hash h = source->put(content);
  auto mine = ChunkTransferEngine::install(a, std::make_shared<MapSource>());
  ChunkTransferEngine::install(b, source);
  start(a);
  start(b);
  start(c);
  source->hold();
  const uint64_t stream = next_fetch_stream();
  auto fetching = rt::spawn(rt_, a->transfer_fetch_chunk(b->node_id, h));
  ASSERT_TRUE(eventually([&] { return source->entered.load() == 1; }));
  ASSERT_EQ(mine->pending_count(), 1u);

  // C answers on A's transfer stream first: NotFound, then junk; and a reset
  // in its name.
  auto spoof = c->open_stream(a->node_id, stream, StreamConfig{.reliability = Reliability::Reliable});
  ASSERT_TRUE(spoof);
  ASSERT_TRUE(run(c->send_with_retry(*spoof, {brimholt::encode_event(brimholt::TransferHeader::not_found())}, 8)));
  ASSERT_TRUE(run(c->send_with_retry(*spoof, {pattern(10, 9)}, 8)));
  ASSERT_TRUE(eventually([&] { return mine->foreign_dropped() >= 2; }));
  mine->finish(c->node_id, stream, "transfer: holder reset stream (retransmit exhausted)");
  EXPECT_EQ(mine->foreign_dropped(), 3u);
  EXPECT_EQ(mine->pending_count(), 1u);

  source->release();
  auto got = run(join(&fetching));
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().to_string() : "join");
  EXPECT_TRUE(std::ranges::equal((*got)->span(), content.span()));

  // The holder's own reset does end a fetch.
  source->hold();
  const uint64_t next = next_fetch_stream();
  auto reset = rt::spawn(rt_, a->transfer_fetch_chunk(b->node_id, h));
  ASSERT_TRUE(eventually([&] { return source->entered.load() == 2; }));
  mine->finish(b->node_id, next, "transfer: holder reset stream (retransmit exhausted)");
  auto ended = run(join(&reset));
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error().to_string(), "blob backend error: transfer: holder reset stream (retransmit exhausted)");
  source->release();
}

TEST_F(ChunkTransferTest, ServingLimitsAnswerNotFound) {
  struct Case {
    ChunkServingLimits limits;
    size_t fetches;
    size_t refused;
  };
  for (const auto& c : std::vector<Case>{{{64, 8}, 9, 1}, {{2, 8}, 4, 2}}) {
    SCOPED_TRACE(c.limits.per_node);
    auto a = node(1), b = node(2);
    link(a, b);
    auto source = std::make_shared<MapSource>();
    ChunkTransferEngine::install(a, std::make_shared<MapSource>());
    auto theirs = ChunkTransferEngine::install(b, source, c.limits);
    start(a);
    start(b);
    source->hold();
    std::vector<Hash> hashes;
    std::vector<rt::TaskHandle<base::Result<base::Bytes, brimholt::BlobError>>> fetches;
    for (size_t i = 0; i < c.fetches; ++i) {
      hashes.push_back(source->put(pattern(3000, static_cast<uint8_t>(i))));
      fetches.push_back(rt::spawn(rt_, a->transfer_fetch_chunk(b->node_id, hashes.back())));
    }
    const size_t served = c.fetches - c.refused;
    ASSERT_TRUE(eventually([&] { return theirs->refused_over_limit() == c.refused && source->entered.load() == int(served); }));
    EXPECT_EQ(theirs->serving(), served);
    source->release();
    size_t ok = 0, not_found = 0;
    for (auto& f : fetches) {
      auto r = run(join(&f));
      ASSERT_TRUE(r);
      if (*r) ++ok;
      else if (r->error().to_string() == "blob not found: transfer: holder NotFound") ++not_found;
    }
    EXPECT_EQ(ok, served);
    EXPECT_EQ(not_found, c.refused);
    EXPECT_TRUE(eventually([&] { return theirs->serving() == 0; }));
    shutdown(a);
    shutdown(b);
    nodes_.clear();
  }
}

TEST_F(ChunkTransferTest, AHolderThatNeverAnswersTimesOut) {
  auto a = node(1), b = node(2);
  link(a, b);
  auto source = std::make_shared<MapSource>();
  auto mine = ChunkTransferEngine::install(a, std::make_shared<MapSource>());
  ChunkTransferEngine::install(b, source);
  start(a);
  start(b);
  source->hold();
  const Hash h = source->put(pattern(10, 1));
  auto r = run(a->transfer_fetch_chunk(b->node_id, h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "blob not found: blob transfer: timed out fetching mesh://" + ZuraNode::blob_hex(h));
  EXPECT_EQ(mine->pending_count(), 0u);
  source->release();
}

}  // namespace
}  // namespace zav::zura
