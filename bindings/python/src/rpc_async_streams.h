// The awaitable call objects of the streaming RPC modes: `AsyncRpcStream`
// (server-streaming), `AsyncClientStreamCall`, `AsyncDuplexCall` and the
// halves `AsyncDuplexSink` and `AsyncDuplexStream` its `into_split` makes.
//
// Each keeps its core call (or half) in an AsyncSlot: a FIFO async mutex
// over the transport, a `closed` latch and a close notification. A step
// (send, pull, finish) holds the mutex across its whole core operation, so
// the steps of one object run one at a time in the order they reach it.
// The immediate methods never wait: they read fields fixed at creation or
// try the mutex without waiting. `close()` sets the latch and releases the
// transport at once when the mutex is free; otherwise it wakes the step
// holding it, which abandons its wait and releases the transport, so a
// close always ends the call. Releasing the transport is what publishes
// CANCEL (or, for one duplex half, lets go of its share of the call).
//
// Steps hold their own references to the slot and the node: the Python
// object may go while they run. Nothing here holds a Python object.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "cancel_guard.h"
#include "registry.h"
#include "rt/notify.h"
#include "rt/semaphore.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/stream_call_handles.h"

namespace zav::python {

namespace py = pybind11;

template <class Raw>
struct AsyncSlot {
  using raw_type = Raw;

  explicit AsyncSlot(Raw raw) : transport(std::move(raw)) {}
  AsyncSlot(const AsyncSlot&) = delete;
  AsyncSlot& operator=(const AsyncSlot&) = delete;

  rt::AsyncMutex mu;
  std::optional<Raw> transport;  // under mu
  std::atomic<bool> closed{false};
  // Set once the transport is gone for good; read without the mutex.
  std::atomic<bool> released{false};
  rt::Notify closing;

  // Under mu.
  void release() {
    transport.reset();
    released.store(true, std::memory_order_release);
  }

  // Once closed, releases the transport if the mutex is free. A step calls
  // it after letting go of the mutex: a close that found the mutex held
  // just before is then not left to a later step.
  void honour_close() {
    if (!closed.load(std::memory_order_acquire)) return;
    if (auto lock = mu.try_lock()) release();
  }

  // Never waits.
  void close() {
    closed.store(true, std::memory_order_release);
    if (auto lock = mu.try_lock()) {
      release();
      return;
    }
    closing.notify_waiters();
  }

  [[nodiscard]] bool alive() const {
    return !closed.load(std::memory_order_acquire) && !released.load(std::memory_order_acquire);
  }
};

// What every call object shares: the node its steps cancel through, the
// call's token, and what a step given up from asyncio closes (the object,
// or both halves of a split call), held weakly.
struct AsyncCallRef {
  std::shared_ptr<CallCanceller> node;
  uint64_t token = 0;
  std::function<void()> close_call;
};

// A hook closing the slots that are still there.
template <class... Slots>
std::function<void()> closing_all(const std::shared_ptr<Slots>&... slots) {
  return [... weak = std::weak_ptr<Slots>(slots)] {
    (
        [](const auto& w) {
          if (auto s = w.lock()) s->close();
        }(weak),
        ...);
  };
}

struct PyAsyncRpcStream {
  std::shared_ptr<AsyncSlot<zura::RpcStream>> slot;
  AsyncCallRef call;
  // Kept outside the slot, so that a grant works while a pull waits.
  std::shared_ptr<zura::RpcCallControl> control;
  bool flow_controlled = false;

  PyAsyncRpcStream(zura::RpcStream stream, AsyncCallRef call);
  PyAsyncRpcStream(PyAsyncRpcStream&&) noexcept = default;
  ~PyAsyncRpcStream();
};

template <class Raw>
struct PyAsyncSending {
  std::shared_ptr<AsyncSlot<Raw>> slot;
  AsyncCallRef call;
  uint64_t call_id = 0;
  bool flow_controlled = false;

  PyAsyncSending(Raw raw, AsyncCallRef c, uint64_t id, bool fc)
      : slot(std::make_shared<AsyncSlot<Raw>>(std::move(raw))), call(std::move(c)), call_id(id), flow_controlled(fc) {
    call.close_call = closing_all(slot);
  }
  PyAsyncSending(PyAsyncSending&&) noexcept = default;
  ~PyAsyncSending();
};

struct PyAsyncClientStreamCall : PyAsyncSending<zura::ClientStreamCallRaw> {
  using PyAsyncSending::PyAsyncSending;
};
struct PyAsyncDuplexCall : PyAsyncSending<zura::DuplexCallRaw> {
  using PyAsyncSending::PyAsyncSending;
};
struct PyAsyncDuplexSink : PyAsyncSending<zura::DuplexSink> {
  using PyAsyncSending::PyAsyncSending;
};

struct PyAsyncDuplexStream {
  std::shared_ptr<AsyncSlot<zura::DuplexStream>> slot;
  AsyncCallRef call;
  uint64_t call_id = 0;

  PyAsyncDuplexStream(zura::DuplexStream stream, AsyncCallRef c, uint64_t id)
      : slot(std::make_shared<AsyncSlot<zura::DuplexStream>>(std::move(stream))), call(std::move(c)), call_id(id) {
    call.close_call = closing_all(slot);
  }
  PyAsyncDuplexStream(PyAsyncDuplexStream&&) noexcept = default;
  ~PyAsyncDuplexStream();
};

// The five classes, in their registration order.
void add_async_call_object_classes(Registrar& r);

// Whether `obj`, one of the five, has a step holding or awaiting its
// mutex. TypeError for anything else.
[[nodiscard]] bool async_call_busy(py::handle obj);

}  // namespace zav::python
