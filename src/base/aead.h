// ChaCha20-Poly1305 (IETF, 96-bit nonce) and XChaCha20-Poly1305 (192-bit
// nonce) with associated data. The in-place forms keep the 16-byte tag
// apart from the text; the allocating forms append it. A failed open
// reports AuthenticationFailed and leaves no plaintext behind: the buffer is
// zeroed.
//
// A (key, nonce) pair must never seal two different messages; callers own
// nonce uniqueness. All functions are safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/crypto_error.h"

namespace zav::base {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kChaCha20Poly1305NonceSize = 12;
inline constexpr std::size_t kXChaCha20Poly1305NonceSize = 24;

using AeadKeySpan = std::span<const uint8_t, kAeadKeySize>;
using AeadTag = std::array<uint8_t, kAeadTagSize>;

// ChaCha20-Poly1305, IETF form.
[[nodiscard]] AeadTag chacha20poly1305_seal_in_place(
    AeadKeySpan key, std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<uint8_t> buffer) noexcept;
[[nodiscard]] Result<void, CryptoError> chacha20poly1305_open_in_place(
    AeadKeySpan key, std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<uint8_t> buffer,
    std::span<const uint8_t, kAeadTagSize> tag) noexcept;
// Ciphertext followed by the tag.
[[nodiscard]] std::vector<uint8_t> chacha20poly1305_seal(
    AeadKeySpan key, std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
// `sealed` is ciphertext followed by the tag.
[[nodiscard]] Result<std::vector<uint8_t>, CryptoError> chacha20poly1305_open(
    AeadKeySpan key, std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

// XChaCha20-Poly1305: the long nonce may be drawn at random.
[[nodiscard]] AeadTag xchacha20poly1305_seal_in_place(
    AeadKeySpan key, std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<uint8_t> buffer) noexcept;
[[nodiscard]] Result<void, CryptoError> xchacha20poly1305_open_in_place(
    AeadKeySpan key, std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<uint8_t> buffer,
    std::span<const uint8_t, kAeadTagSize> tag) noexcept;
[[nodiscard]] std::vector<uint8_t> xchacha20poly1305_seal(
    AeadKeySpan key, std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
[[nodiscard]] Result<std::vector<uint8_t>, CryptoError> xchacha20poly1305_open(
    AeadKeySpan key, std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

}  // namespace zav::base
