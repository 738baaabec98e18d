#include "zura/rpc/rpc_error.h"

#include <fmt/format.h>

namespace zav::zura {

RpcError RpcError::no_route(uint64_t target, std::string reason) {
  RpcError e;
  e.kind = RpcErrorKind::NoRoute;
  e.target = target;
  e.message = std::move(reason);
  return e;
}

RpcError RpcError::timeout(uint64_t elapsed_ms) {
  RpcError e;
  e.kind = RpcErrorKind::Timeout;
  e.elapsed_ms = elapsed_ms;
  return e;
}

RpcError RpcError::server_status(uint16_t status, std::string message, RpcHeaders headers) {
  RpcError e;
  e.kind = RpcErrorKind::ServerStatus;
  e.status = status;
  e.message = std::move(message);
  e.headers = std::move(headers);
  return e;
}

RpcError RpcError::transport_error(bus::AdapterError error) {
  RpcError e;
  e.kind = RpcErrorKind::Transport;
  e.transport = std::move(error);
  return e;
}

RpcError RpcError::codec(CodecDirection direction, std::string message) {
  RpcError e;
  e.kind = RpcErrorKind::Codec;
  e.direction = direction;
  e.message = std::move(message);
  return e;
}

RpcError RpcError::capability_denied(uint64_t target, std::string service) {
  RpcError e;
  e.kind = RpcErrorKind::CapabilityDenied;
  e.target = target;
  e.message = std::move(service);
  return e;
}

RpcError RpcError::cancelled() {
  RpcError e;
  e.kind = RpcErrorKind::Cancelled;
  return e;
}

std::string_view to_string(CodecDirection d) {
  return d == CodecDirection::Encode ? "Encode" : "Decode";
}

std::string RpcError::to_string() const {
  switch (kind) {
    case RpcErrorKind::NoRoute: return fmt::format("no route to target {:#x}: {}", target, message);
    case RpcErrorKind::Timeout: return fmt::format("timeout after {}ms", elapsed_ms);
    case RpcErrorKind::ServerStatus:
      return fmt::format("server returned status {:#06x}: {}", status, message);
    case RpcErrorKind::Transport: return "transport: " + transport.to_string();
    case RpcErrorKind::Codec: return fmt::format("codec ({}): {}", zura::to_string(direction), message);
    case RpcErrorKind::CapabilityDenied:
      return fmt::format("capability denied: target {:#x} does not authorize zrpc:{}", target, message);
    case RpcErrorKind::Cancelled: return "call cancelled by caller";
  }
  return "rpc error";
}

}  // namespace zav::zura
