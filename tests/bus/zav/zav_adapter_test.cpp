#include "bus/zav/zav_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bus/zav/event_id.h"
#include "bus/zav/handshake_pacer.h"
#include "../bus_test_util.h"
#include "rt/task.h"
#include "rt/time.h"
#include "zura/transport/noise_handshake.h"

namespace zav::bus {
namespace {

using testing::run;
using base::Duration;
using Adapters = std::pair<std::shared_ptr<ZavAdapter>, std::shared_ptr<ZavAdapter>>;

struct PairOptions {
  uint16_t responder_shards = 2;
  ZavReliability reliability = ZavReliability::None;
  base::Duration heartbeat = base::Duration::from_millis(50);
  base::Duration session_timeout = base::Duration::from_secs(5);
};

std::pair<ZavAdapterConfig, ZavAdapterConfig> configs(const PairOptions& o) {
  auto kp = zura::StaticKeypair::generate();
  std::array<uint8_t, 32> psk_bytes{};
  psk_bytes.fill(7);
  ZavAdapterConfig r;
  r.bind_addr = {"127.0.0.1", 0};
  r.psk = base::SecretBytes<32>(std::span<const uint8_t, 32>(psk_bytes));
  r.role = ZavRole::Responder;
  r.static_keypair = StaticKeypair{kp.private_key, kp.public_key};
  r.num_shards = o.responder_shards;
  r.reliability = o.reliability;
  r.heartbeat_interval = o.heartbeat;
  r.session_timeout = o.session_timeout;
  r.handshake_timeout = base::Duration::from_secs(3);
  r.handshake_retries = 1;
  ZavAdapterConfig i = r;
  i.role = ZavRole::Initiator;
  i.static_keypair.reset();
  i.peer_static_pubkey = kp.public_key;
  i.num_shards = 2;
  return {std::move(i), std::move(r)};
}

rt::Task<AdapterResult> init_of(std::shared_ptr<ZavAdapter> a) { co_return co_await a->init(); }

// The responder listens first; the initiator is pointed at its port.
rt::Task<bool> connect(std::shared_ptr<ZavAdapter> responder,
                       std::shared_ptr<Adapters> out, ZavAdapterConfig icfg) {
  auto ex = co_await rt::this_task::executor;
  auto rh = rt::spawn(ex, init_of(responder));
  for (int i = 0; i < 200 && !responder->local_port(); ++i) co_await rt::sleep(base::Duration::from_millis(5));
  if (!responder->local_port()) co_return false;
  icfg.peer_addr = {"127.0.0.1", *responder->local_port()};
  auto created = ZavAdapter::create(std::move(icfg));
  if (!created) co_return false;
  std::shared_ptr<ZavAdapter> initiator = std::move(*created);
  auto ir = co_await initiator->init();
  auto rr = co_await rh.join();
  *out = {initiator, responder};
  co_return ir && rr && *rr;
}

std::shared_ptr<const Batch> batch_of(uint16_t shard, const std::vector<std::string>& texts) {
  auto b = std::make_shared<Batch>();
  b->shard_id = shard;
  for (const auto& t : texts) b->events.push_back(InternalEvent{base::Bytes::copy_from(t), 0, shard});
  return b;
}

std::string text(const StoredEvent& e) { return std::string(e.raw.span().begin(), e.raw.span().end()); }

// Polls `shard` (bounded) until at least `n` events are there after `cursor`.
rt::Task<ShardPollResult> await_events(std::shared_ptr<ZavAdapter> a, uint16_t shard,
                                       std::optional<std::string> cursor, size_t n) {
  ShardPollResult r;
  for (int i = 0; i < 400; ++i) {
    r = *co_await a->poll_shard(shard, cursor, 100000);
    if (r.events.size() >= n) break;
    co_await rt::sleep(base::Duration::from_millis(5));
  }
  co_return r;
}

class ZavAdapterTest : public ::testing::Test {
 protected:
  void open(PairOptions o = {}) {
    auto [i, r] = configs(o);
    auto resp = ZavAdapter::create(std::move(r));
    ASSERT_TRUE(resp);
    auto out = std::make_shared<Adapters>();
    ASSERT_TRUE(run(rt_, connect(std::shared_ptr<ZavAdapter>(std::move(*resp)), out, std::move(i))));
    a_ = out->first;
    b_ = out->second;
  }
  void TearDown() override {
    for (auto& x : {a_, b_})
      if (x) {
        ASSERT_TRUE(run(rt_, shutdown_of(x)));
      }
  }
  static rt::Task<AdapterResult> shutdown_of(std::shared_ptr<ZavAdapter> a) { co_return co_await a->shutdown(); }
  static rt::Task<AdapterResult> send(std::shared_ptr<ZavAdapter> a, std::shared_ptr<const Batch> b) {
    co_return co_await a->on_batch(std::move(b));
  }
  static rt::Task<bool> healthy(std::shared_ptr<ZavAdapter> a) { co_return co_await a->is_healthy(); }
  static rt::Task<ShardPollResult> poll(std::shared_ptr<ZavAdapter> a, uint16_t shard,
                                        std::optional<std::string> cursor, size_t limit) {
    co_return *co_await a->poll_shard(shard, std::move(cursor), limit);
  }

  std::shared_ptr<rt::Runtime> rt_ = testing::small_runtime("zav-adapter-test");
  std::shared_ptr<ZavAdapter> a_, b_;  // initiator, responder
};

ZavAdapterConfig initiator() {
  ZavAdapterConfig c;
  c.role = ZavRole::Initiator;
  c.peer_static_pubkey = std::array<uint8_t, 32>{};
  return c;
}

TEST(ZavAdapterConfigTest, ChecksSettingsInOrder) {
  struct ZRow {
    std::function<void(ZavAdapterConfig&)> change;
    const char* text;
  };
  const std::vector<ZRow> rows = {
      {[](ZavAdapterConfig&) {}, ""},
      {[](ZavAdapterConfig& c) {
         c.role = ZavRole::Responder;
         c.num_shards = 0;
       },
       "fatal error: invalid config: responder requires static_keypair"},
      {[](ZavAdapterConfig& c) { c.peer_static_pubkey.reset(); },
       "fatal error: invalid config: initiator requires peer_static_pubkey"},
      {[](ZavAdapterConfig& c) { c.num_shards = 0; }, "fatal error: invalid config: num_shards must be > 0"},
      {[](ZavAdapterConfig& c) { c.packet_pool_size = 0; },
       "fatal error: invalid config: packet_pool_size must be > 0"},
      {[](ZavAdapterConfig& c) { c.packet_pool_size = 16385; },
       "fatal error: invalid config: packet_pool_size 16385 exceeds upper bound 16384"},
      {[](ZavAdapterConfig& c) { c.packet_pool_size = 16384; }, ""},
      {[](ZavAdapterConfig& c) { c.handshake_retries = 1025; },
       "fatal error: invalid config: handshake_retries 1025 exceeds upper bound 1024"},
      {[](ZavAdapterConfig& c) { c.heartbeat_interval = Duration::zero(); },
       "fatal error: invalid config: heartbeat_interval must be > 0"},
      {[](ZavAdapterConfig& c) { c.heartbeat_interval = Duration::from_millis(5); },
       "fatal error: invalid config: heartbeat_interval 5ms is below the 10ms minimum"},
      {[](ZavAdapterConfig& c) { c.session_timeout = Duration::zero(); },
       "fatal error: invalid config: session_timeout must be > 0"},
      {[](ZavAdapterConfig& c) { c.session_timeout = c.heartbeat_interval; },
       "fatal error: invalid config: session_timeout must be > heartbeat_interval"},
  };
  for (const auto& row : rows) {
    ZavAdapterConfig c = initiator();
    row.change(c);
    auto a = ZavAdapter::create(std::move(c));
    if (std::string(row.text).empty()) {
      EXPECT_TRUE(a) << a.error().to_string();
    } else {
      ASSERT_FALSE(a) << row.text;
      EXPECT_EQ(a.error().to_string(), row.text);
    }
  }
}

TEST(ZavEventId, ParseAndOrder) {
  struct P {
    const char* text;
    std::optional<std::pair<uint64_t, uint64_t>> want;
  };
  for (const P& p : std::vector<P>{{"17:2", std::pair<uint64_t, uint64_t>{17, 2}},
                                   {"+17:+2", std::pair<uint64_t, uint64_t>{17, 2}},
                                   {"18446744073709551615:0", std::pair<uint64_t, uint64_t>{UINT64_MAX, 0}},
                                   {"18446744073709551616:0", std::nullopt},
                                   {"17:2:0", std::nullopt}, {":2", std::nullopt}, {"17:", std::nullopt},
                                   {"17", std::nullopt}, {"-1:0", std::nullopt}, {"1 :0", std::nullopt},
                                   {"++1:0", std::nullopt}, {"", std::nullopt}})
    EXPECT_EQ(zav_detail::parse_id(p.text), p.want) << p.text;
  struct G {
    const char* id;
    const char* cursor;
    bool gt;
  };
  for (const G& g : std::vector<G>{{"17:2", "17:1", true}, {"17:1", "17:1", false}, {"9:5", "10:0", false},
                                   {"10:0", "9:5", true}, {"a", "", true}, {"", "", false}, {"17:0", "x", false}})
    EXPECT_EQ(zav_detail::event_id_gt(g.id, g.cursor), g.gt) << g.id << " > " << g.cursor;
}

TEST(ZavHandshakePacer, FivePerSourcePerWindowAndACappedMap) {
  using zav_detail::HandshakePacer;
  HandshakePacer pacer;
  auto t0 = HandshakePacer::Clock::now();
  auto a = zura::SocketAddr::loopback_v4(1000);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pacer.admit(a, t0)) << i;
  EXPECT_FALSE(pacer.admit(a, t0 + std::chrono::milliseconds(500)));
  EXPECT_TRUE(pacer.admit(zura::SocketAddr::loopback_v4(1001), t0));  // other sources are not affected
  EXPECT_TRUE(pacer.admit(a, t0 + std::chrono::milliseconds(1001)));   // a new window
  // A flood from many sources within one window fills the map to its cap
  // and no further.
  for (uint16_t p = 2000; p < 2000 + HandshakePacer::kMaxEntries + 100; ++p)
    (void)pacer.admit(zura::SocketAddr::loopback_v4(p), t0 + std::chrono::milliseconds(1100));
  EXPECT_EQ(pacer.size(), HandshakePacer::kMaxEntries);
  EXPECT_FALSE(pacer.admit(zura::SocketAddr::loopback_v4(60000), t0 + std::chrono::milliseconds(1200)));
  // Once the entries have aged, newcomers are admitted again.
  EXPECT_TRUE(pacer.admit(zura::SocketAddr::loopback_v4(60000), t0 + std::chrono::milliseconds(3200)));
}

TEST_F(ZavAdapterTest, CarriesBatchesBothWaysWithCursors) {
  open();
  ASSERT_TRUE(run(rt_, send(a_, batch_of(1, {"a0", "a1", "a2"}))));
  ASSERT_TRUE(run(rt_, send(b_, batch_of(0, {"b0", "b1"}))));
  auto at_b = run(rt_, await_events(b_, 1, std::nullopt, 3));
  ASSERT_EQ(at_b.events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text(at_b.events[i]), "a" + std::to_string(i));
    EXPECT_EQ(at_b.events[i].id, "1:" + std::to_string(i));
    EXPECT_EQ(at_b.events[i].shard_id, 1);
    EXPECT_EQ(at_b.events[i].insertion_ts, 0u);  // the stream's first packet
  }
  auto at_a = run(rt_, await_events(a_, 0, std::nullopt, 2));
  ASSERT_EQ(at_a.events.size(), 2u);
  EXPECT_EQ(text(at_a.events[1]), "b1");

  // A page smaller than the queue keeps the rest, and a cursor short of the
  // end keeps what lies beyond it.
  auto page = run(rt_, poll(b_, 1, std::nullopt, 2));
  ASSERT_EQ(page.events.size(), 2u);
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(page.next_id, "1:1");
  auto again = run(rt_, poll(b_, 1, std::string("1:0"), 10));
  ASSERT_EQ(again.events.size(), 2u);
  EXPECT_EQ(again.events[0].id, "1:1");
  EXPECT_FALSE(again.has_more);
  EXPECT_EQ(again.next_id, "1:2");
  // Once a cursor has passed them, events are gone.
  auto past = run(rt_, poll(b_, 1, std::string("1:2"), 10));
  EXPECT_TRUE(past.events.empty());
  EXPECT_FALSE(past.has_more);
  EXPECT_FALSE(past.next_id);
  EXPECT_TRUE(run(rt_, poll(b_, 1, std::nullopt, 10)).events.empty());
  // Unknown shards and a zero limit.
  EXPECT_TRUE(run(rt_, poll(b_, 9, std::nullopt, 10)).events.empty());
  ASSERT_TRUE(run(rt_, send(a_, batch_of(1, {"later"}))));
  (void)run(rt_, await_events(b_, 1, std::nullopt, 1));
  auto zero = run(rt_, poll(b_, 1, std::nullopt, 0));
  EXPECT_TRUE(zero.events.empty());
  EXPECT_TRUE(zero.has_more);

  // Both sides hear each other's heartbeats.
  EXPECT_TRUE(run(rt_, healthy(a_)));
  EXPECT_TRUE(run(rt_, healthy(b_)));
}

TEST_F(ZavAdapterTest, PacksToThePayloadLimitAndRefusesOversizedEvents) {
  open({.responder_shards = 1});
  struct Case {
    std::vector<std::string> events;
    size_t packets;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>(2027, ""), 1},
      {std::vector<std::string>(2028, ""), 2},
      {{std::string(4050, 'x'), std::string(4050, 'y')}, 1},
      {{std::string(4050, 'x'), std::string(4050, 'y'), "z"}, 2},
      {{std::string(8104, 'm')}, 1},
  };
  std::optional<std::string> cursor;
  for (const auto& c : cases) {
    ASSERT_TRUE(run(rt_, send(a_, batch_of(0, c.events))));
    auto got = run(rt_, await_events(b_, 0, cursor, c.events.size()));
    ASSERT_EQ(got.events.size(), c.events.size());
    std::vector<std::string> arrivals;
    for (const auto& e : got.events) {
      auto id = zav_detail::parse_id(e.id);
      ASSERT_TRUE(id);
      if (arrivals.empty() || arrivals.back() != std::to_string(id->first))
        arrivals.push_back(std::to_string(id->first));
    }
    EXPECT_EQ(arrivals.size(), c.packets) << c.events.size() << " events";
    cursor = got.next_id;
  }
  // One byte more than a packet holds is refused, and nothing of the batch leaves.
  auto r = run(rt_, send(a_, batch_of(0, {"small", std::string(8105, 'o')})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdapterErrorKind::Serialization);
  rt::block_on(rt_, rt::sleep(base::Duration::from_millis(50))).value();
  EXPECT_TRUE(run(rt_, poll(b_, 0, cursor, 10)).events.empty());
}

TEST_F(ZavAdapterTest, StreamsSharingAShardDoNotDiscardEachOther) {
  open({.responder_shards = 1});
  // Stream 3 runs ahead; stream 0 starts at sequence 0 afterwards.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(rt_, send(a_, batch_of(3, {"s3-" + std::to_string(i)}))));
  auto first = run(rt_, await_events(b_, 0, std::nullopt, 3));
  ASSERT_EQ(first.events.size(), 3u);
  ASSERT_TRUE(run(rt_, send(a_, batch_of(0, {"s0"}))));
  auto second = run(rt_, await_events(b_, 0, first.next_id, 1));
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(text(second.events[0]), "s0");
}

TEST_F(ZavAdapterTest, ReliableStreamsDeliverWithoutStalling) {
  open({.reliability = ZavReliability::Full});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(rt_, send(a_, batch_of(0, {"r" + std::to_string(i)}))));
  auto got = run(rt_, await_events(b_, 0, std::nullopt, 5));
  ASSERT_EQ(got.events.size(), 5u);
  EXPECT_EQ(text(got.events[4]), "r4");
}

TEST_F(ZavAdapterTest, HealthCountsOnlyTrafficFromThePeer) {
  open({.heartbeat = base::Duration::from_millis(20), .session_timeout = base::Duration::from_millis(150)});
  EXPECT_TRUE(run(rt_, healthy(a_)));
  ASSERT_TRUE(run(rt_, shutdown_of(b_)));
  b_.reset();
  // Sending into the silence does not keep the session healthy.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(run(rt_, send(a_, batch_of(0, {"x"}))));
    rt::block_on(rt_, rt::sleep(base::Duration::from_millis(10))).value();
  }
  EXPECT_FALSE(run(rt_, healthy(a_)));
  EXPECT_FALSE(run(rt_, healthy(a_)));
}

TEST_F(ZavAdapterTest, LifecycleErrors) {
  auto [i, r] = configs({});
  i.peer_addr = {"127.0.0.1", 9};
  i.handshake_timeout = base::Duration::from_millis(50);
  i.handshake_retries = 2;
  auto lone = std::shared_ptr<ZavAdapter>(std::move(*ZavAdapter::create(i)));
  auto sent = run(rt_, send(lone, batch_of(0, {"x"})));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "connection error: not connected");
  EXPECT_FALSE(run(rt_, healthy(lone)));
  auto t0 = std::chrono::steady_clock::now();
  auto failed = run(rt_, init_of(lone));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "connection error: handshake timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));  // 2 x 50 + 100 back-off

  open();
  ASSERT_TRUE(run(rt_, init_of(a_)));  // a repeated init changes nothing
  ASSERT_TRUE(run(rt_, shutdown_of(a_)));
  auto again = run(rt_, init_of(a_));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "fatal error: zav adapter has been shut down");
  EXPECT_FALSE(run(rt_, healthy(a_)));
}

}  // namespace
}  // namespace zav::bus
