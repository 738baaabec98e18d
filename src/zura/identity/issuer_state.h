// The persistent form of an issuing identity, 37 bytes:
//   0 version 0x01   1..32 the keypair's seed   33..36 issuer_generation u32 LE
// The record holds the raw seed: whoever writes it keeps it owner-only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/secure.h"
#include "zura/identity/entity_keypair.h"

namespace zav::zura {

inline constexpr size_t kIssuerStateSize = 37;
inline constexpr uint8_t kIssuerStateVersion = 0x01;
static_assert(kIssuerStateSize == 1 + 32 + 4);

enum class IdentityStateErrorKind : uint8_t {
  InvalidStateLength,
  UnsupportedStateVersion,
  GenerationWentBackwards,
  GenerationExhausted,
};

// Immutable value type.
struct IdentityStateError {
  IdentityStateErrorKind kind{};
  size_t length_found = 0;     // InvalidStateLength
  uint8_t version_found = 0;   // UnsupportedStateVersion
  uint32_t current = 0;        // GenerationWentBackwards
  uint32_t requested = 0;      // GenerationWentBackwards

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const IdentityStateError&, const IdentityStateError&) = default;
};

// Full keypairs only: a public-only one yields EntityError::PublicOnly.
[[nodiscard]] base::Result<base::SecretBytes<kIssuerStateSize>, EntityError> to_state_bytes(
    const EntityKeypair& keypair, uint32_t generation);

[[nodiscard]] base::Result<std::pair<EntityKeypair, uint32_t>, IdentityStateError>
from_state_bytes(std::span<const uint8_t> bytes);

// The generation a rotated issuer moves to: never backwards, `next` equal to
// `current` accepted (a persisted generation re-applied after a restart).
[[nodiscard]] base::Result<uint32_t, IdentityStateError> at_generation(uint32_t current,
                                                                       uint64_t next);

}  // namespace zav::zura
