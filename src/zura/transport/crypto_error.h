// Errors of the packet cipher and the Noise handshake.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zav::zura {

enum class CryptoErrorKind : uint8_t {
  Handshake,     // "handshake error: {}"
  Encryption,    // "encryption error: {}"
  Decryption,    // "decryption error: {}"
  InvalidKey,    // "invalid key: {}"
  InvalidNonce,  // "invalid nonce"
};

// Immutable value type.
struct CryptoError {
  CryptoErrorKind kind{};
  std::string detail;  // the text inside the display form; empty for InvalidNonce

  static CryptoError handshake(std::string d) { return {CryptoErrorKind::Handshake, std::move(d)}; }
  static CryptoError encryption(std::string d) { return {CryptoErrorKind::Encryption, std::move(d)}; }
  static CryptoError decryption(std::string d) { return {CryptoErrorKind::Decryption, std::move(d)}; }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace zav::zura
