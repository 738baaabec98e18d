// RpcStatus: the u16 status of a response. Values below 10 are the named
// statuses; 10 and up are a handler's own application codes. A status is
// its wire value, so an application code below 10 reads back as the named
// status of that number.
#pragma once

#include <cstdint>

namespace zav::zura {

// Immutable value type.
class RpcStatus {
 public:
  static constexpr uint16_t kFirstApplication = 10;

  constexpr RpcStatus() = default;
  constexpr explicit RpcStatus(uint16_t wire) : wire_(wire) {}

  static constexpr RpcStatus Ok() { return RpcStatus(0); }
  static constexpr RpcStatus DeadlineExceeded() { return RpcStatus(3); }
  static constexpr RpcStatus Cancelled() { return RpcStatus(5); }
  static constexpr RpcStatus Internal() { return RpcStatus(6); }
  static constexpr RpcStatus BadRequest() { return RpcStatus(7); }
  static constexpr RpcStatus CapabilityDenied() { return RpcStatus(8); }
  static constexpr RpcStatus AdmissionDenied() { return RpcStatus(9); }
  static constexpr RpcStatus Application(uint16_t code) { return RpcStatus(code); }

  [[nodiscard]] constexpr uint16_t wire() const { return wire_; }
  [[nodiscard]] constexpr bool is_ok() const { return wire_ == 0; }
  [[nodiscard]] constexpr bool is_application() const { return wire_ >= kFirstApplication; }

  friend constexpr bool operator==(RpcStatus, RpcStatus) = default;

 private:
  uint16_t wire_ = 0;
};

}  // namespace zav::zura
