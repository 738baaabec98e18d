// One awaitable step of the asyncio RPC classes: a call opened on the mesh
// node, or a later send, pull or finish of a call already open.
//
// A step is the core work plus the cancel token of its call. It runs on the
// shared runtime through the bridge (bridge.h) and reaches Python as a
// future of the caller's running loop. Cancelling that future, whenever it
// happens after the method returned, cancels the call's token on the node,
// so cancelling any one step ends the whole call: the guard of
// cancel_guard.h covers the step from its first run to its end, and a step
// whose future is cancelled before it ever ran cancels the token as its
// frame goes. A later step given up this way also runs the call object's
// close hook, which lets go of the call at once (that is what sends CANCEL
// to the server) rather than when the object goes. A step refused at the
// call (no running loop) cancels nothing.
//
// The step's state holds no Python object; results are converted on the
// bridge's blocking-pool thread with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "bridge.h"
#include "cancel_guard.h"
#include "rt/task.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::python {

namespace py = pybind11;

// The node's cancel entry point as the guards see it. Keeps the node alive.
[[nodiscard]] std::shared_ptr<CallCanceller> node_canceller(std::shared_ptr<zura::ZuraNode> node);

// asyncio's RuntimeError when the calling thread runs no event loop. Lock
// held.
void require_running_loop();

namespace detail {

// What a call object does when one of its steps is given up: lets go of
// the call. Runs on a runtime thread; must not touch Python.
using CloseHook = std::function<void()>;

// Runs the hook when released before `completed()`: a step's frame
// unwinding from an abort.
class CloseUnlessCompleted {
 public:
  explicit CloseUnlessCompleted(CloseHook hook) : hook_(std::move(hook)) {}
  CloseUnlessCompleted(const CloseUnlessCompleted&) = delete;
  CloseUnlessCompleted& operator=(const CloseUnlessCompleted&) = delete;
  ~CloseUnlessCompleted() {
    if (hook_) hook_();
  }
  void completed() noexcept { hook_ = nullptr; }

 private:
  CloseHook hook_;
};

// Cancels the token (and runs the close hook) when a step that was handed
// over is dropped before its first run. Movable, so that it can live among
// the step's parameters.
class UnstartedStepCancel {
 public:
  UnstartedStepCancel(std::shared_ptr<CallCanceller> node, uint64_t token,
                      std::shared_ptr<const std::atomic<bool>> handed_over, CloseHook on_cancel = nullptr)
      : node_(std::move(node)), token_(token), handed_over_(std::move(handed_over)), on_cancel_(std::move(on_cancel)) {}
  UnstartedStepCancel(UnstartedStepCancel&&) noexcept = default;
  UnstartedStepCancel& operator=(UnstartedStepCancel&&) = delete;
  UnstartedStepCancel(const UnstartedStepCancel&) = delete;
  ~UnstartedStepCancel() {
    if (!node_ || !handed_over_ || !handed_over_->load(std::memory_order_acquire)) return;
    node_->cancel(token_);
    if (on_cancel_) on_cancel_();
  }

  void started() noexcept { node_.reset(); }

 private:
  std::shared_ptr<CallCanceller> node_;
  uint64_t token_;
  std::shared_ptr<const std::atomic<bool>> handed_over_;
  CloseHook on_cancel_;
};

template <class T>
rt::Task<T> opening_step_task(UnstartedStepCancel unstarted, std::shared_ptr<CallCanceller> node, uint64_t token,
                              rt::Task<T> body) {
  unstarted.started();
  co_return co_await await_with_cancel<T>(std::move(node), token, std::move(body));
}

// The hook runs after the guard has cancelled the token.
template <class T>
rt::Task<T> call_step_task(UnstartedStepCancel unstarted, std::shared_ptr<CallCanceller> node, uint64_t token,
                           rt::Task<T> body, CloseHook on_cancel) {
  unstarted.started();
  CloseUnlessCompleted closing(std::move(on_cancel));
  T value = co_await await_with_existing_token<T>(std::move(node), token, std::move(body));
  closing.completed();
  co_return value;
}

template <class Make>
py::object hand_over(const std::shared_ptr<CallCanceller>& node, uint64_t token, CloseHook on_cancel, Make make) {
  require_running_loop();
  auto handed_over = std::make_shared<std::atomic<bool>>(false);
  py::object future = make(UnstartedStepCancel(node, token, handed_over, std::move(on_cancel)));
  // Only the loop's thread, which is this one, can run the future's
  // cancel callback: nothing can abort the step before this store.
  handed_over->store(true, std::memory_order_release);
  return future;
}

}  // namespace detail

// The future of a step that opens a new call under `token` (already written
// into the call's options). `convert(T&&) -> py::object` runs as the
// bridge's Deliver and must hold no Python object.
template <class T, class Convert>
[[nodiscard]] py::object opening_step(const std::shared_ptr<CallCanceller>& node, uint64_t token, rt::Task<T> body,
                                      Convert convert) {
  return detail::hand_over(node, token, nullptr, [&](detail::UnstartedStepCancel unstarted) {
    return awaitable(detail::opening_step_task<T>(std::move(unstarted), node, token, std::move(body)),
                     std::move(convert));
  });
}

// The future of a later step of the call `token` names; `on_cancel` is the
// call object's close hook.
template <class T, class Convert>
[[nodiscard]] py::object call_step(const std::shared_ptr<CallCanceller>& node, uint64_t token,
                                   const detail::CloseHook& on_cancel, rt::Task<T> body, Convert convert) {
  return detail::hand_over(node, token, on_cancel, [&](detail::UnstartedStepCancel unstarted) {
    return awaitable(detail::call_step_task<T>(std::move(unstarted), node, token, std::move(body), on_cancel),
                     std::move(convert));
  });
}

// An awaitable that resolves to None and does nothing else: `aclose()`.
[[nodiscard]] py::object resolved_none();

}  // namespace zav::python
