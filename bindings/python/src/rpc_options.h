// Call options from the `opts` dictionary of the RPC call methods, and the
// caller-side `Cancellable`.
//
// `call_options_from_dict` serves the blocking `ZuraRpc` calls and their
// awaitable twins alike; the cancellation keys (`cancel`, `cancel_token`)
// are read only by the blocking calls, which run the whole sequence
// through `parse_blocking_options`. Everything here needs the interpreter
// lock; a failure raises the TypeError or ValueError the key's rule names
// before anything is armed or sent.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <utility>

#include "registry.h"
#include "zura/node/rpc_node.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::python {

namespace py = pybind11;

// A caller's handle for aborting a call from another thread. The armed
// pair names the one call it currently controls; `cancel()` latches for
// good. Safe for concurrent use (the interpreter lock orders arming and
// cancelling; the pair has its own lock).
class PyCancellable {
 public:
  PyCancellable() = default;
  PyCancellable(const PyCancellable&) = delete;
  PyCancellable& operator=(const PyCancellable&) = delete;
  // Lets go of the armed node with the interpreter lock released.
  ~PyCancellable();

  // Latches, then cancels the armed call's token. Idempotent.
  void cancel();
  [[nodiscard]] bool is_cancelled() const { return pre_cancelled_.load(std::memory_order_acquire); }

  // Gives the call on `node` a fresh token and returns it; a cancelled
  // object cancels that token at once instead of arming.
  [[nodiscard]] uint64_t arm(const std::shared_ptr<zura::ZuraNode>& node);
  // Empties the pair, but only while it still names `token`: a newer call
  // that re-armed this object stays cancellable.
  void disarm(uint64_t token);

 private:
  std::atomic<bool> pre_cancelled_{false};
  std::mutex mu_;
  std::optional<std::pair<std::shared_ptr<zura::ZuraNode>, uint64_t>> armed_;  // under mu_
};

// `opts` as a parameter: None or a dict (subclasses included); anything
// else raises the argument TypeError naming `opts`.
void check_opts_type(py::handle opts);

// The dictionary's deadline, windows and headers on top of the default
// options; None gives the defaults. The deadline starts now. A deadline too
// far away for the monotonic clock counts as none.
[[nodiscard]] zura::CallOptions call_options_from_dict(py::handle opts);

// The options of a blocking call: the cancellation keys checked and read,
// the dictionary parsed, a given `cancel_token` set, and a given
// `Cancellable` armed on `node` (its token set instead). `cancellable` is
// the armed object (None when none), `token` the call's token (0: none).
struct BlockingCallOptions {
  zura::CallOptions options;
  py::object cancellable;
  uint64_t token = 0;

  // Disarms the `Cancellable` of a unary call once it is over.
  void disarm() const;
};
[[nodiscard]] BlockingCallOptions parse_blocking_options(const std::shared_ptr<zura::ZuraNode>& node, py::handle opts);

void add_cancellable_class(Registrar& r);

}  // namespace zav::python
