// Noise protocol framework engine for the NK family over X25519,
// ChaCha20-Poly1305 and BLAKE2s: patterns NK, NKpsk0 and NKpsk2.
//
//   NK:      <- s   ...   -> e, es        <- e, ee
//   NKpsk0:  <- s   ...   -> psk, e, es   <- e, ee
//   NKpsk2:  <- s   ...   -> e, es        <- e, ee, psk
//
// HASH is BLAKE2s-256, HMAC and HKDF are the framework's (64-byte block), and
// in a psk pattern every `e` token also mixes the ephemeral public key into
// the chaining key. The cipher nonce is 4 zero bytes then the u64 LE counter.
// Messages are at most 65535 bytes. Error texts are the engine's own.
//
// Not thread-safe: one task drives a handshake. Secrets (keys, chaining key,
// DH results) are wiped when no longer needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secure.h"

namespace zav::zura::detail {

inline constexpr size_t kNoiseMaxMessage = 65535;
inline constexpr size_t kNoiseKeyLen = 32;
inline constexpr size_t kNoiseHashLen = 32;
inline constexpr size_t kNoiseTagLen = 16;

using NoiseKey = base::SecretBytes<32>;
using NoiseHash = std::array<uint8_t, 32>;
using NoiseResult = base::Result<void, std::string>;

enum class NoisePattern : uint8_t { NK, NKpsk0, NKpsk2 };

// "Noise_<pattern>_25519_ChaChaPoly_BLAKE2s".
[[nodiscard]] std::string noise_protocol_name(NoisePattern p);

// HMAC-BLAKE2s over the concatenation of `parts`.
[[nodiscard]] NoiseHash hmac_blake2s(std::span<const uint8_t> key,
                                     std::span<const std::span<const uint8_t>> parts);
// HKDF(chaining_key, ikm) with `out.size()` (1 to 3) outputs.
void noise_hkdf(std::span<const uint8_t, 32> chaining_key, std::span<const uint8_t> ikm,
                std::span<NoiseKey> out);

// A key and a nonce counter; without a key it passes bytes through.
class NoiseCipherState {
 public:
  void initialize_key(std::span<const uint8_t, 32> k) noexcept;
  [[nodiscard]] bool has_key() const noexcept { return has_key_; }
  [[nodiscard]] uint64_t nonce() const noexcept { return n_; }

  // Appends the ciphertext (plus tag when keyed) to `out`.
  [[nodiscard]] NoiseResult encrypt_with_ad(std::span<const uint8_t> ad,
                                            std::span<const uint8_t> plaintext,
                                            std::vector<uint8_t>& out);
  // Appends the plaintext to `out`; on failure `out` is as it was.
  [[nodiscard]] NoiseResult decrypt_with_ad(std::span<const uint8_t> ad,
                                            std::span<const uint8_t> ciphertext,
                                            std::vector<uint8_t>& out);

 private:
  NoiseKey k_;
  bool has_key_ = false;
  uint64_t n_ = 0;
};

class NoiseHandshakeState {
 public:
  // `local_static` (responder) is the static private key; `remote_static`
  // (initiator) the responder's public key; `psk` is required exactly for
  // the psk patterns.
  [[nodiscard]] static base::Result<NoiseHandshakeState, std::string> create(
      NoisePattern pattern, bool initiator, std::span<const uint8_t> prologue,
      const NoiseKey* local_static, const NoiseHash* remote_static, const NoiseKey* psk);

  // Uses `private_key` as this side's ephemeral key instead of a fresh one.
  // For test vectors only; call before this side's `e` token.
  void set_ephemeral(std::span<const uint8_t, 32> private_key);

  // Appends the next message carrying `payload` to `out`.
  [[nodiscard]] NoiseResult write_message(std::span<const uint8_t> payload,
                                          std::vector<uint8_t>& out);
  // Appends the payload of `message` to `out`.
  [[nodiscard]] NoiseResult read_message(std::span<const uint8_t> message,
                                         std::vector<uint8_t>& out);

  [[nodiscard]] bool is_initiator() const noexcept { return initiator_; }
  [[nodiscard]] bool is_finished() const noexcept { return msg_index_ == 2 && !failed_; }
  [[nodiscard]] const NoiseHash& handshake_hash() const noexcept { return h_; }
  // Secret: it has absorbed every DH result and the PSK.
  [[nodiscard]] const NoiseKey& chaining_key() const noexcept { return ck_; }
  [[nodiscard]] std::optional<NoiseHash> remote_static() const;

  // The two transport cipher states (initiator's send first). Only once
  // finished.
  [[nodiscard]] base::Result<std::pair<NoiseCipherState, NoiseCipherState>, std::string> split()
      const;

 private:
  enum class Token : uint8_t { E, Es, Ee, Psk };

  NoiseHandshakeState() = default;
  [[nodiscard]] std::span<const Token> tokens(size_t msg) const;
  void mix_hash(std::span<const uint8_t> data);
  void mix_key(std::span<const uint8_t> ikm);
  void mix_key_and_hash(std::span<const uint8_t> ikm);
  [[nodiscard]] NoiseResult mix_dh(const NoiseKey& priv, const NoiseHash& pub);
  [[nodiscard]] NoiseResult mix_shared_token(Token t);
  [[nodiscard]] NoiseResult encrypt_and_hash(std::span<const uint8_t> pt,
                                             std::vector<uint8_t>& out);
  [[nodiscard]] NoiseResult decrypt_and_hash(std::span<const uint8_t> ct,
                                             std::vector<uint8_t>& out);
  [[nodiscard]] NoiseResult check_turn(bool writing) const;
  void generate_ephemeral();

  NoisePattern pattern_ = NoisePattern::NK;
  bool initiator_ = false;
  bool psk_mode_ = false;
  bool failed_ = false;
  size_t msg_index_ = 0;
  NoiseHash h_{};
  NoiseKey ck_;
  NoiseCipherState cs_;
  NoiseKey s_;         // responder: static private key
  NoiseHash s_pub_{};  // responder: static public key
  bool has_e_ = false;
  NoiseKey e_;
  NoiseHash e_pub_{};
  bool has_rs_ = false;
  NoiseHash rs_{};
  NoiseHash re_{};
  NoiseKey psk_;
};

}  // namespace zav::zura::detail
