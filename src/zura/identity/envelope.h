// The identity envelope: an entity's seed sealed to one node's X25519 key
// with a one-time ephemeral key, plus the entity's signature that it
// consents to this hand-over. Both the seal and the signature cover a
// 32-byte binding chosen by the caller (a migrating daemon's snapshot
// link), so an envelope opens only for the target it names and only with
// the binding it was made for. Byte layout in envelope_wire.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/ed25519.h"
#include "base/error.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/envelope_wire.h"

namespace zav::zura {

class EntityKeypair;

enum class EnvelopeErrorKind : uint8_t {
  AttestationInvalid,  // a bad attestation, or a seed not of signer_pub
  SealOpenFailed,      // wrong target secret, or a tampered seal, binding or ephemeral key
  OriginMismatch,      // reported by the migration target, not by open
  InvalidSignerKey,    // not the expected entity, or not a curve point
  SourcePublicOnly,
  UnknownVersion,
  // The target key is of low order: the shared secret, hence the key that
  // seals the seed, would be known to everyone.
  WeakTargetKey,
};

// Immutable value type.
struct EnvelopeError {
  EnvelopeErrorKind kind{};
  uint8_t found = 0;     // UnknownVersion
  uint8_t expected = 0;  // UnknownVersion

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// Immutable value type.
class IdentityEnvelope {
 public:
  using Binding = std::span<const uint8_t, envelope_wire::kBindingSize>;
  using Bytes = std::array<uint8_t, envelope_wire::kSize>;

  // Seals `source`'s seed to `target_pub` under `binding`. A public-only
  // source is refused (SourcePublicOnly), and so is a low-order target key
  // (WeakTargetKey). A failing random source ends the process.
  [[nodiscard]] static base::Result<IdentityEnvelope, EnvelopeError> create(
      const EntityKeypair& source, std::span<const uint8_t, 32> target_pub, Binding binding);

  // The full keypair sealed in `envelope`, once the signer is
  // `expected_signer`, its attestation over target_pub || binding holds,
  // the envelope was sealed to `target_secret`'s public key and the seal
  // opens under `binding` to the signer's own seed.
  [[nodiscard]] static base::Result<EntityKeypair, EnvelopeError> open(
      const IdentityEnvelope& envelope, std::span<const uint8_t, 32> target_secret,
      Binding binding, const EntityId& expected_signer);

  // Any version byte but 0x01 is UnknownVersion; nothing else is checked.
  [[nodiscard]] static base::Result<IdentityEnvelope, EnvelopeError> from_bytes(
      std::span<const uint8_t, envelope_wire::kSize> bytes);
  [[nodiscard]] Bytes to_bytes() const noexcept;

  [[nodiscard]] const std::array<uint8_t, 32>& target_pub() const noexcept { return target_pub_; }
  [[nodiscard]] const std::array<uint8_t, 32>& ephemeral_pub() const noexcept {
    return ephemeral_pub_;
  }
  [[nodiscard]] const std::array<uint8_t, envelope_wire::kSealedSeedSize>& sealed_seed()
      const noexcept {
    return sealed_seed_;
  }
  [[nodiscard]] const EntityId& signer_pub() const noexcept { return signer_pub_; }
  [[nodiscard]] const base::Ed25519Signature& attestation() const noexcept { return attestation_; }

  friend bool operator==(const IdentityEnvelope&, const IdentityEnvelope&) = default;

 private:
  IdentityEnvelope() = default;

  std::array<uint8_t, 32> target_pub_{};
  std::array<uint8_t, 32> ephemeral_pub_{};
  std::array<uint8_t, envelope_wire::kSealedSeedSize> sealed_seed_{};
  EntityId signer_pub_;
  base::Ed25519Signature attestation_{};
};

}  // namespace zav::zura
