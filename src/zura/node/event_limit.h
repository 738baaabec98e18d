// What one packet can carry, checked where a send enters the node.
//
// The receiver's packet parse refuses a payload above kMaxPayload, so an
// event that does not fit one packet would leave, take its credit and a
// sequence number, and never arrive. Every send path refuses such events
// before it takes anything, with a text that names the size and the limit.
// Immutable; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "zura/transport/zav_header.h"

namespace zav::zura {

// The largest single event a packet carries: the payload limit less the
// event's own 4-byte length prefix.
inline constexpr size_t kMaxEventSize = kMaxPayload - kFrameLenSize;
static_assert(kMaxEventSize == 8104);

// "event of {size} bytes exceeds the 8104-byte packet limit" when `size`
// does not fit one packet; nothing when it does.
[[nodiscard]] std::optional<std::string> oversize_event(size_t size);

// The first of `events` that cannot travel at all, by oversize_event.
[[nodiscard]] std::optional<std::string> oversize_event_among(std::span<const base::Bytes> events);

// `events` as the events of one single packet (a publication): each must
// fit, then together they must fit the payload limit and the event count.
[[nodiscard]] std::optional<std::string> packet_overflow(std::span<const base::Bytes> events);

// An event whose packet alone costs more than a stream's window of
// `window_bytes` (0: no window) never gets the credit it waits for:
// "event of {size} bytes exceeds the {limit}-byte limit of the stream's
// {window}-byte window".
[[nodiscard]] std::optional<std::string> over_stream_window(size_t size, uint32_t window_bytes);

}  // namespace zav::zura
