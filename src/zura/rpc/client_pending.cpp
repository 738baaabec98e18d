#include "zura/rpc/client_pending.h"

#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

namespace {

bool peer_matches(uint64_t expected, uint64_t sender) { return expected == 0 || expected == sender; }

}  // namespace

std::pair<ResponseReceiver, PendingTicket> RpcClientPending::register_unary(uint64_t call_id,
                                                                           uint64_t expected_peer) {
  auto [tx, rx] = rt::oneshot<RpcResponsePayload>();
  PendingTicket ticket = register_entry(call_id, expected_peer, pending::Unary{std::move(tx)});
  return {std::move(rx), ticket};
}

PendingTicket RpcClientPending::register_entry(uint64_t call_id, uint64_t expected_peer, PendingEntry entry) {
  const uint64_t serial = next_serial_.fetch_add(1, std::memory_order_relaxed);
  // The replaced entry is dropped here, outside the shard lock, which
  // closes its channels.
  auto replaced = map_.insert_or_assign(call_id, Slot{expected_peer, serial, std::move(entry)});
  return {call_id, serial};
}

bool RpcClientPending::remove(const PendingTicket& ticket) {
  auto removed =
      map_.remove_if(ticket.call_id, [&](const Slot& s) { return s.serial == ticket.serial; });
  return removed.has_value();
}

void RpcClientPending::apply_response(uint64_t sender, uint64_t call_id, RpcResponsePayload response) {
  auto single = map_.remove_if(call_id, [&](const Slot& s) {
    return peer_matches(s.expected_peer, sender) &&
           (std::holds_alternative<pending::Unary>(s.entry) ||
            std::holds_alternative<pending::ClientStream>(s.entry));
  });
  if (single) {
    if (auto* u = std::get_if<pending::Unary>(&single->entry)) {
      (void)u->response.send(std::move(response));  // a caller that is gone is ignored
    } else if (auto* c = std::get_if<pending::ClientStream>(&single->entry)) {
      if (c->response) (void)c->response->send(std::move(response));
      // Dropping the removed entry closes the call's credit channel.
    }
    return;
  }
  dispatch_streaming_chunk(sender, response, call_id);
}

void RpcClientPending::dispatch_streaming_chunk(uint64_t sender, const RpcResponsePayload& response,
                                                uint64_t call_id) {
  struct Found {
    StreamItemSender items;
    std::shared_ptr<StreamQueueBudget> budget;
    uint64_t serial = 0;
  };
  auto found = map_.read(call_id, [&](const Slot& s) -> std::optional<Found> {
    if (!peer_matches(s.expected_peer, sender)) return std::nullopt;
    if (auto* st = std::get_if<pending::Streaming>(&s.entry)) return Found{st->items, st->budget, s.serial};
    if (auto* d = std::get_if<pending::Duplex>(&s.entry)) return Found{d->items, d->budget, s.serial};
    return std::nullopt;
  });
  if (!found || !*found) return;
  deliver_chunk((*found)->items, (*found)->budget.get(), PendingTicket{call_id, (*found)->serial}, response);
}

void RpcClientPending::deliver_chunk(const StreamItemSender& items, StreamQueueBudget* budget,
                                     const PendingTicket& ticket, const RpcResponsePayload& response) {
  // A data item the reader has no room for gives the stream up: the
  // entry goes, later chunks are dropped, and the reader learns of it
  // after the items it still holds.
  auto send_data = [&](base::Bytes body) {
    if (budget && !budget->try_take()) {
      (void)items.send(StreamItem::make_overflow());
      remove(ticket);
      return false;
    }
    (void)items.send(StreamItem::make_data(std::move(body)));
    return true;
  };
  // A send to a stream whose reader is gone is ignored.
  if (!response.status.is_ok()) {
    (void)items.send(StreamItem::make_error(response));
    remove(ticket);
    return;
  }
  const RpcHeader* marker = find_header(response.headers, kStreamingHeader);
  if (marker && marker->value.as_string_view() == kStreamingContinue) {
    (void)send_data(response.body);
    return;
  }
  if (!response.body.empty() && !send_data(response.body)) return;
  (void)items.send(StreamItem::make_end());
  remove(ticket);
}

void RpcClientPending::apply_request_grant(uint64_t sender, uint64_t call_id, uint32_t credits) {
  auto tx = map_.read(call_id, [&](const Slot& s) -> std::optional<CreditSender> {
    if (!peer_matches(s.expected_peer, sender)) return std::nullopt;
    if (auto* c = std::get_if<pending::ClientStream>(&s.entry)) return c->credits;
    if (auto* d = std::get_if<pending::Duplex>(&s.entry)) return d->credits;
    return std::nullopt;
  });
  if (tx && *tx) (void)(*tx)->send(credits);  // a closed credit channel is ignored
}

bool streaming_response_is_terminal(const RpcResponsePayload& response) {
  if (!response.status.is_ok()) return true;
  for (const auto& h : response.headers)
    if (header_name_iequal(h.name, kStreamingHeader) && h.value.as_string_view() == kStreamingEnd) return true;
  return false;
}

void RpcClientFold::apply_inbound(const RpcInboundEvent& event) {
  const auto& frame = event.frame;
  if (frame.size() < kRpcPrefixSize) return;
  const auto header = RpcFrameHeader::parse(frame.span());
  switch (header->kind) {
    case RPC_KIND_RESPONSE: {
      auto response = RpcResponsePayload::decode(frame.slice(kRpcPrefixSize));
      if (!response) return;
      pending_->apply_response(event.sender_node_id, header->call_id, std::move(*response));
      return;
    }
    case RPC_KIND_REQUEST_GRANT: {
      if (auto credits = parse_request_grant(frame.span()))
        pending_->apply_request_grant(event.sender_node_id, header->call_id, *credits);
      return;
    }
    default: return;
  }
}

}  // namespace zav::zura
