// The asyncio mesh class `AsyncZavZura`: built from a live `ZavZura`, it
// shares that object's node and owns no runtime. Its network methods return
// awaitables on the shared runtime (awaitable_method.h); getters and local
// operations stay synchronous. Its `start` runs the node's loops on the
// shared runtime, which lives as long as the process.
//
// The instance only holds the node (never replaced) and the poll rotation
// counter, so no member needs to borrow it: every member may run
// concurrently from several threads and loops.
//
// The node's socket still belongs to the runtime of the `ZavZura` that built
// the node: once that object is released, the node's network operations
// fail (the socket's reactor has stopped) while the getters keep working.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "registry.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::python {

namespace py = pybind11;

class PyAsyncZavZura {
 public:
  explicit PyAsyncZavZura(std::shared_ptr<zura::ZuraNode> node) : node_(std::move(node)) {}
  PyAsyncZavZura(const PyAsyncZavZura&) = delete;
  PyAsyncZavZura& operator=(const PyAsyncZavZura&) = delete;
  // Lets go of the node with the interpreter lock released: the last
  // reference ends the node.
  ~PyAsyncZavZura();

  [[nodiscard]] const std::shared_ptr<zura::ZuraNode>& node() const { return node_; }
  // The shard a poll sweep starts at: this call's turn, counted from 0.
  [[nodiscard]] uint16_t next_poll_turn() const { return poll_rotation_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<zura::ZuraNode> node_;
  mutable std::atomic<uint16_t> poll_rotation_{0};
};

// Adds `AsyncZavZura`, then `AsyncZavStream`.
void add_async_zura_classes(Registrar& r);

// Hooks for the module's own tests: what the node of an AsyncZavZura holds.
void add_async_zura_testing(py::module_& testing);

}  // namespace zav::python
