#include "zura/identity/entity_keypair.h"

#include "base/random.h"
#include "base/secure.h"

namespace zav::zura {

namespace {

constexpr const char* kPublicOnlyText = "keypair is public-only; signing is not available";

EntityError public_only_error() { return {EntityErrorKind::PublicOnly, kPublicOnlyText}; }

}  // namespace

EntityKeypair::EntityKeypair(std::optional<base::Ed25519Keypair> signing, const EntityId& id)
    : signing_(std::move(signing)),
      entity_id_(id),
      origin_hash_(id.origin_hash()),
      node_id_(id.node_id()) {}

EntityKeypair::EntityKeypair(const EntityKeypair& o) : EntityKeypair(o.signing_, o.entity_id_) {}

EntityKeypair& EntityKeypair::operator=(const EntityKeypair& o) {
  if (this != &o) *this = EntityKeypair(o);
  return *this;
}

EntityKeypair EntityKeypair::generate() {
  base::SecretBytes<32> seed;
  base::random_bytes(seed.span(),
                     "EntityKeypair::generate getrandom failure ({}); aborting to avoid weak "
                     "ed25519 secret");
  return from_bytes(seed);
}

EntityKeypair EntityKeypair::from_bytes(std::span<const uint8_t, 32> seed) {
  auto kp = base::Ed25519Keypair::from_seed(seed);
  EntityId id(kp.public_key());
  return EntityKeypair(std::move(kp), id);
}

EntityKeypair EntityKeypair::public_only(const EntityId& id) {
  return EntityKeypair(std::nullopt, id);
}

base::Ed25519Signature EntityKeypair::sign(std::span<const uint8_t> message) const {
  if (!signing_) base::fatal(kPublicOnlyText);
  return signing_->sign(message);
}

base::Result<base::Ed25519Signature, EntityError> EntityKeypair::try_sign(
    std::span<const uint8_t> message) const {
  if (!signing_) return base::fail(public_only_error());
  return signing_->sign(message);
}

base::SecretBytes<32> EntityKeypair::secret_bytes() const {
  if (!signing_) base::fatal(kPublicOnlyText);
  return base::SecretBytes<32>(signing_->seed());
}

base::Result<base::SecretBytes<32>, EntityError> EntityKeypair::try_secret_bytes() const {
  if (!signing_) return base::fail(public_only_error());
  return base::SecretBytes<32>(signing_->seed());
}

}  // namespace zav::zura
