#include "base/aead.h"

#include <sodium.h>

#include "base/crypto_init.h"
#include "base/secure.h"

namespace zav::base {
namespace {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kAeadKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kAeadTagSize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kChaCha20Poly1305NonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kAeadKeySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kAeadTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kXChaCha20Poly1305NonceSize);

// The two constructions differ only in the library entry points.
struct ChaCha {
  static constexpr auto encrypt = crypto_aead_chacha20poly1305_ietf_encrypt_detached;
  static constexpr auto decrypt = crypto_aead_chacha20poly1305_ietf_decrypt_detached;
};
struct XChaCha {
  static constexpr auto encrypt = crypto_aead_xchacha20poly1305_ietf_encrypt_detached;
  static constexpr auto decrypt = crypto_aead_xchacha20poly1305_ietf_decrypt_detached;
};

template <class Cipher>
AeadTag seal_in_place(AeadKeySpan key, const uint8_t* nonce, std::span<const uint8_t> aad,
                      std::span<uint8_t> buffer) noexcept {
  crypto_init();
  AeadTag tag;
  // Cannot fail for buffers that fit in memory.
  Cipher::encrypt(buffer.data(), tag.data(), nullptr, buffer.data(), buffer.size(),
                  aad.data(), aad.size(), nullptr, nonce, key.data());
  return tag;
}

template <class Cipher>
Result<void, CryptoError> open_in_place(AeadKeySpan key, const uint8_t* nonce,
                                        std::span<const uint8_t> aad, std::span<uint8_t> buffer,
                                        const uint8_t* tag) noexcept {
  crypto_init();
  if (Cipher::decrypt(buffer.data(), nullptr, buffer.data(), buffer.size(), tag, aad.data(),
                      aad.size(), nonce, key.data()) != 0) {
    // The library checks the tag before decrypting and clears the output on
    // a mismatch; clear it here as well so that no caller ever depends on it.
    secure_zero(buffer);
    return fail(authentication_failed());
  }
  return {};
}

template <class Cipher>
std::vector<uint8_t> seal(AeadKeySpan key, const uint8_t* nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out(plaintext.size() + kAeadTagSize);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  std::span<uint8_t> text(out.data(), plaintext.size());
  AeadTag tag = seal_in_place<Cipher>(key, nonce, aad, text);
  std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(plaintext.size()));
  return out;
}

template <class Cipher>
Result<std::vector<uint8_t>, CryptoError> open(AeadKeySpan key, const uint8_t* nonce,
                                               std::span<const uint8_t> aad,
                                               std::span<const uint8_t> sealed) {
  if (sealed.size() < kAeadTagSize) return fail(ciphertext_too_short());
  std::size_t text_size = sealed.size() - kAeadTagSize;
  std::vector<uint8_t> out(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(text_size));
  if (auto r = open_in_place<Cipher>(key, nonce, aad, out, sealed.data() + text_size); !r) {
    return fail(r.error());
  }
  return out;
}

}  // namespace

AeadTag chacha20poly1305_seal_in_place(AeadKeySpan key,
                                       std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
                                       std::span<const uint8_t> aad,
                                       std::span<uint8_t> buffer) noexcept {
  return seal_in_place<ChaCha>(key, nonce.data(), aad, buffer);
}

Result<void, CryptoError> chacha20poly1305_open_in_place(
    AeadKeySpan key, std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<uint8_t> buffer,
    std::span<const uint8_t, kAeadTagSize> tag) noexcept {
  return open_in_place<ChaCha>(key, nonce.data(), aad, buffer, tag.data());
}

std::vector<uint8_t> chacha20poly1305_seal(AeadKeySpan key,
                                           std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
                                           std::span<const uint8_t> aad,
                                           std::span<const uint8_t> plaintext) {
  return seal<ChaCha>(key, nonce.data(), aad, plaintext);
}

Result<std::vector<uint8_t>, CryptoError> chacha20poly1305_open(
    AeadKeySpan key, std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  return open<ChaCha>(key, nonce.data(), aad, sealed);
}

AeadTag xchacha20poly1305_seal_in_place(
    AeadKeySpan key, std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<uint8_t> buffer) noexcept {
  return seal_in_place<XChaCha>(key, nonce.data(), aad, buffer);
}

Result<void, CryptoError> xchacha20poly1305_open_in_place(
    AeadKeySpan key, std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<uint8_t> buffer,
    std::span<const uint8_t, kAeadTagSize> tag) noexcept {
  return open_in_place<XChaCha>(key, nonce.data(), aad, buffer, tag.data());
}

std::vector<uint8_t> xchacha20poly1305_seal(
    AeadKeySpan key, std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  return seal<XChaCha>(key, nonce.data(), aad, plaintext);
}

Result<std::vector<uint8_t>, CryptoError> xchacha20poly1305_open(
    AeadKeySpan key, std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  return open<XChaCha>(key, nonce.data(), aad, sealed);
}

}  // namespace zav::base
