#include "base/crypto_error.h"

namespace zav::base {

std::string CryptoError::to_string() const {
  switch (kind) {
    case CryptoErrorKind::Handshake: return "handshake error: " + detail;
    case CryptoErrorKind::Encryption: return "encryption error: " + detail;
    case CryptoErrorKind::Decryption: return "decryption error: " + detail;
    case CryptoErrorKind::InvalidKey: return "invalid key: " + detail;
    case CryptoErrorKind::InvalidNonce: return "invalid nonce";
  }
  return detail;
}

}  // namespace zav::base
