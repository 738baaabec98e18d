// Stream acknowledgement ranges: the sequence numbers a receiver holds above
// its cumulative acknowledgement, carried as one event of subprotocol 0x0B03.
//
//   0..7 stream_id   8..15 ack_seq   then per range k, from byte 16 + 16k:
//   start u64, end u64 (all little-endian, no padding)
//
// A range (start, end) is the half-open interval start <= s < end. Senders
// list at most 16 ranges, highest first; a receiver takes a message only when
// it is 32 to 272 bytes long, a whole number of ranges, and every range is
// non-empty, above ack_seq and strictly below the one before it without
// touching it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace zav::zura {

inline constexpr uint16_t kSubprotocolStreamAckRanges = 0x0B03;
inline constexpr size_t kAckRangesHeaderSize = 16;
inline constexpr size_t kAckRangeSize = 16;
inline constexpr size_t kMaxAckRangesSent = 16;
inline constexpr size_t kAckRangesMinSize = kAckRangesHeaderSize + kAckRangeSize;
inline constexpr size_t kAckRangesMaxSize =
    kAckRangesHeaderSize + kMaxAckRangesSent * kAckRangeSize;
static_assert(kAckRangesMinSize == 32);
static_assert(kAckRangesMaxSize == 272);

// Immutable value type.
struct SeqRange {
  uint64_t start = 0;
  uint64_t end = 0;

  [[nodiscard]] bool contains(uint64_t s) const noexcept { return start <= s && s < end; }
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
};

// Immutable value type.
struct StreamAckRanges {
  std::vector<SeqRange> ranges;
  uint64_t stream_id = 0;
  uint64_t ack_seq = 0;

  // 16 + 16 bytes per range, in list order.
  [[nodiscard]] base::Bytes encode() const;

  // The message, or nothing when it breaks any of the receiver's rules.
  [[nodiscard]] static std::optional<StreamAckRanges> decode(std::span<const uint8_t> bytes);

  friend bool operator==(const StreamAckRanges&, const StreamAckRanges&) = default;
};

}  // namespace zav::zura
