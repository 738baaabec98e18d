// The node's tool listing and the tool watch task.
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "rt/select.h"
#include "rt/time.h"
#include "rt/watch.h"
#include "zura/fold/capability_aggregation.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/folds.h"
#include "zura/node/tool_listing.h"
#include "zura/node/tool_watch.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

using ToolKey = std::pair<std::string, std::string>;
using ToolRows = absl::flat_hash_map<ToolKey, ToolDescriptor>;

struct ToolWatchAccess {
  static ToolListWatch make(rt::mpsc::Receiver<ToolListChange> rx, ShutdownSignal dropped) {
    return ToolListWatch(std::move(rx), std::move(dropped));
  }
};

namespace {

ToolRows by_key(std::vector<ToolDescriptor> rows) {
  ToolRows out;
  for (auto& r : rows) {
    ToolKey k{r.tool_id, r.version};
    out.insert_or_assign(std::move(k), std::move(r));
  }
  return out;
}

std::vector<ToolListChange> diff(const ToolRows& prev, const ToolRows& next) {
  std::vector<ToolListChange> out;
  for (const auto& [k, row] : next) {
    if (!prev.contains(k)) out.push_back({ToolListChange::Kind::Added, row, 0});
  }
  for (const auto& [k, row] : prev) {
    if (!next.contains(k)) out.push_back({ToolListChange::Kind::Removed, row, 0});
  }
  for (const auto& [k, row] : next) {
    auto it = prev.find(k);
    if (it != prev.end() && it->second.node_count != row.node_count) {
      out.push_back({ToolListChange::Kind::NodeCountChanged, row, it->second.node_count});
    }
  }
  return out;
}

// Waits for a fold change or, with a period, the next tick; ends when the
// consumer drops its end, the fold's counter closes or a send fails.
rt::Task<void> tool_watch_task(std::shared_ptr<ZuraNode> node, std::optional<TagMatcher> matcher,
                               std::optional<base::Duration> period, rt::WatchReceiver<uint64_t> changes,
                               ToolRows prev, rt::mpsc::Sender<ToolListChange> tx, ShutdownSignal dropped) {
  std::optional<rt::Interval> ticks;
  if (period) {
    ticks.emplace(*period, rt::MissedTick::Delay);
    co_await ticks->tick();  // immediate: the first periodic re-diff is one period away
  }
  for (;;) {
    if (ticks) {
      auto r = co_await detail::until_stopped(dropped, rt::race(changes.changed(), ticks->tick()));
      if (!r) co_return;
      if (r->index() == 0 && !std::get<0>(*r).has_value()) co_return;  // the fold is gone
    } else {
      auto r = co_await detail::until_stopped(dropped, changes.changed());
      if (!r || !r->has_value()) co_return;
    }
    if (dropped.is_set()) co_return;
    auto rows = node->list_tools(matcher ? &*matcher : nullptr);
    if (!rows) co_return;  // the matcher was accepted once; it stays accepted
    auto next = by_key(std::move(*rows));
    for (auto& change : diff(prev, next)) {
      auto sent = co_await tx.send(std::move(change));
      if (!sent) co_return;
    }
    prev = std::move(next);
  }
}

}  // namespace

ToolListWatch::~ToolListWatch() {
  if (dropped_.flag) dropped_.raise();
}

rt::Task<std::optional<ToolListChange>> ToolListWatch::next() { return rx_.recv(); }

std::optional<ToolListChange> ToolListWatch::try_next() {
  auto r = rx_.try_recv();
  if (!r) return std::nullopt;
  return std::move(*r);
}

base::Result<std::vector<ToolDescriptor>, ToolListError> ZuraNode::list_tools(const TagMatcher* matcher) const {
  return zura::list_tools(*folds->capability_fold, matcher);
}

base::Result<ToolListWatch, ToolListError> ZuraNode::watch_tools(std::shared_ptr<ZuraNode> node,
                                                                 std::optional<TagMatcher> matcher,
                                                                 std::optional<base::Duration> period) {
  if (period && period->is_zero()) period.reset();
  // Subscribed before the baseline: a change in between costs one extra
  // re-diff and is never lost.
  auto changes = node->folds->capability_fold->changes().subscribe();
  auto baseline = node->list_tools(matcher ? &*matcher : nullptr);
  if (!baseline) return base::fail(std::move(baseline.error()));
  auto [tx, rx] = rt::mpsc::bounded<ToolListChange>(ToolListWatch::kCapacity);
  auto dropped = make_shutdown_signal();
  const rt::Executor& ex = node->executor();
  rt::spawn(ex, tool_watch_task(node, std::move(matcher), period, std::move(changes), by_key(std::move(*baseline)),
                                std::move(tx), dropped))
      .detach();
  return ToolWatchAccess::make(std::move(rx), std::move(dropped));
}

}  // namespace zav::zura
