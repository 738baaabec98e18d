// NAT classification and the coordinator's checks behind real address
// translation, in network namespaces the tests make (see netns_fixture.h).
#include <gtest/gtest.h>

#include "netns_fixture.h"
#include "node_fixture.h"
#include "support/run.h"
#include "traversal_fixture.h"
#include "zura/node/lifecycle.h"

namespace zav::zura::testing {
namespace {

struct LabNode {
  std::shared_ptr<ZuraNode> node;
  std::shared_ptr<rt::Runtime> rt;
  template <class T>
  T run(rt::Task<T> t) const {
    return zav::testing::run_within(rt, kBound, std::move(t));
  }
};

class NatLabTest : public ::testing::Test {
 protected:
  LabNode make(NatLab& lab, LabNs ns, std::array<uint8_t, 4> ip) {
    auto c = loopback_config();
    c.bind_addr = base::SocketAddr::v4(ip, 0);
    LabNode n{nullptr, lab.runtime_in(ns)};
    auto built = n.run(build_task(std::move(c), EntityKeypair::generate()));
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    if (built) n.node = std::move(*built);
    nodes_.push_back(n);
    return n;
  }
  // A direct session from `initiator` to `responder`, before either starts.
  static void connect(const LabNode& initiator, const LabNode& responder) {
    auto accepting = rt::spawn(responder.rt, accept_task(responder.node, initiator.node->node_id));
    ASSERT_TRUE(eventually([&] { return responder.node->lifecycle->pending_accepts.load() == 1; }));
    auto c = initiator.run(connect_task(initiator.node, responder.node));
    ASSERT_TRUE(c) << c.error().to_string();
    auto a = accepting.wait();
    ASSERT_TRUE(a && *a);
  }
  void start_all() {
    for (auto& n : nodes_) n.run(start_task(n.node, false));
  }
  void TearDown() override {
    for (auto& n : nodes_) {
      if (n.node) n.run(shutdown_task(n.node));
    }
    nodes_.clear();
  }
  std::vector<LabNode> nodes_;
};

// The reflex address and class a private node arrives at after probing
// the coordinator and both probe peers.
struct Classified {
  NatClass nat_class;
  std::optional<base::SocketAddr> reflex;
  uint16_t bound_port;
};

TEST_F(NatLabTest, MasqueradeClassifiesConeWhenPortsAreKeptAndSymmetricWhenDrawnAfresh) {
  for (NatMode mode : {NatMode::PortPreserving, NatMode::RandomFully}) {
    SCOPED_TRACE(mode == NatMode::PortPreserving ? "port-preserving" : "random-fully");
    ZAV_NAT_LAB_OR_SKIP(lab, mode, mode);
    auto c = make(*lab, LabNs::Pub, NatLab::kCoordinator);
    auto p1 = make(*lab, LabNs::Pub, NatLab::kProbe1);
    auto p2 = make(*lab, LabNs::Pub, NatLab::kProbe2);
    auto a = make(*lab, LabNs::PrivA, NatLab::kPrivateA);
    // B binds every address: its NAT's address with its own port must not
    // pass for an open host.
    auto b = make(*lab, LabNs::PrivB, {0, 0, 0, 0});
    ASSERT_TRUE(c.node && p1.node && p2.node && a.node && b.node);
    for (const auto* n : {&a, &b}) {
      for (const auto* pub : {&c, &p1, &p2}) ASSERT_NO_FATAL_FAILURE(connect(*n, *pub));
    }
    start_all();
    std::vector<Classified> got;
    for (const auto* n : {&a, &b}) {
      n->run(reclassify_task(n->node));
      got.push_back({n->node->nat_class(), n->node->reflex_addr(), n->node->socket->local_addr().port});
    }
    const std::array<uint8_t, 4> publics[] = {NatLab::kPublicA, NatLab::kPublicB};
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i].reflex) << i;
      EXPECT_EQ(got[i].reflex->ip, base::SocketAddr::v4(publics[i], 0).ip) << "the NAT's public address, " << i;
      if (mode == NatMode::PortPreserving) {
        EXPECT_EQ(got[i].nat_class, NatClass::Cone) << i;
        EXPECT_EQ(got[i].reflex->port, got[i].bound_port) << i;
      } else {
        EXPECT_EQ(got[i].nat_class, NatClass::Symmetric) << i;
      }
    }
    TearDown();  // the nodes go before their namespaces
  }
}

TEST_F(NatLabTest, CoordinatorRefusesAClaimedAddressThatIsNotTheNatsPublicOne) {
  ZAV_NAT_LAB_OR_SKIP(lab, NatMode::PortPreserving, NatMode::PortPreserving);
  auto c = make(*lab, LabNs::Pub, NatLab::kCoordinator);
  auto a = make(*lab, LabNs::PrivA, NatLab::kPrivateA);
  auto b = make(*lab, LabNs::PrivB, NatLab::kPrivateB);
  ASSERT_TRUE(c.node && a.node && b.node);
  ASSERT_NO_FATAL_FAILURE(connect(a, c));
  ASSERT_NO_FATAL_FAILURE(connect(b, c));
  start_all();
  const auto b_public = base::SocketAddr::v4(NatLab::kPublicB, b.node->socket->local_addr().port);
  publish_capabilities(*c.node, b.node->node_id, b_public);

  const uint64_t cid = c.node->node_id, aid = a.node->node_id, bid = b.node->node_id;
  const uint16_t a_port = a.node->socket->local_addr().port;
  struct Case {
    const char* what;
    base::SocketAddr claim;
    bool introduced;
  };
  const Case cases[] = {
      {"its own private address", base::SocketAddr::v4(NatLab::kPrivateA, a_port), false},
      {"the NAT's address with a port A never showed", base::SocketAddr::v4(NatLab::kPublicA, a_port + 1), false},
      {"the address A's packets come from", base::SocketAddr::v4(NatLab::kPublicA, a_port), true},
      {"the address A published, another port", base::SocketAddr::v4(NatLab::kPublicA, a_port + 2), true},
  };
  publish_capabilities(*c.node, aid, base::SocketAddr::v4(NatLab::kPublicA, a_port + 2));
  uint32_t nonce = 100;
  static_assert(std::size(cases) <= 4, "one requester's budget per window");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ++nonce;
    auto at_a = await_introduction(*a.node, bid, cid, nonce);
    auto at_b = await_introduction(*b.node, aid, cid, 0);
    auto sent = a.run(send_rendezvous_task(a.node, cid, RendezvousMsg{PunchRequest{bid, nonce, k.claim}}));
    ASSERT_TRUE(sent);
    auto outcome = a.run(receive_within(at_a, kBound));
    ASSERT_TRUE(outcome);
    if (!k.introduced) {
      ASSERT_TRUE(std::holds_alternative<uint8_t>(outcome->outcome));
      EXPECT_EQ(std::get<uint8_t>(outcome->outcome), static_cast<uint8_t>(PunchRejectReason::ReflexMismatch));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PunchIntroduce>(outcome->outcome));
    const auto to_a = std::get<PunchIntroduce>(outcome->outcome);
    EXPECT_EQ(to_a.peer, bid);
    EXPECT_EQ(to_a.peer_reflex, b_public) << "what the target published";
    auto intro_b = b.run(receive_within(at_b, kBound));
    ASSERT_TRUE(intro_b && std::holds_alternative<PunchIntroduce>(intro_b->outcome));
    const auto to_b = std::get<PunchIntroduce>(intro_b->outcome);
    EXPECT_EQ(to_b.peer, aid);
    EXPECT_EQ(to_b.peer_reflex, k.claim) << "the claim as received";
    EXPECT_EQ(to_b.fire_at_ms, to_a.fire_at_ms);
  }
}

}  // namespace
}  // namespace zav::zura::testing
