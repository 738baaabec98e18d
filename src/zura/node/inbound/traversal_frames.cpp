// Intake of the traversal subprotocols: reflex probes and answers (0x0D00)
// and rendezvous messages (0x0D01), each routed to the role that handles
// it. Runs on the receive loop and never waits; replies leave from
// detached tasks.
#include <variant>

#include "zura/node/dispatch_ctx.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/traversal.h"
#include "zura/transport/traversal_msg.h"

namespace zav::zura {

void handle_reflex_frame(DispatchCtx& ctx, uint64_t sender, std::span<const base::Bytes> events) {
  if (sender == 0) return;
  for (const auto& event : events) {
    if (event.empty()) {
      auto path = ctx.sessions->peers.get(sender);
      if (!path || ctx.sessions->partitioned_addrs.contains(path->addr)) continue;
      (void)spawn_subprotocol_reply(NodeSender::of(ctx), sender, kSubprotocolReflex,
                                    base::Bytes(reflex::encode_response(path->addr)));
    } else if (auto addr = reflex::decode_response(event.span())) {
      // Whatever probe id it holds: the answer names no probe.
      auto waiter = ctx.traversal->reflex_waiters.remove(sender);
      if (waiter && waiter->reply) (void)waiter->reply->send(*addr);
    }
  }
}

void handle_rendezvous_frame(DispatchCtx& ctx, uint64_t sender, std::span<const base::Bytes> events) {
  if (sender == 0) return;
  for (const auto& event : events) handle_rendezvous_event(ctx, sender, event.span());
}

void handle_rendezvous_event(DispatchCtx& ctx, uint64_t sender, std::span<const uint8_t> event) {
  auto msg = RendezvousMsg::decode(event);
  if (!msg) return;
  NodeTraversal& t = *ctx.traversal;
  if (auto* req = std::get_if<PunchRequest>(&msg->msg)) {
    handle_punch_request(ctx, sender, *req);
  } else if (auto* intro = std::get_if<PunchIntroduce>(&msg->msg)) {
    // Decided under the entry's shard lock: ours (this coordinator), another
    // coordinator's (ignored), or none at all (unsolicited).
    bool foreign = false;
    auto waiter = t.punch_introduce_waiters.remove_if(intro->peer, [&](const PunchIntroduceWaiter& w) {
      foreign = w.coordinator != sender;
      return !foreign;
    });
    if (waiter) {
      if (waiter->reply) (void)waiter->reply->send(PunchIntroduceOutcome{*intro});
      schedule_punch(ctx, sender, *intro, std::nullopt);
    } else if (!foreign) {
      if (auto slot = unsolicited_introduce_permitted(*intro, sender, ctx)) {
        schedule_punch(ctx, sender, *intro, std::move(*slot));
      }
    }
  } else if (auto* ack = std::get_if<PunchAck>(&msg->msg)) {
    if (ack->to == ctx.node_id) {
      deliver_punch_ack(ctx, sender, *ack);
    } else {
      forward_punch_ack(ctx, sender, *ack);
    }
  } else if (auto* rej = std::get_if<PunchReject>(&msg->msg)) {
    auto waiter = t.punch_introduce_waiters.remove_if(rej->target, [&](const PunchIntroduceWaiter& w) {
      return w.coordinator == sender && w.nonce == rej->nonce;
    });
    if (waiter && waiter->reply) {
      const uint8_t reason = rej->reason >= 1 && rej->reason <= 4 ? rej->reason : kUnspecifiedRejectReason;
      (void)waiter->reply->send(PunchIntroduceOutcome{reason});
    }
  }
}

}  // namespace zav::zura
