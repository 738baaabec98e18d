#include "zura/identity/token_error.h"

#include "zura/identity/permission_token.h"

namespace zav::zura {

std::string TokenError::to_string() const {
  switch (kind) {
    case TokenErrorKind::InvalidSignature: return "invalid token signature";
    case TokenErrorKind::NotYetValid: return "token not yet valid";
    case TokenErrorKind::Expired: return "token expired";
    case TokenErrorKind::DelegationExhausted: return "delegation depth exhausted";
    case TokenErrorKind::DelegationNotAllowed: return "delegation not allowed by scope";
    case TokenErrorKind::NotAuthorized: return "not authorized";
    case TokenErrorKind::Revoked: return "token chain link is revoked";
    case TokenErrorKind::InvalidFormat: return "invalid token format";
    case TokenErrorKind::ReadOnly: return "signer keypair is public-only";
    case TokenErrorKind::ZeroTtl: return "token TTL must be > 0 seconds";
    case TokenErrorKind::TtlTooLong:
      return "token TTL exceeds the maximum of " + std::to_string(kMaxTokenLifetimeSecs) +
             " seconds";
  }
  return "unknown token error";
}

}  // namespace zav::zura
