// The per-direction packet cipher: ChaCha20-Poly1305 (RFC 8439) under a
// packet key, a shared send counter and the receive side's replay window.
//
// Nonce: the u32 LE prefix folded from the session id, then the counter as
// u64 LE. Associated data: the 56 bytes of `aad_of` (zav_header.h).
//
// Receive order on every path: `open_fresh` opens the payload and only on
// success commits the counter to the replay window, so a packet that fails
// to open never changes the window. The window is reached through it alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/crypto_error.h"
#include "zura/transport/replay_window.h"
#include "zura/transport/zav_header.h"

namespace zav::zura {

// The send counter every builder of one session draws from.
using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;
[[nodiscard]] inline SharedCounter new_shared_counter() {
  return std::make_shared<std::atomic<uint64_t>>(0);
}

// (session_id >> 32) XOR (session_id & 0xffffffff).
[[nodiscard]] constexpr uint32_t nonce_prefix_of(uint64_t session_id) noexcept {
  return static_cast<uint32_t>(session_id >> 32) ^ static_cast<uint32_t>(session_id);
}

// The key of one cipher; wiped when destroyed. Not thread-safe to change,
// safe for concurrent reads.
class PacketKey {
 public:
  PacketKey() = default;
  explicit PacketKey(std::span<const uint8_t, 32> bytes) noexcept;
  PacketKey(const PacketKey&) = delete;
  PacketKey& operator=(const PacketKey&) = delete;
  ~PacketKey();

  [[nodiscard]] const uint8_t* data() const noexcept { return bytes_.data(); }

 private:
  std::array<uint8_t, 32> bytes_{};
};

// Why a received packet is not delivered.
enum class PacketRefusal : uint8_t {
  NotData,       // a handshake or heartbeat packet where data was expected
  Length,        // the payload section is not payload_len + 16 bytes
  OtherSession,  // the header names another session
  Unauthentic,   // the payload does not open under the receive key
  Replayed,      // it opened, but its counter was seen before or is too old
};

// The key object a cipher is made from; never fails.
[[nodiscard]] std::unique_ptr<PacketKey> packet_key(std::span<const uint8_t, 32> key);

// Sealing and opening are safe for concurrent use (the key is immutable and
// the counter atomic); `commit` takes the window's own lock. `rebind` is not:
// only the pool calls it on a builder no other thread holds.
class PacketCipher {
 public:
  PacketCipher(std::span<const uint8_t, 32> key, uint64_t session_id, SharedCounter counter);
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  // Draws the next counter, seals `buffer[offset..end)` in place and appends
  // the 16-byte tag; returns the counter it used.
  [[nodiscard]] base::Result<uint64_t, base::CryptoError> seal_in_place(const Aad& aad,
                                                                  std::vector<uint8_t>& buffer,
                                                                  size_t offset);

  // Opens ciphertext-and-tag sealed with `counter`. A shared buffer is opened
  // into a new one and left as it was; an exclusively owned one is opened in
  // place. The plaintext is returned without the tag. The window is not
  // touched.
  [[nodiscard]] base::Result<base::Bytes, base::CryptoError> decrypt_to_bytes(
      uint64_t counter, const Aad& aad, const base::Bytes& payload) const;
  [[nodiscard]] base::Result<base::Bytes, base::CryptoError> decrypt_to_bytes(
      uint64_t counter, const Aad& aad, base::BytesMut&& payload) const;

  // Opens like `decrypt_to_bytes` and then, only because it opened, records
  // `counter` in the replay window under the window's lock: Unauthentic
  // leaves the window as it was, Replayed refuses a counter seen before.
  [[nodiscard]] base::Result<base::Bytes, PacketRefusal> open_fresh(uint64_t counter, const Aad& aad,
                                                                    const base::Bytes& payload);

  // New key, counter and session; an empty window.
  void rebind(std::span<const uint8_t, 32> key, uint64_t session_id, SharedCounter counter);

  [[nodiscard]] uint32_t nonce_prefix() const noexcept { return nonce_prefix_; }
  [[nodiscard]] const SharedCounter& tx_counter() const noexcept { return tx_counter_; }

 private:
  void nonce(uint64_t counter, uint8_t out[kNonceSize]) const noexcept;
  [[nodiscard]] bool commit(uint64_t counter);
  // Opens `text[0..ct_len)` in place against the tag that follows it.
  [[nodiscard]] bool open(uint64_t counter, const Aad& aad, uint8_t* text, size_t ct_len)
      const noexcept;

  std::unique_ptr<PacketKey> key_;
  SharedCounter tx_counter_;
  std::mutex replay_mu_;
  ReplayWindow replay_;
  uint32_t nonce_prefix_ = 0;
};

}  // namespace zav::zura
