// Errors of the crypto layers: the wrappers here (AEAD, X25519), the packet
// cipher and the session handshake. Each kind has its display form; the
// detail is the text inside it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace zav::base {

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
  std::string detail;  // empty for InvalidNonce

  static CryptoError handshake(std::string d) { return {CryptoErrorKind::Handshake, std::move(d)}; }
  static CryptoError encryption(std::string d) { return {CryptoErrorKind::Encryption, std::move(d)}; }
  static CryptoError decryption(std::string d) { return {CryptoErrorKind::Decryption, std::move(d)}; }
  static CryptoError invalid_key(std::string d) { return {CryptoErrorKind::InvalidKey, std::move(d)}; }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

// The tag did not match: wrong key, nonce, associated data or bytes.
[[nodiscard]] inline CryptoError authentication_failed() { return CryptoError::decryption("authentication failed"); }
// A sealed buffer shorter than its tag.
[[nodiscard]] inline CryptoError ciphertext_too_short() {
  return CryptoError::decryption("ciphertext shorter than its authentication tag");
}
// An X25519 exchange gave the all-zero value (a low-order peer key).
[[nodiscard]] inline CryptoError zero_shared_secret() {
  return CryptoError::invalid_key("X25519 shared secret is all zeros");
}

}  // namespace zav::base
