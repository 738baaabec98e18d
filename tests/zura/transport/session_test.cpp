#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/byte_io.h"
#include "base/clock.h"
#include "zura/identity/route_hop.h"
#include "zura/transport/heartbeat.h"
#include "zura/transport/session.h"

namespace zav::zura {
namespace {

using base::Duration;

constexpr uint64_t kSessionId = 0x0123456789ABCDEF;

base::SecretBytes<32> key(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return base::SecretBytes<32>(k);
}

// The two sides of one handshake: each one's send keys are the other's
// receive keys.
SessionKeys keys(bool initiator) {
  SessionKeys k;
  k.tx_key = key(initiator ? 0x11 : 0x22);
  k.rx_key = key(initiator ? 0x22 : 0x11);
  k.route_hop_tx_key = key(initiator ? 0x33 : 0x44);
  k.route_hop_rx_key = key(initiator ? 0x44 : 0x33);
  k.session_id = kSessionId;
  return k;
}

class SessionTest : public ::testing::Test {
 protected:
  base::ManualClock clock{std::chrono::seconds(1'700'000'000)};
  base::ClockOverride use_clock{clock};
  std::shared_ptr<ZavSession> a =
      ZavSession::create(keys(true), base::SocketAddr::loopback_v4(4000), 4, false);
  std::shared_ptr<ZavSession> b =
      ZavSession::create(keys(false), base::SocketAddr::loopback_v4(4001), 4, false);

  auto acquire(uint64_t stream, uint32_t bytes, std::optional<uint64_t> epoch = std::nullopt) {
    return ZavSession::try_acquire_tx_credit_inner(a, stream, epoch, bytes);
  }
  uint32_t credit(uint64_t stream) {
    return a->find_stream(stream)->tx_credit_remaining.load();
  }
  void advance(Duration d) { clock.advance(d); }
};

TEST_F(SessionTest, FirstOpenWinsAndEpochsCount) {
  EXPECT_EQ(a->open_stream_full(10, true, 3, 1000), 1u);
  EXPECT_EQ(a->open_stream_full(11, false, 1, 0), 2u);
  EXPECT_EQ(a->open_stream_full(10, false, 9, 5000), 1u);
  auto s = a->find_stream(10);
  EXPECT_TRUE(s->reliable);
  EXPECT_EQ(s->fairness_weight, 3);
  EXPECT_EQ(s->tx_window, 1000u);
  EXPECT_EQ(s->rx_window, 1000u);
  EXPECT_EQ(s->rx_window_limit.load(), 1000u);
  EXPECT_EQ(s->with_reliability([](ReliabilityMode& r) { return r.name(); }), "reliable");

  auto implicit = a->get_or_create_stream(12);
  EXPECT_EQ(implicit->epoch, 0u);
  EXPECT_EQ(implicit->tx_window, kDefaultStreamWindow);
  EXPECT_EQ(implicit->fairness_weight, 1);
  EXPECT_FALSE(implicit->reliable) << "the session's default";
  EXPECT_EQ(a->open_stream_full(12, true, 5, 1), 0u);
  EXPECT_FALSE(a->find_stream(12)->reliable);
  EXPECT_EQ(a->get_or_create_stream(12), implicit);

  EXPECT_TRUE(a->get_or_create_stream_for_packet(13, true)->reliable);
  EXPECT_TRUE(a->get_or_create_stream_for_packet(13, false)->reliable) << "it exists already";
  EXPECT_EQ(a->open_stream_full(14, false, 0, 10), 3u);
  EXPECT_EQ(a->find_stream(14)->fairness_weight, 1) << "weight 0 is stored as 1";

  auto reliable = ZavSession::create(keys(true), base::SocketAddr::loopback_v4(1), 1, true);
  EXPECT_TRUE(reliable->get_or_create_stream(1)->reliable);
}

TEST_F(SessionTest, CreditIsTakenAndGivenBackByGuards) {
  a->open_stream_full(1, false, 1, 1000);
  auto first = acquire(1, 600);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 0u);
  EXPECT_EQ(credit(1), 400u);
  auto second = acquire(1, 500);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), TxCreditError::NoCredit);
  auto s = a->find_stream(1);
  EXPECT_EQ(s->backpressure_events.load(), 1u);
  EXPECT_EQ(s->tx_bytes_reserved.load(), 600u);
  { auto dropped = std::move(*first); }
  EXPECT_EQ(credit(1), 1000u);
  EXPECT_EQ(s->tx_bytes_reserved.load(), 0u);

  auto third = acquire(1, 500);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->sequence, 1u) << "a refused acquisition takes no sequence number";
  third->guard.disarm();
  { auto sent = std::move(*third); }
  EXPECT_EQ(credit(1), 500u) << "sent packets keep their credit until a grant";
  EXPECT_EQ(s->tx_bytes_reserved.load(), 500u);
  EXPECT_EQ(s->stats().tx_seq, 2u);
}

TEST_F(SessionTest, CreditCoveringExactlyTheBytesIsGranted) {
  a->open_stream_full(1, false, 1, 1000);
  auto all = acquire(1, 1000);
  ASSERT_TRUE(all) << "a window of 1000 covers 1000 bytes";
  EXPECT_EQ(credit(1), 0u);
  auto none = acquire(1, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), TxCreditError::NoCredit);
  { auto back = std::move(*all); }
  auto exact = acquire(1, 999);
  ASSERT_TRUE(exact);
  auto rest = acquire(1, 1);
  ASSERT_TRUE(rest) << "the last byte of credit is granted";
  EXPECT_EQ(credit(1), 0u);
}

TEST_F(SessionTest, StreamWithoutWindowAlwaysGrants) {
  a->open_stream_full(1, false, 1, 0);
  for (uint64_t i = 0; i < 3; ++i) {
    auto g = acquire(1, UINT32_MAX);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->sequence, i);
    EXPECT_EQ(g->guard.bytes(), UINT32_MAX);
  }
  EXPECT_EQ(credit(1), 0u);
  EXPECT_EQ(a->find_stream(1)->tx_bytes_reserved.load(), 0u);
}

TEST_F(SessionTest, GuardsAndEpochsAcrossCloseAndReopen) {
  struct Case {
    const char* what;
    bool explicit_open;
    bool expect_refund;
  };
  const Case cases[] = {
      {"an explicit stream re-opened is a new stream", true, false},
      {"an implicit stream re-created has epoch 0 again", false, true},
  };
  for (const Case& c : cases) {
    auto open = [&] {
      return c.explicit_open ? a->open_stream_full(5, false, 1, 1000)
                             : a->get_or_create_stream(5)->epoch;
    };
    const uint64_t epoch = open();
    auto g = acquire(5, 300, epoch);
    ASSERT_TRUE(g) << c.what;
    a->close_stream(5);
    EXPECT_FALSE(a->find_stream(5));
    const uint64_t again = open();
    EXPECT_EQ(again != epoch, c.explicit_open) << c.what;
    const uint32_t full = a->find_stream(5)->tx_window;
    { auto dropped = std::move(*g); }
    EXPECT_EQ(credit(5), c.expect_refund ? full + 300 : full)
        << c.what << " (a refund is not capped at the window)";
    auto stale = acquire(5, 1, epoch);
    EXPECT_EQ(stale.has_value(), !c.explicit_open) << c.what;
    a->close_stream(5);
  }
  auto gone = acquire(99, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), TxCreditError::StreamGone);
}

TEST_F(SessionTest, GrantQuarantineLastsTwoSeconds) {
  EXPECT_FALSE(a->is_grant_quarantined(7)) << "never closed";
  a->get_or_create_stream(7);
  a->close_stream(7);
  EXPECT_TRUE(a->is_grant_quarantined(7));
  advance(Duration::from_millis(1999));
  EXPECT_TRUE(a->is_grant_quarantined(7));
  advance(Duration::from_millis(1));
  EXPECT_FALSE(a->is_grant_quarantined(7));
  EXPECT_FALSE(a->is_grant_quarantined(7));
  a->close_stream(8);
  EXPECT_FALSE(a->is_grant_quarantined(8)) << "closing an absent stream records nothing";
}

TEST_F(SessionTest, EvictionRemovesIdleThenLeastRecentlyActive) {
  for (uint64_t id : {1, 2, 3}) a->get_or_create_stream(id);
  a->find_stream(1)->last_activity_ns = 5;
  a->find_stream(2)->last_activity_ns = 3;
  a->find_stream(3)->last_activity_ns = 9;
  a->evict_idle_streams(Duration::never(), 2);
  EXPECT_EQ(a->stream_count(), 2u);
  EXPECT_FALSE(a->find_stream(2));
  EXPECT_TRUE(a->is_grant_quarantined(2));

  // Idle pass: the wall clock is far past both stamps except the fresh one.
  a->find_stream(1)->last_activity_ns = base::current_timestamp();
  advance(Duration::from_secs(301));
  a->get_or_create_stream(4);  // stamped now
  a->evict_idle_streams(Duration::from_secs(300), 4096);
  EXPECT_EQ(a->stream_count(), 1u);
  EXPECT_TRUE(a->find_stream(4));
  EXPECT_TRUE(a->is_grant_quarantined(1) && a->is_grant_quarantined(3));

  // The purge forgets entries 2 s old, so the ids are free again at once.
  advance(Duration::from_secs(2));
  a->close_stream(4);
  a->evict_idle_streams(Duration::never(), 4096);
  EXPECT_TRUE(a->is_grant_quarantined(4));
  EXPECT_FALSE(a->is_grant_quarantined(1));
}

TEST_F(SessionTest, HasUnackedAsksEveryStream) {
  a->get_or_create_stream(1);
  a->open_stream_full(2, true, 1, 65536);
  EXPECT_FALSE(a->has_unacked());
  a->find_stream(2)->with_reliability([](ReliabilityMode& r) {
    r.on_send(std::make_shared<RetransmitDescriptor>());
  });
  EXPECT_TRUE(a->has_unacked());
}

TEST_F(SessionTest, HeartbeatsAuthenticateOnceAndShareTheCounter) {
  base::Bytes hb = a->build_heartbeat();
  ASSERT_EQ(hb.size(), 84u);
  // The wire bytes as a peer reads them: magic, version, flags 0x20.
  EXPECT_EQ(hb.data()[0], 0x41);
  EXPECT_EQ(hb.data()[1], 0x5A);
  EXPECT_EQ(hb.data()[2], 0x01);
  EXPECT_EQ(hb.data()[3], 0x20);
  EXPECT_EQ(base::load_le<uint64_t>(hb.data() + 24), kSessionId);
  EXPECT_EQ(base::load_le<uint16_t>(hb.data() + 64), 0u) << "no payload besides the tag";
  auto parsed = ParsedPacket::parse(hb, a->peer_addr());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.flags, FLAG_HEARTBEAT);
  EXPECT_EQ(parsed->header.session_id, kSessionId);
  EXPECT_EQ(parsed->header.nonce_counter, 0u);
  EXPECT_EQ(parsed->header.stream_id | parsed->header.sequence | parsed->header.payload_len, 0u);

  auto data = ThreadLocalPool::get(a->builder_pool()).build(1, 0, {}, 0);
  EXPECT_EQ(ZavHeader::read(data.data()).nonce_counter, 1u) << "one counter for both";

  advance(Duration::from_secs(5));
  const uint64_t before = b->last_seen_ns.load();
  EXPECT_TRUE(b->verify_and_touch_heartbeat(*parsed));
  EXPECT_GT(b->last_seen_ns.load(), before);
  EXPECT_FALSE(b->verify_and_touch_heartbeat(*parsed)) << "replayed";
  EXPECT_FALSE(a->verify_and_touch_heartbeat(*ParsedPacket::parse(a->build_heartbeat(), {})))
      << "a side's own heartbeat does not open with its receive key";

  auto fresh = *ParsedPacket::parse(a->build_heartbeat(), {});
  for (size_t len : {15, 17}) {
    ParsedPacket p = fresh;
    auto bytes = fresh.payload.to_vec();
    bytes.resize(len, 0);
    p.payload = base::Bytes(std::move(bytes));
    EXPECT_FALSE(b->verify_and_touch_heartbeat(p)) << len;
  }
  ParsedPacket forged = fresh;
  auto tag = fresh.payload.to_vec();
  tag[3] ^= 1;
  forged.payload = base::Bytes(std::move(tag));
  EXPECT_FALSE(b->verify_and_touch_heartbeat(forged));
  ParsedPacket moved = fresh;
  moved.header.stream_id = 1;
  EXPECT_FALSE(b->verify_and_touch_heartbeat(moved)) << "header fields are authenticated";
  EXPECT_TRUE(b->verify_and_touch_heartbeat(fresh)) << "refusals left the window alone";
}

TEST_F(SessionTest, DataPacketsOpenInTheReceiveOrder) {
  auto builder = ThreadLocalPool::get(a->builder_pool());
  std::vector<base::Bytes> events = {base::Bytes::copy_from("one"), base::Bytes::copy_from("two")};
  auto packet = [&] { return *ParsedPacket::parse(builder.build(5, 9, events, FLAG_RELIABLE), a->peer_addr()); };

  auto first = packet();
  auto opened = b->open_data_packet(first);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.stream_id, 5u);
  EXPECT_EQ(opened->header.sequence, 9u);
  ASSERT_EQ(opened->events.size(), 2u);
  EXPECT_EQ(opened->events[1].as_string_view(), "two");
  EXPECT_EQ(b->open_data_packet(first).error(), PacketRefusal::Replayed);

  // Each refusal of a packet that did not open leaves its counter unspent.
  auto genuine = packet();
  struct Case {
    const char* name;
    std::function<void(ParsedPacket&)> spoil;
    PacketRefusal want;
  };
  const std::vector<Case> cases = {
      {"handshake flag", [](ParsedPacket& p) { p.header.flags |= FLAG_HANDSHAKE; }, PacketRefusal::NotData},
      {"heartbeat flag", [](ParsedPacket& p) { p.header.flags |= FLAG_HEARTBEAT; }, PacketRefusal::NotData},
      {"short payload",
       [](ParsedPacket& p) {
         auto v = p.payload.to_vec();
         v.pop_back();
         p.payload = base::Bytes(std::move(v));
       },
       PacketRefusal::Length},
      {"other session", [](ParsedPacket& p) { p.header.session_id ^= 1; }, PacketRefusal::OtherSession},
      {"header changed", [](ParsedPacket& p) { p.header.stream_id = 6; }, PacketRefusal::Unauthentic},
      {"tag changed",
       [](ParsedPacket& p) {
         auto v = p.payload.to_vec();
         v.back() ^= 1;
         p.payload = base::Bytes(std::move(v));
       },
       PacketRefusal::Unauthentic},
  };
  for (const auto& c : cases) {
    ParsedPacket spoilt = genuine;
    c.spoil(spoilt);
    auto r = b->open_data_packet(spoilt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_TRUE(b->open_data_packet(genuine)) << "the forgeries spent nothing of the window";
  EXPECT_EQ(a->open_data_packet(packet()).error(), PacketRefusal::Unauthentic) << "its own packets do not open";
}

// A route-hop frame from `a` to `b` with the given counter.
base::Bytes hop_frame(uint64_t counter, std::span<const uint8_t> payload,
                      const base::SecretBytes<32>& tag_key = keys(true).route_hop_tx_key) {
  std::vector<uint8_t> f(kRouteHopHeaderSize);
  f.reserve(kRouteHopMinSize + payload.size());  // `h` below must stay valid
  base::store_le<uint16_t>(f.data(), kRouteHopMagic);
  base::store_le<uint64_t>(f.data() + 2, kSessionId);
  base::store_le<uint64_t>(f.data() + 10, counter);
  uint8_t* h = f.data() + 18;
  base::store_le<uint16_t>(h, kRoutedHeaderMagic);
  h[2] = 7;     // TTL
  h[3] = 2;     // hop count
  h[4] = 0xA5;  // flags: the upper four bits are cleared on the way out
  h[5] = 0x3C;  // carried byte
  base::store_le<uint32_t>(h + 6, 0xCAFEBABE);
  base::store_le<uint64_t>(h + 10, 0x1122334455667788);
  f.insert(f.end(), payload.begin(), payload.end());
  auto tag = route_hop::compute_tag(tag_key.span(), kSessionId, counter,
                                    std::span<const uint8_t, 18>(h, 18), payload);
  f.insert(f.end(), tag.begin(), tag.end());
  return base::Bytes(std::move(f));
}

TEST_F(SessionTest, RouteHopOpensAndReportsTheRoutedHeader) {
  const uint8_t inner[] = {1, 2, 3, 4, 5};
  auto opened = b->open_route_hop(hop_frame(42, inner));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload.to_vec(), std::vector<uint8_t>(std::begin(inner), std::end(inner)));
  EXPECT_EQ(opened->session_id, kSessionId);
  EXPECT_EQ(opened->hop_counter, 42u);
  EXPECT_EQ(opened->dest_node_id, 0x1122334455667788u);
  EXPECT_EQ(opened->source, 0xCAFEBABEu);
  EXPECT_EQ(opened->hop_fields, 0x3C050207u);
  EXPECT_TRUE(b->open_route_hop(hop_frame(43, {})));

  struct Case {
    const char* what;
    size_t flip;  // byte to flip
    RouteHopError want;
  };
  auto good = hop_frame(50, inner).to_vec();
  const Case cases[] = {
      {"outer magic", 0, RouteHopError::BadMagic},
      {"inner magic", 19, RouteHopError::BadInnerMagic},
      {"session id", 2, RouteHopError::BadTag},
      {"counter", 10, RouteHopError::BadTag},
      {"routed header", 25, RouteHopError::BadTag},
      {"payload", 36, RouteHopError::BadTag},
      {"tag", good.size() - 1, RouteHopError::BadTag},
  };
  for (const Case& c : cases) {
    auto f = good;
    f[c.flip] ^= 0x01;
    auto r = b->open_route_hop(base::Bytes(std::move(f)));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  auto wrong_key = b->open_route_hop(hop_frame(51, inner, keys(false).route_hop_tx_key));
  EXPECT_EQ(wrong_key.error(), RouteHopError::BadTag);
  auto short_frame = b->open_route_hop(base::Bytes::copy_from(std::span(good).first(kRouteHopMinSize - 1)));
  EXPECT_EQ(short_frame.error(), RouteHopError::BadMagic);
  EXPECT_TRUE(b->open_route_hop(base::Bytes(std::move(good)))) << "refusals changed nothing";
}

TEST_F(SessionTest, RouteHopReplayWindow) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const std::vector<std::vector<Step>> scripts = {
      {{10, true}, {5, true}, {5, false}, {10, false}, {9, true}, {11, true}, {10, false}},
      {{200, true}, {72, true}, {71, false}, {72, false}, {199, true}},
      {{UINT64_MAX - 1, true}, {0, false}},
      {{0, true}, {0, false}},
      // A jump of exactly 128 keeps only the previous highest.
      {{10, true}, {9, true}, {138, true}, {10, false}, {11, true}, {9, false}},
      // A jump above 128 forgets everything below the new highest.
      {{10, true}, {139, true}, {11, true}, {10, false}},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    auto s = ZavSession::create(keys(false), base::SocketAddr::loopback_v4(1), 1, false);
    for (const Step& st : scripts[i]) {
      auto r = s->open_route_hop(hop_frame(st.counter, {}));
      EXPECT_EQ(r.has_value(), st.accepted) << "script " << i << " counter " << st.counter;
      if (!r && !st.accepted) {
        EXPECT_EQ(r.error(), RouteHopError::Replayed);
      }
    }
  }
}

// Several threads offering overlapping counters: every counter is accepted
// at most once, and a refusal is either a replay or contention.
TEST_F(SessionTest, RouteHopUnderContention) {
  constexpr int kThreads = 4;
  constexpr uint64_t kCounters = 400;
  std::vector<base::Bytes> frames;
  for (uint64_t c = 0; c < kCounters; ++c) frames.push_back(hop_frame(c, {}));
  std::atomic<int> busy{0};
  std::vector<std::vector<uint64_t>> accepted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t c = 0; c < kCounters; ++c) {
        auto r = b->open_route_hop(frames[c]);
        if (r) {
          accepted[t].push_back(r->hop_counter);
        } else if (r.error() == RouteHopError::Busy) {
          busy.fetch_add(1);
        } else {
          EXPECT_EQ(r.error(), RouteHopError::Replayed);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::multiset<uint64_t> all;
  for (auto& v : accepted) all.insert(v.begin(), v.end());
  for (uint64_t c : all) EXPECT_EQ(all.count(c), 1u) << c;
  EXPECT_FALSE(all.empty());
}

// Concurrent senders on one window: sequence numbers are unique and
// contiguous, and credit is conserved once every guard is gone.
TEST_F(SessionTest, ConcurrentCreditKeepsTheBooks) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  const uint64_t epoch = a->open_stream_full(3, false, 1, 10'000);
  std::vector<std::vector<uint64_t>> seqs(kThreads);
  std::atomic<uint64_t> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto g = ZavSession::try_acquire_tx_credit_inner(a, 3, epoch, 7);
        if (!g) {
          ASSERT_EQ(g.error(), TxCreditError::NoCredit);
          continue;
        }
        seqs[t].push_back(g->sequence);
        if (i % 97 == 0 && kept.load() < 1000) {
          g->guard.disarm();
          kept.fetch_add(7);
        }
      }
    });
  }
  // Racing creations of one new stream make one stream.
  std::vector<std::shared_ptr<StreamState>> made(kThreads);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t)
    makers.emplace_back([&, t] { made[t] = a->get_or_create_stream(77); });
  for (auto& t : makers) t.join();
  for (auto& t : threads) t.join();
  for (const auto& m : made) EXPECT_EQ(m, made[0]);

  std::vector<uint64_t> all;
  for (auto& v : seqs) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
  auto s = a->find_stream(3);
  EXPECT_EQ(s->tx_credit_remaining.load() + kept.load(), 10'000u);
  EXPECT_EQ(s->tx_bytes_reserved.load(), kept.load());
}

// Hostile input: mutated heartbeats and route-hop frames never crash and
// are refused unless they are the genuine article.
TEST_F(SessionTest, MutatedHeartbeatsAndHopFramesAreRefusedSafely) {
  std::mt19937 rng(0x5EED4842);
  auto genuine_hb = a->build_heartbeat().to_vec();
  const uint8_t inner[] = {9, 8, 7, 6};
  auto genuine_hop = hop_frame(1000, inner).to_vec();
  auto mutate = [&](std::vector<uint8_t> v) {
    switch (rng() % 3) {
      case 0:
        v.resize(rng() % (v.size() + 8), static_cast<uint8_t>(rng()));
        break;
      case 1:
        v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      default:
        for (int i = 0; i < 8; ++i) v[rng() % v.size()] = static_cast<uint8_t>(rng());
    }
    return v;
  };
  for (int round = 0; round < 5000; ++round) {
    auto hb = mutate(genuine_hb);
    if (hb == genuine_hb) continue;
    if (auto p = ParsedPacket::parse(base::Bytes(std::move(hb)), a->peer_addr())) {
      // Byte 6 and the nonce prefix are outside the tag.
      const bool same = p->payload.to_vec() == std::vector<uint8_t>(genuine_hb.begin() + 68,
                                                                    genuine_hb.end());
      if (!same) {
        ASSERT_FALSE(b->verify_and_touch_heartbeat(*p)) << round;
      }
    }
    auto hop = mutate(genuine_hop);
    if (hop == genuine_hop || hop.size() < kRouteHopMinSize) continue;
    auto r = b->open_route_hop(base::Bytes(std::move(hop)));
    ASSERT_FALSE(r) << round;
  }
}

}  // namespace
}  // namespace zav::zura

namespace zav::zura {
namespace {

TEST(SessionDeathTest, PoolOfSizeZeroIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)ZavSession::create(keys(true), base::SocketAddr::loopback_v4(1), 0, false),
               "capacity must be non-zero");
}

}  // namespace
}  // namespace zav::zura
