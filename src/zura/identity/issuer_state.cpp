#include "zura/identity/issuer_state.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "base/byte_io.h"

namespace zav::zura {

std::string IdentityStateError::to_string() const {
  switch (kind) {
    case IdentityStateErrorKind::InvalidStateLength:
      return fmt::format("identity state must be {} bytes, got {}", kIssuerStateSize,
                         length_found);
    case IdentityStateErrorKind::UnsupportedStateVersion:
      return fmt::format(
          "identity state version {} is newer than this library understands (expected {})",
          version_found, kIssuerStateVersion);
    case IdentityStateErrorKind::GenerationWentBackwards:
      return fmt::format("issuer generation may only move forward: at {}, asked for {}", current,
                         requested);
    case IdentityStateErrorKind::GenerationExhausted:
      return "issuer generation is exhausted at u32::MAX; rotate the identity key instead";
  }
  return {};
}

base::Result<base::SecretBytes<kIssuerStateSize>, EntityError> to_state_bytes(
    const EntityKeypair& keypair, uint32_t generation) {
  auto seed = keypair.try_secret_bytes();
  if (!seed) return base::fail(std::move(seed.error()));
  base::SecretBytes<kIssuerStateSize> out;
  out.data()[0] = kIssuerStateVersion;
  std::memcpy(out.data() + 1, seed->data(), 32);
  base::store_le(out.data() + 33, generation);
  return out;
}

base::Result<std::pair<EntityKeypair, uint32_t>, IdentityStateError> from_state_bytes(
    std::span<const uint8_t> bytes) {
  if (bytes.size() != kIssuerStateSize) {
    IdentityStateError e{IdentityStateErrorKind::InvalidStateLength};
    e.length_found = bytes.size();
    return base::fail(e);
  }
  if (bytes[0] != kIssuerStateVersion) {
    IdentityStateError e{IdentityStateErrorKind::UnsupportedStateVersion};
    e.version_found = bytes[0];
    return base::fail(e);
  }
  auto kp = EntityKeypair::from_bytes(std::span<const uint8_t, 32>(bytes.data() + 1, 32));
  return std::pair<EntityKeypair, uint32_t>(std::move(kp),
                                            base::load_le<uint32_t>(bytes.data() + 33));
}

base::Result<uint32_t, IdentityStateError> at_generation(uint32_t current, uint64_t next) {
  if (next < current) {
    IdentityStateError e{IdentityStateErrorKind::GenerationWentBackwards};
    e.current = current;
    // `next` is below a u32 here, so the cast is exact.
    e.requested = static_cast<uint32_t>(next);
    return base::fail(e);
  }
  if (next > std::numeric_limits<uint32_t>::max())
    return base::fail(IdentityStateError{IdentityStateErrorKind::GenerationExhausted});
  return static_cast<uint32_t>(next);
}

}  // namespace zav::zura
