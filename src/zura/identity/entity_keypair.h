// An entity's Ed25519 key: full (seed, can sign) or public-only (verify
// only), one type for both so every signer also takes a verify-only
// identity. The short ids are computed once, at construction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/ed25519.h"
#include "base/error.h"
#include "zura/identity/entity_id.h"

namespace zav::zura {

enum class EntityErrorKind : uint8_t {
  PublicOnly,  // "keypair is public-only; signing is not available"
};
using EntityError = base::KindError<EntityErrorKind>;

// Immutable; safe for concurrent use. Dropping a full keypair wipes its seed.
class EntityKeypair {
 public:
  // A fresh seed from the system's random source; a failing source ends the
  // process.
  [[nodiscard]] static EntityKeypair generate();
  [[nodiscard]] static EntityKeypair from_bytes(std::span<const uint8_t, 32> seed);
  [[nodiscard]] static EntityKeypair public_only(const EntityId& id);

  // Copies the seed when present; the short ids are computed again.
  EntityKeypair(const EntityKeypair& other);
  EntityKeypair& operator=(const EntityKeypair& other);
  EntityKeypair(EntityKeypair&&) noexcept = default;
  EntityKeypair& operator=(EntityKeypair&&) noexcept = default;
  [[nodiscard]] EntityKeypair clone() const { return *this; }

  [[nodiscard]] bool is_read_only() const noexcept { return !signing_.has_value(); }
  [[nodiscard]] const EntityId& entity_id() const noexcept { return entity_id_; }
  [[nodiscard]] uint64_t origin_hash() const noexcept { return origin_hash_; }
  [[nodiscard]] uint64_t node_id() const noexcept { return node_id_; }

  // Pure Ed25519 over the bytes as given. A full keypair only: calling it on
  // a public-only one ends the process; use `try_sign` where either may come.
  [[nodiscard]] base::Ed25519Signature sign(std::span<const uint8_t> message) const;
  [[nodiscard]] base::Result<base::Ed25519Signature, EntityError> try_sign(
      std::span<const uint8_t> message) const;

  // The seed, with the contract of `sign` and `try_sign`.
  [[nodiscard]] base::SecretBytes<32> secret_bytes() const;
  [[nodiscard]] base::Result<base::SecretBytes<32>, EntityError> try_secret_bytes() const;

 private:
  EntityKeypair(std::optional<base::Ed25519Keypair> signing, const EntityId& id);

  std::optional<base::Ed25519Keypair> signing_;
  EntityId entity_id_;
  uint64_t origin_hash_ = 0;
  uint64_t node_id_ = 0;
};

}  // namespace zav::zura
