// Ed25519 signing (pure, RFC 8032) and strict verification.
//
// Verification is strict: S must be canonical, neither the key A nor R may
// be a point of small order, and the check is the equation without the
// cofactor, compared against the bytes of R. Its outcome tells a key that is
// not a curve point apart from every other failure, since callers report the
// two differently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/secure.h"

namespace zav::base {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

enum class VerifyOutcome {
  Valid,
  // The public key does not decode to a curve point.
  KeyInvalid,
  // Everything else: bad S, R or equation, or a small-order key.
  SignatureInvalid,
};

// A signing key made from a 32-byte seed (the secret): SHA-512 of the seed,
// clamped, gives the scalar; the public key is its multiple of the base
// point. Holds the seed and the public key; the seed is wiped on
// destruction. Immutable after construction; safe for concurrent use.
class Ed25519Keypair {
 public:
  [[nodiscard]] static Ed25519Keypair from_seed(std::span<const uint8_t, kEd25519SeedSize> seed) noexcept;

  [[nodiscard]] const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  [[nodiscard]] std::span<const uint8_t, kEd25519SeedSize> seed() const noexcept {
    return secret_key_.span().first<kEd25519SeedSize>();
  }
  // Deterministic: the same key and message give the same signature.
  [[nodiscard]] Ed25519Signature sign(std::span<const uint8_t> message) const noexcept;

 private:
  Ed25519Keypair() = default;

  SecretBytes<64> secret_key_;  // seed, then public key: the signer's input form
  Ed25519PublicKey public_key_{};
};

[[nodiscard]] Ed25519PublicKey ed25519_public_key(
    std::span<const uint8_t, kEd25519SeedSize> seed) noexcept;

[[nodiscard]] VerifyOutcome ed25519_verify(std::span<const uint8_t, kEd25519PublicKeySize> key,
                                           std::span<const uint8_t> message,
                                           std::span<const uint8_t, kEd25519SignatureSize> signature) noexcept;

}  // namespace zav::base
