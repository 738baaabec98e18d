// The task behind every watch, for the models' watch .cpp files: waits for
// change announcements, coalesces a burst into one evaluation, and publishes
// a result only when it differs from the last one sent. It ends when the
// consumer's stream goes, or when the change channel closes.
#pragma once

#include <memory>
#include <utility>

#include "base/error.h"
#include "mirvan/change_stream.h"
#include "mirvan/result_stream.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task.h"

namespace zav::mirvan::detail {

template <class List, class Evaluate>
rt::Task<void> run_watch(rt::WatchSender<List> tx, std::shared_ptr<rt::Notify> consumer_gone, ChangeStream changes,
                         Evaluate evaluate, typename ResultStream<List>::Equal equal, List last_sent) {
  for (;;) {
    if (tx.receiver_count() == 0) co_return;
    auto woke = co_await rt::race(consumer_gone->notified(), changes.next());
    if (woke.index() == 0) co_return;
    if (!std::get<1>(woke)) co_return;  // the change channel has closed
    bool ended = false;
    for (;;) {
      auto more = changes.try_next();
      if (more) continue;
      ended = more.error() == rt::RecvErrorKind::closed;
      break;
    }
    List now = evaluate();
    if (!equal(now, last_sent)) {
      tx.send(now);
      if (tx.receiver_count() == 0) co_return;
      last_sent = std::move(now);
    }
    if (ended) co_return;
  }
}

// Starts a watch whose first result is `first`, on `runtime`; the stream
// that follows it, dropping a first item equal to `skip_first_if_equal`.
// The stream holds `user` until it goes.
template <class List, class Evaluate>
ResultStream<List> start_watch(const std::shared_ptr<rt::Runtime>& runtime, ChangeStream changes, Evaluate evaluate,
                               typename ResultStream<List>::Equal equal, List first,
                               std::optional<List> skip_first_if_equal, std::shared_ptr<const void> user = {}) {
  if (!runtime) base::fatal("mirvan: a watch must be started on a runtime");
  auto [tx, rx] = rt::watch<List>(first);
  auto gone = std::make_shared<rt::Notify>();
  std::shared_ptr<void> on_drop(nullptr, [gone, user = std::move(user)](void*) { gone->notify_one(); });
  rt::spawn(runtime, run_watch<List, Evaluate>(std::move(tx), gone, std::move(changes), std::move(evaluate), equal,
                                               std::move(first)))
      .detach();
  return ResultStream<List>(std::move(rx), std::move(on_drop), equal, std::move(skip_first_if_equal));
}

}  // namespace zav::mirvan::detail
