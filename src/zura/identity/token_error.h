// Refusals of permission tokens and delegation chains.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zav::zura {

enum class TokenErrorKind : uint8_t {
  InvalidSignature,      // "invalid token signature"
  NotYetValid,           // "token not yet valid"
  Expired,               // "token expired"
  DelegationExhausted,   // "delegation depth exhausted"
  DelegationNotAllowed,  // "delegation not allowed by scope"
  NotAuthorized,         // "not authorized"
  Revoked,               // "token chain link is revoked"
  InvalidFormat,         // "invalid token format"
  ReadOnly,              // "signer keypair is public-only"
  ZeroTtl,               // "token TTL must be > 0 seconds"
  TtlTooLong,            // "token TTL exceeds the maximum of 31536000 seconds"
};

// Immutable value type. Carries no data, so refusing costs no allocation
// until the text is asked for.
struct TokenError {
  TokenErrorKind kind{};

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

}  // namespace zav::zura
