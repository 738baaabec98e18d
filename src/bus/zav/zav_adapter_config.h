// Settings of the single-peer encrypted UDP adapter (`ZavAdapter`,
// zav_adapter.h), as the bus carries them in its configuration.
//
// Plain value type. It holds key material: never print or log it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/secure.h"
#include "base/socket_addr.h"
#include "zura/identity/entity_keypair.h"
#include "zura/transport/noise_handshake.h"

namespace zav::bus {

enum class ZavRole : uint8_t { Initiator, Responder };
enum class ZavReliability : uint8_t { None, Light, Full };

struct ZavAdapterConfig {
  base::SocketAddr bind_addr;
  base::SocketAddr peer_addr;
  base::SecretBytes<32> psk;
  ZavRole role = ZavRole::Initiator;
  std::optional<zura::StaticKeypair> static_keypair;  // the responder's own
  std::optional<std::array<uint8_t, 32>> peer_static_pubkey;
  ZavReliability reliability = ZavReliability::None;
  base::Duration heartbeat_interval = base::Duration::from_secs(5);
  base::Duration session_timeout = base::Duration::from_secs(30);
  base::Duration handshake_timeout = base::Duration::from_secs(5);
  uint32_t handshake_retries = 3;
  uint64_t packet_pool_size = 64;
  uint16_t num_shards = 1;
  bool batched_io = false;
  std::optional<zura::EntityKeypair> identity;
};

}  // namespace zav::bus
