// Stand-in for the organisation layer's membership certificate, until that
// layer lands: the certificate as its opaque 156-byte form, which an
// announcement carries as 312 lower-case hex digits. Only those bytes are
// needed here; the org-trust code gives them meaning.
//
// A value type; not thread-safe (share it only as an immutable value).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hex.h"

namespace zav::zura {

struct OrgMembershipCert {
  static constexpr size_t kSize = 156;
  std::array<uint8_t, kSize> bytes{};

  [[nodiscard]] std::string to_hex() const { return base::hex::encode(bytes); }
  // Either hex case; a hex fault or a length other than 156 bytes is an
  // error with the text the JSON reader reports.
  [[nodiscard]] static base::Result<OrgMembershipCert, std::string> from_hex(std::string_view text) {
    auto decoded = base::hex::decode(text);
    if (!decoded) return base::fail(decoded.error().to_string());
    if (decoded->size() != kSize) return base::fail(std::string("owner_cert must be 156 bytes"));
    OrgMembershipCert c;
    std::copy(decoded->begin(), decoded->end(), c.bytes.begin());
    return c;
  }
  friend bool operator==(const OrgMembershipCert&, const OrgMembershipCert&) = default;
};

}  // namespace zav::zura
