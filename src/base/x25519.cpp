#include "base/x25519.h"

#include <sodium.h>

#include "base/crypto_init.h"

namespace zav::base {

static_assert(crypto_scalarmult_BYTES == kX25519KeySize);
static_assert(crypto_scalarmult_SCALARBYTES == kX25519KeySize);

X25519PublicKey x25519_public_key(std::span<const uint8_t, kX25519KeySize> secret) noexcept {
  crypto_init();
  X25519PublicKey out;
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

Result<SecretBytes<kX25519KeySize>, CryptoError> x25519(
    std::span<const uint8_t, kX25519KeySize> secret,
    std::span<const uint8_t, kX25519KeySize> peer_public) noexcept {
  crypto_init();
  SecretBytes<kX25519KeySize> shared;
  // The library answers -1 exactly when the result is all zeros; check the
  // bytes as well rather than rely on that alone.
  int rc = crypto_scalarmult(shared.data(), secret.data(), peer_public.data());
  if (rc != 0 || sodium_is_zero(shared.data(), shared.size())) return fail(zero_shared_secret());
  return shared;
}

}  // namespace zav::base
