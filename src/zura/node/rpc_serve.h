// What every serve path of the node shares: opening a service (name
// checks, channel defaults, inbound registration, registry entry, self
// index) and the public preflight every frame of a public service passes
// before its mode's state machine sees it. The unary server is built on
// them here; the streaming modes plug their own workers onto the same
// opening and preflight.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rt/mpsc.h"
#include "zura/node/rpc_node.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/response_routing.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/rpc/serve_handle.h"

namespace zav::zura {

class ZuraNode;

inline constexpr size_t kRpcInboundQueueCapacity = 1024;

// A service whose inbound route and registry entry exist, with the queue
// its frames wait in until its worker takes them. Move-only; confined to
// the serve call that opened it, which either hands it to a worker and a
// `ServeHandle` or abandons it.
struct RpcServiceOpening {
  std::string service;
  uint64_t channel_hash = 0;
  RpcRegistration registration;
  std::optional<rt::mpsc::Receiver<RpcInboundEvent>> inbound;
  std::shared_ptr<ServiceMetricsAtomic> metrics;
  std::shared_ptr<RpcNodePort> port;

  // Undoes the registration and the registry entry (each only while still
  // this opening's). The channel defaults and the metrics record stay.
  void abandon();
  // The handle whose release withdraws the service.
  [[nodiscard]] ServeHandle handle() const;
};

// Checks the name (its request channel and every caller's reply channel
// must be valid channel names), installs the channel defaults when the node
// has channel rules, registers the inbound callback, records the service
// under `scope` and indexes the node's own capabilities. InvalidName or
// AlreadyServing. Without a `handler` of its own, the callback only queues
// (1024 frames; the excess is dropped) for the opening's `inbound`; with
// one, `handler` is the callback (it runs on the receive path and must
// never wait) and `inbound` stays empty.
[[nodiscard]] base::Result<RpcServiceOpening, ServeError> open_rpc_service(
    const std::shared_ptr<ZuraNode>& node, std::string service, LocalServiceScope scope,
    std::shared_ptr<const RpcInboundHandler> handler = nullptr);

// Whether this node's own capability entries admit `sender` for `tag`:
// the tag is announced, and the entries' node allow-lists are empty (with
// no subnet or group restriction) or name the sender.
[[nodiscard]] bool callee_capability_gate(const ZuraNode& node, std::string_view tag, uint64_t sender);

struct PreflightOutcome {
  enum class Kind : uint8_t { Proceed, Drop, Deny };
  Kind kind = Kind::Drop;
  RpcInboundEvent event;  // Proceed: the frame to apply
  uint64_t caller_origin = 0;  // Deny
  uint64_t call_id = 0;        // Deny
  uint64_t sender_node_id = 0; // Deny
};

// The public path's screening of one frame: origin check (Drop), callee
// capability gate for a frame from a peer (Deny), the reply destination of
// an authenticated REQUEST cached, and the admission header of a REQUEST
// stripped. Never waits.
[[nodiscard]] PreflightOutcome bridge_preflight(const ZuraNode& node, const RpcNodePort& port,
                                                ReplyDestinationCache& destinations, const RpcInboundEvent& event,
                                                std::string_view service, std::string_view tag,
                                                ServiceMetricsAtomic* metrics);

}  // namespace zav::zura
