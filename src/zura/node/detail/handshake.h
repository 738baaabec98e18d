// Pieces shared by every handshake of a node: the prologue both sides mix
// in, the clear handshake packet around a Noise message, and the attempt
// loop's pause.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/duration.h"

namespace zav::zura::detail {

inline constexpr std::string_view kHandshakeLabel = "zav-handshake-v1";
inline constexpr size_t kPrologueSize = 32;
static_assert(kHandshakeLabel.size() == 16);

using Prologue = std::array<uint8_t, kPrologueSize>;

// The label, then the low 32 bits of each id as a u64 LE: both sides must
// agree on the pair, and nothing more of an id travels in a routed header.
[[nodiscard]] Prologue handshake_prologue(uint64_t initiator, uint64_t responder);

// A mesh packet with the handshake flag and `message` in the clear.
[[nodiscard]] base::Bytes handshake_packet(std::span<const uint8_t> message);

// The pause after failed attempt `attempt` (1-based): 100 ms times it.
[[nodiscard]] inline base::Duration retry_pause(uint64_t attempt) {
  return base::Duration::from_millis(100).saturating_mul(attempt);
}

}  // namespace zav::zura::detail
