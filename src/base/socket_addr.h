// SocketAddr: a UDP/IP socket address, IPv4 with port or IPv6 with port,
// flow info and scope id, as sockets report it and as nodes announce their
// publicly observed address. Two are equal when every field is. Its text form is
// "a.b.c.d:port" or "[address]:port" with "%scope" inside the brackets when
// the scope id is not 0; IPv6 in the RFC 5952 form (lower-case hex, the
// longest run of two or more zero groups as "::", the first of equal runs,
// IPv4-mapped addresses ending in dotted decimal). Flow info is not part of
// the text.
//
// A value type; not thread-safe (share it only as an immutable value).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zav::base {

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
  // The text form above (a numeric scope only); none for anything else.
  [[nodiscard]] static std::optional<SocketAddr> parse(std::string_view text);

  [[nodiscard]] bool is_v4() const noexcept { return family == Family::V4; }
  [[nodiscard]] std::string to_string() const;

  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace zav::base
