// The blocking call objects of the streaming RPC modes: `RpcStream`
// (server-streaming), `ClientStreamCall`, `DuplexCall` and its halves
// `DuplexSink` and `DuplexStream`.
//
// Each keeps its core call in a CallSlot (rpc_slot.h) and a reference to
// the mesh's runtime. Blocking operations take the call out, wait on the
// runtime with the interpreter lock released and put it back (or let it
// go); `close()` never waits and ends the call even while another thread
// holds it, waking that thread. Methods may be called from any Python
// thread; the slot, not a borrow, keeps two operations apart.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "cancel_guard.h"
#include "registry.h"
#include "rpc_options.h"
#include "rpc_slot.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/stream_call_handles.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::python {

namespace py = pybind11;

struct PyRpcStream {
  std::shared_ptr<CallSlot<zura::RpcStream>> slot;
  std::shared_ptr<GuardedRuntime> runtime;
  // Kept outside the slot, so that a grant works while a read is waiting.
  std::shared_ptr<zura::RpcCallControl> control;
  bool flow_controlled = false;

  PyRpcStream(zura::RpcStream stream, std::shared_ptr<GuardedRuntime> runtime);
  PyRpcStream(PyRpcStream&&) noexcept = default;
  ~PyRpcStream();
};

// The sending objects: one call slot, the call's id and whether its sends
// wait for request credit.
template <class Raw>
struct PySendingCall {
  std::shared_ptr<CallSlot<Raw>> slot;
  std::shared_ptr<GuardedRuntime> runtime;
  uint64_t call_id = 0;
  bool flow_controlled = false;

  PySendingCall(Raw call, std::shared_ptr<GuardedRuntime> rt, uint64_t id, bool fc)
      : slot(std::make_shared<CallSlot<Raw>>(std::move(call))), runtime(std::move(rt)), call_id(id),
        flow_controlled(fc) {}
  PySendingCall(PySendingCall&&) noexcept = default;
  ~PySendingCall();
};

struct PyClientStreamCall : PySendingCall<zura::ClientStreamCallRaw> {
  using PySendingCall::PySendingCall;
};
struct PyDuplexCall : PySendingCall<zura::DuplexCallRaw> {
  using PySendingCall::PySendingCall;
};
struct PyDuplexSink : PySendingCall<zura::DuplexSink> {
  using PySendingCall::PySendingCall;
};

struct PyDuplexStream {
  std::shared_ptr<CallSlot<zura::DuplexStream>> slot;
  std::shared_ptr<GuardedRuntime> runtime;
  uint64_t call_id = 0;

  PyDuplexStream(zura::DuplexStream stream, std::shared_ptr<GuardedRuntime> runtime, uint64_t call_id);
  PyDuplexStream(PyDuplexStream&&) noexcept = default;
  ~PyDuplexStream();
};

// The openers behind the `ZuraRpc` methods, for a node and its runtime:
// the call made with the interpreter lock released, a core error raised
// mapped. `target` absent: the node picks the provider of `service`.
[[nodiscard]] PyRpcStream open_rpc_stream(const std::shared_ptr<zura::ZuraNode>& node,
                                          const std::shared_ptr<GuardedRuntime>& runtime,
                                          std::optional<uint64_t> target, std::string service, base::Bytes request,
                                          zura::CallOptions options);
[[nodiscard]] PyClientStreamCall open_client_stream(const std::shared_ptr<zura::ZuraNode>& node,
                                                    const std::shared_ptr<GuardedRuntime>& runtime, uint64_t target,
                                                    std::string service, zura::CallOptions options);
[[nodiscard]] PyDuplexCall open_duplex(const std::shared_ptr<zura::ZuraNode>& node,
                                       const std::shared_ptr<GuardedRuntime>& runtime, uint64_t target,
                                       std::string service, zura::CallOptions options);

// Registers `RpcStream` on the module; the other five classes are made
// once and kept off it (Python receives them only from the calls).
void add_rpc_stream_class(Registrar& r);
void make_call_object_classes(py::module_& m);

}  // namespace zav::python
