// The blocking mesh class `ZavZura`: one mesh node run in the calling
// process, on a runtime of its own.
//
// Every method borrows the object: shared for ordinary calls (they may
// overlap, also while one waits with the interpreter lock released),
// exclusive for `shutdown` and `__exit__`, which take the node out. Other
// bindings built from a mesh copy its node and runtime handles under a
// shared borrow and keep them from then on.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/socket_addr.h"
#include "bus/adapter.h"
#include "bus/adapter_error.h"
#include "bus/batch.h"
#include "cancel_guard.h"
#include "gil.h"
#include "registry.h"
#include "rt/task.h"
#include "zura/node/config.h"

namespace zav::zura {
class ZuraNode;
class ChannelConfigRegistry;
}  // namespace zav::zura

namespace zav::python {

namespace py = pybind11;

inline constexpr const char* kZuraShutDown = "ZuraNode has been shut down";

// Shared and exclusive borrows of one object; a refused borrow raises
// RuntimeError ("Already mutably borrowed" / "Already borrowed"). A guard
// may be released on any thread.
class BorrowFlag {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), delta_(o.delta_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (flag_ != nullptr) flag_->state_.fetch_sub(delta_, std::memory_order_acq_rel);
    }

   private:
    friend class BorrowFlag;
    Guard(const BorrowFlag* flag, int64_t delta) : flag_(flag), delta_(delta) {}
    const BorrowFlag* flag_;
    int64_t delta_;
  };

  [[nodiscard]] Guard shared() const;
  [[nodiscard]] Guard exclusive() const;

 private:
  // Shared borrows counted up from 0; an exclusive borrow is kExclusive.
  static constexpr int64_t kExclusive = int64_t{1} << 40;
  mutable std::atomic<int64_t> state_{0};
};

// What the constructor's arguments give: the node's configuration, the
// exports the mesh keeps, and the identity seed when one was given.
struct ZavZuraSetup {
  zura::ZuraNodeConfig config;
  std::shared_ptr<const zura::NamedSubnetExports> subnet_exports;
  std::optional<py::object> identity_seed;  // a bytes object, its length not yet checked
};

// Converts the eighteen constructor arguments and applies them to a
// configuration, step by step, raising the first failure.
inline constexpr size_t kZavZuraArgs = 18;
[[nodiscard]] ZavZuraSetup zura_setup_from_args(const std::array<py::handle, kZavZuraArgs>& a);

class PyZavZura {
 public:
  PyZavZura(std::shared_ptr<zura::ZuraNode> node, std::shared_ptr<GuardedRuntime> runtime,
            std::shared_ptr<const zura::NamedSubnetExports> subnet_exports,
            std::shared_ptr<zura::ChannelConfigRegistry> channel_configs);
  PyZavZura(const PyZavZura&) = delete;
  PyZavZura& operator=(const PyZavZura&) = delete;
  // Lets go of the node, then the runtime, with the interpreter lock
  // released: the runtime's release waits for its worker threads.
  ~PyZavZura();

  [[nodiscard]] BorrowFlag::Guard borrow() const { return flag_.shared(); }
  [[nodiscard]] BorrowFlag::Guard borrow_exclusive() const { return flag_.exclusive(); }

  // Under a borrow: the node, or RuntimeError "ZuraNode has been shut down".
  [[nodiscard]] const std::shared_ptr<zura::ZuraNode>& node() const;
  [[nodiscard]] bool has_node() const { return node_ != nullptr; }
  // Under the exclusive borrow: the node taken out for good (null when gone).
  [[nodiscard]] std::shared_ptr<zura::ZuraNode> take_node() { return std::exchange(node_, nullptr); }

  [[nodiscard]] const std::shared_ptr<rt::Runtime>& runtime() const;
  [[nodiscard]] const std::shared_ptr<GuardedRuntime>& guarded_runtime() const { return runtime_; }
  [[nodiscard]] const std::shared_ptr<const zura::NamedSubnetExports>& subnet_exports() const {
    return subnet_exports_;
  }
  [[nodiscard]] const std::shared_ptr<zura::ChannelConfigRegistry>& channel_configs() const {
    return channel_configs_;
  }
  // The shard a poll sweep starts at: this call's turn, counted from 0.
  [[nodiscard]] uint16_t next_poll_turn() const { return poll_rotation_->fetch_add(1, std::memory_order_relaxed); }

 private:
  BorrowFlag flag_;
  std::shared_ptr<zura::ZuraNode> node_;  // null once shut down
  std::shared_ptr<GuardedRuntime> runtime_;
  std::shared_ptr<const zura::NamedSubnetExports> subnet_exports_;
  std::shared_ptr<zura::ChannelConfigRegistry> channel_configs_;
  std::shared_ptr<std::atomic<uint16_t>> poll_rotation_;
};

void add_zav_zura_class(Registrar& r);

// Shared with the awaitable twin, AsyncZavZura (async_zura.h).

// A literal socket address, else ValueError "invalid address: ...".
[[nodiscard]] base::SocketAddr parse_address(std::string_view text);

// connect's three arguments, converted and checked in signature order.
struct PeerHandshake {
  base::SocketAddr addr;
  std::array<uint8_t, 32> public_key{};
  uint64_t node_id = 0;
};
[[nodiscard]] PeerHandshake connect_args(py::handle peer_addr, py::handle peer_public_key, py::handle peer_node_id);

// push_to's batch: the text as one event of shard 0.
[[nodiscard]] std::shared_ptr<const bus::Batch> one_event_batch(std::string_view text);

// One poll: up to `limit` events taken from every inbound shard in turn,
// starting at shard `turn` modulo the shard count.
[[nodiscard]] rt::Task<base::Result<std::vector<bus::StoredEvent>, bus::AdapterError>> poll_sweep(
    std::shared_ptr<zura::ZuraNode> node, uint16_t turn, uint64_t limit);
[[nodiscard]] py::list to_event_list(const std::vector<bus::StoredEvent>& events);

}  // namespace zav::python
