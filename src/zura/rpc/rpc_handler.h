// What a served unary method implements (`RpcHandler`), what it receives
// (`RpcContext`) and how it fails (`RpcHandlerError`); the key that names a
// served call; and `RpcResponsePublisher`, through which every server call
// state machine answers its callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "rt/asio.h"
#include "zura/rpc/cancellation_token.h"
#include "zura/rpc/org_admission.h"
#include "zura/rpc/rpc_headers.h"
#include "zura/rpc/rpc_payload.h"

namespace zav::zura {

// A served call: the peer that delivered its REQUEST, the caller's origin
// and the caller's call id. Value type.
struct RpcCallKey {
  uint64_t sender_node_id = 0;
  uint64_t origin = 0;
  uint64_t call_id = 0;

  friend bool operator==(const RpcCallKey&, const RpcCallKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const RpcCallKey& k) {
    return H::combine(std::move(h), k.sender_node_id, k.origin, k.call_id);
  }
};

// Handed to the handler by value.
struct RpcContext {
  RpcRequestPayload request;
  std::optional<TraceContext> trace;
  RpcCancellationToken cancellation;
  uint64_t caller_origin = 0;
  uint64_t sender_node_id = 0;
  uint64_t call_id = 0;
  std::optional<AdmittedCaller> admission;
};

// Value type. Internal answers status 6 with the message as the body;
// Application answers the handler's own code with its body.
struct RpcHandlerError {
  enum class Kind : uint8_t { Internal, Application };
  Kind kind = Kind::Internal;
  std::string message;  // Internal
  uint16_t code = 0;    // Application
  base::Bytes body;     // Application

  [[nodiscard]] static RpcHandlerError internal(std::string message) {
    return {Kind::Internal, std::move(message), 0, {}};
  }
  [[nodiscard]] static RpcHandlerError application(uint16_t code, base::Bytes body) {
    return {Kind::Application, {}, code, std::move(body)};
  }
  // The response the caller receives; never any headers.
  [[nodiscard]] RpcResponsePayload to_response() const;
};

using RpcHandlerResult = base::Result<RpcResponsePayload, RpcHandlerError>;

// Shared by reference counting; `call` may run concurrently for different
// calls. An exception escaping the task counts as a panic of the handler.
class RpcHandler {
 public:
  virtual ~RpcHandler() = default;
  [[nodiscard]] virtual rt::Task<RpcHandlerResult> call(RpcContext context) = 0;
};

// Sends one response to the caller of a call; delivery failures are
// absorbed inside. The unary publisher completes once the response is
// queued for the service's response pump (or given up), the streaming ones
// once it was handed to the transport. Safe for concurrent use.
class RpcResponsePublisher {
 public:
  virtual ~RpcResponsePublisher() = default;
  [[nodiscard]] virtual rt::Task<void> publish(RpcCallKey call, RpcResponsePayload response) = 0;
  // As `publish`, and whether the response left this node: false when it
  // was dropped or its send failed. A stream whose chunk was lost must not
  // end as a whole one.
  [[nodiscard]] virtual rt::Task<bool> publish_chunk(RpcCallKey call, RpcResponsePayload response) {
    co_await publish(call, std::move(response));
    co_return true;
  }
  // As `publish_chunk`, for a caller that must not suspend: nothing when
  // the chunk could not leave at once (it is then left untouched for the
  // task form), else whether it left this node.
  [[nodiscard]] virtual std::optional<bool> try_publish_chunk_now(RpcCallKey call, const RpcResponsePayload& response) {
    (void)call, (void)response;
    return std::nullopt;
  }
};

}  // namespace zav::zura
