// PeloxError: the error of every operation on log files and of the log
// manager. A plain value: nothing in the log reports it other than by
// returning it; callers render it with `to_string`.
#pragma once

#include <cstdint>
#include <string>

namespace zav::base {
struct FsError;
}

namespace zav::pelox {

// In declaration order; the fronts map these to their own codes.
enum class PeloxErrorKind : uint8_t {
  PayloadTooLarge,        // "payload too large: {size} bytes (max {max})"
  SegmentOffsetOverflow,  // "segment offset overflow: offset {offset} exceeds u32::MAX"
  SeqOutOfRange,          // "sequence {seq} is outside the retained range [{lo}, {hi})"
  SeqMismatch,            // "seq guard failed: expected next_seq {expected}, found {actual}"
  Channel,                // "channel error: {text}"
  Encode,                 // "encode failed: {text}"
  Decode,                 // "decode failed: {text}"
  Unauthorized,           // "unauthorized"
  Io,                     // "io: {text}"
  Closed,                 // "file closed"
  Lagged,                 // "tail subscriber lagged; stream disconnected"
};

// Immutable value. Only the fields of its kind are meaningful; the others
// stay zero or empty.
struct PeloxError {
  PeloxErrorKind kind = PeloxErrorKind::Io;
  uint64_t size = 0;      // PayloadTooLarge
  uint64_t max = 0;       // PayloadTooLarge
  uint64_t offset = 0;    // SegmentOffsetOverflow
  uint64_t seq = 0;       // SeqOutOfRange
  uint64_t lo = 0;        // SeqOutOfRange
  uint64_t hi = 0;        // SeqOutOfRange
  uint64_t expected = 0;  // SeqMismatch
  uint64_t actual = 0;    // SeqMismatch
  std::string text;       // Channel, Encode, Decode, Io

  [[nodiscard]] static PeloxError payload_too_large(uint64_t size, uint64_t max);
  [[nodiscard]] static PeloxError segment_offset_overflow(uint64_t offset);
  [[nodiscard]] static PeloxError seq_out_of_range(uint64_t seq, uint64_t lo, uint64_t hi);
  [[nodiscard]] static PeloxError seq_mismatch(uint64_t expected, uint64_t actual);
  [[nodiscard]] static PeloxError channel(std::string text);
  [[nodiscard]] static PeloxError encode(std::string text);
  [[nodiscard]] static PeloxError decode(std::string text);
  [[nodiscard]] static PeloxError unauthorized();
  [[nodiscard]] static PeloxError io(std::string text);
  // `Io` carrying the operating-system error's own text.
  [[nodiscard]] static PeloxError io(const base::FsError& e);
  [[nodiscard]] static PeloxError closed();
  [[nodiscard]] static PeloxError lagged();

  // The display text of the kind, as listed above.
  [[nodiscard]] std::string to_string() const;
  // The structural form for diagnostics: `SeqMismatch { expected: 4, actual: 5 }`,
  // `Io("…")`, `Closed`.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const PeloxError&, const PeloxError&) = default;
};

}  // namespace zav::pelox
