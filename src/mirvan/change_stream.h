// ChangeStream: one subscription to an adapter's change channel, which
// announces the log seq of every event the fold task processes. A hint to
// re-read the state, nothing more: a subscriber more than 64 announcements
// behind silently loses the oldest ones. It ends when the adapter is freed
// (every handle released and its fold task ended).
//
// Confined to one owner.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "rt/broadcast.h"

namespace zav::mirvan {

class ChangeStream {
 public:
  explicit ChangeStream(rt::BroadcastReceiver<uint64_t> rx) : rx_(std::move(rx)) {}
  ChangeStream(ChangeStream&&) noexcept = default;
  ChangeStream& operator=(ChangeStream&&) noexcept = default;

  // The next announcement; nullopt once the channel has closed. Cancellation
  // throws and consumes nothing. The stream must outlive the wait.
  [[nodiscard]] rt::Task<std::optional<uint64_t>> next();
  // Without waiting: kind `empty` when nothing is ready, `closed` once the
  // channel has closed.
  [[nodiscard]] base::Result<uint64_t, rt::RecvErrorKind> try_next();

 private:
  rt::BroadcastReceiver<uint64_t> rx_;
};

}  // namespace zav::mirvan
