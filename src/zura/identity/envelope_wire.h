// Byte layout of the identity envelope, 209 bytes:
//
//   0 version 0x01   1 target_pub (32)   33 ephemeral_pub (32)
//   65 sealed_seed (32 ciphertext + 16 tag)   113 signer_pub (32)
//   145 attestation (64)
//
// Key = keyed BLAKE2s-256 (key "zav-identity-envelope") of the X25519
// shared secret; nonce = the first 24 bytes of keyed BLAKE2s-256 (key
// "zav-identity-nonce") of ephemeral_pub || target_pub; XChaCha20-Poly1305
// with the caller's 32-byte binding as associated data. The attestation is
// the entity's signature over target_pub || binding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zav::zura::envelope_wire {

inline constexpr uint8_t kVersion = 0x01;

inline constexpr size_t kVersionOffset = 0;
inline constexpr size_t kTargetPub = 1;
inline constexpr size_t kEphemeralPub = 33;
inline constexpr size_t kSealedSeed = 65;
inline constexpr size_t kSignerPub = 113;
inline constexpr size_t kAttestation = 145;
inline constexpr size_t kSize = 209;

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealedSeedSize = kSeedSize + kTagSize;
inline constexpr size_t kBindingSize = 32;
inline constexpr size_t kNonceSize = 24;

static_assert(kTargetPub == kVersionOffset + 1 && kEphemeralPub == kTargetPub + 32);
static_assert(kSealedSeed == kEphemeralPub + 32 && kSignerPub == kSealedSeed + kSealedSeedSize);
static_assert(kAttestation == kSignerPub + 32 && kSize == kAttestation + 64 && kSize == 209);

inline constexpr std::string_view kKeyLabel = "zav-identity-envelope";
inline constexpr std::string_view kNonceLabel = "zav-identity-nonce";
static_assert(kKeyLabel.size() == 21 && kNonceLabel.size() == 18);

}  // namespace zav::zura::envelope_wire
