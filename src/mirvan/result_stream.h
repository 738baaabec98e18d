// ResultStream: the consumer's end of a watch, a stream of result lists.
// The first `next` yields the watch's current result; each later one waits
// for a newer result and yields the newest at that moment, so a slow
// consumer skips intermediate lists and never builds a backlog. The stream
// ends once the watch has ended and nothing unseen is left. Dropping the
// stream ends the watch's task without waiting for another event.
//
// Confined to one owner; movable.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "rt/asio.h"
#include "rt/watch.h"

namespace zav::mirvan {

template <class List>
class ResultStream {
 public:
  using Equal = bool (*)(const List&, const List&);

  // `on_drop` is released with the stream (its deleter tells the watch's
  // task). With `skip_first_if_equal`, a first result equal to it is not
  // yielded: the consumer has it already.
  ResultStream(rt::WatchReceiver<List> rx, std::shared_ptr<void> on_drop, Equal equal,
               std::optional<List> skip_first_if_equal = std::nullopt)
      : rx_(std::move(rx)), on_drop_(std::move(on_drop)), equal_(equal), skip_(std::move(skip_first_if_equal)) {}
  ResultStream(ResultStream&&) noexcept = default;
  ResultStream& operator=(ResultStream&&) noexcept = default;

  // The next list, or nullopt once the stream has ended. Cancellation throws
  // and leaves the stream as it was. The stream must outlive the wait.
  [[nodiscard]] rt::Task<std::optional<List>> next() {
    for (;;) {
      std::shared_ptr<const List> cur;
      if (!started_) {
        started_ = true;
        cur = rx_.borrow();
      } else {
        auto changed = co_await rx_.changed();
        if (!changed) co_return std::nullopt;
        cur = rx_.borrow();
        if (cur == last_) continue;  // already yielded at the first call
      }
      last_ = cur;
      if (skip_) {
        const bool same = equal_(*skip_, *cur);
        skip_.reset();
        if (same) continue;
      }
      co_return *cur;
    }
  }

 private:
  rt::WatchReceiver<List> rx_;
  std::shared_ptr<void> on_drop_;
  Equal equal_;
  std::optional<List> skip_;
  std::shared_ptr<const List> last_;
  bool started_ = false;
};

}  // namespace zav::mirvan
