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
#include "zura/identity/entity_keypair.h"

namespace zav::bus {

// An IP address (v4 dotted or v6 without brackets) and a port.
struct SocketAddr {
  std::string ip;
  uint16_t port = 0;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

enum class ZavRole : uint8_t { Initiator, Responder };
enum class ZavReliability : uint8_t { None, Light, Full };

// The responder's own static X25519 key.
struct StaticKeypair {
  base::SecretBytes<32> secret_key;
  std::array<uint8_t, 32> public_key{};
};

struct ZavAdapterConfig {
  SocketAddr bind_addr;
  SocketAddr peer_addr;
  base::SecretBytes<32> psk;
  ZavRole role = ZavRole::Initiator;
  std::optional<StaticKeypair> static_keypair;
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
