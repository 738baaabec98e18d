// The session handshake, Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s: the
// initiator knows the responder's static X25519 key beforehand and has none
// of its own; a 32-byte pre-shared key is mixed in before the first message,
// and both sides supply the same prologue. Two messages: the initiator's
// (ephemeral key, payload, tag) and the responder's (ephemeral key, payload,
// tag), 48 bytes each with empty payloads, never above 65535 bytes.
//
// Session keys come from the handshake's final chaining key, which has
// absorbed both DH results and the PSK; the handshake hash is made of public
// bytes and the PSK only and gives just the session id.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/secure.h"
#include "base/crypto_error.h"
#include "zura/transport/session_keys.h"

namespace zav::zura {

namespace detail {
class NoiseHandshakeState;
}

inline constexpr size_t kNoiseMaxMessageLen = 65535;

// An X25519 keypair. Immutable after generation; safe for concurrent use.
struct StaticKeypair {
  base::SecretBytes<32> private_key;
  std::array<uint8_t, 32> public_key{};

  // From the system's random source; a failing source ends the process.
  [[nodiscard]] static StaticKeypair generate();
};

// Confined to the one task that drives it. Any error leaves it unusable.
class NoiseHandshake {
 public:
  [[nodiscard]] static base::Result<NoiseHandshake, base::CryptoError> initiator_with_prologue(
      std::span<const uint8_t, 32> psk, std::span<const uint8_t, 32> responder_static_public,
      std::span<const uint8_t> prologue);
  [[nodiscard]] static base::Result<NoiseHandshake, base::CryptoError> responder_with_prologue(
      std::span<const uint8_t, 32> psk, std::span<const uint8_t, 32> local_static_private,
      std::span<const uint8_t> prologue);

  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  ~NoiseHandshake();

  // The next handshake message, carrying `payload`.
  [[nodiscard]] base::Result<std::vector<uint8_t>, base::CryptoError> write_message(
      std::span<const uint8_t> payload);
  // The payload the peer's message carries. A message of 65536 bytes or more
  // is refused before the engine sees it.
  [[nodiscard]] base::Result<std::vector<uint8_t>, base::CryptoError> read_message(
      std::span<const uint8_t> message);

  // Consumes the handshake: after this call it holds nothing.
  [[nodiscard]] base::Result<SessionKeys, base::CryptoError> into_session_keys() &&;

  [[nodiscard]] bool is_initiator() const noexcept { return is_initiator_; }

  // Fixes this side's ephemeral private key instead of drawing a fresh one,
  // so tests can replay published vectors. Call before the first message.
  void set_ephemeral_for_test(std::span<const uint8_t, 32> private_key);

 private:
  NoiseHandshake(std::unique_ptr<detail::NoiseHandshakeState> st, bool initiator) noexcept;

  std::unique_ptr<detail::NoiseHandshakeState> state_;
  bool is_initiator_ = false;
};

}  // namespace zav::zura
