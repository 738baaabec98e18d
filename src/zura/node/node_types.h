// Shared vocabulary of the node's components: the concurrent tables keyed
// by node id and by socket address, and the stop signal every background
// task of a node holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/sharded_map.h"
#include "base/sharded_set.h"
#include "base/socket_addr.h"

namespace zav::rt {
class Notify;
}

namespace zav::zura {

struct SocketAddrHash {
  size_t operator()(const base::SocketAddr& a) const noexcept;
};

template <class V>
using NodeIdMap = base::ShardedMap<uint64_t, V>;
template <class V>
using AddrMap = base::ShardedMap<base::SocketAddr, V, SocketAddrHash, std::equal_to<>>;
using AddrSet = base::ShardedSet<base::SocketAddr, SocketAddrHash, std::equal_to<>>;
using NodeIdSet = base::ShardedSet<uint64_t>;

// An atomic counter in an allocation of its own, so a task can hold it
// without holding the component it belongs to.
using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
[[nodiscard]] inline SharedCounter make_counter(uint64_t v = 0) {
  return std::make_shared<std::atomic<uint64_t>>(v);
}
[[nodiscard]] inline SharedFlag make_flag(bool v = false) { return std::make_shared<std::atomic<bool>>(v); }

// The stop signal of one node. Shutdown and release store the flag first
// and then wake every waiter, so a loop that prepares its wait before it
// reads the flag never misses the stop. Copyable; every copy is the same
// signal.
struct ShutdownSignal {
  SharedFlag flag;
  std::shared_ptr<rt::Notify> notify;

  [[nodiscard]] bool is_set() const noexcept { return flag->load(std::memory_order_seq_cst); }
  // Stores the flag, then wakes every loop waiting at this moment.
  void raise() const;
};

[[nodiscard]] ShutdownSignal make_shutdown_signal();

}  // namespace zav::zura
