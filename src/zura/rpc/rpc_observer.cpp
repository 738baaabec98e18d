#include "zura/rpc/rpc_observer.h"

#include <chrono>

#include "rt/mpsc.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace zav::zura {

namespace {

std::atomic<uint64_t> g_observer_dropped{0};

using EventPtr = std::shared_ptr<const RpcCallEvent>;

}  // namespace

std::string_view to_string(RpcCallStatusKind kind) {
  switch (kind) {
    case RpcCallStatusKind::Ok: return "ok";
    case RpcCallStatusKind::Error: return "error";
    case RpcCallStatusKind::Timeout: return "timeout";
    case RpcCallStatusKind::Canceled: return "canceled";
  }
  return "error";
}

std::string_view to_string(RpcCallDirection direction) {
  return direction == RpcCallDirection::Outbound ? "outbound" : "inbound";
}

void RpcObserverSlot::fire_outbound(uint64_t caller, uint64_t callee, std::string_view method,
                                    uint32_t latency_ms, RpcCallStatus status, uint32_t request_bytes,
                                    uint32_t response_bytes) const {
  auto observer = slot_.load();
  if (!observer) return;
  RpcCallEvent e;
  e.method = std::string(method);
  e.status = std::move(status);
  e.caller = caller;
  e.callee = callee;
  e.ts_unix_ms = base::wall_now_ms();
  e.latency_ms = latency_ms;
  e.request_bytes = request_bytes;
  e.response_bytes = response_bytes;
  e.direction = RpcCallDirection::Outbound;
  observer->on_call(std::move(e));
}

uint64_t observer_dropped_total() { return g_observer_dropped.load(std::memory_order_relaxed); }

struct ObserverChannel::State {
  rt::mpsc::Sender<EventPtr> tx;
};

namespace {

// Delivers until the channel is closed and drained; the callback is
// released with the frame.
rt::Task<void> deliver(rt::mpsc::Receiver<EventPtr> rx, std::weak_ptr<rt::Runtime> weak,
                       ObserverChannel::Callback callback) {
  auto cb = std::make_shared<ObserverChannel::Callback>(std::move(callback));
  while (auto event = co_await rx.recv()) {
    auto rt = weak.lock();
    if (!rt) break;
    auto job = rt::spawn_blocking(rt, [cb, ev = std::move(*event)] {
      try {
        (*cb)(*ev);
      } catch (...) {
        // A failing callback must not stop delivery.
      }
    });
    rt.reset();
    (void)co_await job.join();  // a job refused by a stopping runtime is simply not delivered
  }
}

}  // namespace

std::shared_ptr<ObserverChannel> ObserverChannel::install(const std::shared_ptr<rt::Runtime>& runtime,
                                                          Callback callback) {
  auto [tx, rx] = rt::mpsc::bounded<EventPtr>(kCapacity);
  rt::spawn(runtime, deliver(std::move(rx), std::weak_ptr<rt::Runtime>(runtime), std::move(callback))).detach();
  return std::shared_ptr<ObserverChannel>(new ObserverChannel(std::make_unique<State>(State{std::move(tx)})));
}

ObserverChannel::ObserverChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
ObserverChannel::~ObserverChannel() = default;

void ObserverChannel::on_call(RpcCallEvent event) {
  if (!state_->tx.try_send(std::make_shared<const RpcCallEvent>(std::move(event))))
    g_observer_dropped.fetch_add(1, std::memory_order_relaxed);
}

StreamingObserverState::StreamingObserverState(std::shared_ptr<const RpcObserverSlot> observers,
                                               uint64_t caller, uint64_t callee, std::string service,
                                               uint32_t request_bytes)
    : observers_(std::move(observers)),
      caller_(caller),
      callee_(callee),
      service_(std::move(service)),
      started_(base::mono_now()),
      request_bytes_(request_bytes) {}

void StreamingObserverState::latch_error(std::string message) {
  {
    std::lock_guard lock(error_mu_);
    error_ = std::move(message);
  }
  set_terminal(Terminal::Error);
}

namespace {

void saturating_add(std::atomic<uint32_t>& counter, uint32_t n) {
  uint32_t cur = counter.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = n > UINT32_MAX - cur ? UINT32_MAX : cur + n;
  } while (!counter.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

}  // namespace

void StreamingObserverState::add_request_bytes(uint32_t n) { saturating_add(request_bytes_, n); }

void StreamingObserverState::add_response_bytes(uint32_t n) { saturating_add(response_bytes_, n); }

void StreamingObserverState::fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  RpcCallStatus status;
  switch (terminal()) {
    case Terminal::Completed: status = RpcCallStatus::ok(); break;
    case Terminal::Error: {
      std::lock_guard lock(error_mu_);
      status = RpcCallStatus::error(error_.value_or(std::string()));
      break;
    }
    case Terminal::TimedOut: status = RpcCallStatus::timeout(); break;
    case Terminal::Open: status = RpcCallStatus::canceled(); break;
  }
  const auto elapsed = base::mono_now() - started_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const uint32_t latency = ms < 0 ? 0 : ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
  if (observers_)
    observers_->fire_outbound(caller_, callee_, service_, latency, std::move(status), request_bytes(),
                              response_bytes());
}

}  // namespace zav::zura
