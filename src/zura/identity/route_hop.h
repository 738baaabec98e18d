// The tag that authenticates a protected packet on one relayed hop: the
// first 16 bytes of keyed BLAKE2s-256 (the session's route-hop key) over
//   "zav.subnet.route-hop.v1" ‖ session id LE ‖ hop counter LE ‖
//   routed header (18 bytes) ‖ payload.
// Pure; safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zav::zura::route_hop {

inline constexpr std::string_view kLabel = "zav.subnet.route-hop.v1";
inline constexpr size_t kRoutedHeaderSize = 18;
inline constexpr size_t kTagSize = 16;
static_assert(kLabel.size() == 23);

using RouteHopTag = std::array<uint8_t, kTagSize>;

[[nodiscard]] RouteHopTag compute_tag(std::span<const uint8_t, 32> key, uint64_t session_id,
                                      uint64_t hop_counter,
                                      std::span<const uint8_t, kRoutedHeaderSize> routed_header,
                                      std::span<const uint8_t> payload);

}  // namespace zav::zura::route_hop
