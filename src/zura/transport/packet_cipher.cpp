#include "zura/transport/packet_cipher.h"

#include <cstring>

#include "base/aead.h"
#include "base/byte_io.h"
#include "base/secure.h"

namespace zav::zura {

PacketKey::PacketKey(std::span<const uint8_t, 32> bytes) noexcept {
  std::memcpy(bytes_.data(), bytes.data(), 32);
}

PacketKey::~PacketKey() { base::secure_zero(bytes_); }

std::unique_ptr<PacketKey> packet_key(std::span<const uint8_t, 32> key) {
  return std::make_unique<PacketKey>(key);
}

PacketCipher::PacketCipher(std::span<const uint8_t, 32> key, uint64_t session_id,
                           SharedCounter counter)
    : key_(packet_key(key)),
      tx_counter_(std::move(counter)),
      nonce_prefix_(nonce_prefix_of(session_id)) {}

void PacketCipher::rebind(std::span<const uint8_t, 32> key, uint64_t session_id,
                          SharedCounter counter) {
  key_ = packet_key(key);
  tx_counter_ = std::move(counter);
  nonce_prefix_ = nonce_prefix_of(session_id);
  std::lock_guard lock(replay_mu_);
  replay_ = ReplayWindow{};
}

void PacketCipher::nonce(uint64_t counter, uint8_t out[kNonceSize]) const noexcept {
  base::store_le(out, nonce_prefix_);
  base::store_le(out + 4, counter);
}

base::Result<uint64_t, base::CryptoError> PacketCipher::seal_in_place(const Aad& aad,
                                                                std::vector<uint8_t>& buffer,
                                                                size_t offset) {
  if (offset > buffer.size()) return base::fail(base::CryptoError::encryption("encryption failed"));
  const uint64_t counter = tx_counter_->fetch_add(1, std::memory_order_relaxed);
  uint8_t n[kNonceSize];
  nonce(counter, n);
  const size_t len = buffer.size() - offset;
  base::AeadTag tag = base::chacha20poly1305_seal_in_place(
      std::span<const uint8_t, 32>(key_->data(), 32), n, aad,
      std::span(buffer.data() + offset, len));
  buffer.insert(buffer.end(), tag.begin(), tag.end());
  return counter;
}

bool PacketCipher::open(uint64_t counter, const Aad& aad, uint8_t* text, size_t ct_len)
    const noexcept {
  uint8_t n[kNonceSize];
  nonce(counter, n);
  return base::chacha20poly1305_open_in_place(
             std::span<const uint8_t, 32>(key_->data(), 32), n, aad, std::span(text, ct_len),
             std::span<const uint8_t, kTagSize>(text + ct_len, kTagSize))
      .has_value();
}

base::Result<base::Bytes, base::CryptoError> PacketCipher::decrypt_to_bytes(
    uint64_t counter, const Aad& aad, const base::Bytes& payload) const {
  if (payload.size() < kTagSize) return base::fail(base::CryptoError::decryption("buffer too small"));
  const size_t ct_len = payload.size() - kTagSize;
  std::vector<uint8_t> out(payload.begin(), payload.end());
  if (!open(counter, aad, out.data(), ct_len))
    return base::fail(base::CryptoError::decryption("decryption failed"));
  out.resize(ct_len);
  return base::Bytes(std::move(out));
}

base::Result<base::Bytes, base::CryptoError> PacketCipher::decrypt_to_bytes(
    uint64_t counter, const Aad& aad, base::BytesMut&& payload) const {
  if (payload.size() < kTagSize) return base::fail(base::CryptoError::decryption("buffer too small"));
  const size_t ct_len = payload.size() - kTagSize;
  if (!open(counter, aad, payload.data(), ct_len))
    return base::fail(base::CryptoError::decryption("decryption failed"));
  payload.buffer().resize(ct_len);
  return std::move(payload).freeze();
}

base::Result<base::Bytes, PacketRefusal> PacketCipher::open_fresh(uint64_t counter, const Aad& aad,
                                                                  const base::Bytes& payload) {
  auto plain = decrypt_to_bytes(counter, aad, payload);
  if (!plain) return base::fail(PacketRefusal::Unauthentic);
  if (!commit(counter)) return base::fail(PacketRefusal::Replayed);
  return std::move(*plain);
}

bool PacketCipher::commit(uint64_t counter) {
  std::lock_guard lock(replay_mu_);
  return replay_.commit(counter);
}

}  // namespace zav::zura
