// The error of all x402 handling; its text is fixed per kind.
#pragma once

#include <cstdint>
#include <string>

namespace zav::payments {

enum class X402ErrorKind : uint8_t {
  Json,                // "x402 document is not UTF-8 JSON: {message}"
  Invalid,             // "x402 document failed validation: {message}"
  UnsupportedVersion,  // "unsupported x402Version {found} (this build speaks {supported})"
  Base64,              // "x402 carry is not valid base64: {message}"
};

// The protocol version this build speaks.
inline constexpr uint64_t kX402Version = 2;

struct X402Error {
  X402ErrorKind kind{};
  std::string message;     // all but UnsupportedVersion
  uint64_t found = 0;      // UnsupportedVersion
  uint64_t supported = 0;  // UnsupportedVersion

  static X402Error json(std::string message) { return {X402ErrorKind::Json, std::move(message)}; }
  static X402Error invalid(std::string message) {
    return {X402ErrorKind::Invalid, std::move(message)};
  }
  static X402Error unsupported_version(uint64_t found) {
    return {X402ErrorKind::UnsupportedVersion, {}, found, kX402Version};
  }
  static X402Error base64(std::string message) {
    return {X402ErrorKind::Base64, std::move(message)};
  }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const X402Error&, const X402Error&) = default;
};

}  // namespace zav::payments
