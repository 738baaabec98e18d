// Flood containment on six started nodes (127.0.0.1 to .6) linked as a
// ring or as a line, with periodic traffic pushed out of the way: how many
// copies of one flood each node receives.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "node_fixture.h"
#include "zura/capability/announcement.h"
#include "zura/capability/proximity.h"
#include "zura/identity/entity_keypair.h"
#include "zura/node/announcements.h"
#include "zura/node/send.h"
#include "zura/fold/withdrawal_gate.h"
#include "zura/node/housekeeping.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/lifecycle.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/transport/zav_socket.h"
#include "test_util.h"

namespace zav::zura {
namespace {

using testing::eventually;
using testing::kBound;
using testing::loopback_config;
using testing::NodeTest;

constexpr size_t kNodes = 6;

using testing::join;

rt::Task<void> own_round(std::shared_ptr<ZuraNode> n) {
  co_await flood_event_pingwave_rounds(n->routing->proximity, n->socket, n->sessions, 1);
}
rt::Task<void> event_flood(std::shared_ptr<ZuraNode> n) {
  n->emit_event_pingwave(false);
  co_return;
}
rt::Task<void> withdrawal_flood(std::shared_ptr<ZuraNode> n, uint64_t dest) {
  WithdrawalFloodInputs in{n->socket, n->sessions, n->routing, n->node_id};
  co_await run_route_withdrawal_flood(std::move(in), dest, std::nullopt);
}
// Pingwaves of a made-up origin with a forged budget, sent as `n` to each
// of its peers.
rt::Task<void> forged(std::shared_ptr<ZuraNode> n, uint64_t origin, uint64_t first_seq, int count) {
  std::vector<base::SocketAddr> to;
  n->sessions->peers.for_each([&](const uint64_t&, const PeerInfo& p) { to.push_back(p.addr); });
  for (int i = 0; i < count; ++i) {
    Pingwave pw;
    pw.origin = inbound::key_of_node_id(origin);
    pw.sequence = first_seq + static_cast<uint64_t>(i);
    pw.hop_budget = 255;
    const auto wire = inbound::encode_pingwave(pw);
    for (const auto& a : to) (void)co_await n->socket->send_to(std::span<const uint8_t>(wire), a);
  }
}

// A signed announcement of `origin`, sent by `n` to `to` as if relayed to
// it at hop `hop`.
rt::Task<void> announce(std::shared_ptr<ZuraNode> n, uint64_t to, std::shared_ptr<const EntityKeypair> origin,
                        uint8_t hop, uint64_t version) {
  CapabilityAnnouncement a;
  a.node_id = origin->entity_id().node_id();
  a.entity_id = origin->entity_id();
  a.version = version;
  a.timestamp_ns = base::wall_now_ns();
  a.ttl_secs = 60;
  a.capabilities = CapabilitySet{}.add_tag("gpu");
  EXPECT_TRUE(a.sign(*origin));
  a.hop_count = hop;
  auto sent = co_await send_subprotocol_to_node(NodeSender::of(*n), to, 0x0C00, base::Bytes(a.to_bytes()));
  EXPECT_TRUE(sent);
}

class FloodTest : public NodeTest {
 protected:
  static ZuraNodeConfig config_on(uint8_t last) {
    auto c = loopback_config();
    c.bind_addr = base::SocketAddr::v4({127, 0, 0, last}, 0);
    c.handshake_timeout = base::Duration::from_secs(2);
    c.heartbeat_interval = base::Duration::from_secs(3600);
    c.session_timeout = base::Duration::from_secs(3600);
    return c;
  }

  void build_mesh(bool ring) {
    for (size_t i = 0; i < kNodes; ++i) {
      nodes_.push_back(build(config_on(static_cast<uint8_t>(i + 1))));
      ASSERT_TRUE(nodes_.back());
    }
    for (size_t i = 0; i + 1 < kNodes; ++i) link(nodes_[i], nodes_[i + 1]);
    if (ring) link(nodes_[kNodes - 1], nodes_[0]);
    for (auto& n : nodes_) start(n);
    settle();
  }
  void TearDown() override {
    for (auto& n : nodes_) {
      if (n) shutdown(n);
    }
  }

  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, kBound, std::move(t));
  }
  void link(const std::shared_ptr<ZuraNode>& responder, const std::shared_ptr<ZuraNode>& initiator) {
    auto accepting = rt::spawn(rt_, responder->accept(initiator->node_id));
    ASSERT_TRUE(eventually([&] { return responder->lifecycle->pending_accepts.load() == 1; }));
    auto c = run(initiator->connect(responder->socket->local_addr(), responder->noise_static.public_key,
                                    responder->node_id));
    ASSERT_TRUE(c) << c.error().to_string();
    auto a = run(join(&accepting));
    ASSERT_TRUE(a && *a);
  }

  std::vector<uint64_t> pingwaves_received() const {
    std::vector<uint64_t> out;
    for (const auto& n : nodes_) out.push_back(n->routing->proximity->stats().pingwaves_received);
    return out;
  }
  std::vector<uint64_t> announcements_seen() const {
    std::vector<uint64_t> out;
    for (const auto& n : nodes_) out.push_back(n->announcements->seen_announcements->size());
    return out;
  }
  std::vector<uint64_t> withdrawals_admitted() const {
    std::vector<uint64_t> out;
    for (const auto& n : nodes_) out.push_back(n->routing->withdrawal_gate->size());
    return out;
  }
  // Waits until the counts stop moving for 300 ms (at most 10 s).
  template <class F>
  std::vector<uint64_t> settled(F counts) {
    auto last = counts();
    for (int i = 0; i < 33; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto now = counts();
      if (now == last) return now;
      last = now;
    }
    ADD_FAILURE() << "floods never settled";
    return last;
  }
  void settle() { (void)settled([&] { return pingwaves_received(); }); }

  static std::vector<uint64_t> delta(const std::vector<uint64_t>& after, const std::vector<uint64_t>& before) {
    std::vector<uint64_t> d;
    for (size_t i = 0; i < after.size(); ++i) d.push_back(after[i] - before[i]);
    return d;
  }
  static uint64_t sum(const std::vector<uint64_t>& v) { return std::accumulate(v.begin(), v.end(), uint64_t{0}); }

  std::vector<uint64_t> pingwave_copies(rt::Task<void> flood) {
    const auto before = pingwaves_received();
    run(std::move(flood));
    return delta(settled([&] { return pingwaves_received(); }), before);
  }

  std::vector<std::shared_ptr<ZuraNode>> nodes_;
};

TEST_F(FloodTest, OnALineEachFloodTravelsTheHopBudgetAndNoFurther) {
  build_mesh(false);
  const std::vector<uint64_t> three_hops{0, 1, 1, 1, 1, 0};  // 1 hop to the first, then 3 more
  EXPECT_EQ(pingwave_copies(own_round(nodes_[0])), three_hops) << "one round of a node's own pingwave";
  EXPECT_EQ(pingwave_copies(event_flood(nodes_[0])), three_hops) << "one event flood";
  // A forged budget of 255 with fresh sequence numbers reaches no further.
  EXPECT_EQ(pingwave_copies(forged(nodes_[0], 0xF0F0, 1, 3)), (std::vector<uint64_t>{0, 3, 3, 3, 3, 0}));

  // An announcement relayed at hop 14 is sent on once more; at hop 15 it
  // stops where it arrives.
  auto origin = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
  auto seen = announcements_seen();
  run(announce(nodes_[0], nodes_[1]->node_id, origin, 14, 1));
  auto after = settled([&] { return announcements_seen(); });
  EXPECT_EQ(delta(after, seen), (std::vector<uint64_t>{0, 1, 1, 0, 0, 0}));
  run(announce(nodes_[0], nodes_[1]->node_id, origin, 15, 2));
  EXPECT_EQ(delta(settled([&] { return announcements_seen(); }), after), (std::vector<uint64_t>{0, 1, 0, 0, 0, 0}));

  // A withdrawal of a node nobody routes to stops at the neighbour.
  const auto before = withdrawals_admitted();
  run(withdrawal_flood(nodes_[0], 0x0D0D));
  EXPECT_EQ(delta(settled([&] { return withdrawals_admitted(); }), before),
            (std::vector<uint64_t>{0, 1, 0, 0, 0, 0}));
}

TEST_F(FloodTest, OnARingCopiesStayBoundedAndNeverReturnToTheOrigin) {
  build_mesh(true);
  for (auto copies : {pingwave_copies(own_round(nodes_[0])), pingwave_copies(event_flood(nodes_[0]))}) {
    EXPECT_EQ(copies[0], 0u);
    EXPECT_EQ(copies[1], 1u);
    EXPECT_EQ(copies[5], 1u);
    EXPECT_LE(sum(copies), 7u) << "each of the two arms forwards within the budget";
    for (auto c : copies) EXPECT_LE(c, 2u);
  }
  const auto forged_copies = pingwave_copies(forged(nodes_[0], 0xF0F1, 1, 4));
  EXPECT_EQ(forged_copies[0], 0u);
  EXPECT_LE(sum(forged_copies), 4u * 7u);

  const auto before = withdrawals_admitted();
  run(withdrawal_flood(nodes_[0], 0x0D0E));
  EXPECT_EQ(delta(settled([&] { return withdrawals_admitted(); }), before),
            (std::vector<uint64_t>{0, 1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace zav::zura
