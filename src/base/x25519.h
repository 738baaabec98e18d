// X25519 key agreement (RFC 7748). Secrets are clamped by the function, so
// any 32 bytes are a valid secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto_error.h"
#include "base/secure.h"

namespace zav::base {

inline constexpr std::size_t kX25519KeySize = 32;
using X25519PublicKey = std::array<uint8_t, kX25519KeySize>;

[[nodiscard]] X25519PublicKey x25519_public_key(
    std::span<const uint8_t, kX25519KeySize> secret) noexcept;

// The shared secret of `secret` and the peer's public key. A low-order peer
// key gives the all-zero value, which is refused (ZeroSharedSecret): it
// would let the peer fix the secret without knowing ours.
[[nodiscard]] Result<SecretBytes<kX25519KeySize>, CryptoError> x25519(
    std::span<const uint8_t, kX25519KeySize> secret,
    std::span<const uint8_t, kX25519KeySize> peer_public) noexcept;

}  // namespace zav::base
