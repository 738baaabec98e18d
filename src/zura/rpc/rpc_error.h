// RpcError: how a call fails, as the caller sees it.
//
//   NoRoute           "no route to target {target}: {reason}"
//   Timeout           "timeout after {ms}ms"
//   ServerStatus      "server returned status {status}: {message}"
//   Transport         "transport: {adapter error}"
//   Codec             "codec ({Encode|Decode}): {message}"
//   CapabilityDenied  "capability denied: target {target} does not authorize zrpc:{service}"
//   Cancelled         "call cancelled by caller"
//
// Targets print as 0x and lower-case hex without leading zeros, statuses as
// 0x and at least four hex digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bus/adapter_error.h"
#include "zura/rpc/rpc_headers.h"

namespace zav::zura {

enum class RpcErrorKind : uint8_t {
  NoRoute,
  Timeout,
  ServerStatus,
  Transport,
  Codec,
  CapabilityDenied,
  Cancelled,
};

enum class CodecDirection : uint8_t { Encode, Decode };

// Value type. Which fields a kind uses is listed beside each.
struct RpcError {
  RpcErrorKind kind{};
  uint64_t target = 0;         // NoRoute, CapabilityDenied
  uint64_t elapsed_ms = 0;     // Timeout
  uint16_t status = 0;         // ServerStatus: the wire value
  CodecDirection direction{};  // Codec
  // NoRoute: the reason; ServerStatus, Codec: the message;
  // CapabilityDenied: the service.
  std::string message;
  RpcHeaders headers;          // ServerStatus: the response's headers
  bus::AdapterError transport; // Transport

  [[nodiscard]] static RpcError no_route(uint64_t target, std::string reason);
  [[nodiscard]] static RpcError timeout(uint64_t elapsed_ms);
  [[nodiscard]] static RpcError server_status(uint16_t status, std::string message,
                                              RpcHeaders headers = {});
  [[nodiscard]] static RpcError transport_error(bus::AdapterError error);
  [[nodiscard]] static RpcError codec(CodecDirection direction, std::string message);
  [[nodiscard]] static RpcError capability_denied(uint64_t target, std::string service);
  [[nodiscard]] static RpcError cancelled();

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

[[nodiscard]] std::string_view to_string(CodecDirection d);

}  // namespace zav::zura
