// The skeleton the streaming server call state machines share: the table
// of calls keyed by call key, the bounded chunk queue, the response window,
// the forwarder that publishes a call's response chunks, the run of a
// handler's computation (fault barrier, optional deadline) and the
// terminal response built from its outcome.
//
// Entries of a table are removed by the task that owns them only while they
// are still that task's own (same token, same queue, same window): after a
// CANCEL a new REQUEST under the same key is a new call, and the old task
// must leave its entries alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "rt/asio.h"
#include "rt/mpsc.h"
#include "rt/semaphore.h"
#include "zura/rpc/cancellation_token.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_metrics.h"

namespace zav::zura::detail {

// --- the table of calls ---

// A mutex-guarded map from call key to a per-call value, shared between a
// fold and its call tasks. Every operation holds the lock for one lookup,
// insertion or removal; values removed are dropped outside the lock.
// Safe for concurrent use.
template <class V>
class CallTable {
 public:
  [[nodiscard]] bool contains(const RpcCallKey& key) const {
    std::lock_guard lock(mu_);
    return map_.contains(key);
  }
  // False (and `value` dropped) when the key is already present.
  bool insert_new(const RpcCallKey& key, V value) {
    std::lock_guard lock(mu_);
    return map_.try_emplace(key, std::move(value)).second;
  }
  // Replaces an entry already under the key.
  void insert_or_replace(const RpcCallKey& key, V value) {
    std::optional<V> replaced;
    std::lock_guard lock(mu_);
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(value);
    }
  }
  [[nodiscard]] std::optional<V> find(const RpcCallKey& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<V> take(const RpcCallKey& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }
  // Removes the entry only while `own(entry)` holds.
  template <class Own>
  std::optional<V> take_if(const RpcCallKey& key, Own own) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !own(it->second)) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }
  [[nodiscard]] size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  absl::flat_hash_map<RpcCallKey, V> map_;  // under mu_
};

using InFlightCalls = CallTable<RpcCancellationToken>;

// Removes the call's in-flight entry while it still holds `token`.
inline void remove_own_call(InFlightCalls& calls, const RpcCallKey& key, const RpcCancellationToken& token) {
  (void)calls.take_if(key, [&](const RpcCancellationToken& t) { return t.same_as(token); });
}

// --- chunk queues ---

inline constexpr size_t kChunkQueueCapacity = 1024;
using ChunkSender = rt::mpsc::Sender<base::Bytes>;
using ChunkReceiver = rt::mpsc::Receiver<base::Bytes>;

[[nodiscard]] inline std::pair<ChunkSender, ChunkReceiver> make_chunk_queue() {
  return rt::mpsc::bounded<base::Bytes>(kChunkQueueCapacity);
}

// --- the response window ---

// Chunk credits a server-streaming call may still publish. The fold adds
// credits on grants, the call's forwarder takes one per chunk. Closed when
// the call is cancelled or ends, which releases a forwarder waiting for
// credit that will never come. Safe for concurrent use.
class ResponseWindow {
 public:
  // More credits than any u32 window could ever have outstanding.
  static constexpr size_t kMaxCredits = UINT32_MAX;

  explicit ResponseWindow(uint32_t initial) : credits_(initial) {}

  // Adds `n`, saturating at kMaxCredits. Called by one adder at a time
  // (the fold's worker).
  void add_credits(uint32_t n);
  // Takes one credit, waiting for it; false once the window is closed.
  [[nodiscard]] rt::Task<bool> take_one();
  // Takes one credit if one is there now.
  [[nodiscard]] bool try_take_one();
  void close() { credits_.close(); }
  [[nodiscard]] size_t available() const { return credits_.available_permits(); }

 private:
  rt::Semaphore credits_;
};

// --- the handler's outcome ---

// How a handler's computation ended. A streaming handler's success is
// carried as the response its mode answers a success with. Value type.
struct HandlerOutcome {
  enum class Kind : uint8_t { Returned, Panicked, DeadlineExceeded, DeadlineAtSpawn };
  Kind kind = Kind::Returned;
  std::optional<RpcHandlerResult> result;  // Returned
  std::string panic_text;                  // Panicked: "handler panicked: ..."
  // The deadline, not a CANCEL, cancelled the call's token.
  bool token_cancelled_by_deadline = false;
};

// "handler panicked: " and the fault's text, or "<non-string panic>".
[[nodiscard]] std::string panic_text(const std::exception_ptr& fault);

// Nanoseconds until `deadline_ns` on the wall clock, saturating at 0; the
// whole of `deadline_ns` when the wall clock reads before the epoch.
[[nodiscard]] uint64_t remaining_until(uint64_t deadline_ns);

// Runs `computation` inside a fault barrier and, when `deadline_ns` is not
// 0, under a timer of the time left until it. A deadline already passed
// never runs the computation. On a deadline the call's token is cancelled
// so that whatever the handler left running sees it. The computation (and
// with it whatever it owns) is destroyed before this completes. An abort
// of the awaiting task itself propagates.
[[nodiscard]] rt::Task<HandlerOutcome> run_handler(rt::Task<RpcHandlerResult> computation, uint64_t deadline_ns,
                                                 RpcCancellationToken token);

// --- the terminal response ---

// The texts by which the streaming modes' terminal responses differ.
struct StreamModeTexts {
  std::string_view cancelled;          // status 5
  std::string_view deadline_exceeded;  // status 6, the timer fired
  std::string_view deadline_at_spawn;  // status 6, passed before the start
};

// What a call task knows when its handler has ended.
struct CallEnd {
  bool cancelled = false;        // a CANCEL reached the call before it ended
  uint64_t lost_requests = 0;    // request chunks dropped on a full queue
  uint64_t lost_responses = 0;   // response chunks dropped on a full queue
  std::string forward_failure;   // why the forwarder gave up, empty if it did not
};

// The terminal response of a call, first match: the forwarder giving up
// (6), request chunks lost (6), a CANCEL (5), a deadline (6), a panic (6),
// the handler's error, then its success. Response chunks lost on a full
// queue turn a success into status 6: a caller must not take a truncated
// stream for a whole one.
[[nodiscard]] RpcResponsePayload terminal_response(const StreamModeTexts& texts, const CallEnd& end,
                                                   HandlerOutcome outcome);

// Status `status` with `text` as its body, and ("zrpc-streaming", "end")
// when `end_header`.
[[nodiscard]] RpcResponsePayload refusal(RpcStatus status, std::string text, bool end_header);
// ("zrpc-streaming", "end") and an empty body, status 0.
[[nodiscard]] RpcResponsePayload stream_end_response();
// ("zrpc-streaming", "continue") and `chunk`, status 0.
[[nodiscard]] RpcResponsePayload stream_chunk_response(base::Bytes chunk);

// Spawns the publication of one response on `executor`.
void spawn_answer(const rt::Executor& executor, std::shared_ptr<RpcResponsePublisher> publisher, RpcCallKey key,
                  RpcResponsePayload response);

// --- the forwarder ---

inline constexpr std::string_view kCreditStallText = "response window stalled: no credit arrived in time";
inline constexpr std::string_view kChunkPublishFailedText = "response chunk publish failed";

// How one call's forwarder runs and how it ended. `failure` is written by
// the forwarder before it ends and read by the call task after joining it.
struct ForwardControl {
  std::shared_ptr<ResponseWindow> window;  // null: not flow-controlled
  RpcCancellationToken token;              // cancelled when the forwarder gives up
  base::Duration credit_stall = base::Duration::never();
  uint64_t deadline_ns = 0;                // also bounds a credit wait; 0: none
  std::string failure;
};

// Publishes the call's queued chunks in queue order, each publication
// completing before the next, until the queue is closed and drained. With
// a window it takes one credit per chunk; once the window is closed (the
// call was cancelled) it drops what is left and ends. It gives up, records
// why in `control->failure` and cancels the call's token (so that the
// handler stops) when a chunk's publication fails or no credit comes
// within the stall limit or before the deadline; what is still queued is
// dropped.
[[nodiscard]] rt::Task<void> run_forwarder(std::shared_ptr<RpcResponsePublisher> publisher,
                                           std::shared_ptr<ServiceMetricsAtomic> metrics,
                                           std::shared_ptr<ForwardControl> control, RpcCallKey key,
                                           ChunkReceiver chunks);

// --- handler metrics ---

// The handler-side record of one call: started when built, finished once.
class HandlerRunRecord {
 public:
  explicit HandlerRunRecord(std::shared_ptr<ServiceMetricsAtomic> metrics);
  ~HandlerRunRecord() { finish(false); }
  HandlerRunRecord(const HandlerRunRecord&) = delete;
  HandlerRunRecord& operator=(const HandlerRunRecord&) = delete;
  void finish(bool panicked);

 private:
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
  base::MonoTime started_;
  bool done_ = false;
};

// --- window headers ---

// The first header named `name` (ASCII case-insensitively) read as a
// decimal u32: an optional "+", digits only, no overflow. Nothing when
// absent or when that first header does not parse.
[[nodiscard]] std::optional<uint32_t> parse_window_header(const RpcHeaders& headers, std::string_view name);

}  // namespace zav::zura::detail
