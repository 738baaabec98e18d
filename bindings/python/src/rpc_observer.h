// The read side of a node's RPC traffic: the call observer that hands each
// finished outbound call to a Python callable as an `RpcCallEvent`, and the
// metrics snapshot (`RpcMetricsSnapshot` of `ServiceMetrics` rows).
//
// Both act on the node, so every RPC object over one mesh shares them; the
// blocking and awaitable classes call the same two functions. Lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "cancel_guard.h"
#include "registry.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/rpc/rpc_observer.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::python {

namespace py = pybind11;

struct PyRpcCallEvent {
  zura::RpcCallEvent event;
};

struct PyServiceMetrics {
  zura::ServiceMetrics row;
};

struct PyRpcMetricsSnapshot {
  std::vector<py::object> services;  // PyServiceMetrics, sorted by name
  uint64_t observer_dropped_total = 0;
};

// Installs `observer` (a callable) as the node's observer, replacing the
// previous one, with its delivery on `runtime`'s blocking pool: one event
// at a time, in order, exceptions discarded. None clears the slot. Anything
// else raises TypeError "observer must be a callable or None" and leaves
// the slot as it was.
void set_rpc_observer(const std::shared_ptr<zura::ZuraNode>& node, const std::shared_ptr<GuardedRuntime>& runtime,
                      py::handle observer);

// The node's metrics registry now, and the process-wide observer drops.
[[nodiscard]] py::object rpc_metrics_snapshot(const std::shared_ptr<zura::ZuraNode>& node);

// `RpcCallEvent`, `ServiceMetrics`, `RpcMetricsSnapshot`, in that order.
void add_rpc_observer_classes(Registrar& r);

}  // namespace zav::python
