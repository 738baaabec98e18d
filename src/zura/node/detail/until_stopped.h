// Waiting beside the stop signal: every loop of a node runs each of its
// waits through `until_stopped`, so that shutdown and release end it.
#pragma once

#include <optional>
#include <utility>

#include "rt/channel_error.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "zura/node/node_types.h"

namespace zav::zura::detail {

// Call sites keep the co_await out of `if` conditions
// (`const bool stopped = !(co_await until_stopped(...)).has_value();`):
// g++ 12 destroys the temporaries of a co_await inside a condition twice.
//
// Runs `op` until it completes or the node stops. Yields op's value, or
// nothing when the stop flag was found set (before waiting, or after the
// wake-up that cut `op` off, which is then cancelled and finished). The
// wait is prepared before the flag is read, so a stop raised in between
// still counts.
template <class T>
rt::Task<std::optional<rt::Value<T>>> until_stopped(ShutdownSignal stop, rt::Task<T> op) {
  auto woken = stop.notify->prepare();
  if (stop.is_set()) co_return std::nullopt;
  co_return co_await rt::until_notified(std::move(woken), std::move(op));
}

// Waits until the node stops.
inline rt::Task<void> wait_stopped(ShutdownSignal stop) {
  for (;;) {
    auto woken = stop.notify->prepare();
    if (stop.is_set()) co_return;
    co_await woken.wait();
  }
}

// Waits for the next change of a watch (`rx.changed()`): true when one
// came, false once the node stops. A watch whose sender is gone brings no
// change any more, so it then waits for the stop alone.
inline rt::Task<bool> next_change(ShutdownSignal stop, rt::Task<base::Result<void, rt::RecvError>> changed) {
  auto r = co_await until_stopped(stop, std::move(changed));
  if (!r) co_return false;
  if (!r->has_value()) {
    co_await wait_stopped(stop);
    co_return false;
  }
  co_return true;
}

}  // namespace zav::zura::detail
