// PeloxEntry: the index entry of one log record, and its 20-byte on-disk
// form (the "idx" record): seq u64, payload_offset u32, payload_len u32,
// flags u32, little-endian. Flags bits 0-27 hold the checksum, bits 28-30
// are zero, bit 31 marks the inline form, whose 8-byte payload sits in the
// offset and length fields.
//
// Immutable value type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zav::pelox {

inline constexpr size_t kIndexRecordSize = 20;
inline constexpr size_t kTimestampSize = 8;
// Bytes a record adds to the three files besides its payload.
inline constexpr uint64_t kRecordOverhead = kIndexRecordSize + kTimestampSize;
static_assert(kRecordOverhead == 28);
inline constexpr uint32_t kChecksumMask = 0x0FFFFFFF;
inline constexpr uint32_t kInlineFlag = 0x80000000;
inline constexpr size_t kInlinePayloadSize = 8;

// The low 28 bits of XXH3-64 (seed 0) of the payload.
[[nodiscard]] uint32_t payload_checksum(std::span<const uint8_t> payload) noexcept;

struct PeloxEntry {
  uint64_t seq = 0;
  uint32_t payload_offset = 0;
  uint32_t payload_len = 0;
  uint32_t flags = 0;

  [[nodiscard]] constexpr uint32_t checksum() const noexcept { return flags & kChecksumMask; }
  [[nodiscard]] constexpr bool is_inline() const noexcept { return (flags & kInlineFlag) != 0; }
  // End of the payload in the offset space (heap form).
  [[nodiscard]] constexpr uint64_t payload_end() const noexcept {
    return uint64_t{payload_offset} + payload_len;
  }

  [[nodiscard]] static constexpr PeloxEntry heap(uint64_t seq, uint32_t offset, uint32_t len,
                                                 uint32_t checksum) noexcept {
    return {seq, offset, len, checksum & kChecksumMask};
  }
  // The inline form of an 8-byte payload, with its checksum.
  [[nodiscard]] static PeloxEntry inline_payload(uint64_t seq,
                                                 std::span<const uint8_t, kInlinePayloadSize> payload) noexcept;
  // The 8 payload bytes of an inline entry: payload_offset then payload_len,
  // little-endian.
  [[nodiscard]] std::array<uint8_t, kInlinePayloadSize> inline_bytes() const noexcept;

  void encode(std::span<uint8_t, kIndexRecordSize> out) const noexcept;
  [[nodiscard]] static PeloxEntry decode(std::span<const uint8_t, kIndexRecordSize> in) noexcept;

  friend constexpr bool operator==(const PeloxEntry&, const PeloxEntry&) = default;
};

}  // namespace zav::pelox
