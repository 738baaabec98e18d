// `within(d, op)`: `op` bounded by a deadline, without losing its outcome.
//
// rt::timeout reports Elapsed whenever the timer finishes first, even when
// `op` completed at the same moment; for an operation that consumes
// something (a channel receive, a batch the adapter already took) that
// outcome would be lost. Here `op`'s value is kept whenever it completed.
#pragma once

#include <optional>
#include <type_traits>

#include "base/duration.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zav::bus::detail {

template <class T>
rt::Task<void> store_result(rt::Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Yields `op`'s value if it completed, nullopt if the deadline cut it off
// (it has then been cancelled and has finished).
template <class T>
rt::Task<std::optional<T>> within(base::Duration d, rt::Task<T> op) {
  static_assert(!std::is_void_v<T>);
  std::optional<T> out;
  (void)co_await rt::race(store_result<T>(std::move(op), out), rt::sleep(d));
  co_return out;
}

}  // namespace zav::bus::detail
