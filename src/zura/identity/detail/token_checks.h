// The validity-window tests shared by chain verification and the token
// cache. Saturating throughout: no window bound wraps.
#pragma once

#include <cstdint>
#include <optional>

#include "base/saturating.h"
#include "zura/identity/permission_token.h"

namespace zav::zura::detail {

[[nodiscard]] inline bool window_too_long(const PermissionToken& t) noexcept {
  return base::saturating_sub(t.not_after(), t.not_before()) > kMaxTokenLifetimeSecs;
}

// The first failing time test at `now` with `skew` seconds of tolerance on
// both ends: NotYetValid, Expired, then TtlTooLong.
[[nodiscard]] inline std::optional<TokenErrorKind> time_fault(const PermissionToken& t,
                                                              uint64_t now,
                                                              uint64_t skew) noexcept {
  if (now < base::saturating_sub(t.not_before(), skew)) return TokenErrorKind::NotYetValid;
  if (now >= base::saturating_add(t.not_after(), skew)) return TokenErrorKind::Expired;
  if (window_too_long(t)) return TokenErrorKind::TtlTooLong;
  return std::nullopt;
}

}  // namespace zav::zura::detail
