#include "base/ed25519.h"

#include <sodium.h>

#include "base/crypto_init.h"

namespace zav::base {
namespace {

static_assert(crypto_sign_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);

// The neutral element's encoding (x = 0, y = 1).
constexpr uint8_t kIdentity[crypto_core_ed25519_BYTES] = {1};

// Plain decoding: does some curve point have this encoding? Adding the
// neutral element decodes both operands and checks nothing more, unlike
// crypto_core_ed25519_is_valid_point, which also refuses small-order points
// and points outside the prime-order subgroup; those decode, so they are
// not "key invalid".
bool decodes_to_point(const uint8_t* key) noexcept {
  uint8_t sum[crypto_core_ed25519_BYTES];
  return crypto_core_ed25519_add(sum, key, kIdentity) == 0;
}

}  // namespace

Ed25519Keypair Ed25519Keypair::from_seed(std::span<const uint8_t, kEd25519SeedSize> seed) noexcept {
  crypto_init();
  Ed25519Keypair kp;
  crypto_sign_seed_keypair(kp.public_key_.data(), kp.secret_key_.data(), seed.data());
  return kp;
}

Ed25519Signature Ed25519Keypair::sign(std::span<const uint8_t> message) const noexcept {
  crypto_init();
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return sig;
}

Ed25519PublicKey ed25519_public_key(std::span<const uint8_t, kEd25519SeedSize> seed) noexcept {
  return Ed25519Keypair::from_seed(seed).public_key();
}

// The library's detached verification applies every strict rule (canonical
// S, no small-order A or R, cofactorless equation, R compared as bytes) but
// answers with one code. A key that does not decode can never verify, so it
// is only looked at on failure, keeping the success path at the library's
// cost. The library also refuses a non-canonical key encoding (y >= p); such
// a key decodes, so it counts as a signature failure.
VerifyOutcome ed25519_verify(std::span<const uint8_t, kEd25519PublicKeySize> key,
                             std::span<const uint8_t> message,
                             std::span<const uint8_t, kEd25519SignatureSize> signature) noexcept {
  crypto_init();
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  key.data()) == 0) {
    return VerifyOutcome::Valid;
  }
  return decodes_to_point(key.data()) ? VerifyOutcome::SignatureInvalid
                                      : VerifyOutcome::KeyInvalid;
}

}  // namespace zav::base
