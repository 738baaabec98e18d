#include "zura/node/event_limit.h"

#include <fmt/format.h>

#include "zura/transport/session.h"

namespace zav::zura {

std::optional<std::string> oversize_event(size_t size) {
  if (size <= kMaxEventSize) return std::nullopt;
  return fmt::format("event of {} bytes exceeds the {}-byte packet limit", size, kMaxEventSize);
}

std::optional<std::string> oversize_event_among(std::span<const base::Bytes> events) {
  for (const auto& e : events) {
    if (auto refused = oversize_event(e.size())) return refused;
  }
  return std::nullopt;
}

std::optional<std::string> packet_overflow(std::span<const base::Bytes> events) {
  if (auto refused = oversize_event_among(events)) return refused;
  if (events.size() > MAX_EVENTS_PER_PACKET) {
    return fmt::format("{} events exceed the {}-event packet limit", events.size(), MAX_EVENTS_PER_PACKET);
  }
  size_t total = 0;
  for (const auto& e : events) total += kFrameLenSize + e.size();
  if (total <= kMaxPayload) return std::nullopt;
  return fmt::format("{} events of {} framed bytes exceed the {}-byte packet payload limit", events.size(), total,
                     kMaxPayload);
}

std::optional<std::string> over_stream_window(size_t size, uint32_t window_bytes) {
  if (window_bytes == 0) return std::nullopt;
  const uint64_t cost = uint64_t{kPacketOverhead} + kFrameLenSize + size;
  if (cost <= window_bytes) return std::nullopt;
  const uint64_t room = window_bytes > kPacketOverhead + kFrameLenSize ? window_bytes - kPacketOverhead - kFrameLenSize : 0;
  return fmt::format("event of {} bytes exceeds the {}-byte limit of the stream's {}-byte window", size, room,
                     window_bytes);
}

}  // namespace zav::zura
