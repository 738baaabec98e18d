#include "zura/transport/stream_state.h"

#include "base/clock.h"

namespace zav::zura {

std::optional<StoredEvent> InboundQueue::try_push(StoredEvent e) {
  std::lock_guard lock(mu_);
  if (q_.size() >= kCapacity) return e;
  q_.push_back(std::move(e));
  return std::nullopt;
}

std::optional<StoredEvent> InboundQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  StoredEvent e = std::move(q_.front());
  q_.pop_front();
  return e;
}

size_t InboundQueue::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

StreamState::StreamState(bool reliable, uint8_t fairness_weight, uint32_t window_bytes,
                         uint64_t epoch)
    : tx_credit_remaining(window_bytes),
      last_activity_ns(base::current_timestamp()),
      rx_window_limit(window_bytes),
      rx_window(window_bytes),
      tx_window(window_bytes),
      epoch(epoch),
      fairness_weight(fairness_weight == 0 ? 1 : fairness_weight),
      reliable(reliable) {
  if (reliable) {
    reliability_ = std::make_unique<ReliableStream>(window_bytes);
  } else {
    reliability_ = std::make_unique<FireAndForget>();
  }
}

std::shared_ptr<StreamState> StreamState::new_full_with_epoch(bool reliable,
                                                              uint8_t fairness_weight,
                                                              uint32_t window_bytes,
                                                              uint64_t epoch) {
  return std::shared_ptr<StreamState>(
      new StreamState(reliable, fairness_weight, window_bytes, epoch));
}

StreamStats StreamState::stats() const {
  constexpr auto r = std::memory_order_relaxed;
  return StreamStats{
      .tx_seq = tx_seq.load(r),
      .rx_seq = rx_seq.load(r),
      .inbound_pending = inbound.size(),
      .last_activity_ns = last_activity_ns.load(r),
      .active = active.load(r),
      .backpressure_events = backpressure_events.load(r),
      .tx_credit_remaining = tx_credit_remaining.load(r),
      .tx_window = tx_window,
      .credit_grants_received = credit_grants_received.load(r),
      .credit_grants_sent = credit_grants_sent.load(r),
  };
}

}  // namespace zav::zura
