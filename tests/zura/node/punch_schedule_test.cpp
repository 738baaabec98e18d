// Punch scheduling: the exact firing schedule, the keepalive datagram, and
// which addresses a punch may aim at. Only the introduced peer's own
// published address, or one this node already reaches it at, gets
// keepalives; anything a coordinator merely names gets nothing.
#include <gtest/gtest.h>

#include <vector>

#include "base/byte_io.h"
#include "node_fixture.h"
#include "upgrade_fixture.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/punch_schedule.h"
#include "zura/node/sessions.h"
#include "zura/node/traversal.h"
#include "zura/transport/session.h"
#include "zura/transport/stream_state.h"

namespace zav::zura {
namespace {

using base::Duration;
using testing::eventually;
using testing::NodeTest;

constexpr Duration kTimeout = Duration::from_secs(5);

std::vector<Duration> millis(std::initializer_list<uint64_t> ms) {
  std::vector<Duration> out;
  for (uint64_t m : ms) out.push_back(Duration::from_millis(m));
  return out;
}

TEST(PunchSchedule, FiringDelayAndTheDatagramTimesAreExact) {
  struct Case {
    uint64_t fire_at_ms, now_ms;
    Duration delay;
  };
  const Case cases[] = {
      {1'000, 5'000, Duration{}},                      // in the past: at once
      {5'000, 5'000, Duration{}},                      //
      {5'500, 5'000, Duration::from_millis(500)},      //
      {65'000, 5'000, kTimeout},                       // 60 s ahead: capped
      {~uint64_t{0}, 0, kTimeout},                     //
  };
  for (const auto& c : cases) EXPECT_EQ(punch_firing_delay(c.fire_at_ms, c.now_ms, kTimeout), c.delay) << c.fire_at_ms;

  EXPECT_EQ(punch_send_offsets(Duration::from_millis(500), kTimeout),
            millis({500, 600, 750, 1000, 1250, 1500, 1750, 2000, 2250, 2500, 2750, 3000, 3250, 3500, 3750, 4000,
                    4250, 4500, 4750, 5000}));
  // Capped at the window: the three first shots, then nothing, because the
  // window measured from the start has run out.
  EXPECT_EQ(punch_send_offsets(kTimeout, kTimeout), millis({5000, 5100, 5250}));
  const auto at_once = punch_send_offsets(Duration{}, kTimeout);
  ASSERT_EQ(at_once.size(), 22u);
  EXPECT_EQ(at_once.front(), Duration{});
  EXPECT_EQ(at_once[3], Duration::from_millis(500));
  EXPECT_EQ(at_once.back(), Duration::from_millis(5000)) << "one last datagram may leave as the window ends";
  EXPECT_EQ(punch_send_offsets(Duration::never(), Duration::never()).size(), 3u) << "saturates, never loops";
}

TEST(PunchSchedule, KeepaliveBytes) {
  const auto d = encode_punch_keepalive(0x0102030405060708);
  const std::array<uint8_t, 14> want{0x50, 0x48, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0};
  EXPECT_EQ(d, want);
}

rt::Task<void> punch_now(std::shared_ptr<DispatchCtx> ctx, uint64_t coordinator, PunchIntroduce intro,
                         bool counted = false) {
  std::optional<TrainSlot> permit;
  if (counted) {
    ctx->traversal->rendezvous_budgets->unsolicited_in_flight.fetch_add(1);
    permit.emplace(ctx->traversal->rendezvous_budgets);
  }
  schedule_punch(*ctx, coordinator, intro, std::move(permit));
  co_return;
}

// A started node A with a direct session to coordinator C; a bare socket
// on 127.0.0.3 plays the introduced peer's public address.
class PunchTargetTest : public NodeTest {
 protected:
  static constexpr uint64_t kPeer = 0x00B0'0000'0000'0042;

  void SetUp() override {
    a_ = build(testing::config_at(1));
    c_ = build(testing::config_at(2));
    ASSERT_TRUE(a_ && c_);
    connect_pair(a_, c_);
    start(a_);
    start(c_);
    auto raw = run(testing::bind_raw(base::SocketAddr::v4({127, 0, 0, 3}, 0)));
    ASSERT_TRUE(raw);
    peer_ = std::move(*raw);
    ctx_ = a_->dispatch_context();
  }
  void TearDown() override {
    for (auto& n : {a_, c_}) {
      if (n) shutdown(n);
    }
  }
  PunchIntroduce intro_to(base::SocketAddr addr) const {
    return PunchIntroduce{.peer = kPeer, .peer_reflex = addr, .fire_at_ms = base::wall_now_ms()};
  }
  std::optional<Datagram> next_at_peer(Duration limit = testing::kBound) {
    return run(testing::recv_within(peer_, limit));
  }
  uint64_t acks_toward_c() const {
    auto info = a_->sessions->peers.get(c_->node_id);
    auto stream = info->session->find_stream(kSubprotocolRendezvous);
    return stream ? stream->tx_seq.load() : 0;
  }

  std::shared_ptr<ZuraNode> a_, c_;
  std::shared_ptr<ZavSocket> peer_;
  std::shared_ptr<DispatchCtx> ctx_;
};

TEST_F(PunchTargetTest, PublishedAddressGetsTheTrainAndOnlyThePeersOwnKeepaliveIsAcknowledged) {
  const base::SocketAddr at = peer_->local_addr();
  testing::plant_capability(*a_, kPeer, {"nat:cone"}, at);
  run(punch_now(ctx_, c_->node_id, intro_to(at)));
  ASSERT_TRUE(a_->traversal->keepalive_waiters.contains(at));

  auto first = next_at_peer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, a_->socket->local_addr()) << "sent from the node socket";
  const auto want = encode_punch_keepalive(a_->node_id);
  EXPECT_EQ(std::vector<uint8_t>(first->first.span().begin(), first->first.span().end()),
            std::vector<uint8_t>(want.begin(), want.end()));
  auto second = next_at_peer();
  ASSERT_TRUE(second);

  // A second punch toward another published peer gives a point by which
  // the receive loop has handled everything sent before it.
  constexpr uint64_t kMarkerPeer = kPeer + 7;
  auto marker = run(testing::bind_raw(base::SocketAddr::v4({127, 0, 0, 3}, 0)));
  ASSERT_TRUE(marker);
  testing::plant_capability(*a_, kMarkerPeer, {"nat:cone"}, (*marker)->local_addr());
  auto marker_intro = intro_to((*marker)->local_addr());
  marker_intro.peer = kMarkerPeer;
  run(punch_now(ctx_, c_->node_id, marker_intro));

  const auto own = encode_punch_keepalive(kPeer);
  const auto other = encode_punch_keepalive(kPeer + 1);
  const std::vector<std::vector<uint8_t>> refused = {
      std::vector<uint8_t>(other.begin(), other.end()),    // the right address, another node id
      std::vector<uint8_t>(own.begin(), own.end() - 1),    // 13 bytes
      [&] {                                                // 15 bytes
        std::vector<uint8_t> v(own.begin(), own.end());
        v.push_back(0);
        return v;
      }(),
  };
  for (const auto& d : refused) run(testing::send_raw(peer_, d, a_->socket->local_addr()));
  const auto marker_ka = encode_punch_keepalive(kMarkerPeer);
  run(testing::send_raw(*marker, std::vector<uint8_t>(marker_ka.begin(), marker_ka.end()), a_->socket->local_addr()));
  ASSERT_TRUE(eventually([&] { return acks_toward_c() == 1; })) << "the marker punch's acknowledgement";
  EXPECT_TRUE(a_->traversal->keepalive_waiters.contains(at)) << "none of the refused datagrams completed it";

  run(testing::send_raw(peer_, std::vector<uint8_t>(own.begin(), own.end()), a_->socket->local_addr()));
  ASSERT_TRUE(eventually([&] { return acks_toward_c() == 2; })) << "one PunchAck toward the coordinator";
  EXPECT_FALSE(a_->traversal->keepalive_waiters.contains(at));
}

TEST_F(PunchTargetTest, AddressesTheCoordinatorMerelyNamesGetNothing) {
  const base::SocketAddr at = peer_->local_addr();
  struct Case {
    const char* what;
    std::optional<base::SocketAddr> published;
    uint64_t coordinator;
  };
  const Case cases[] = {
      {"the peer published nothing", std::nullopt, c_->node_id},
      {"the peer published the same IP on another port",
       base::SocketAddr::v4({127, 0, 0, 3}, static_cast<uint16_t>(at.port ^ 1)), c_->node_id},
      {"the coordinator has no session here", at, 0xDEAD},
  };
  uint64_t generation = 1;
  for (const auto& c : cases) {
    testing::plant_capability(*a_, kPeer, {"nat:cone"}, c.published, generation++);
    run(punch_now(ctx_, c.coordinator, intro_to(at)));
    EXPECT_FALSE(a_->traversal->keepalive_waiters.contains(at)) << c.what;
  }
  // The train would start at once; nothing arrives.
  EXPECT_FALSE(next_at_peer(Duration::from_millis(600)));
}

TEST_F(PunchTargetTest, AnUnsolicitedPunchGivesItsPermitBackWhenItsWatchEnds) {
  const base::SocketAddr at = peer_->local_addr();
  auto in_flight = [&] { return a_->traversal->rendezvous_budgets->unsolicited_in_flight.load(); };
  // Refused at once: no session with the coordinator, or an unverified address.
  run(punch_now(ctx_, 0xDEAD, intro_to(at), true));
  EXPECT_EQ(in_flight(), 0u);
  run(punch_now(ctx_, c_->node_id, intro_to(at), true));
  EXPECT_EQ(in_flight(), 0u);

  // Two introductions toward one address: the newer one takes the watch,
  // the older gives its permit back without acknowledging anything.
  testing::plant_capability(*a_, kPeer, {}, at);
  run(punch_now(ctx_, c_->node_id, intro_to(at), true));
  EXPECT_EQ(in_flight(), 1u);
  run(punch_now(ctx_, c_->node_id, intro_to(at), true));
  ASSERT_TRUE(eventually([&] { return in_flight() == 1; })) << "the replaced watch ended";
  const auto own = encode_punch_keepalive(kPeer);
  run(testing::send_raw(peer_, std::vector<uint8_t>(own.begin(), own.end()), a_->socket->local_addr()));
  ASSERT_TRUE(eventually([&] { return in_flight() == 0; }));
  EXPECT_EQ(acks_toward_c(), 1u) << "only the newer watch acknowledged";
}

TEST_F(PunchTargetTest, AnAddressThisNodeReachesThePeerAtNeedsNoPublication) {
  // C itself is the introduced peer here, reached directly at its address.
  auto intro = intro_to(c_->socket->local_addr());
  intro.peer = c_->node_id;
  EXPECT_EQ(punch_target_for(*ctx_, intro), c_->socket->local_addr());
  intro.peer_reflex = peer_->local_addr();
  EXPECT_FALSE(punch_target_for(*ctx_, intro));
}

}  // namespace
}  // namespace zav::zura
