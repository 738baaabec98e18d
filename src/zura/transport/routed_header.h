// The 18-byte header in front of a packet that travels through relaying
// nodes, all integers little-endian:
//
//   0..1 magic 0x5452   2 hops remaining   3 hop count
//   4 flags (forwarders clear the high 4 bits)   5 carried unchanged
//   6..9 source node id, low 32 bits   10..17 destination node id
//
// Senders write 16 hops remaining, hop count 0 and both reserved bytes 0.
// Plain value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "zura/identity/route_hop.h"
#include "zura/transport/zav_header.h"

namespace zav::zura {

struct RoutedHeader {
  static constexpr size_t kSize = 18;
  static constexpr uint16_t kMagic = 0x5452;
  static constexpr uint8_t kInitialHops = 16;

  uint8_t hops_remaining = kInitialHops;
  uint8_t hop_count = 0;
  uint8_t flags = 0;
  uint8_t carried = 0;
  uint32_t source_low32 = 0;
  uint64_t destination = 0;

  // The header a sender writes for a packet from `source` to `destination`.
  [[nodiscard]] static RoutedHeader outgoing(uint64_t source, uint64_t destination) noexcept {
    RoutedHeader h;
    h.source_low32 = static_cast<uint32_t>(source);
    h.destination = destination;
    return h;
  }

  // Nothing unless `datagram` holds at least 18 bytes starting with the
  // magic.
  [[nodiscard]] static std::optional<RoutedHeader> read(std::span<const uint8_t> datagram) noexcept;
  void write(std::span<uint8_t, kSize> out) const noexcept;

  friend bool operator==(const RoutedHeader&, const RoutedHeader&) = default;
};
static_assert(RoutedHeader::kSize == route_hop::kRoutedHeaderSize);

// The largest datagram a node receives: a full packet behind a routed
// header. Receive buffers are at least this big, so nothing arrives cut.
inline constexpr size_t kMaxDatagram = RoutedHeader::kSize + kMaxPacket;
static_assert(kMaxDatagram == 8210);

// `header` followed by `packet`, as one datagram.
[[nodiscard]] base::Bytes wrap_routed(const RoutedHeader& header, std::span<const uint8_t> packet);

}  // namespace zav::zura
