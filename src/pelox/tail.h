// The item type and receiving end of a tail: each item is a record or the
// error that ends the stream ("file closed", "tail subscriber lagged; stream
// disconnected").
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "pelox/error.h"
#include "pelox/event.h"
#include "rt/mpsc.h"

namespace zav::pelox {

using TailItem = base::Result<PeloxEvent, PeloxError>;

// `co_await rx.recv()` (or `try_recv`) yields items until the stream ends.
// A subscriber the file cut off for falling a full buffer behind receives
// the records queued before the cut, then `Lagged`, then the end: the cut
// is recorded beside the channel, which had no room left for the notice.
// Confined to one consumer; movable.
class TailReceiver {
 public:
  TailReceiver(rt::mpsc::Receiver<TailItem> rx, std::shared_ptr<std::atomic<bool>> cut_off)
      : rx_(std::move(rx)), cut_off_(std::move(cut_off)) {}
  TailReceiver(TailReceiver&&) noexcept = default;
  TailReceiver& operator=(TailReceiver&&) noexcept = default;

  // The next item; nullopt once the stream has ended. Cancellation throws
  // and leaves the items queued. The receiver must outlive the wait.
  [[nodiscard]] rt::Task<std::optional<TailItem>> recv() {
    auto item = co_await rx_.recv();
    if (!item) co_return take_cut_off();
    co_return item;
  }
  // Kind `empty` when nothing is queued, `closed` once the stream has ended.
  [[nodiscard]] base::Result<TailItem, rt::RecvError> try_recv() {
    auto item = rx_.try_recv();
    if (!item && item.error().kind == rt::RecvErrorKind::closed) {
      if (auto lag = take_cut_off()) return std::move(*lag);
    }
    return item;
  }
  // Refuses further records; queued ones can still be received.
  void close() { rx_.close(); }

 private:
  [[nodiscard]] std::optional<TailItem> take_cut_off() {
    if (cut_off_ && cut_off_->exchange(false, std::memory_order_acq_rel)) {
      return TailItem(base::fail(PeloxError::lagged()));
    }
    return std::nullopt;
  }

  rt::mpsc::Receiver<TailItem> rx_;
  std::shared_ptr<std::atomic<bool>> cut_off_;
};

}  // namespace zav::pelox
