// The read side of a log file (ranges, tails), and close and sync.
#include <algorithm>
#include <utility>

#include "pelox/detail/file_inner.h"
#include "pelox/file.h"
#include "rt/task.h"

namespace zav::pelox {

namespace {

using detail::FileState;
using detail::PeloxFileInner;

auto seq_below = [](const PeloxEntry& e, uint64_t s) { return e.seq < s; };

rt::Task<base::Result<void, PeloxError>> sync_disk(std::shared_ptr<DiskSegment> disk) {
  if (!disk) co_return base::Result<void, PeloxError>{};
  auto job = rt::spawn_blocking([disk] { return disk->sync(); });
  auto done = co_await job.join();
  if (!done) co_return base::fail(PeloxError::io("fsync did not run: " + done.error().to_string()));
  co_return std::move(*done);
}

rt::Task<base::Result<void, PeloxError>> close_file(std::shared_ptr<PeloxFileInner> f) {
  if (f->closed.exchange(true, std::memory_order_acq_rel)) co_return base::Result<void, PeloxError>{};
  {
    std::lock_guard lk(f->mu);
    for (detail::TailWatcher& w : f->state.watchers) {
      (void)w.sender.try_send(base::fail(PeloxError::closed()));  // arrives only where there is room
    }
    f->state.watchers.clear();
  }
  if (f->fsync_shutdown) f->fsync_shutdown->notify_one();
  co_return co_await sync_disk(f->disk);
}

}  // namespace

void detail::notify_watchers(std::vector<TailWatcher>& watchers, const PeloxEvent& event) {
  auto gone = [&event](TailWatcher& w) {
    if (event.seq() < w.from_seq) return false;
    auto sent = w.sender.try_send(event);
    if (sent) return false;
    // A full channel has no room for the notice: the receiver adds it after
    // the records it holds.
    if (sent.error().kind == rt::TrySendErrorKind::full) w.cut_off->store(true, std::memory_order_release);
    return true;
  };
  watchers.erase(std::remove_if(watchers.begin(), watchers.end(), gone), watchers.end());
}

std::vector<PeloxEvent> PeloxFile::read_range(uint64_t start, uint64_t end) const {
  std::vector<PeloxEvent> out;
  if (start >= end) return out;
  std::lock_guard lk(inner_->mu);
  FileState& st = inner_->state;
  const auto lo = std::lower_bound(st.index.begin(), st.index.end(), start, seq_below);
  const auto hi = std::lower_bound(lo, st.index.end(), end, seq_below);
  out.reserve(static_cast<size_t>(hi - lo));
  for (auto it = lo; it != hi; ++it) {
    if (auto ev = materialize(*it, st.segment)) out.push_back(std::move(*ev));
  }
  return out;
}

size_t PeloxFile::len() const {
  std::lock_guard lk(inner_->mu);
  return inner_->state.index.size();
}

TailReceiver PeloxFile::tail(uint64_t from_seq) const {
  PeloxFileInner& f = *inner_;
  const size_t cap =
      static_cast<size_t>(std::clamp<uint64_t>(f.config.tail_buffer, 1, kMaxTailBuffer));
  auto channel = rt::mpsc::bounded<TailItem>(cap);
  rt::mpsc::Sender<TailItem>& tx = channel.first;
  auto cut_off = std::make_shared<std::atomic<bool>>(false);
  TailReceiver rx(std::move(channel.second), cut_off);
  std::unique_lock lk(f.mu);
  FileState& st = f.state;
  auto refuse = [&](PeloxError e) {
    lk.unlock();
    (void)tx.try_send(base::fail(std::move(e)));  // an empty channel has room
    return std::move(rx);
  };
  if (f.closed.load(std::memory_order_relaxed)) return refuse(PeloxError::closed());
  const bool start_gone = st.index.empty() ? from_seq < f.next_seq.load(std::memory_order_relaxed)
                                           : from_seq < st.index.front().seq;
  if (start_gone) return refuse(PeloxError::lagged());
  const auto lower = std::lower_bound(st.index.begin(), st.index.end(), from_seq, seq_below);
  if (static_cast<size_t>(st.index.end() - lower) > cap) return refuse(PeloxError::lagged());
  for (auto it = lower; it != st.index.end(); ++it) {
    auto ev = materialize(*it, st.segment);
    if (!ev) continue;
    auto sent = tx.try_send(std::move(*ev));
    if (sent) continue;
    if (sent.error().kind == rt::TrySendErrorKind::full) cut_off->store(true, std::memory_order_release);
    return rx;
  }
  st.watchers.push_back(detail::TailWatcher{std::move(tx), from_seq, std::move(cut_off)});
  return rx;
}

rt::Task<base::Result<void, PeloxError>> PeloxFile::close() const { return close_file(inner_); }

rt::Task<base::Result<void, PeloxError>> PeloxFile::sync() const { return sync_disk(inner_->disk); }

}  // namespace zav::pelox
