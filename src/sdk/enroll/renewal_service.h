// The function served on "zav.zura.renew": a signed renewal request in,
// outcome bytes out. It reloads the revocation store and the device
// registry for every request, so a revocation or forget made elsewhere
// counts at once. A request is accepted from 60 s before its issue time to
// 300 s after it; only a single-link chain that still verifies with no skew
// renews. Never fails: every refusal is a denied outcome with its code.
// Blocks on the trust files: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sdk/enroll/operator.h"

namespace zav::sdk::enroll {

inline constexpr uint64_t kRenewalMaxAgeSecs = 300;
inline constexpr uint64_t kRenewalMaxAheadSecs = 60;

[[nodiscard]] std::vector<uint8_t> handle_renewal_request(const OperatorEnrollment& op, std::span<const uint8_t> request,
                                                          uint64_t grant_ttl_seconds, uint8_t max_depth);

}  // namespace zav::sdk::enroll
