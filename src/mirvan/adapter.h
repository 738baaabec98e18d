// MirvanAdapter: the engine under the typed state models. For one model it
// owns the log file of the model's channel, the folded state behind a
// reader/writer lock, and a fold task that tails the channel from a start
// position and applies every event, in log order, through the model's fold.
// Around the state it keeps what readers and waiters rely on:
// - applied_through, the contiguous processed log seq: every event from the
//   start up to it has been handled, applied or (when it cannot be decoded)
//   skipped and counted in `skipped_events`;
// - the write watermark, the per-origin counter that commands take their
//   header seq from and that the fold raises past every event of the
//   adapter's own origin;
// - a change channel announcing each processed event, and the notification
//   waiters sleep on.
//
// The fold task ends on close, when the file closes, on a failure the policy
// says stops it, and on a gap: when the log no longer holds the next event
// (retention moved past it) the state cannot be made whole, so the task
// stops instead of waiting for an event that will never come. Waits past
// that point, and the initial wait of an open, then fail instead of hanging.
//
// Handles, the waits they start and the watches built on them are the
// adapter's users: when the last one goes the adapter closes, so its fold
// task ends instead of folding, for ever, a state nobody can read. The fold
// task holds its own reference and does not count as a user. Handles are
// cheap copies sharing one adapter; every operation is safe for concurrent
// use.
//
// Origins are self-asserted (see event_meta.h): an origin hash says which
// cooperating writer an event claims to come from, not who wrote it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "mirvan/adapter_config.h"
#include "mirvan/change_stream.h"
#include "mirvan/error.h"
#include "mirvan/event_meta.h"
#include "pelox/config.h"
#include "pelox/file.h"
#include "pelox/fold.h"
#include "pelox/manager.h"
#include "pelox/write_token.h"
#include "rt/asio.h"
#include "zura/channel/channel_name.h"

namespace zav::rt {
class Runtime;
}

namespace zav::mirvan {

// A model state behind its reader/writer lock. The fold task writes `value`
// under the exclusive lock, one event at a time; readers take the shared
// lock. Never hold the lock across a suspension.
template <class State>
struct LockedState {
  explicit LockedState(State v) : value(std::move(v)) {}

  mutable std::shared_mutex mu;
  State value;  // under mu
};

namespace detail {

struct AdapterInner;

// The fold task's view of a model: its state's lock and its fold.
class StateFold {
 public:
  virtual ~StateFold() = default;
  [[nodiscard]] virtual std::shared_mutex& mutex() = 0;
  // Called with mutex() held exclusively.
  [[nodiscard]] virtual base::Result<void, pelox::PeloxError> apply_locked(const pelox::PeloxEvent& event) = 0;
};

template <class State>
class LockedFold final : public StateFold {
 public:
  LockedFold(std::shared_ptr<LockedState<State>> state, std::unique_ptr<pelox::PeloxFold<State>> fold)
      : state_(std::move(state)), fold_(std::move(fold)) {}

  std::shared_mutex& mutex() override { return state_->mu; }
  base::Result<void, pelox::PeloxError> apply_locked(const pelox::PeloxEvent& event) override {
    return fold_->apply(event, state_->value);
  }

 private:
  std::shared_ptr<LockedState<State>> state_;
  std::unique_ptr<pelox::PeloxFold<State>> fold_;
};

struct OpenArgs {
  std::shared_ptr<pelox::Pelox> pelox;
  zura::ChannelName name;
  pelox::PeloxFileConfig file_config;
  MirvanAdapterConfig config;
  std::shared_ptr<std::atomic<uint64_t>> counter;
  uint64_t origin_hash = 0;
  // A snapshot's resume point past the end of the log: start at the end.
  bool clamp_start_to_log_end = false;
};

// Opens the file and spawns the fold task on the awaiting task's runtime.
[[nodiscard]] rt::Task<base::Result<std::shared_ptr<AdapterInner>, MirvanAdapterError>> open_inner(
    OpenArgs args, std::unique_ptr<StateFold> fold);

}  // namespace detail

// Fold tasks alive in the process, of every model.
[[nodiscard]] uint64_t live_fold_tasks();

// Everything of an adapter but its typed state.
class AdapterHandle {
 public:
  // Sets the closed flag and tells the fold task to end (at its next turn).
  // Idempotent; waits for nothing; the file and the change channel stay
  // open. Later commands fail with `Closed`; reads and snapshots go on over
  // the last folded state.
  void close() const;
  [[nodiscard]] bool is_closed() const;
  // Whether the fold task is still alive.
  [[nodiscard]] bool is_running() const;

  // A new subscription to the change channel, seeing announcements from now.
  // The channel closes when the fold task ends, so every subscription ends
  // with it (one made after that ends at once).
  [[nodiscard]] ChangeStream changes() const;
  // A share in the adapter's use: while it lives the adapter stays open
  // (watches hold one).
  [[nodiscard]] std::shared_ptr<const void> user() const { return inner_; }
  // The contiguous processed log seq (see the header comment); absent when
  // nothing has been processed since a start at 0.
  [[nodiscard]] std::optional<uint64_t> applied_through() const;
  // The last log seq the fold task processed, absent as above.
  [[nodiscard]] std::optional<uint64_t> last_processed() const;
  // Events skipped because they did not decode (or failed under `Continue`).
  [[nodiscard]] uint64_t skipped_events() const;
  // The first log seq the fold task reads.
  [[nodiscard]] uint64_t start() const;
  [[nodiscard]] uint64_t origin_hash() const;
  // The header seq the next command will take.
  [[nodiscard]] uint64_t next_origin_seq() const;
  [[nodiscard]] const pelox::PeloxFile& file() const;
  // The runtime the fold task runs on, while it lives.
  [[nodiscard]] std::shared_ptr<rt::Runtime> runtime() const;

  // Completes once applied_through reaches `seq` (at once when `seq` lies
  // below the start), or with FoldStopped once the fold task has ended short
  // of it. No deadline; cancellation has no other effect. The task holds the
  // adapter.
  [[nodiscard]] rt::Task<base::Result<void, FoldStopped>> wait_for_seq(uint64_t seq) const;
  // The read-your-writes wait: `WrongOrigin` for a token of another origin,
  // `Saturated` when the adapter's bound of concurrent token waits is
  // reached (both at once), else the wait by seq for `token.seq` within
  // `timeout` (polled before the deadline is checked, so a zero timeout is
  // a poll), mapped to `Stopped` and `Timeout`. Cancelling it gives its slot
  // back.
  [[nodiscard]] rt::Task<base::Result<void, WaitForTokenError>> wait_for_token(pelox::WriteToken token,
                                                                               base::Duration timeout) const;

  // A command: takes the next header seq (consumed even if the command then
  // fails), builds the event with `body(compact::Writer&)` in one buffer of
  // `capacity` bytes, and appends it. The event's log seq, or `Closed`, or
  // the log's refusal as `Pelox`.
  template <class F>
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> append_command(uint8_t dispatch, size_t capacity,
                                                                          F&& body) const {
    EventBuilder event(dispatch, origin_hash(), take_origin_seq(), capacity);
    auto w = event.body();
    std::forward<F>(body)(w);
    return append_event(std::move(event).finish());
  }
  // Appends one built event unless the adapter is closed.
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> append_event(std::span<const uint8_t> event) const;

 protected:
  // `inner` as the fold task holds it; the handle's copy counts users.
  explicit AdapterHandle(std::shared_ptr<detail::AdapterInner> inner);

  // Shares the users' count, not `inner`'s own.
  std::shared_ptr<detail::AdapterInner> inner_;

 private:
  [[nodiscard]] uint64_t take_origin_seq() const;
};

// The adapter over one model state.
template <class State>
class MirvanAdapter : public AdapterHandle {
 public:
  using StateType = State;

  [[nodiscard]] const std::shared_ptr<LockedState<State>>& state() const { return state_; }

  // Opens the channel's file through `pelox` and starts folding it from
  // `config.start` into `initial`, raising `counter` past the adapter's own
  // events. Returns once the task is started, without waiting for it. Must
  // be awaited on a runtime; the fold task runs on it.
  [[nodiscard]] static rt::Task<base::Result<MirvanAdapter, MirvanAdapterError>> open_unchecked(
      std::shared_ptr<pelox::Pelox> pelox, zura::ChannelName name, pelox::PeloxFileConfig file_config,
      MirvanAdapterConfig config, std::shared_ptr<std::atomic<uint64_t>> counter, uint64_t origin_hash,
      State initial, std::unique_ptr<pelox::PeloxFold<State>> fold) {
    detail::OpenArgs args{std::move(pelox), std::move(name), std::move(file_config), config, std::move(counter),
                          origin_hash};
    co_return co_await open_with(std::move(args), std::move(initial), std::move(fold));
  }

  // As `open_unchecked`, resuming a snapshot's state: folding starts after
  // `last_seq` (those events count as applied), or at 0 when it is absent.
  // When the log ends before that point (a fresh log under an old
  // snapshot), folding starts at the log's end instead, so that the
  // adapter's own new writes are folded rather than passed over.
  // `config.start` is ignored. A `last_seq` of u64::MAX cannot be resumed:
  // `Pelox` / encode failure "snapshot last_seq at u64::MAX; cannot resume".
  [[nodiscard]] static rt::Task<base::Result<MirvanAdapter, MirvanAdapterError>> open_from_snapshot(
      std::shared_ptr<pelox::Pelox> pelox, zura::ChannelName name, pelox::PeloxFileConfig file_config,
      MirvanAdapterConfig config, std::shared_ptr<std::atomic<uint64_t>> counter, uint64_t origin_hash,
      State state, std::optional<uint64_t> last_seq, std::unique_ptr<pelox::PeloxFold<State>> fold) {
    if (last_seq && *last_seq == ~uint64_t{0}) {
      co_return base::fail(MirvanAdapterError::from_pelox(
          pelox::PeloxError::encode("snapshot last_seq at u64::MAX; cannot resume")));
    }
    config.start = last_seq ? StartPosition::from_seq(*last_seq + 1) : StartPosition::beginning();
    detail::OpenArgs args{std::move(pelox), std::move(name), std::move(file_config), config, std::move(counter),
                          origin_hash, true};
    co_return co_await open_with(std::move(args), std::move(state), std::move(fold));
  }

 private:
  static rt::Task<base::Result<MirvanAdapter, MirvanAdapterError>> open_with(
      detail::OpenArgs args, State initial, std::unique_ptr<pelox::PeloxFold<State>> fold) {
    // Arguments of awaited calls are named locals: g++ 12 mishandles
    // temporaries that live across a suspension.
    auto state = std::make_shared<LockedState<State>>(std::move(initial));
    std::unique_ptr<detail::StateFold> locked = std::make_unique<detail::LockedFold<State>>(state, std::move(fold));
    auto inner = co_await detail::open_inner(std::move(args), std::move(locked));
    if (!inner) co_return base::fail(std::move(inner.error()));
    co_return MirvanAdapter(std::move(*inner), std::move(state));
  }

  MirvanAdapter(std::shared_ptr<detail::AdapterInner> inner, std::shared_ptr<LockedState<State>> state)
      : AdapterHandle(std::move(inner)), state_(std::move(state)) {}

  std::shared_ptr<LockedState<State>> state_;
};

}  // namespace zav::mirvan
