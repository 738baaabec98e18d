#include "zura/org/org_error.h"

namespace zav::zura::org {

std::string_view to_string(OrgError e) noexcept {
  switch (e) {
    case OrgError::InvalidWireFormat: return "invalid wire format";
    case OrgError::InvalidOrgPublicKey: return "invalid org public key";
    case OrgError::InvalidSignature: return "invalid signature";
    case OrgError::CertTtlZero: return "certificate TTL is zero";
    case OrgError::CertWindowTooLong: return "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS";
    case OrgError::CertWindowReversed:
      return "certificate validity window is zero or reversed (not_after <= not_before)";
    case OrgError::SkewTooLarge: return "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS";
    case OrgError::CertNotYetValid: return "certificate not yet valid";
    case OrgError::CertExpired: return "certificate expired";
    case OrgError::RevocationBundleTooLarge: return "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE";
    case OrgError::RevocationBundleUnordered: return "revocation bundle floors are not in canonical order";
    case OrgError::GrantIdZero: return "grant_id zero is reserved (owner-audience sentinel)";
    case OrgError::GrantDiscoverBindingMismatch:
      return "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present";
    case OrgError::GrantUnknownRights: return "grant rights carry unknown bits";
    case OrgError::GrantRightsEmpty: return "grant rights are empty";
    case OrgError::GrantAnyNodeForeignOrg:
      return "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)";
  }
  return "invalid wire format";
}

std::string_view debug_name(OrgError e) noexcept {
  switch (e) {
    case OrgError::InvalidWireFormat: return "InvalidWireFormat";
    case OrgError::InvalidOrgPublicKey: return "InvalidOrgPublicKey";
    case OrgError::InvalidSignature: return "InvalidSignature";
    case OrgError::CertTtlZero: return "CertTtlZero";
    case OrgError::CertWindowTooLong: return "CertWindowTooLong";
    case OrgError::CertWindowReversed: return "CertWindowReversed";
    case OrgError::SkewTooLarge: return "SkewTooLarge";
    case OrgError::CertNotYetValid: return "CertNotYetValid";
    case OrgError::CertExpired: return "CertExpired";
    case OrgError::RevocationBundleTooLarge: return "RevocationBundleTooLarge";
    case OrgError::RevocationBundleUnordered: return "RevocationBundleUnordered";
    case OrgError::GrantIdZero: return "GrantIdZero";
    case OrgError::GrantDiscoverBindingMismatch: return "GrantDiscoverBindingMismatch";
    case OrgError::GrantUnknownRights: return "GrantUnknownRights";
    case OrgError::GrantRightsEmpty: return "GrantRightsEmpty";
    case OrgError::GrantAnyNodeForeignOrg: return "GrantAnyNodeForeignOrg";
  }
  return "InvalidWireFormat";
}

}  // namespace zav::zura::org
