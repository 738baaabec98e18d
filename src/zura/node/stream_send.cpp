// Outbound streams: the local open, the credit-bounded send with its
// per-batch credit wait, the retry policy, and the hand-over of reliable
// packets to the stream's reliability mode.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "rt/notify.h"
#include "rt/time.h"
#include "zura/node/event_limit.h"
#include "zura/node/routing.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/stream_api.h"
#include "zura/node/stream_internal.h"
#include "zura/node/streams.h"
#include "zura/node/zura_node.h"
#include "zura/transport/event_frame.h"
#include "zura/transport/router.h"
#include "zura/transport/scheduler.h"
#include "zura/transport/session.h"
#include "zura/transport/thread_local_pool.h"
#include "zura/transport/zav_header.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

constexpr base::Duration kInitialBackoff = base::Duration::from_millis(5);
constexpr base::Duration kMaxBackoff = base::Duration::from_millis(200);
constexpr base::Duration kCreditWaitBudget = base::Duration::from_secs(30);
constexpr std::string_view kCreditStalled =
    "stream credit stalled: receiver granted no credit within the send budget";

using SendOutcome = base::Result<void, StreamError>;

base::Duration doubled(base::Duration d) {
  const auto twice = base::Duration::from_nanos(d.as_nanos_saturating() * 2);
  return std::min(twice, kMaxBackoff);
}

// One credit wait of a batch that already has company on the wire. It ends
// at the first grant or release of credit after `granted` was prepared, or
// after the back-off; only a wait that ran out grows the back-off, since a
// wake-up means the receiver is still granting.
rt::Task<SendOutcome> await_credit_or_stall(base::MonoTime deadline, base::Duration* backoff, rt::Notified granted) {
  if (base::mono_now() >= deadline) co_return base::fail(StreamError::transport(std::string(kCreditStalled)));
  const bool woken = co_await granted.wait_for(*backoff);
  if (!woken) *backoff = doubled(*backoff);
  co_return SendOutcome{};
}

// What one call holds for all of its batches.
struct SendCall {
  StreamHandle handle;
  PeerSendPath path;
  std::shared_ptr<ZavSocket> socket;
  std::shared_ptr<FairScheduler> scheduler;
  std::shared_ptr<rt::Notify> credit_wakeup;
  uint64_t self_node_id = 0;
  bool sent_any = false;
};

rt::Task<SendOutcome> flush_stream_batch(SendCall* call, const std::vector<base::Bytes>* batch, size_t batch_bytes) {
  const uint64_t cost64 = static_cast<uint64_t>(batch_bytes) + kPacketOverhead;
  const uint32_t cost = static_cast<uint32_t>(std::min<uint64_t>(cost64, std::numeric_limits<uint32_t>::max()));
  const bool reliable = call->handle.config.reliability == Reliability::Reliable;
  base::Duration backoff = kInitialBackoff;
  const base::MonoTime deadline = base::deadline_after(base::mono_now(), kCreditWaitBudget);
  const auto& session = call->path.session;
  const uint64_t stream_id = call->handle.stream_id;
  for (;;) {
    // Prepared before looking at the credit, so a grant landing in between
    // still ends the wait.
    auto granted = call->credit_wakeup->prepare();
    auto credit = ZavSession::try_acquire_tx_credit_inner(session, stream_id, call->handle.epoch, cost);
    if (!credit) {
      if (credit.error() == TxCreditError::StreamGone) co_return base::fail(StreamError::not_connected());
      if (!call->sent_any) co_return base::fail(StreamError::backpressure());
      auto waited = co_await await_credit_or_stall(deadline, &backoff, std::move(granted));
      if (!waited) co_return waited;
      continue;
    }
    const uint64_t seq = credit->sequence;
    base::Bytes packet;
    {
      auto builder = ThreadLocalPool::get(session->builder_pool());
      packet = builder.build(stream_id, seq, *batch, reliable ? FLAG_RELIABLE : 0x00);
    }
    auto datagram = frame_for_path(call->path, call->self_node_id, std::move(packet));
    std::optional<StreamError> failed;
    if (call->handle.config.fair_scheduled) {
      if (!call->scheduler->enqueue(QueuedPacket{call->path.addr, std::move(datagram), stream_id})) {
        failed = StreamError::backpressure();
      }
    } else {
      auto r = co_await call->socket->send_to(datagram.span(), call->path.addr);
      if (!r) failed = StreamError::transport("send failed: " + r.error().message());
    }
    if (!failed) {
      credit->guard.disarm();
      register_retransmit(session, stream_id, call->handle.epoch, seq, *batch, reliable);
      call->sent_any = true;
      co_return SendOutcome{};
    }
    // The credit goes back with the guard; the number only if nobody took a later one.
    { auto dropped = std::move(credit->guard); }
    if (call->credit_wakeup) call->credit_wakeup->notify_waiters();
    if (auto stream = session->find_stream(stream_id); stream && stream->epoch == call->handle.epoch) {
      uint64_t expected = seq + 1;
      stream->tx_seq.compare_exchange_strong(expected, seq, std::memory_order_acq_rel);
    }
    if (failed->kind == StreamError::Kind::Backpressure && call->sent_any) {
      auto waited = co_await await_credit_or_stall(deadline, &backoff, call->credit_wakeup->prepare());
      if (!waited) co_return waited;
      continue;
    }
    co_return base::fail(std::move(*failed));
  }
}

}  // namespace

std::string StreamError::display() const {
  switch (kind) {
    case Kind::Backpressure: return "backpressure";
    case Kind::NotConnected: return "not connected";
    case Kind::Transport: return "transport: " + text;
    case Kind::TooLarge: return text;
  }
  return "transport: " + text;
}

void register_retransmit(const std::shared_ptr<ZavSession>& session, uint64_t stream_id, uint64_t epoch,
                         uint64_t sequence, const std::vector<base::Bytes>& events, bool reliable) {
  if (!reliable) return;
  auto descriptor = std::make_shared<const RetransmitDescriptor>(
      RetransmitDescriptor{.events = events, .sequence = sequence, .stream_id = stream_id, .flags = FLAG_RELIABLE});
  auto stream = session->find_stream(stream_id);
  if (!stream || stream->epoch != epoch) return;
  stream->with_reliability([&](ReliabilityMode& m) { m.on_send(std::move(descriptor)); });
}

base::Result<StreamHandle, bus::AdapterError> ZuraNode::open_stream(uint64_t peer_node_id, uint64_t stream_id,
                                                                    StreamConfig config) {
  auto path = peer_send_path(*sessions, peer_node_id);
  if (!path) {
    return base::fail(
        bus::AdapterError::connection(fmt::format("open_stream: no session for peer {:#x}", peer_node_id)));
  }
  const auto& session = path->session;
  const uint64_t epoch = session->open_stream_full(stream_id, config.reliability == Reliability::Reliable,
                                                   config.fairness_weight, config.window_bytes);
  routing->router->scheduler()->register_stream(stream_id, config.fairness_weight);
  const size_t cap = static_cast<size_t>(this->config.max_streams_per_session);
  if (session->stream_count() > cap) session->evict_idle_streams(base::Duration::never(), cap);
  return StreamHandle{.peer_node_id = peer_node_id, .stream_id = stream_id, .epoch = epoch, .config = config};
}

std::optional<StreamStats> ZuraNode::stream_stats(uint64_t peer_node_id, uint64_t stream_id) const {
  auto path = peer_send_path(*sessions, peer_node_id);
  if (!path) return std::nullopt;
  auto stream = path->session->find_stream(stream_id);
  if (!stream) return std::nullopt;
  return stream->stats();
}

rt::Task<base::Result<void, StreamError>> ZuraNode::send_on_stream(StreamHandle handle,
                                                                   std::vector<base::Bytes> events) {
  auto path = peer_send_path(*sessions, handle.peer_node_id);
  if (!path) co_return base::fail(StreamError::not_connected());
  auto stream = path->session->find_stream(handle.stream_id);
  if (!stream || stream->epoch != handle.epoch) co_return base::fail(StreamError::not_connected());
  // Refused whole before any credit is taken: such an event would hold its
  // credit for good (the receiver drops the packet), or wait for credit the
  // window can never give.
  for (const auto& ev : events) {
    auto refused = oversize_event(ev.size());
    if (!refused) refused = over_stream_window(ev.size(), stream->tx_window);
    if (refused) co_return base::fail(StreamError::too_large(std::move(*refused)));
  }
  // A packet never costs more than the window holds.
  const uint32_t window = stream->tx_window;
  const size_t packet_limit =
      window == 0 ? kPacketPayloadLimit
                  : std::min<size_t>(kPacketPayloadLimit, window > kPacketOverhead ? window - kPacketOverhead : 0);
  if (handle.config.reliability == Reliability::Reliable) {
    const bool can = stream->with_reliability([](ReliabilityMode& m) { return m.can_send(); });
    if (!can) co_return base::fail(StreamError::backpressure());
  }
  stream.reset();
  SendCall call{.handle = handle,
                .path = std::move(*path),
                .socket = socket,
                .scheduler = routing->router->scheduler(),
                .credit_wakeup = streams->credit_wakeup,
                .self_node_id = node_id};
  std::vector<base::Bytes> batch;
  batch.reserve(64);
  size_t batch_bytes = 0;
  for (auto& ev : events) {
    const size_t cost = kFrameLenSize + ev.size();
    if (!batch.empty() && batch_bytes + cost > packet_limit) {
      auto r = co_await flush_stream_batch(&call, &batch, batch_bytes);
      if (!r) co_return r;
      batch.clear();
      batch_bytes = 0;
    }
    batch.push_back(std::move(ev));
    batch_bytes += cost;
  }
  if (!batch.empty()) {
    auto r = co_await flush_stream_batch(&call, &batch, batch_bytes);
    if (!r) co_return r;
  }
  call.path.session->last_seen_ns.store(base::current_timestamp(), std::memory_order_relaxed);
  co_return SendOutcome{};
}

rt::Task<base::Result<void, StreamError>> ZuraNode::send_with_retry(StreamHandle handle,
                                                                    std::vector<base::Bytes> events,
                                                                    uint32_t max_retries) {
  const uint64_t attempts = static_cast<uint64_t>(max_retries) + 1;
  base::Duration backoff = kInitialBackoff;
  auto self = shared_from_this();
  for (uint64_t i = 0; i < attempts; ++i) {
    auto r = co_await self->send_on_stream(handle, events);
    if (r || r.error().kind != StreamError::Kind::Backpressure) co_return r;
    co_await rt::sleep(backoff);
    backoff = doubled(backoff);
  }
  co_return base::fail(StreamError::backpressure());
}

}  // namespace zav::zura
