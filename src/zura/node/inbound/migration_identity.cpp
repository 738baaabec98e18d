#include "zura/node/inbound/migration_identity.h"

#include <memory>

#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

MigrationIdentityContext ZuraNode::migration_identity_context() const {
  auto secret = std::make_shared<const base::SecretBytes<32>>(noise_static.private_key);
  std::shared_ptr<const NodeSessions> peers = sessions;
  MigrationIdentityContext out;
  out.open_envelope = [secret](const SnapshotIdentity& s) -> base::Result<std::optional<EntityKeypair>, EnvelopeError> {
    if (!s.envelope) return std::optional<EntityKeypair>();
    auto kp = IdentityEnvelope::open(*s.envelope, secret->span(), s.binding, s.entity_id);
    if (!kp) return base::fail(kp.error());
    if (kp->entity_id() != s.entity_id) return base::fail(EnvelopeError{EnvelopeErrorKind::InvalidSignerKey});
    return std::optional<EntityKeypair>(std::move(*kp));
  };
  out.target_static_key = [peers](uint64_t node_id) -> std::optional<std::array<uint8_t, 32>> {
    auto key = peers->peers.read(node_id, [](const PeerInfo& p) { return p.static_key; });
    if (!key || *key == std::array<uint8_t, 32>{}) return std::nullopt;
    return *key;
  };
  return out;
}

}  // namespace zav::zura
