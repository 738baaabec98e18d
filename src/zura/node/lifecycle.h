// NodeLifecycle: what start, shutdown and release of a node work on: the
// started guard, the count of responder handshakes in progress, the stop
// signal, the handles of the tasks start spawned, the org routing
// supervisor's separate slot and the node's weak reference to itself.
//
// Safe for concurrent use: flags and counters are atomics; `task_handles`
// and the supervisor slot are each under their own mutex, which is held
// only to add or take handles, never across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/once_cell.h"
#include "rt/task.h"
#include "zura/node/node_types.h"

namespace zav::zura {

class ZuraNode;

struct NodeLifecycle {
  std::atomic<bool> started{false};
  std::atomic<uint64_t> pending_accepts{0};
  ShutdownSignal shutdown = make_shutdown_signal();

  std::mutex task_handles_mu;
  std::vector<rt::TaskHandle<void>> task_handles;  // under task_handles_mu, in spawn order

  std::mutex org_routing_supervisor_mu;
  std::optional<rt::TaskHandle<void>> org_routing_supervisor_handle;  // under its mutex
  SharedFlag org_routing_supervisor_started = make_flag();

  // Filled once, by the first start_arc; the announcement loops read it.
  std::shared_ptr<base::OnceCell<std::weak_ptr<ZuraNode>>> self_weak =
      std::make_shared<base::OnceCell<std::weak_ptr<ZuraNode>>>();
  // Once per node: the relayed-to-direct upgrade loop is spawned by the
  // first start_arc only.
  std::atomic<bool> upgrade_loop_spawned{false};
  // Upgrade loops running now; at most 1.
  SharedCounter upgrade_loops_running = make_counter();
};

}  // namespace zav::zura
