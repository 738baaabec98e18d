// What the node gives its migration handler about identities: opening the
// identity envelope a migrated daemon's snapshot carries (with the node's
// static X25519 secret) and the static key of a migration target.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/envelope.h"

namespace zav::zura {

// The identity part of a daemon snapshot.
struct SnapshotIdentity {
  std::optional<IdentityEnvelope> envelope;
  std::array<uint8_t, envelope_wire::kBindingSize> binding{};
  EntityId entity_id;
};

// Both functions are safe for concurrent use and keep what they need alive.
struct MigrationIdentityContext {
  // Nothing for a snapshot without envelope; the envelope's error as is; a
  // keypair that is not the snapshot's entity is refused.
  std::function<base::Result<std::optional<EntityKeypair>, EnvelopeError>(const SnapshotIdentity&)> open_envelope;
  // The static key recorded for a peer; nothing for an unknown peer or one
  // whose handshake revealed none.
  std::function<std::optional<std::array<uint8_t, 32>>(uint64_t node_id)> target_static_key;
};

}  // namespace zav::zura
