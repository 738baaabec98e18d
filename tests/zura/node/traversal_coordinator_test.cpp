// Reflex probes and the coordinator over real sessions on loopback: a
// coordinator C with direct sessions to A, B and D (127.0.0.1 to .4), and
// D also with A.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "node_fixture.h"
#include "traversal_fixture.h"
#include "zura/node/sessions.h"

namespace zav::zura::testing {
namespace {

class CoordinatorTest : public NodeTest {
 protected:
  void SetUp() override {
    c = build(config_at(1));
    a = build(config_at(2));
    b = build(config_at(3));
    d = build(config_at(4));
    ASSERT_TRUE(c && a && b && d);
    for (const auto& n : {a, b, d}) ASSERT_NO_FATAL_FAILURE(connect_pair(n, c));
    ASSERT_NO_FATAL_FAILURE(connect_pair(d, a));
    for (const auto& n : {c, a, b, d}) start(n);
  }
  void TearDown() override {
    for (const auto& n : {c, a, b, d}) {
      if (n) shutdown(n);
    }
  }
  // A's punch request toward `target` and the coordinator's answer.
  std::optional<PunchIntroduceOutcome> request(uint64_t target, uint32_t nonce, base::SocketAddr claim) {
    auto rx = await_introduction(*a, target, c->node_id, nonce);
    auto sent = run(send_rendezvous_task(a, c->node_id, RendezvousMsg{PunchRequest{target, nonce, claim}}));
    EXPECT_TRUE(sent);
    return run(receive_within(rx, kBound));
  }
  static std::optional<uint8_t> reason(const std::optional<PunchIntroduceOutcome>& o) {
    if (!o || !std::holds_alternative<uint8_t>(o->outcome)) return std::nullopt;
    return std::get<uint8_t>(o->outcome);
  }
  base::SocketAddr addr_of(const std::shared_ptr<ZuraNode>& n) const { return n->socket->local_addr(); }

  std::shared_ptr<ZuraNode> c, a, b, d;
};

TEST_F(CoordinatorTest, ProbeReportsTheAddressThePeerSees) {
  auto seen = run(probe_task(a, c->node_id));
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(*seen, addr_of(a));
  EXPECT_TRUE(a->traversal->reflex_waiters.empty()) << "the answer takes the waiter";

  auto unknown = run(probe_task(a, 0xABCDEF));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "peer-not-reachable");
}

TEST_F(CoordinatorTest, ANewerProbeToTheSamePeerEndsTheOlderOne) {
  // While A drops what C sends, the first probe keeps waiting.
  a->sessions->partitioned_addrs.insert(addr_of(c));
  auto first = rt::spawn(rt_, probe_task(a, c->node_id));
  ASSERT_TRUE(eventually([&] { return a->traversal->reflex_waiters.contains(c->node_id); }));
  // C's answer to the first probe must have come and been dropped before
  // the partition lifts, or it would complete the first probe instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  a->sessions->partitioned_addrs.remove(addr_of(c));
  auto second = run(probe_task(a, c->node_id));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, addr_of(a));
  auto older = first.wait();
  ASSERT_TRUE(older);
  ASSERT_FALSE(*older) << "the displaced probe fails";
  EXPECT_EQ(older->error().kind, TraversalErrorKind::ReflexTimeout);
}

TEST_F(CoordinatorTest, ClassificationOnLoopbackIsOpenAndNeedsTwoPeers) {
  run(reclassify_task(b));  // B has one peer
  EXPECT_EQ(b->nat_class(), NatClass::Unknown);
  EXPECT_FALSE(b->reflex_addr());
  run(reclassify_task(c));
  EXPECT_EQ(c->nat_class(), NatClass::Open) << "every peer sees the bound address";
  EXPECT_EQ(c->reflex_addr(), addr_of(c));
  EXPECT_FALSE(c->traversal->reclassify_in_flight.load());
}

TEST_F(CoordinatorTest, OneSweepAtATimeAndOneAnswerChangesNothing) {
  // A's peers are C and D; D's answers never reach A, so the sweep waits
  // out D's probe and ends with a single observation.
  a->sessions->partitioned_addrs.insert(addr_of(d));
  auto sweep = rt::spawn(rt_, reclassify_task(a));
  ASSERT_TRUE(eventually([&] { return a->traversal->reflex_waiters.contains(d->node_id); }));
  run(reclassify_task(a));
  EXPECT_TRUE(a->traversal->reclassify_in_flight.load()) << "the second call returned without waiting";
  ASSERT_TRUE(sweep.wait());
  EXPECT_FALSE(a->traversal->reclassify_in_flight.load());
  EXPECT_EQ(a->nat_class(), NatClass::Unknown);
  EXPECT_FALSE(a->reflex_addr());
}

TEST_F(CoordinatorTest, RequestsAreChargedBeforeTheTargetIsChecked) {
  publish_capabilities(*c, b->node_id, addr_of(b));
  publish_capabilities(*c, 0x77, base::SocketAddr::v4({127, 0, 0, 77}, 7));  // announced, no session
  // A malformed event counts nothing.
  auto bytes = RendezvousMsg{PunchRequest{b->node_id, 1, addr_of(a)}}.encode();
  bytes.pop_back();
  ASSERT_TRUE(run(a->send_subprotocol_to_node(c->node_id, kSubprotocolRendezvous, base::Bytes(std::move(bytes)))));

  struct Step {
    uint64_t target;
    std::optional<uint8_t> want_reason;  // none: introduced
  };
  const Step steps[] = {
      {d->node_id, 2},  // published no reflex address
      {0x77, 3},        // no session with the coordinator
      {b->node_id, std::nullopt},
      {b->node_id, std::nullopt},
      {b->node_id, 1},  // the fifth within the window
  };
  uint32_t nonce = 10;
  const auto before = base::process_clock().wall_ms();
  for (const auto& s : steps) {
    auto at_b = await_introduction(*b, a->node_id, c->node_id, 0);
    auto got = request(s.target, ++nonce, addr_of(a));
    ASSERT_TRUE(got) << nonce;
    if (s.want_reason) {
      EXPECT_EQ(reason(got), s.want_reason) << nonce;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PunchIntroduce>(got->outcome)) << nonce;
    const auto to_a = std::get<PunchIntroduce>(got->outcome);
    EXPECT_EQ(to_a.peer, b->node_id);
    EXPECT_EQ(to_a.peer_reflex, addr_of(b));
    EXPECT_GE(to_a.fire_at_ms, before + 500);
    EXPECT_LE(to_a.fire_at_ms, base::process_clock().wall_ms() + 500);
    auto to_b = run(receive_within(at_b, kBound));
    ASSERT_TRUE(to_b && std::holds_alternative<PunchIntroduce>(to_b->outcome));
    EXPECT_EQ(std::get<PunchIntroduce>(to_b->outcome), (PunchIntroduce{a->node_id, addr_of(a), to_a.fire_at_ms}));
  }
  EXPECT_EQ(c->traversal->rendezvous_budgets->request_budgets.get(a->node_id)->count, 4u);
}

TEST_F(CoordinatorTest, RefusalsReachOnlyTheirRequestAndUnknownReasonsReadUnspecified) {
  auto rx = await_introduction(*a, b->node_id, c->node_id, 5);
  const auto refuse = [&](const std::shared_ptr<ZuraNode>& from, uint32_t nonce, uint8_t why) {
    ASSERT_TRUE(run(send_rendezvous_task(from, a->node_id, RendezvousMsg{PunchReject{b->node_id, nonce, why}})));
  };
  refuse(c, 6, 1);  // another request's nonce
  refuse(d, 5, 1);  // not the coordinator asked
  // An introduction from another node while the request waits is ignored,
  // and is not taken for an unsolicited one.
  ASSERT_TRUE(run(send_rendezvous_task(
      d, a->node_id, RendezvousMsg{PunchIntroduce{b->node_id, addr_of(b), 0}})));
  refuse(c, 5, 9);
  auto got = run(receive_within(rx, kBound));
  EXPECT_EQ(reason(got), kUnspecifiedRejectReason);
  EXPECT_EQ(punch_reject_reason_text(kUnspecifiedRejectReason), "unspecified");
  EXPECT_FALSE(a->traversal->rendezvous_budgets->introduce_budgets.contains(d->node_id));
}

TEST_F(CoordinatorTest, AcknowledgementsAreRelayedWithinTheSendersBudget) {
  const uint64_t aid = a->node_id, bid = b->node_id, cid = c->node_id, did = d->node_id;
  auto ack_from = [&](const std::shared_ptr<ZuraNode>& from, PunchAck ack) {
    ASSERT_TRUE(run(send_rendezvous_task(from, cid, RendezvousMsg{ack})));
  };
  // Not relayed: a forged `from`, and a destination the coordinator has no
  // session with.
  auto forged = await_ack(*b, did, cid);
  ack_from(a, PunchAck{did, bid, 0});
  ack_from(a, PunchAck{aid, 0x99, 0});
  for (uint32_t n = 1; n <= 4; ++n) {
    auto rx = await_ack(*b, aid, cid);
    ack_from(a, PunchAck{aid, bid, n});
    auto got = run(receive_within(rx, kBound));
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, (PunchAck{aid, bid, n}));
  }
  auto fifth = await_ack(*b, aid, cid);
  ack_from(a, PunchAck{aid, bid, 5});
  // A later acknowledgement of another sender gets through; the fifth of
  // A's, refused before any send, never does.
  auto sentinel = await_ack(*b, did, cid);
  ack_from(d, PunchAck{did, bid, 6});
  auto got = run(receive_within(sentinel, kBound));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->nonce, 6u);
  EXPECT_TRUE(b->traversal->punch_ack_waiters.contains(aid)) << "A's fifth in the window was not relayed";
  EXPECT_FALSE(forged->try_recv());
}

}  // namespace
}  // namespace zav::zura::testing
