// A UDP socket address: IPv4 with port, or IPv6 with port, flow info and
// scope id. Two addresses are equal when every one of those fields is.
//
// Immutable value type.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace zav::zura {

struct SocketAddr {
  enum class Family : uint8_t { V4 = 4, V6 = 6 };

  Family family = Family::V4;
  std::array<uint8_t, 16> ip{};  // network order; IPv4 in bytes 0..3, the rest 0
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only

  [[nodiscard]] static SocketAddr v4(std::array<uint8_t, 4> octets, uint16_t port);
  [[nodiscard]] static SocketAddr v6(const std::array<uint8_t, 16>& octets, uint16_t port,
                                     uint32_t flowinfo = 0, uint32_t scope_id = 0);
  // 127.0.0.1 with the given port.
  [[nodiscard]] static SocketAddr loopback_v4(uint16_t port) { return v4({127, 0, 0, 1}, port); }

  [[nodiscard]] bool is_v4() const noexcept { return family == Family::V4; }

  // "ip:port", IPv6 in brackets ("[::1]:443").
  [[nodiscard]] std::string to_string() const;

  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace zav::zura
