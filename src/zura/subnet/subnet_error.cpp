#include "zura/subnet/subnet_error.h"

#include <array>

namespace zav::zura {

namespace {

constexpr std::array<std::string_view, kSubnetProvisionErrorCodeCount> kKindTexts = {
    "unknown_authority",
    "wrong_subject",
    "wrong_authority",
    "wrong_topology_epoch",
    "scope_not_ancestor",
    "invalid_rights",
    "expired",
    "not_yet_valid",
    "lifetime_too_wide",
    "revoked",
    "issuer_not_authorized",
    "issuer_attenuation_broadened",
    "right_not_granted",
    "wrong_session",
    "wrong_verifier",
    "wrong_challenge",
    "identity_pin_conflict",
    "too_many_gateway_contexts",
    "mixed_gateway_epochs",
    "invalid_signature",
    "invalid_format",
    "invalid_validity_window",
    "clock_skew_too_large",
    "empty_export_name",
    "duplicate_export_name",
    "unknown_export_name",
    "empty_authority_roots",
    "duplicate_authority_root",
    "duplicate_authority",
    "zero_grant_lifetime",
    "invalid_id_hex",
    "path_too_deep",
    "invalid_path_level",
    "invalid_access",
};

std::string display(uint8_t code) {
  std::string out = "subnet:";
  out += subnet_error_kind_text(code);
  return out;
}

}  // namespace

std::string_view subnet_error_kind_text(uint8_t code) noexcept {
  return code < kKindTexts.size() ? kKindTexts[code] : std::string_view{};
}

std::string SubnetAuthError::to_string() const { return display(code()); }
std::string SubnetProvisionError::to_string() const { return display(code_); }

}  // namespace zav::zura
