// RpcCodecError: the error of every RPC payload decoder and of the wire
// bound checks. Each variant names the field concerned with a fixed word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zav::zura {

enum class RpcCodecErrorKind : uint8_t {
  Truncated,    // "truncated payload at {field}"
  TooLong,      // "length {len} exceeds limit {limit} for {field}"
  InvalidUtf8,  // "non-utf8 string in {field}"
};

// Immutable value type; `field` is always one of the codec's literals.
struct RpcCodecError {
  RpcCodecErrorKind kind{};
  std::string_view field;
  uint64_t len = 0;    // TooLong
  uint64_t limit = 0;  // TooLong

  [[nodiscard]] static RpcCodecError truncated(std::string_view field) {
    return {RpcCodecErrorKind::Truncated, field, 0, 0};
  }
  [[nodiscard]] static RpcCodecError too_long(uint64_t len, uint64_t limit, std::string_view field) {
    return {RpcCodecErrorKind::TooLong, field, len, limit};
  }
  [[nodiscard]] static RpcCodecError invalid_utf8(std::string_view field) {
    return {RpcCodecErrorKind::InvalidUtf8, field, 0, 0};
  }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RpcCodecError&, const RpcCodecError&) = default;
};

}  // namespace zav::zura
