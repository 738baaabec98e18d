// Call observers: one event per finished outbound call, delivered to an
// observer installed on the node.
//
// `RpcObserverSlot` is the node's slot (installed, replaced or cleared while
// calls fire). `ObserverChannel` is the observer the bindings install: a
// queue of 1024 events drained one at a time by a delivery task, so firing
// never waits; refused events are counted in the process-wide
// `observer_dropped_total`. `StreamingObserverState` is the bookkeeping of
// one streaming call, which fires exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/slot.h"

namespace zav::rt {
class Runtime;
}

namespace zav::zura {

enum class RpcCallStatusKind : uint8_t { Ok, Error, Timeout, Canceled };

// Value type; `message` only for Error.
struct RpcCallStatus {
  RpcCallStatusKind kind = RpcCallStatusKind::Ok;
  std::string message;

  [[nodiscard]] static RpcCallStatus ok() { return {}; }
  [[nodiscard]] static RpcCallStatus error(std::string message) {
    return {RpcCallStatusKind::Error, std::move(message)};
  }
  [[nodiscard]] static RpcCallStatus timeout() { return {RpcCallStatusKind::Timeout, {}}; }
  [[nodiscard]] static RpcCallStatus canceled() { return {RpcCallStatusKind::Canceled, {}}; }
  friend bool operator==(const RpcCallStatus&, const RpcCallStatus&) = default;
};

enum class RpcCallDirection : uint8_t { Outbound, Inbound };

// "ok", "error", "timeout", "canceled"; "outbound", "inbound".
[[nodiscard]] std::string_view to_string(RpcCallStatusKind kind);
[[nodiscard]] std::string_view to_string(RpcCallDirection direction);

// One finished call. Value type, shared read-only once emitted.
struct RpcCallEvent {
  std::string method;
  RpcCallStatus status;
  uint64_t caller = 0;
  uint64_t callee = 0;
  uint64_t ts_unix_ms = 0;
  uint32_t latency_ms = 0;
  uint32_t request_bytes = 0;
  uint32_t response_bytes = 0;
  RpcCallDirection direction = RpcCallDirection::Outbound;
};

// Implementations are called on the task that finishes a call and must not
// wait; they must be safe for concurrent use.
class RpcObserver {
 public:
  virtual ~RpcObserver() = default;
  virtual void on_call(RpcCallEvent event) = 0;
};

// The node's observer slot. Safe for concurrent use.
class RpcObserverSlot {
 public:
  void install(std::shared_ptr<RpcObserver> observer) { slot_.store(std::move(observer)); }
  void clear() { slot_.clear(); }
  [[nodiscard]] bool is_installed() const { return slot_.is_set(); }

  // Builds the outbound event (stamped with the wall clock now) and hands it
  // to the installed observer; does nothing when none is installed.
  void fire_outbound(uint64_t caller, uint64_t callee, std::string_view method, uint32_t latency_ms,
                     RpcCallStatus status, uint32_t request_bytes, uint32_t response_bytes) const;

 private:
  base::Slot<RpcObserver> slot_;
};

// Events refused by every ObserverChannel of the process.
[[nodiscard]] uint64_t observer_dropped_total();

// An observer that queues events for a callback. Safe for concurrent use.
// Dropping it closes the queue; the delivery task delivers what is queued,
// then releases the callback and ends.
class ObserverChannel final : public RpcObserver {
 public:
  static constexpr size_t kCapacity = 1024;
  using Callback = std::function<void(const RpcCallEvent&)>;

  // Starts the delivery task on `runtime`. The callback runs on the
  // runtime's blocking pool, one event at a time in queue order; what it
  // throws is discarded.
  [[nodiscard]] static std::shared_ptr<ObserverChannel> install(const std::shared_ptr<rt::Runtime>& runtime,
                                                                Callback callback);
  ~ObserverChannel() override;

  void on_call(RpcCallEvent event) override;

  struct State;

 private:
  explicit ObserverChannel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The observer bookkeeping of one streaming call on the caller's side.
// Safe for concurrent use: `fire` from a close and from a drop on different
// threads emits once.
class StreamingObserverState {
 public:
  enum class Terminal : uint8_t { Open = 0, Completed = 1, Error = 2, TimedOut = 3 };

  // `observers` is the node's slot, `caller` the node's id.
  StreamingObserverState(std::shared_ptr<const RpcObserverSlot> observers, uint64_t caller, uint64_t callee,
                         std::string service, uint32_t request_bytes);

  void latch_error(std::string message);
  void set_terminal(Terminal t) { terminal_.store(static_cast<uint8_t>(t), std::memory_order_release); }
  [[nodiscard]] Terminal terminal() const {
    return static_cast<Terminal>(terminal_.load(std::memory_order_acquire));
  }
  // Both counters saturate at the u32 maximum.
  void add_request_bytes(uint32_t n);
  void add_response_bytes(uint32_t n);
  [[nodiscard]] uint32_t request_bytes() const { return request_bytes_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint32_t response_bytes() const { return response_bytes_.load(std::memory_order_relaxed); }
  [[nodiscard]] const std::string& service() const { return service_; }

  // Emits the call's event the first time; later calls do nothing. A call
  // still open is reported as canceled.
  void fire();

 private:
  std::shared_ptr<const RpcObserverSlot> observers_;
  uint64_t caller_;
  uint64_t callee_;
  std::string service_;
  base::MonoTime started_;
  std::mutex error_mu_;
  std::optional<std::string> error_;  // under error_mu_
  std::atomic<uint32_t> request_bytes_{0};
  std::atomic<uint32_t> response_bytes_{0};
  std::atomic<uint8_t> terminal_{0};
  std::atomic<bool> fired_{false};
};

}  // namespace zav::zura
