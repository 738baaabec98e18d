#include "bus/zav/zav_adapter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bus_test_util.h"
#include "bus/event_bus.h"
#include "bus/zav/event_id.h"
#include "bus/zav/handshake_pacer.h"
#include "rt/task.h"
#include "rt/time.h"
#include "zura/transport/noise_handshake.h"
#include "zura/transport/packet_builder.h"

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
  r.bind_addr = base::SocketAddr::loopback_v4(0);
  r.psk = base::SecretBytes<32>(std::span<const uint8_t, 32>(psk_bytes));
  r.role = ZavRole::Responder;
  r.static_keypair = kp;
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
  icfg.peer_addr = base::SocketAddr::loopback_v4(*responder->local_port());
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

// A loopback relay between an initiator and a responder, on a thread of
// its own: what the initiator sends goes to the responder, what the
// responder sends goes back to the last initiator heard from. `drop` may
// hold back a datagram; every datagram is recorded, and any can be sent
// again later from the relay's own address (the responder's peer address).
class Relay {
 public:
  using Datagram = std::vector<uint8_t>;
  // (bytes, towards the initiator) -> true to drop it.
  using DropRule = std::function<bool(const Datagram&, bool)>;

  explicit Relay(uint16_t responder_port, DropRule drop = {}) : drop_(std::move(drop)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    responder_.sin_family = AF_INET;
    responder_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    responder_.sin_port = htons(responder_port);
    thread_ = std::thread([this] { pump(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Datagrams that passed (or were dropped), in order, with their direction.
  std::vector<std::pair<Datagram, bool>> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void send_to_responder(const Datagram& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&responder_), sizeof responder_);
  }

 private:
  void pump() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      Datagram d(buf.begin(), buf.begin() + n);
      bool to_initiator = from.sin_port == responder_.sin_port;
      sockaddr_in dest = responder_;
      {
        std::lock_guard lk(mu_);
        seen_.emplace_back(d, to_initiator);
        if (to_initiator) {
          if (!initiator_) continue;
          dest = *initiator_;
        } else {
          initiator_ = from;
        }
      }
      if (drop_ && drop_(d, to_initiator)) continue;
      ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    }
  }

  DropRule drop_;
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in responder_{};
  std::optional<sockaddr_in> initiator_;  // under mu_
  mutable std::mutex mu_;
  std::vector<std::pair<Datagram, bool>> seen_;  // under mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool is_handshake(const Relay::Datagram& d) { return d.size() > 3 && (d[3] & 0x10) != 0; }
bool is_data(const Relay::Datagram& d) { return d.size() > 3 && (d[3] & 0x30) == 0; }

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
  // The responder, listening, and the configuration of an initiator for it.
  std::pair<std::shared_ptr<ZavAdapter>, ZavAdapterConfig> listening(PairOptions o = {}) {
    auto [i, r] = configs(o);
    auto resp = std::shared_ptr<ZavAdapter>(std::move(*ZavAdapter::create(std::move(r))));
    responder_init_ = rt::spawn(rt_, init_of(resp));
    EXPECT_TRUE(testing::eventually([&] { return resp->local_port().has_value(); }));
    i.peer_addr = base::SocketAddr::loopback_v4(resp->local_port().value_or(0));
    return {resp, std::move(i)};
  }
  // Initialises an initiator from `cfg`; both sides are then up.
  std::shared_ptr<ZavAdapter> initiate(ZavAdapterConfig cfg) {
    auto a = std::shared_ptr<ZavAdapter>(std::move(*ZavAdapter::create(std::move(cfg))));
    auto r = run(rt_, init_of(a));
    EXPECT_TRUE(r) << r.error().to_string();
    if (responder_init_.valid()) {
      auto rr = responder_init_.wait();
      EXPECT_TRUE(rr && *rr);
      responder_init_ = {};
    }
    return a;
  }
  // A batch from `from` arrives at `to` (bounded wait).
  bool carries(const std::shared_ptr<ZavAdapter>& from, const std::shared_ptr<ZavAdapter>& to, const std::string& what) {
    if (!run(rt_, send(from, batch_of(0, {what})))) return false;
    return testing::eventually(
        [&] {
          for (const auto& e : run(rt_, poll(to, 0, std::nullopt, 100000)).events)
            if (text(e) == what) return true;
          return false;
        },
        std::chrono::milliseconds(3000));
  }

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
  rt::TaskHandle<AdapterResult> responder_init_;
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
  auto a = base::SocketAddr::loopback_v4(1000);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pacer.admit(a, t0)) << i;
  EXPECT_FALSE(pacer.admit(a, t0 + std::chrono::milliseconds(500)));
  EXPECT_TRUE(pacer.admit(base::SocketAddr::loopback_v4(1001), t0));  // other sources are not affected
  EXPECT_TRUE(pacer.admit(a, t0 + std::chrono::milliseconds(1001)));   // a new window
  // A flood from many sources within one window fills the map to its cap
  // and no further.
  for (uint16_t p = 2000; p < 2000 + HandshakePacer::kMaxEntries + 100; ++p)
    (void)pacer.admit(base::SocketAddr::loopback_v4(p), t0 + std::chrono::milliseconds(1100));
  EXPECT_EQ(pacer.size(), HandshakePacer::kMaxEntries);
  EXPECT_FALSE(pacer.admit(base::SocketAddr::loopback_v4(60000), t0 + std::chrono::milliseconds(1200)));
  // Once the entries have aged, newcomers are admitted again.
  EXPECT_TRUE(pacer.admit(base::SocketAddr::loopback_v4(60000), t0 + std::chrono::milliseconds(3200)));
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
  i.peer_addr = base::SocketAddr::loopback_v4(9);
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

namespace zav::bus {
namespace {

TEST_F(ZavAdapterTest, TheResponderAnswersAgainWhenItsReplyIsLost) {
  auto [resp, icfg] = listening();
  b_ = resp;
  std::atomic<int> replies{0};
  Relay relay(*resp->local_port(), [&](const Relay::Datagram& d, bool to_initiator) {
    return to_initiator && is_handshake(d) && replies.fetch_add(1) == 0;  // the first answer is lost
  });
  icfg.peer_addr = base::SocketAddr::loopback_v4(relay.port());
  icfg.handshake_timeout = Duration::from_millis(300);
  icfg.handshake_retries = 3;
  a_ = initiate(icfg);
  ASSERT_TRUE(run(rt_, healthy(a_)));
  EXPECT_TRUE(carries(a_, b_, "to the responder"));
  EXPECT_TRUE(carries(b_, a_, "to the initiator")) << "the responder sends on the session the retry made";

  // A repeated initiation is answered with the same packet as before.
  std::vector<Relay::Datagram> initiations, answers;
  for (const auto& [d, to_initiator] : relay.seen())
    if (is_handshake(d)) (to_initiator ? answers : initiations).push_back(d);
  ASSERT_EQ(initiations.size(), 2u);
  ASSERT_EQ(answers.size(), 2u);
  relay.send_to_responder(initiations.back());
  ASSERT_TRUE(testing::eventually([&] {
    size_t n = 0;
    for (const auto& [d, to_initiator] : relay.seen()) n += to_initiator && is_handshake(d);
    return n == 3;
  }));
  Relay::Datagram last;
  for (const auto& [d, to_initiator] : relay.seen())
    if (to_initiator && is_handshake(d)) last = d;
  EXPECT_EQ(last, answers.back());
  EXPECT_TRUE(carries(a_, b_, "still the same session"));
  EXPECT_TRUE(carries(b_, a_, "both ways"));
}

TEST_F(ZavAdapterTest, AnInitiatorThatRestartsConnectsAgain) {
  auto [resp, icfg] = listening();
  b_ = resp;
  auto first = initiate(icfg);
  ASSERT_TRUE(carries(first, b_, "from the first"));
  ASSERT_TRUE(run(rt_, shutdown_of(first)));
  // A new process of the initiator: new keys, another port.
  a_ = initiate(icfg);
  EXPECT_TRUE(carries(a_, b_, "from the second"));
  EXPECT_TRUE(carries(b_, a_, "to the second")) << "the responder's session was replaced";
  ASSERT_TRUE(testing::eventually([&] { return run(rt_, healthy(b_)); }));
}

TEST_F(ZavAdapterTest, ReplayedOrUnconfirmedInitiationsDoNotTakeTheSessionOver) {
  auto [resp, icfg] = listening();
  b_ = resp;
  Relay relay(*resp->local_port());
  icfg.peer_addr = base::SocketAddr::loopback_v4(relay.port());
  a_ = initiate(icfg);
  ASSERT_TRUE(carries(a_, b_, "before"));
  Relay::Datagram initiation;
  for (const auto& [d, to_initiator] : relay.seen())
    if (!to_initiator && is_handshake(d)) initiation = d;
  ASSERT_FALSE(initiation.empty());

  // From elsewhere: the captured initiation again, then a genuine fresh one
  // (someone holding the pre-shared key) that is never followed up.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(*resp->local_port());
  ::sendto(fd, initiation.data(), initiation.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  auto hs = zura::NoiseHandshake::initiator_with_prologue(icfg.psk.span(), *icfg.peer_static_pubkey, {});
  ASSERT_TRUE(hs);
  auto msg = hs->write_message({});
  ASSERT_TRUE(msg);
  std::array<uint8_t, 32> zero{};
  auto fresh = zura::PacketBuilder(zero).build_handshake(*msg);
  ::sendto(fd, fresh.data(), fresh.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the fresh initiation is answered";
  ::close(fd);
  EXPECT_TRUE(carries(a_, b_, "after"));
  EXPECT_TRUE(carries(b_, a_, "back")) << "the unconfirmed session did not replace the current one";
  EXPECT_TRUE(run(rt_, healthy(b_)));
}

TEST_F(ZavAdapterTest, AReplayedDataPacketIsDroppedAtTheAdapter) {
  auto [resp, icfg] = listening({.responder_shards = 1});
  b_ = resp;
  Relay relay(*resp->local_port());
  icfg.peer_addr = base::SocketAddr::loopback_v4(relay.port());
  a_ = initiate(icfg);
  ASSERT_TRUE(run(rt_, send(a_, batch_of(0, {"once", "only"}))));
  auto got = run(rt_, await_events(b_, 0, std::nullopt, 2));
  ASSERT_EQ(got.events.size(), 2u);
  Relay::Datagram data;
  for (const auto& [d, to_initiator] : relay.seen())
    if (!to_initiator && is_data(d)) data = d;
  ASSERT_FALSE(data.empty());
  // From the peer's own address, and then a marker so that the wait ends.
  relay.send_to_responder(data);
  ASSERT_TRUE(run(rt_, send(a_, batch_of(0, {"marker"}))));
  auto after = run(rt_, await_events(b_, 0, std::nullopt, 3));
  std::vector<std::string> texts;
  for (const auto& e : after.events) texts.push_back(text(e));
  EXPECT_EQ(texts, (std::vector<std::string>{"once", "only", "marker"}));
}

TEST_F(ZavAdapterTest, InboundQueuesAreCappedAndCountWhatTheyDrop) {
  open({.responder_shards = 1});
  // Exactly the cap, in packets of 2027 empty events and a last smaller one.
  std::vector<std::string> events(kMaxInboundPerShard, "");
  ASSERT_TRUE(run(rt_, send(a_, batch_of(0, events))));
  auto full = run(rt_, await_events(b_, 0, std::nullopt, kMaxInboundPerShard));
  ASSERT_EQ(full.events.size(), kMaxInboundPerShard);
  EXPECT_EQ(b_->inbound_events_dropped(), 0u);
  ASSERT_TRUE(run(rt_, send(a_, batch_of(0, {"one too many", "and another"}))));
  ASSERT_TRUE(testing::eventually([&] { return b_->inbound_events_dropped() == 2; }));
  EXPECT_EQ(b_->receive_losses().events_refused, 2u) << "what stats() shows";
  EXPECT_EQ(b_->receive_losses().datagrams_dropped, 0u);
  auto still = run(rt_, poll(b_, 0, std::nullopt, kMaxInboundPerShard + 10));
  EXPECT_EQ(still.events.size(), kMaxInboundPerShard);
  // Once a cursor has passed them, there is room again.
  (void)run(rt_, poll(b_, 0, full.next_id, 1));
  ASSERT_TRUE(run(rt_, send(a_, batch_of(0, {"room"}))));
  auto room = run(rt_, await_events(b_, 0, std::nullopt, 1));
  ASSERT_EQ(room.events.size(), 1u);
  EXPECT_EQ(text(room.events[0]), "room");
}

TEST_F(ZavAdapterTest, ABusOverTheLinkRefusesOversizedEventsAtIngest) {
  auto [resp, icfg] = listening({.responder_shards = 1});
  b_ = resp;
  auto initiator = std::unique_ptr<Adapter>(std::move(*ZavAdapter::create(icfg)));
  EventBusConfig c = testing::small_config(1);
  auto bus = run(rt_, EventBus::create_with_adapter(c, std::move(initiator))).value();
  ASSERT_TRUE(responder_init_.wait().value());
  ASSERT_TRUE(bus->ingest_raw(testing::raw(std::string(8104, 'a'))));
  auto big = bus->ingest_raw(testing::raw(std::string(8105, 'b')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, IngestionErrorKind::TooLarge);
  EXPECT_EQ(big.error().to_string(), "event too large: 8105 bytes, the zav adapter carries at most 8104");
  std::vector<RawEvent> list{testing::raw("small"), testing::raw(std::string(9000, 'c'))};
  EXPECT_EQ(bus->ingest_raw_batch(std::move(list)), 1u);
  BusStats s = bus->stats();
  EXPECT_EQ(s.events_ingested, 2u);
  EXPECT_EQ(s.events_dropped, 2u) << "refused, not lost";
  EXPECT_EQ(s.events_lost, 0u);
  ASSERT_TRUE(run(rt_, bus->flush()));
  auto got = run(rt_, await_events(b_, 0, std::nullopt, 2));
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.events[0].raw.size(), 8104u);
  EXPECT_TRUE(run(rt_, bus->shutdown_via_ref()));
}

}  // namespace
}  // namespace zav::bus
