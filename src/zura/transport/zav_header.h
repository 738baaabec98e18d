// The 68-byte packet header and the limits of a packet, shared by the
// builders and the parser. Every field is little-endian at a fixed offset.
//
//   0..1 magic 0x5A41   2 version 1   3 flags   4..7 reserved (0)
//   8..9 subprotocol_id   10..11 channel_hint
//   12..15 nonce prefix   16..23 nonce counter
//   24..31 session_id   32..39 stream_id   40..47 sequence   48..55 origin_hash
//   56..63 reserved_tail (0)   64..65 payload_len   66..67 event_count
//
// The 56-byte associated data is the header without bytes 12..23, with
// byte 6 forced to 0: byte 6 is the one header byte outside authentication,
// and bytes 12..23 are covered only through the nonce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zav::zura {

inline constexpr size_t kHeaderSize = 68;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kAadSize = 56;
inline constexpr size_t kNonceSize = 12;

inline constexpr uint16_t kMagic = 0x5A41;
inline constexpr uint8_t kVersion = 1;

inline constexpr uint8_t FLAG_RELIABLE = 0x01;
inline constexpr uint8_t FLAG_HANDSHAKE = 0x10;
inline constexpr uint8_t FLAG_HEARTBEAT = 0x20;

inline constexpr uint16_t MAX_EVENTS_PER_PACKET = 2027;
inline constexpr size_t kFrameLenSize = 4;
inline constexpr size_t kMaxPayload = MAX_EVENTS_PER_PACKET * kFrameLenSize;
inline constexpr size_t kMaxPacket = kHeaderSize + kMaxPayload + kTagSize;
static_assert(kMaxPayload == 8108);
static_assert(kMaxPacket == 8192);

namespace header_offset {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kVersion = 2;
inline constexpr size_t kFlags = 3;
inline constexpr size_t kReserved = 4;
inline constexpr size_t kUnauthenticated = 6;
inline constexpr size_t kSubprotocol = 8;
inline constexpr size_t kChannelHint = 10;
inline constexpr size_t kNoncePrefix = 12;
inline constexpr size_t kNonceCounter = 16;
inline constexpr size_t kSessionId = 24;
inline constexpr size_t kStreamId = 32;
inline constexpr size_t kSequence = 40;
inline constexpr size_t kOriginHash = 48;
inline constexpr size_t kReservedTail = 56;
inline constexpr size_t kPayloadLen = 64;
inline constexpr size_t kEventCount = 66;
static_assert(kEventCount + 2 == kHeaderSize);
static_assert(kNonceCounter + 8 - kNoncePrefix == kNonceSize);
static_assert(kHeaderSize - kNonceSize == kAadSize);
}  // namespace header_offset

using Aad = std::array<uint8_t, kAadSize>;

// Every header field as it stands in a datagram. Plain value type.
struct ZavHeader {
  uint16_t magic = kMagic;
  uint8_t version = kVersion;
  uint8_t flags = 0;
  std::array<uint8_t, 4> reserved{};
  uint16_t subprotocol_id = 0;
  uint16_t channel_hint = 0;
  uint32_t nonce_prefix = 0;
  uint64_t nonce_counter = 0;
  uint64_t session_id = 0;
  uint64_t stream_id = 0;
  uint64_t sequence = 0;
  uint64_t origin_hash = 0;
  uint64_t reserved_tail = 0;
  uint16_t payload_len = 0;
  uint16_t event_count = 0;

  // Reads the fields from the first 68 bytes; the caller guarantees them.
  [[nodiscard]] static ZavHeader read(const uint8_t* p) noexcept;
  void write(uint8_t* p) const noexcept;

  // The associated data a packet with this header is sealed and opened with.
  [[nodiscard]] Aad aad() const noexcept;

  friend bool operator==(const ZavHeader&, const ZavHeader&) = default;
};

// The associated data of a raw 68-byte header image.
[[nodiscard]] Aad aad_of(std::span<const uint8_t, kHeaderSize> header) noexcept;

}  // namespace zav::zura
