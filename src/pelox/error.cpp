#include "pelox/error.h"

#include <fmt/format.h>

#include <utility>

#include "base/fs_error.h"
#include "base/text_debug.h"
#include "base/text_quote.h"

namespace zav::pelox {

namespace {
PeloxError with_text(PeloxErrorKind kind, std::string text) {
  PeloxError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
PeloxError bare(PeloxErrorKind kind) {
  PeloxError e;
  e.kind = kind;
  return e;
}
}  // namespace

PeloxError PeloxError::payload_too_large(uint64_t size, uint64_t max) {
  PeloxError e = bare(PeloxErrorKind::PayloadTooLarge);
  e.size = size;
  e.max = max;
  return e;
}
PeloxError PeloxError::segment_offset_overflow(uint64_t offset) {
  PeloxError e = bare(PeloxErrorKind::SegmentOffsetOverflow);
  e.offset = offset;
  return e;
}
PeloxError PeloxError::seq_out_of_range(uint64_t seq, uint64_t lo, uint64_t hi) {
  PeloxError e = bare(PeloxErrorKind::SeqOutOfRange);
  e.seq = seq;
  e.lo = lo;
  e.hi = hi;
  return e;
}
PeloxError PeloxError::seq_mismatch(uint64_t expected, uint64_t actual) {
  PeloxError e = bare(PeloxErrorKind::SeqMismatch);
  e.expected = expected;
  e.actual = actual;
  return e;
}
PeloxError PeloxError::channel(std::string text) { return with_text(PeloxErrorKind::Channel, std::move(text)); }
PeloxError PeloxError::encode(std::string text) { return with_text(PeloxErrorKind::Encode, std::move(text)); }
PeloxError PeloxError::decode(std::string text) { return with_text(PeloxErrorKind::Decode, std::move(text)); }
PeloxError PeloxError::unauthorized() { return bare(PeloxErrorKind::Unauthorized); }
PeloxError PeloxError::io(std::string text) { return with_text(PeloxErrorKind::Io, std::move(text)); }
PeloxError PeloxError::io(const base::FsError& e) { return io(e.to_string()); }
PeloxError PeloxError::closed() { return bare(PeloxErrorKind::Closed); }
PeloxError PeloxError::lagged() { return bare(PeloxErrorKind::Lagged); }

std::string PeloxError::to_string() const {
  switch (kind) {
    case PeloxErrorKind::PayloadTooLarge: return fmt::format("payload too large: {} bytes (max {})", size, max);
    case PeloxErrorKind::SegmentOffsetOverflow:
      return fmt::format("segment offset overflow: offset {} exceeds u32::MAX", offset);
    case PeloxErrorKind::SeqOutOfRange:
      return fmt::format("sequence {} is outside the retained range [{}, {})", seq, lo, hi);
    case PeloxErrorKind::SeqMismatch:
      return fmt::format("seq guard failed: expected next_seq {}, found {}", expected, actual);
    case PeloxErrorKind::Channel: return "channel error: " + text;
    case PeloxErrorKind::Encode: return "encode failed: " + text;
    case PeloxErrorKind::Decode: return "decode failed: " + text;
    case PeloxErrorKind::Unauthorized: return "unauthorized";
    case PeloxErrorKind::Io: return "io: " + text;
    case PeloxErrorKind::Closed: return "file closed";
    case PeloxErrorKind::Lagged: return "tail subscriber lagged; stream disconnected";
  }
  return "io: " + text;
}

std::string PeloxError::debug_string() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  auto quoted = [this](std::string_view name) { return base::debug_tuple(name, {base::quoted_form(text)}); };
  switch (kind) {
    case PeloxErrorKind::PayloadTooLarge:
      return base::DebugStruct("PayloadTooLarge").field("size", n(size)).field("max", n(max)).finish();
    case PeloxErrorKind::SegmentOffsetOverflow:
      return base::DebugStruct("SegmentOffsetOverflow").field("offset", n(offset)).finish();
    case PeloxErrorKind::SeqOutOfRange:
      return base::DebugStruct("SeqOutOfRange").field("seq", n(seq)).field("lo", n(lo)).field("hi", n(hi)).finish();
    case PeloxErrorKind::SeqMismatch:
      return base::DebugStruct("SeqMismatch").field("expected", n(expected)).field("actual", n(actual)).finish();
    case PeloxErrorKind::Channel: return quoted("Channel");
    case PeloxErrorKind::Encode: return quoted("Encode");
    case PeloxErrorKind::Decode: return quoted("Decode");
    case PeloxErrorKind::Unauthorized: return "Unauthorized";
    case PeloxErrorKind::Io: return quoted("Io");
    case PeloxErrorKind::Closed: return "Closed";
    case PeloxErrorKind::Lagged: return "Lagged";
  }
  return quoted("Io");
}

}  // namespace zav::pelox
