// Org ids and membership certificates: the fixed 156-byte org-signed
// document that admits an entity as a member of an org for a window and at
// a member generation that revocation floors compare against.
//
// Value types; share them only as immutable values.
#pragma once

#include <array>
#include <optional>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "zura/identity/entity_id.h"
#include "zura/org/org_error.h"

namespace zav::base::json {
class Reader;
class Writer;
}  // namespace zav::base::json

namespace zav::zura::org {

using Bytes32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

struct OrgId {
  Bytes32 bytes{};

  // Decompresses the key, then strict Ed25519: InvalidOrgPublicKey or
  // InvalidSignature.
  [[nodiscard]] base::Result<void, OrgError> verify(std::span<const uint8_t> message,
                                                    std::span<const uint8_t, 64> signature) const;
  // 64 lower-case hex digits.
  [[nodiscard]] std::string to_string() const;
  // "OrgId(" + first 8 bytes in hex + "...)".
  [[nodiscard]] std::string debug_string() const;
  // Hex of either case: the hex decoder's text, or "org_id must be 32 bytes".
  [[nodiscard]] static base::Result<OrgId, std::string> from_hex(std::string_view text);
  [[nodiscard]] static base::Result<OrgId, base::JsonError> read_json(base::json::Reader& r);

  friend auto operator<=>(const OrgId&, const OrgId&) = default;
};

inline constexpr std::string_view kOrgCertTag = "zav-org-cert-v1";

struct OrgMembershipCert {
  static constexpr size_t kSize = 156;
  static constexpr size_t kSigningInputSize = 107;

  OrgId org_id;
  EntityId member;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint32_t member_generation = 0;
  uint64_t nonce = 0;
  Signature64 signature{};

  [[nodiscard]] std::array<uint8_t, kSize> to_bytes() const;
  // Any 156 bytes decode; another length is InvalidWireFormat.
  [[nodiscard]] static base::Result<OrgMembershipCert, OrgError> from_bytes(std::span<const uint8_t> bytes);
  [[nodiscard]] std::array<uint8_t, kSigningInputSize> signing_input() const;
  // Skew, window shape, key, signature, then the window at `now`.
  [[nodiscard]] base::Result<void, OrgError> is_valid_at_with_skew(uint64_t now, uint64_t skew) const;

  // 312 lower-case hex digits of the binary form.
  [[nodiscard]] std::string to_hex() const;
  // The hex decoder's text, or "invalid wire format" for another length.
  [[nodiscard]] static base::Result<OrgMembershipCert, std::string> from_hex(std::string_view text);
  // JSON: the hex string, or null for an absent optional certificate.
  [[nodiscard]] static base::Result<OrgMembershipCert, base::JsonError> read_json(base::json::Reader& r);
  [[nodiscard]] static base::Result<std::optional<OrgMembershipCert>, base::JsonError> read_json_optional(
      base::json::Reader& r);
  static void write_json_optional(base::json::Writer& w, const std::optional<OrgMembershipCert>& cert);
  // The compact encoding: a byte string of exactly 156 bytes (9C 01 first).
  void write_compact(std::vector<uint8_t>& out) const;

  friend bool operator==(const OrgMembershipCert&, const OrgMembershipCert&) = default;
};

// Unix seconds; 0 when the clock reads before the epoch.
[[nodiscard]] uint64_t current_timestamp() noexcept;

// Shared little-endian helpers of the fixed document layouts.
namespace detail {
inline void put_u64le(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u32le(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get_u64le(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint32_t get_u32le(const uint8_t* p) noexcept {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace detail

}  // namespace zav::zura::org
