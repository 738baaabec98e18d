// Helpers of the traversal tests: waiting on what a coordinator answers,
// publishing a node's reflex address and tags in another node's capability
// fold (the stand-in for announcements), and sending rendezvous messages as
// a peer would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/oneshot.h"
#include "rt/time.h"
#include "zura/fold/capability_fold.h"
#include "zura/fold/fold.h"
#include "zura/fold/fold_test_util.h"
#include "zura/node/folds.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"
#include "zura/transport/traversal_msg.h"

namespace zav::zura::testing {

using IntroRx = std::shared_ptr<rt::OneshotReceiver<PunchIntroduceOutcome>>;
using AckRx = std::shared_ptr<rt::OneshotReceiver<PunchAck>>;

// Registers, at `at`, the waiter a punch request toward `peer` through
// `coordinator` leaves behind.
inline IntroRx await_introduction(ZuraNode& at, uint64_t peer, uint64_t coordinator, uint32_t nonce) {
  auto [tx, rx] = rt::oneshot<PunchIntroduceOutcome>();
  at.traversal->punch_introduce_waiters.insert_or_assign(
      peer, PunchIntroduceWaiter{1, coordinator, nonce, std::make_shared<rt::OneshotSender<PunchIntroduceOutcome>>(std::move(tx))});
  return std::make_shared<rt::OneshotReceiver<PunchIntroduceOutcome>>(std::move(rx));
}

inline AckRx await_ack(ZuraNode& at, uint64_t peer, uint64_t coordinator) {
  auto [tx, rx] = rt::oneshot<PunchAck>();
  at.traversal->punch_ack_waiters.insert_or_assign(
      peer, PunchAckWaiter{1, coordinator, std::make_shared<rt::OneshotSender<PunchAck>>(std::move(tx))});
  return std::make_shared<rt::OneshotReceiver<PunchAck>>(std::move(rx));
}

// What arrived within `limit`, or none.
template <class T>
rt::Task<std::optional<T>> receive_within(std::shared_ptr<rt::OneshotReceiver<T>> rx, base::Duration limit) {
  auto got = co_await rt::timeout(limit, rx->recv());
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// Puts into `at`'s capability fold an entry published by `node`.
inline void publish_capabilities(ZuraNode& at, uint64_t node, std::optional<base::SocketAddr> reflex,
                                 std::vector<std::string> tags = {}, uint64_t generation = 1) {
  auto m = test::membership(std::move(tags));
  m.reflex_addr = reflex;
  ASSERT_TRUE(at.folds->capability_fold->apply(
      test::envelope<CapabilityMembership>(1, node, generation, std::move(m))));
}

inline rt::Task<bus::AdapterResult> send_rendezvous_task(std::shared_ptr<ZuraNode> from, uint64_t to,
                                                         RendezvousMsg msg) {
  co_return co_await from->send_subprotocol_to_node(to, kSubprotocolRendezvous, base::Bytes(msg.encode()));
}

inline rt::Task<void> reclassify_task(std::shared_ptr<ZuraNode> node) { co_await node->reclassify_nat(); }

inline rt::Task<base::Result<base::SocketAddr, TraversalError>> probe_task(std::shared_ptr<ZuraNode> node,
                                                                          uint64_t peer) {
  co_return co_await node->probe_reflex(peer);
}

}  // namespace zav::zura::testing
