// EventMeta: the 24-byte header in front of every state event, and its
// checksum.
//
//   offset  width  field        notes
//   0       1      dispatch     the event's code on its channel
//   1       1      flags        written 0, read by nobody, covered by the checksum
//   2       2      reserved     written 0, ignored, not covered
//   4       8      origin_hash  little-endian
//   12      8      seq          the writer's own running number, little-endian
//   20      4      checksum     little-endian
//   24      ...    body         compact encoding, up to the end of the entry
//
// The checksum is the low 32 bits of XXH3-64 (seed 0) over the header with
// `reserved` and `checksum` zeroed, followed by the body. An earlier form,
// the low 32 bits of XXH3-64 over the body alone, is still accepted.
//
// About origins: `origin_hash` is whatever the writer claims. Anyone who can
// append to a channel can write events under any origin, and the checksum
// guards against accidents, not against forgery (it is no MAC). Who may write
// a channel is decided by the log manager's channel guard; an origin only
// tells cooperating writers apart and drives their write watermarks.
//
// Plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/compact_writer.h"
#include "base/error.h"
#include "pelox/error.h"
#include "pelox/event.h"

namespace zav::mirvan {

inline constexpr size_t kEventMetaSize = 24;

struct EventMeta {
  uint8_t dispatch = 0;
  uint8_t flags = 0;
  uint16_t reserved = 0;
  uint64_t origin_hash = 0;
  uint64_t seq = 0;
  uint32_t checksum = 0;

  void encode(std::span<uint8_t, kEventMetaSize> out) const noexcept;
  [[nodiscard]] static EventMeta decode(std::span<const uint8_t, kEventMetaSize> in) noexcept;

  friend bool operator==(const EventMeta&, const EventMeta&) = default;
};

// The current form over `meta`'s fields and `body`; `meta.reserved` and
// `meta.checksum` play no part.
[[nodiscard]] uint32_t compute_checksum_with_meta(const EventMeta& meta, std::span<const uint8_t> body) noexcept;
// The earlier form, over the body alone.
[[nodiscard]] uint32_t compute_checksum_body_only(std::span<const uint8_t> body) noexcept;

// The check every state fold makes before it decodes a body: at least 24
// bytes, and a checksum of either form. `fold` names the fold in the
// messages ("tasks", "memories", "workflow"); failures are `Decode`:
//   "{fold} payload too short: {len} bytes (need >= 24)"
//   "{fold} fold: EventMeta checksum mismatch at seq {log seq} (got {:#010x}, v2 expected {:#010x})"
[[nodiscard]] base::Result<EventMeta, pelox::PeloxError> check_event(std::string_view fold,
                                                                     const pelox::PeloxEvent& event);

// Builds one event in a single buffer: the header first (checksum zero),
// then the body through `body()`, then `finish` stores the checksum.
// Not thread-safe.
class EventBuilder {
 public:
  EventBuilder(uint8_t dispatch, uint64_t origin_hash, uint64_t seq, size_t capacity);

  [[nodiscard]] base::compact::Writer body() noexcept { return base::compact::Writer(buf_); }
  // The whole event, checksummed.
  [[nodiscard]] std::vector<uint8_t> finish() &&;

 private:
  EventMeta meta_;
  std::vector<uint8_t> buf_;
};

}  // namespace zav::mirvan
