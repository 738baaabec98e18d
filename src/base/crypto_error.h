// Errors of the crypto wrappers (AEAD, X25519).
#pragma once

#include "base/error.h"

namespace zav::base {

enum class CryptoErrorKind {
  // The tag did not match: wrong key, nonce, associated data or bytes.
  AuthenticationFailed,
  // A sealed buffer shorter than its tag.
  CiphertextTooShort,
  // An X25519 exchange gave the all-zero value (a low-order peer key).
  ZeroSharedSecret,
};

using CryptoError = KindError<CryptoErrorKind>;

[[nodiscard]] inline CryptoError authentication_failed() {
  return {CryptoErrorKind::AuthenticationFailed, "authentication failed"};
}
[[nodiscard]] inline CryptoError ciphertext_too_short() {
  return {CryptoErrorKind::CiphertextTooShort, "ciphertext shorter than its authentication tag"};
}
[[nodiscard]] inline CryptoError zero_shared_secret() {
  return {CryptoErrorKind::ZeroSharedSecret, "X25519 shared secret is all zeros"};
}

}  // namespace zav::base
