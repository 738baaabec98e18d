// The name of an entity: its 32-byte Ed25519 public key. Any 32 bytes form
// an id; whether they decode to a curve point shows only when a signature is
// verified with it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/ed25519.h"
#include "base/error.h"
#include "base/json_error.h"

namespace zav::base::json {
class Reader;
class Value;
}  // namespace zav::base::json

namespace zav::zura {

using base::VerifyOutcome;

// Keys of the two short ids (keyed BLAKE2s-256 of the id, first 8 bytes LE).
inline constexpr std::string_view kOriginHashLabel = "ljh-pikirw-l0";
inline constexpr std::string_view kNodeIdLabel = "rra-qiol-qf-y8";
static_assert(kOriginHashLabel.size() == 13 && kNodeIdLabel.size() == 14);

// Immutable value type; ordered bytewise.
class EntityId {
 public:
  static constexpr size_t kSize = 32;

  constexpr EntityId() = default;
  explicit EntityId(std::span<const uint8_t, kSize> bytes) noexcept;

  [[nodiscard]] const std::array<uint8_t, kSize>& bytes() const noexcept { return bytes_; }

  // Strict Ed25519: KeyInvalid when the id is not a curve point,
  // SignatureInvalid for every other failure.
  [[nodiscard]] VerifyOutcome verify(std::span<const uint8_t> message,
                                     const base::Ed25519Signature& signature) const noexcept;
  [[nodiscard]] VerifyOutcome verify_bytes(std::span<const uint8_t> message,
                                           std::span<const uint8_t, 64> signature) const noexcept;

  // Keyed BLAKE2s-256 of the id with `label` (at most 32 bytes) as key.
  [[nodiscard]] std::array<uint8_t, 32> blake2s_hash(std::string_view label) const;

  [[nodiscard]] uint64_t origin_hash() const;
  [[nodiscard]] uint64_t node_id() const;

  // Display: `hex_short`. Debug: "EntityId(" + hex_short + ")".
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;

  // JSON: 64 lowercase hex digits. Reading takes either case; a hex fault
  // is the reader's error, a length other than 32 bytes "entity_id must be
  // 32 bytes".
  [[nodiscard]] base::json::Value to_json() const;
  [[nodiscard]] static base::Result<EntityId, base::JsonError> read_json(base::json::Reader& r);
  [[nodiscard]] static base::Result<std::optional<EntityId>, base::JsonError> read_json_optional(
      base::json::Reader& r);

  friend auto operator<=>(const EntityId&, const EntityId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const EntityId& id) {
    return os << id.to_string();
  }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Bytes 0..7 as lowercase hex, then "...": 19 characters.
[[nodiscard]] std::string hex_short(const EntityId& id);

}  // namespace zav::zura

template <>
struct std::hash<zav::zura::EntityId> {
  size_t operator()(const zav::zura::EntityId& id) const noexcept {
    size_t h;
    static_assert(sizeof h <= zav::zura::EntityId::kSize);
    std::memcpy(&h, id.bytes().data(), sizeof h);
    return h;
  }
};
