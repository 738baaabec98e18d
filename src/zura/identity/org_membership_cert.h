// Stand-in for the organisation layer's membership certificate until that
// layer lands: the certificate as its opaque 156-byte form (which an
// announcement carries as 312 lower-case hex digits) and the fields read
// from those bytes with their signature check.
//
// Certificate bytes: org (32), member (32), not_before u64 LE,
// not_after u64 LE, generation u32 LE, a further u64 LE, signature (64).
// Signed bytes: "zav-org-cert-v1" then the 92 bytes before the signature.
//
// Value types; not thread-safe (share them only as immutable values).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zav::zura {

using OrgId = std::array<uint8_t, 32>;
using MemberKey = std::array<uint8_t, 32>;

struct OrgMembershipCert {
  static constexpr size_t kSize = 156;
  std::array<uint8_t, kSize> bytes{};

  [[nodiscard]] std::string to_hex() const;
  // Either hex case; a hex fault or a length other than 156 bytes is an
  // error with the text the JSON reader reports.
  [[nodiscard]] static base::Result<OrgMembershipCert, std::string> from_hex(std::string_view text);
  friend bool operator==(const OrgMembershipCert&, const OrgMembershipCert&) = default;
};

inline constexpr std::string_view kOrgCertDomain = "zav-org-cert-v1";
inline constexpr size_t kOrgCertBodySize = 92;
static_assert(kOrgCertDomain.size() + kOrgCertBodySize == 107);
static_assert(OrgMembershipCert::kSize == kOrgCertBodySize + 64);

struct OrgCertFields {
  OrgId org{};
  MemberKey member{};
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint32_t generation = 0;
  uint64_t extra = 0;
  std::array<uint8_t, 64> signature{};

  [[nodiscard]] static OrgCertFields read(const OrgMembershipCert& cert);
  [[nodiscard]] OrgMembershipCert to_cert() const;
  [[nodiscard]] std::vector<uint8_t> signed_bytes() const;
  // Strict Ed25519 under `org`; false also when `org` is not a curve point.
  [[nodiscard]] bool verify() const;
};

}  // namespace zav::zura
