// Writes and seals packets: a 68-byte header, the events framed as u32 LE
// length plus bytes, then the 16-byte tag.
//
// The builders report no errors: more than MAX_EVENTS_PER_PACKET events, an
// event longer than u32 can describe and a failed seal are contract
// violations that end the process. The 8108-byte payload limit is the
// sender's to keep; receivers refuse larger packets.
//
// Not thread-safe: one thread at a time (a pool hands builders out).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "zura/transport/packet_cipher.h"

namespace zav::zura {

class PacketBuilder {
 public:
  // A builder with a counter of its own, session 0. Handshake packets are
  // built with one over 32 zero bytes; its key is never used.
  explicit PacketBuilder(std::span<const uint8_t, 32> key);
  // A builder of one session sharing the session's send counter.
  static std::unique_ptr<PacketBuilder> with_shared_counter(std::span<const uint8_t, 32> key,
                                                            uint64_t session_id,
                                                            uint64_t origin_hash,
                                                            SharedCounter counter);
  PacketBuilder(const PacketBuilder&) = delete;
  PacketBuilder& operator=(const PacketBuilder&) = delete;

  // A sealed data packet (subprotocol 0).
  [[nodiscard]] base::Bytes build(uint64_t stream_id, uint64_t sequence,
                                  std::span<const base::Bytes> events, uint8_t flags);
  [[nodiscard]] base::Bytes build_subprotocol(uint64_t stream_id, uint64_t sequence,
                                              std::span<const base::Bytes> events, uint8_t flags,
                                              uint16_t subprotocol_id);
  // A handshake packet: flags 0x10, bytes 4..63 zero, the message in clear.
  [[nodiscard]] base::Bytes build_handshake(std::span<const uint8_t> message);

  [[nodiscard]] PacketCipher& cipher() noexcept { return cipher_; }
  [[nodiscard]] std::vector<uint8_t>& payload_scratch() noexcept { return payload_scratch_; }
  [[nodiscard]] std::vector<uint8_t>& packet_buf() noexcept { return packet_buf_; }

  [[nodiscard]] uint64_t session_id() const noexcept { return session_id_; }
  [[nodiscard]] uint64_t origin_hash() const noexcept { return origin_hash_; }
  [[nodiscard]] uint16_t channel_hint() const noexcept { return channel_hint_; }
  void set_origin_hash(uint64_t v) noexcept { origin_hash_ = v; }
  void set_channel_hint(uint16_t v) noexcept { channel_hint_ = v; }

  // New key, counter and session id, as a pool does to a builder of another
  // session.
  void rebind(std::span<const uint8_t, 32> key, uint64_t session_id, SharedCounter counter);

 private:
  PacketBuilder(std::span<const uint8_t, 32> key, uint64_t session_id, uint64_t origin_hash,
                SharedCounter counter);
  base::Bytes build_sealed(uint64_t stream_id, uint64_t sequence,
                           std::span<const base::Bytes> events, uint8_t flags,
                           uint16_t subprotocol_id, bool subprotocol);

  std::vector<uint8_t> payload_scratch_;
  PacketCipher cipher_;
  std::vector<uint8_t> packet_buf_;
  uint64_t session_id_ = 0;
  uint64_t origin_hash_ = 0;
  uint16_t channel_hint_ = 0;
};

}  // namespace zav::zura
