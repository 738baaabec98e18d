// The Redis adapter against a real redis-server started per test.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "rt/time.h"
#include "bus/event_bus.h"
#include "bus/redis/redis_adapter.h"
#include "bus/redis/stream_dedup.h"
#include "bus/shard/shard_manager.h"
#include "../bus_test_util.h"
#include "support/ports.h"
#include "support/redis_server.h"

namespace zav::bus {
namespace {

using namespace testing;
using base::Duration;
using zav::testing::RedisOptions;
using zav::testing::RedisServer;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::shared_ptr<const Batch> make_batch(uint16_t shard, uint64_t sequence, uint64_t nonce,
                                        std::vector<std::string> raws) {
  auto b = std::make_shared<Batch>();
  b->shard_id = shard;
  b->sequence = sequence;
  b->producer_nonce = nonce;
  uint64_t ts = 100;
  for (auto& r : raws) b->events.push_back(InternalEvent{base::Bytes(std::move(r)), ts++, shard});
  return b;
}

class RedisAdapterTest : public zav::testing::RedisServerTest {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = small_runtime("redis-test");

  std::shared_ptr<RedisAdapter> adapter(std::string url, Duration command_timeout = Duration::from_secs(1),
                                        std::optional<uint64_t> max_len = {}) {
    auto c = RedisAdapterConfig::from_url(std::move(url));
    c.command_timeout = command_timeout;
    c.max_stream_len = max_len;
    auto a = RedisAdapter::create(c);
    EXPECT_TRUE(a) << a.error().to_string();
    return std::shared_ptr<RedisAdapter>(std::move(*a));
  }
  std::shared_ptr<RedisAdapter> ready(std::string url, Duration command_timeout = Duration::from_secs(1)) {
    auto a = adapter(std::move(url), command_timeout);
    auto r = run(rt_, a->init());
    EXPECT_TRUE(r) << r.error().to_string();
    return a;
  }
  AdapterResult write(const std::shared_ptr<RedisAdapter>& a, std::shared_ptr<const Batch> b) {
    return run(rt_, a->on_batch(std::move(b)));
  }
  bool healthy(const std::shared_ptr<RedisAdapter>& a) { return run(rt_, a->is_healthy()); }
  std::shared_ptr<EventBus> bus(RedisAdapterConfig c, EventBusConfig bc = small_config(2)) {
    auto a = RedisAdapter::create(std::move(c));
    EXPECT_TRUE(a) << a.error().to_string();
    if (!a) return nullptr;
    auto b = run(rt_, EventBus::create_with_adapter(std::move(bc), std::move(*a)));
    EXPECT_TRUE(b) << b.error().to_string();
    return b ? *b : nullptr;
  }
};

TEST_F(RedisAdapterTest, StreamLayoutAsAnotherClientSeesIt) {
  auto a = ready(redis().url());
  ASSERT_TRUE(write(a, make_batch(0, 10, 0xab, {R"({"k":1})", "[1, 2]", "not json"})));
  EXPECT_EQ(redis().cli("XLEN", "zav:shard:0"), "3");
  auto out = lines(redis().cli("XRANGE", "zav:shard:0", "-", "+"));
  ASSERT_EQ(out.size(), 15u) << redis().cli("XRANGE", "zav:shard:0", "-", "+");
  EXPECT_EQ(out[1], "d");
  EXPECT_EQ(out[2], R"({"r":{"k":1},"t":100,"s":0})");
  EXPECT_EQ(out[3], "dedup_id");
  EXPECT_EQ(out[4], "ab:0:10:0");
  EXPECT_EQ(out[7], R"({"r":[1, 2],"t":101,"s":0})");
  EXPECT_EQ(out[9], "ab:0:10:1");
  EXPECT_EQ(out[12], R"({"b":"bm90IGpzb24=","t":102,"s":0})");
  EXPECT_EQ(out[14], "ab:0:10:2");
  EXPECT_EQ(*a->stream_key(65535), "zav:shard:65535");
  EXPECT_EQ(a->stream_key(7), a->stream_key(7)) << "one cached text";

  auto trimmed = adapter(redis().url(), Duration::from_secs(1), 10);
  ASSERT_TRUE(run(rt_, trimmed->init()));
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> raws(100, "{}");
    ASSERT_TRUE(write(trimmed, make_batch(1, static_cast<uint64_t>(i) * 100, 1, raws)));
  }
  EXPECT_LT(std::stoi(redis().cli("XLEN", "zav:shard:1")), 1000) << "MAXLEN ~ trims the stream";
}

TEST_F(RedisAdapterTest, PollReadsBackWithDedupIdsAndCursor) {
  auto a = ready(redis().url());
  ASSERT_TRUE(write(a, make_batch(2, 0, 0x1f, {R"({"a":1})", "plain text", " {\"b\":2} "})));
  auto first = run(rt_, a->poll_shard(2, std::nullopt, 2)).value();
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_EQ(first.events[0].raw.as_string_view(), R"({"a":1})");
  EXPECT_EQ(first.events[0].dedup_id, "1f:2:0:0");
  EXPECT_EQ(first.events[1].raw.as_string_view(), "plain text") << "non-JSON payloads come back";
  EXPECT_EQ(first.events[1].insertion_ts, 101u);
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.next_id, first.events[1].id);
  auto rest = run(rt_, a->poll_shard(2, first.next_id, 10)).value();
  ASSERT_EQ(rest.events.size(), 1u);
  EXPECT_EQ(rest.events[0].raw.as_string_view(), " {\"b\":2} ");
  EXPECT_FALSE(rest.has_more);
  auto none = run(rt_, a->poll_shard(2, rest.next_id, 0)).value();
  EXPECT_FALSE(none.has_more);
  EXPECT_FALSE(none.next_id);

  // Entries written by someone else: skipped, but they move the cursor.
  redis().cli("XADD", "zav:shard:3", "*", "other", "x");
  redis().cli("XADD", "zav:shard:3", "*", "d", R"([{"z":1},9])");
  redis().cli("XADD", "zav:shard:3", "*", "d", "garbage");
  auto mixed = run(rt_, a->poll_shard(3, std::nullopt, 10)).value();
  ASSERT_EQ(mixed.events.size(), 1u);
  EXPECT_EQ(mixed.events[0].raw.as_string_view(), R"({"z":1})");
  EXPECT_EQ(mixed.events[0].insertion_ts, 9u);
  EXPECT_FALSE(mixed.events[0].dedup_id);
  EXPECT_EQ(mixed.next_id, lines(redis().cli("XREVRANGE", "zav:shard:3", "+", "-", "COUNT", "1"))[0]);
}

TEST_F(RedisAdapterTest, BusEndToEnd) {
  auto c = RedisAdapterConfig::from_url(redis().url());
  auto b = bus(c);
  ASSERT_TRUE(b);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(b->ingest_raw(raw(R"({"i":)" + std::to_string(i) + "}")));
  ASSERT_TRUE(run(rt_, b->flush()));
  ASSERT_TRUE(delivered(*b, 50));
  EXPECT_EQ(std::stoi(redis().cli("XLEN", "zav:shard:0")) + std::stoi(redis().cli("XLEN", "zav:shard:1")), 50);
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  for (int polls = 0; polls < 20; ++polls) {
    ConsumeRequest r;
    r.limit = 7;
    r.cursor = cursor;
    r.ordering = PollOrdering::InsertionTs;
    auto resp = run(rt_, b->poll(std::move(r))).value();
    for (const auto& e : resp.events) EXPECT_TRUE(seen.insert(std::string(e.raw.as_string_view())).second);
    cursor = resp.next_id;
    if (!resp.has_more) break;
  }
  EXPECT_EQ(seen.size(), 50u);
  ConsumeRequest f;
  f.limit = 100;
  f.filter = Filter::deserialize(R"({"path":"i","value":7})").value();
  auto one = run(rt_, b->poll(std::move(f))).value();
  ASSERT_EQ(one.events.size(), 1u);
  ASSERT_TRUE(run(rt_, b->shutdown_via_ref()));
  EXPECT_FALSE(healthy(std::static_pointer_cast<RedisAdapter>(b->adapter())));
}

TEST_F(RedisAdapterTest, StateRules) {
  auto a = adapter(redis().url());
  EXPECT_FALSE(healthy(a));
  EXPECT_EQ(write(a, make_batch(0, 0, 1, {"{}"})).error().kind, AdapterErrorKind::Shutdown);
  EXPECT_TRUE(write(a, make_batch(0, 0, 1, {}))) << "an empty batch needs no server";
  EXPECT_EQ(run(rt_, a->poll_shard(0, std::nullopt, 1)).error().kind, AdapterErrorKind::Shutdown);
  ASSERT_TRUE(run(rt_, a->init()));
  EXPECT_TRUE(healthy(a));
  redis().stop();
  EXPECT_TRUE(run(rt_, a->init())) << "a second init does not contact the server";
  redis().start();
  ASSERT_TRUE(eventually([&] { return healthy(a); }));
  EXPECT_TRUE(run(rt_, a->shutdown()));
  EXPECT_FALSE(healthy(a)) << "shut down, even though the server is up";
  EXPECT_EQ(write(a, make_batch(0, 0, 1, {"{}"})).error().kind, AdapterErrorKind::Shutdown);
  EXPECT_EQ(a->name(), "redis");
}

TEST_F(RedisAdapterTest, APausedServerIsWaitedForAndAnAbandonedBatchIsNotWrittenTwice) {
  auto a = ready(redis().url(), Duration::from_millis(200));
  auto batch = make_batch(0, 5, 0xc0ffee, {R"({"n":1})", R"({"n":2})"});
  // A write outwaits the command time-out: it is the bus that bounds it.
  redis().cli("CLIENT", "PAUSE", "600", "WRITE");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(write(a, batch));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(redis().cli("XLEN", "zav:shard:0"), "2");
  // A write the bus abandons still lands once the pause ends; the re-send
  // finds it there and writes nothing.
  auto next = make_batch(0, 7, 0xc0ffee, {R"({"n":3})", R"({"n":4})"});
  redis().cli("CLIENT", "PAUSE", "600", "WRITE");
  auto abandoned = run(rt_, rt::timeout(Duration::from_millis(100), a->on_batch(next)));
  EXPECT_FALSE(abandoned);
  ASSERT_TRUE(write(a, next));
  EXPECT_EQ(redis().cli("XLEN", "zav:shard:0"), "4");
  // The same while the server is stopped outright: the abandoned write is
  // still on the wire when the re-send asks.
  auto third = make_batch(0, 9, 0xc0ffee, {R"({"n":5})"});
  redis().pause();
  auto cut = run(rt_, rt::timeout(Duration::from_millis(100), a->on_batch(third)));
  EXPECT_FALSE(cut);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    redis().resume();
  });
  auto resent = write(a, third);
  waker.join();
  ASSERT_TRUE(resent) << resent.error().to_string();
  EXPECT_EQ(redis().cli("XLEN", "zav:shard:0"), "5");

  // Another producer's copies (an adapter that knows nothing of the first
  // write) carry the same ids, which the dedup set flags.
  auto other = ready(redis().url());
  ASSERT_TRUE(write(other, next));
  auto all = run(rt_, a->poll_shard(0, std::nullopt, 10)).value();
  ASSERT_EQ(all.events.size(), 7u);
  auto dedup = RedisStreamDedup::with_capacity(16);
  std::vector<bool> dup;
  for (const auto& e : all.events) dup.push_back(dedup.is_duplicate(*e.dedup_id));
  EXPECT_EQ(dup, (std::vector<bool>{false, false, false, false, false, true, true}));
  EXPECT_EQ(*all.events[5].dedup_id, "c0ffee:0:7:0");
}

long stored(RedisServer& r, int shards) {
  long n = 0;
  for (int i = 0; i < shards; ++i) n += std::stol(r.cli("XLEN", "zav:shard:" + std::to_string(i)));
  return n;
}

TEST_F(RedisAdapterTest, AnOutageShorterThanTheAdapterTimeOutLosesNothing) {
  EventBusConfig bc = small_config(2);  // dispatch_retries stays 0
  bc.adapter_timeout = Duration::from_secs(15);
  auto b = bus(RedisAdapterConfig::from_url(redis().url()), bc);
  ASSERT_TRUE(b);
  auto a = std::static_pointer_cast<RedisAdapter>(b->adapter());
  ASSERT_TRUE(b->ingest_raw(raw("before")));
  ASSERT_TRUE(run(rt_, b->flush()));
  redis().stop();
  ASSERT_FALSE(healthy(a));
  ConsumeRequest r;
  r.limit = 10;
  auto skipped = run(rt_, b->poll(r)).value();
  EXPECT_EQ(skipped.skipped_shards, (std::vector<uint16_t>{0, 1})) << "reads fail while the server is away";
  // Events keep coming while the server is away, and are dispatched.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(b->ingest_raw(raw(R"({"during":)" + std::to_string(i) + "}")));
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  redis().start();  // empty again: what was stored before is gone with the server
  auto back = std::chrono::steady_clock::now();
  auto flushed = run(rt_, b->flush());
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(5)) << "reconnected promptly";
  EXPECT_EQ(stored(redis(), 2), 200);
  BusStats s = b->stats();
  EXPECT_EQ(s.events_lost, 0u);
  EXPECT_EQ(s.events_dispatch_failed, 0u);
  EXPECT_TRUE(healthy(a));
  EXPECT_TRUE(run(rt_, b->shutdown_via_ref()));
}

TEST_F(RedisAdapterTest, ABatchGivenUpOnASilentServerIsCountedBackOnceFound) {
  // The server stops answering past the adapter time-out: the bus gives the
  // batch up and counts it lost. The write was on the wire, though, and
  // lands when the server wakes; the shard's next batch finds it, and the
  // loss is taken back.
  EventBusConfig bc = small_config(1);
  bc.adapter_timeout = Duration::from_secs(1);
  auto b = bus(RedisAdapterConfig::from_url(redis().url()), bc);
  ASSERT_TRUE(b);
  redis().pause();
  ASSERT_TRUE(b->ingest_raw(raw(R"({"n":1})")));
  bool given_up = eventually([&] { return b->stats().events_dispatch_failed == 1; });
  redis().resume();
  ASSERT_TRUE(given_up);
  EXPECT_EQ(b->stats().events_lost, 1u);
  ASSERT_TRUE(eventually([&] { return redis().cli("XLEN", "zav:shard:0") == "1"; }));

  ASSERT_TRUE(b->ingest_raw(raw(R"({"n":2})")));
  ASSERT_TRUE(eventually([&] { return b->stats().events_dispatched == 2; }));
  BusStats s = b->stats();
  EXPECT_EQ(s.events_lost, 0u);
  EXPECT_EQ(s.events_dropped, 0u);
  EXPECT_EQ(s.events_dispatch_failed, 0u);
  auto f = run(rt_, b->flush());
  EXPECT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(redis().cli("XLEN", "zav:shard:0"), "2") << "neither lost nor written twice";

  // The last batch given up the same way is looked for by the shutdown.
  redis().pause();
  ASSERT_TRUE(b->ingest_raw(raw(R"({"n":3})")));
  given_up = eventually([&] { return b->stats().events_dispatch_failed == 1; });
  redis().resume();
  ASSERT_TRUE(given_up);
  auto down = run(rt_, b->shutdown_via_ref());
  EXPECT_TRUE(down) << down.error().to_string();
  EXPECT_EQ(b->stats().events_lost, 0u);
  EXPECT_EQ(redis().cli("XLEN", "zav:shard:0"), "3");
}

TEST_F(RedisAdapterTest, ABusyServerPushesBackInsteadOfLosingBatches) {
  // The server stops answering writes for at least 1.5 s, three times the
  // client's response time-out: the bus waits for it, its ring and channel
  // fill, and the configured mode refuses the producer; nothing accepted is
  // given up. While the drain keeps up, each event is let through on its
  // own, so that the channel fills with one-event slices.
  EventBusConfig bc = small_config(1);
  bc.backpressure_mode = BackpressureMode::fail_producer();
  bc.ring_buffer_capacity = 1024;
  auto b = bus(RedisAdapterConfig::from_url(redis().url()), bc);
  ASSERT_TRUE(b);
  redis().cli("CLIENT", "PAUSE", "30000", "WRITE");
  const auto paused = std::chrono::steady_clock::now();
  uint64_t accepted = 0, refused = 0;
  bool draining = true;
  for (int i = 0; refused < 20 && std::chrono::steady_clock::now() < paused + std::chrono::seconds(20); ++i) {
    if (b->ingest_raw(raw(R"({"n":)" + std::to_string(i) + "}"))) {
      ++accepted;
    } else {
      ++refused;
    }
    // A ring that stays full this long means the channel is full too.
    auto stuck = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (draining && !b->shard_manager()->all_shards_empty()) {
      if (std::chrono::steady_clock::now() > stuck) draining = false;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  std::this_thread::sleep_until(paused + std::chrono::milliseconds(1500));
  redis().cli("CLIENT", "UNPAUSE");
  EXPECT_GT(refused, 0u) << "a full ring refuses the producer in FailProducer mode (" << accepted << " accepted)";
  auto flushed = run(rt_, b->flush());
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  BusStats s = b->stats();
  EXPECT_EQ(s.events_dispatch_failed, 0u);
  EXPECT_EQ(s.events_lost, 0u);
  EXPECT_EQ(stored(redis(), 1), static_cast<long>(accepted));
  EXPECT_EQ(s.events_ingested, accepted);
}

TEST_F(RedisAdapterTest, WrongKeyTypeFailsTheTransactionAndTheRead) {
  redis().cli("SET", "zav:shard:0", "not a stream");
  auto a = ready(redis().url());
  auto r = write(a, make_batch(0, 0, 1, {"{}"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdapterErrorKind::Fatal);
  EXPECT_NE(r.error().text.find("WRONGTYPE"), std::string::npos) << r.error().text;
  auto p = run(rt_, a->poll_shard(0, std::nullopt, 5));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, AdapterErrorKind::Transient);
  EXPECT_TRUE(healthy(a)) << "an error reply does not break the connection";
  EXPECT_TRUE(write(a, make_batch(1, 0, 1, {"{}"})));

  // Read together, the refused shard fails alone and the others answer.
  std::vector<ShardRead> reads = {{0, std::nullopt, 5}, {1, std::nullopt, 5}, {2, std::nullopt, 5}};
  auto both = run(rt_, a->poll_shards(reads));
  ASSERT_EQ(both.size(), 3u);
  ASSERT_FALSE(both[0]);
  EXPECT_NE(both[0].error().text.find("WRONGTYPE"), std::string::npos) << both[0].error().text;
  ASSERT_TRUE(both[1]);
  EXPECT_EQ(both[1]->events.size(), 1u);
  ASSERT_TRUE(both[2]);
  EXPECT_TRUE(both[2]->events.empty());
}

TEST_F(RedisAdapterTest, Resp3SpeaksTheSameStreams) {
  auto a = ready(redis().url() + "/4?protocol=3");
  ASSERT_TRUE(write(a, make_batch(0, 0, 2, {R"({"v":3})"})));
  EXPECT_EQ(redis().cli("-n", "4", "XLEN", "zav:shard:0"), "1");
  auto r = run(rt_, a->poll_shard(0, std::nullopt, 5)).value();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].raw.as_string_view(), R"({"v":3})");
  EXPECT_EQ(r.events[0].dedup_id, "2:0:0:0");
}

class RedisDurableTest : public RedisAdapterTest {
 protected:
  RedisOptions options() const override {
    RedisOptions o;
    o.durable = true;
    return o;
  }
};

// Every stored entry's payload, shard by shard.
std::vector<std::string> stored_payloads(const std::shared_ptr<RedisAdapter>& a, std::shared_ptr<rt::Runtime> rt,
                                         uint16_t shards) {
  std::vector<std::string> out;
  for (uint16_t s = 0; s < shards; ++s) {
    std::optional<std::string> from;
    for (int pages = 0; pages < 10'000; ++pages) {
      auto r = run(rt, a->poll_shard(s, from, 5000));
      if (!r) {
        ADD_FAILURE() << r.error().to_string();
        return out;
      }
      for (auto& e : r->events) out.emplace_back(e.raw.as_string_view());
      if (!r->has_more) break;
      from = r->next_id;
    }
  }
  return out;
}

TEST_F(RedisDurableTest, AServerKilledAndRestartedMidStreamLosesAndDoublesNothing) {
  // The server dies with batches on the wire, their outcome unknown, and
  // comes back 0.5 s later with what it had answered; meanwhile events keep
  // coming. Every accepted event is stored exactly once and none is counted
  // as lost.
  EventBusConfig bc = small_config(4);
  bc.ring_buffer_capacity = 1 << 17;
  auto b = bus(RedisAdapterConfig::from_url(redis().url()), bc);
  ASSERT_TRUE(b);
  const int total = 60'000;
  int accepted = 0;
  for (int i = 0; i < total; ++i) {
    if (b->ingest_raw(raw(R"({"n":)" + std::to_string(i) + "}"))) ++accepted;
    if (i == total / 3) {
      ASSERT_TRUE(eventually([&] { return b->stats().events_dispatched > 0; }));
      redis().kill();
    }
    if (i == total / 3 + 5000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      redis().start();
    }
    if (i % 10'000 == 9'999) {
      auto f = run(rt_, b->flush());
      EXPECT_TRUE(f) << f.error().to_string();
    }
  }
  auto f = run(rt_, b->flush());
  ASSERT_TRUE(f) << f.error().to_string();
  BusStats s = b->stats();
  EXPECT_EQ(s.events_lost, 0u);
  EXPECT_EQ(s.events_dispatch_failed, 0u);
  EXPECT_EQ(s.events_dispatched, static_cast<uint64_t>(accepted));
  auto payloads = stored_payloads(std::static_pointer_cast<RedisAdapter>(b->adapter()), rt_, 4);
  std::set<std::string> distinct(payloads.begin(), payloads.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(accepted)) << "every accepted event is stored";
  EXPECT_EQ(payloads.size(), distinct.size()) << "and none twice";
  ASSERT_TRUE(run(rt_, b->shutdown_via_ref()));
}

TEST(RedisAdapterDown, InitFailsWithConnectionAfterTheAttempts) {
  auto rt = small_runtime();
  uint16_t port = zav::testing::free_tcp_port();
  redis::ManagerSettings quick;
  quick.retries = 2;
  quick.backoff_min = Duration::from_millis(10);
  auto a = RedisAdapter::create(RedisAdapterConfig::from_url("redis://127.0.0.1:" + std::to_string(port)), quick);
  ASSERT_TRUE(a);
  auto r = run(rt, (*a)->init());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdapterErrorKind::Connection) << r.error().to_string();
  EXPECT_FALSE(run(rt, (*a)->is_healthy()));
}

class RedisAuthTest : public RedisAdapterTest {
 protected:
  RedisOptions options() const override { return {.password = "s3cret-pw", .unix_socket = true}; }
};

TEST_F(RedisAuthTest, CredentialsInTheUrl) {
  auto a = ready(redis().url());
  ASSERT_TRUE(write(a, make_batch(0, 0, 1, {"{}"})));
  EXPECT_EQ(redis().cli("XLEN", "zav:shard:0"), "1");

  const std::string port = std::to_string(redis().port());
  for (const std::string& url : {"redis://:wrong-pw@127.0.0.1:" + port, "redis://127.0.0.1:" + port}) {
    auto bad = adapter(url);
    auto r = run(rt_, bad->init());
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, AdapterErrorKind::Connection);
    EXPECT_EQ(r.error().to_string().find("wrong-pw"), std::string::npos) << r.error().to_string();
  }
  auto wrong = RedisAdapter::create(RedisAdapterConfig::from_url("redis://:wrong-pw@127.0.0.1:" + port));
  ASSERT_TRUE(wrong);
  auto refused = run(rt_, EventBus::create_with_adapter(small_config(1), std::move(*wrong)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AdapterErrorKind::Connection);
}

TEST_F(RedisAuthTest, UnixSocketUrl) {
  std::string url = "unix://" + redis().unix_socket().string() + "?db=2&pass=s3cret-pw";
  auto a = ready(url);
  ASSERT_TRUE(write(a, make_batch(5, 0, 1, {R"({"via":"socket"})"})));
  EXPECT_EQ(redis().cli("-n", "2", "XLEN", "zav:shard:5"), "1");
  EXPECT_EQ(redis().cli("-n", "0", "EXISTS", "zav:shard:5"), "0");
  auto r = run(rt_, a->poll_shard(5, std::nullopt, 1)).value();
  ASSERT_EQ(r.events.size(), 1u);
}

}  // namespace
}  // namespace zav::bus
