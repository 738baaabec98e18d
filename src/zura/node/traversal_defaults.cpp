// Stand-ins for the receive-path entries of the punch side, which the
// rendezvous-connect and punch code replaces: introductions start no punch
// (a permit is given back at once), and acknowledgements, keepalives and
// the upgrade-record reset follow their delivery rules.
#include "zura/node/dispatch_ctx.h"
#include "zura/node/traversal.h"

namespace zav::zura {

void schedule_punch(DispatchCtx& /*ctx*/, uint64_t /*coordinator*/, PunchIntroduce /*introduction*/,
                    std::optional<TrainSlot> /*permit*/) {}

void deliver_punch_ack(DispatchCtx& ctx, uint64_t sender, const PunchAck& ack) {
  // The nonce is not compared: both ends acknowledge with 0.
  auto waiter = ctx.traversal->punch_ack_waiters.remove_if(
      ack.from, [&](const PunchAckWaiter& w) { return w.coordinator == sender; });
  if (waiter && waiter->reply) (void)waiter->reply->send(ack);
}

void deliver_punch_keepalive(DispatchCtx& ctx, const Keepalive& keepalive, const base::SocketAddr& from) {
  auto waiter = ctx.traversal->keepalive_waiters.remove_if(
      from, [&](const KeepaliveWaiter& w) { return w.expected_node_id == keepalive.sender_node_id; });
  if (waiter && waiter->reply) (void)waiter->reply->send(keepalive);
}

void reset_upgrade_records(NodeIdMap<UpgradeCacheEntry>& cache) {
  const base::MonoTime now = base::mono_now();
  cache.retain([&](const uint64_t&, UpgradeCacheEntry& e) {
    e.next_attempt = now;
    e.failures = 0;
    e.done = false;
    return true;
  });
}

}  // namespace zav::zura
