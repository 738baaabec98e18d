// UnaryCaller: one unary RPC to one target node with an absolute deadline,
// the only thing the aggregator clients need of the mesh node. The node's
// RPC client implements it; tests use `FakeUnaryCaller`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rt/asio.h"

namespace zav::zura {

enum class RpcErrorKind : uint8_t {
  NoRoute,
  Timeout,
  Status,  // the server answered with a non-success status
  Transport,
  Codec,
  CapabilityDenied,
  Cancelled,
};

enum class RpcCodecDirection : uint8_t { Encode, Decode };

// A failed call. `status_code` is set for `Status`, `direction` for `Codec`;
// `message` carries the detail of the kinds that have one.
struct RpcError {
  RpcErrorKind kind{};
  uint32_t status_code = 0;
  RpcCodecDirection direction{};
  std::string message;

  [[nodiscard]] static RpcError of(RpcErrorKind kind, std::string message = {}) {
    RpcError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
  }

  [[nodiscard]] std::string to_string() const {
    switch (kind) {
      case RpcErrorKind::NoRoute: return "no route to target";
      case RpcErrorKind::Timeout: return "timeout";
      case RpcErrorKind::Status: return "server status " + std::to_string(status_code) + ": " + message;
      case RpcErrorKind::Transport: return "transport: " + message;
      case RpcErrorKind::Codec:
        return std::string(direction == RpcCodecDirection::Encode ? "encode" : "decode") + ": " + message;
      case RpcErrorKind::CapabilityDenied: return "capability denied";
      case RpcErrorKind::Cancelled: return "cancelled";
    }
    return "rpc error";
  }
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// Implementations are safe for concurrent use.
class UnaryCaller {
 public:
  virtual ~UnaryCaller() = default;

  // Yields the reply body, or the error of the call; a call with no reply
  // by `deadline` yields `Timeout`. Cancelling the awaiting task cancels the
  // call. Arguments are taken by value, so nothing must outlive the call
  // except the caller itself.
  virtual rt::Task<base::Result<std::vector<uint8_t>, RpcError>> call(uint64_t target,
                                                                      std::string service,
                                                                      std::vector<uint8_t> body,
                                                                      base::MonoTime deadline) = 0;
};

}  // namespace zav::zura
