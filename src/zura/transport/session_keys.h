// What a finished handshake yields, and the key derivation behind it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/secure.h"

namespace zav::zura {

inline constexpr std::string_view kLabelInitiatorTx = "initiator-tx";
inline constexpr std::string_view kLabelInitiatorRx = "initiator-rx";
inline constexpr std::string_view kLabelRouteHopTx = "route-hop-tx-v1";
inline constexpr std::string_view kLabelRouteHopRx = "route-hop-rx-v1";
inline constexpr std::string_view kKdfLabel = "zav-kdf-v1";
static_assert(kLabelInitiatorTx.size() == 12 && kLabelRouteHopTx.size() == 15);
static_assert(kKdfLabel.size() == 10);

// Immutable once made; the keys wipe themselves.
struct SessionKeys {
  base::SecretBytes<32> tx_key;  // seals what this side sends
  base::SecretBytes<32> rx_key;  // opens what this side receives
  // The peer's static X25519 key: the responder's for an initiator, zeros
  // for a responder (the pattern gives it no initiator key).
  std::array<uint8_t, 32> remote_static{};
  base::SecretBytes<32> route_hop_tx_key;
  base::SecretBytes<32> route_hop_rx_key;
  uint64_t session_id = 0;  // handshake hash bytes 0..7, little-endian
};

// Two-step keyed BLAKE2s-256: PRK = BLAKE2s(key = ikm, "zav-kdf-v1"), then
// out = BLAKE2s(key = PRK, label). Labels fit one 64-byte block.
void derive_key(std::span<const uint8_t, 32> ikm, std::span<const uint8_t> label,
                std::span<uint8_t, 32> out);
void derive_key(std::span<const uint8_t, 32> ikm, std::string_view label,
                std::span<uint8_t, 32> out);

}  // namespace zav::zura
