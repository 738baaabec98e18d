#include "zura/identity/envelope.h"

#include <cstdio>
#include <cstring>

#include "base/aead.h"
#include "base/blake2s.h"
#include "base/random.h"
#include "base/secure.h"
#include "base/x25519.h"
#include "zura/identity/entity_keypair.h"

namespace zav::zura {

namespace w = envelope_wire;

namespace {

constexpr std::string_view kEphemeralFailure =
    "IdentityEnvelope::seal getrandom failure ({}); aborting to avoid weak X25519 ephemeral";

std::unexpected<EnvelopeError> refuse(EnvelopeErrorKind kind) {
  return base::fail(EnvelopeError{kind});
}

base::SecretBytes<32> envelope_key(const base::SecretBytes<32>& shared) {
  auto digest = base::blake2s_256_keyed(w::kKeyLabel, shared.span());
  if (!digest) base::fatal("identity envelope key label longer than a BLAKE2s key");
  base::SecretBytes<32> key(*digest);
  base::secure_zero(*digest);
  return key;
}

std::array<uint8_t, w::kNonceSize> envelope_nonce(std::span<const uint8_t, 32> ephemeral_pub,
                                                  std::span<const uint8_t, 32> target_pub) {
  std::array<uint8_t, 64> input;
  std::memcpy(input.data(), ephemeral_pub.data(), 32);
  std::memcpy(input.data() + 32, target_pub.data(), 32);
  auto digest = base::blake2s_256_keyed(w::kNonceLabel, input);
  if (!digest) base::fatal("identity envelope nonce label longer than a BLAKE2s key");
  std::array<uint8_t, w::kNonceSize> nonce;
  std::memcpy(nonce.data(), digest->data(), nonce.size());
  return nonce;
}

std::array<uint8_t, 64> attested_message(std::span<const uint8_t, 32> target_pub,
                                         IdentityEnvelope::Binding binding) {
  std::array<uint8_t, 64> m;
  std::memcpy(m.data(), target_pub.data(), 32);
  std::memcpy(m.data() + 32, binding.data(), 32);
  return m;
}

std::string hex_byte(uint8_t b) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

}  // namespace

std::string EnvelopeError::to_string() const {
  switch (kind) {
    case EnvelopeErrorKind::AttestationInvalid:
      return "identity envelope: attestation signature invalid";
    case EnvelopeErrorKind::SealOpenFailed:
      return "identity envelope: seal_open failed (wrong target key or tampered ciphertext)";
    case EnvelopeErrorKind::OriginMismatch:
      return "identity envelope: decrypted seed's origin_hash does not match expected";
    case EnvelopeErrorKind::InvalidSignerKey:
      return "identity envelope: signer_pub is not a valid ed25519 point";
    case EnvelopeErrorKind::SourcePublicOnly:
      return "identity envelope: source keypair is public-only; cannot attest";
    case EnvelopeErrorKind::UnknownVersion:
      return "identity envelope: unknown wire version " + hex_byte(found) + " (expected " +
             hex_byte(expected) + ")";
    case EnvelopeErrorKind::WeakTargetKey:
      return "identity envelope: target_pub is a low-order X25519 key";
  }
  return "identity envelope: unknown error";
}

base::Result<IdentityEnvelope, EnvelopeError> IdentityEnvelope::create(
    const EntityKeypair& source, std::span<const uint8_t, 32> target_pub, Binding binding) {
  if (source.is_read_only()) return refuse(EnvelopeErrorKind::SourcePublicOnly);

  base::SecretBytes<32> ephemeral;
  base::random_bytes(ephemeral.span(), kEphemeralFailure);
  IdentityEnvelope env;
  env.ephemeral_pub_ = base::x25519_public_key(ephemeral);
  auto shared = base::x25519(ephemeral, target_pub);
  if (!shared) return refuse(EnvelopeErrorKind::WeakTargetKey);
  std::memcpy(env.target_pub_.data(), target_pub.data(), 32);

  const auto key = envelope_key(*shared);
  const auto nonce = envelope_nonce(env.ephemeral_pub_, env.target_pub_);
  base::SecretBytes<w::kSeedSize> text = source.secret_bytes();
  const auto tag = base::xchacha20poly1305_seal_in_place(key, nonce, binding, text.span());
  // Sealed now: the buffer holds ciphertext, no longer the seed.
  std::memcpy(env.sealed_seed_.data(), text.data(), w::kSeedSize);
  std::memcpy(env.sealed_seed_.data() + w::kSeedSize, tag.data(), w::kTagSize);

  env.attestation_ = source.sign(attested_message(target_pub, binding));
  env.signer_pub_ = source.entity_id();
  return env;
}

base::Result<EntityKeypair, EnvelopeError> IdentityEnvelope::open(
    const IdentityEnvelope& env, std::span<const uint8_t, 32> target_secret, Binding binding,
    const EntityId& expected_signer) {
  // Who is being handed over is checked before any cryptography.
  if (env.signer_pub_ != expected_signer) return refuse(EnvelopeErrorKind::InvalidSignerKey);
  switch (env.signer_pub_.verify(attested_message(env.target_pub_, binding), env.attestation_)) {
    case VerifyOutcome::Valid: break;
    case VerifyOutcome::KeyInvalid: return refuse(EnvelopeErrorKind::InvalidSignerKey);
    case VerifyOutcome::SignatureInvalid: return refuse(EnvelopeErrorKind::AttestationInvalid);
  }
  if (base::x25519_public_key(target_secret) != env.target_pub_)
    return refuse(EnvelopeErrorKind::SealOpenFailed);

  auto shared = base::x25519(target_secret, env.ephemeral_pub_);
  if (!shared) return refuse(EnvelopeErrorKind::SealOpenFailed);
  const auto key = envelope_key(*shared);
  const auto nonce = envelope_nonce(env.ephemeral_pub_, env.target_pub_);
  base::SecretBytes<w::kSeedSize> seed(
      std::span<const uint8_t, w::kSeedSize>(env.sealed_seed_.data(), w::kSeedSize));
  const auto tag = std::span<const uint8_t, w::kTagSize>(env.sealed_seed_.data() + w::kSeedSize,
                                                         w::kTagSize);
  if (!base::xchacha20poly1305_open_in_place(key, nonce, binding, seed.span(), tag))
    return refuse(EnvelopeErrorKind::SealOpenFailed);

  auto keypair = EntityKeypair::from_bytes(seed);
  if (keypair.entity_id() != env.signer_pub_) return refuse(EnvelopeErrorKind::AttestationInvalid);
  return keypair;
}

base::Result<IdentityEnvelope, EnvelopeError> IdentityEnvelope::from_bytes(
    std::span<const uint8_t, w::kSize> bytes) {
  if (bytes[w::kVersionOffset] != w::kVersion)
    return base::fail(EnvelopeError{EnvelopeErrorKind::UnknownVersion, bytes[w::kVersionOffset],
                                    w::kVersion});
  IdentityEnvelope env;
  std::memcpy(env.target_pub_.data(), bytes.data() + w::kTargetPub, 32);
  std::memcpy(env.ephemeral_pub_.data(), bytes.data() + w::kEphemeralPub, 32);
  std::memcpy(env.sealed_seed_.data(), bytes.data() + w::kSealedSeed, w::kSealedSeedSize);
  env.signer_pub_ = EntityId(std::span<const uint8_t, 32>(bytes.data() + w::kSignerPub, 32));
  std::memcpy(env.attestation_.data(), bytes.data() + w::kAttestation, 64);
  return env;
}

IdentityEnvelope::Bytes IdentityEnvelope::to_bytes() const noexcept {
  Bytes out;
  out[w::kVersionOffset] = w::kVersion;
  std::memcpy(out.data() + w::kTargetPub, target_pub_.data(), 32);
  std::memcpy(out.data() + w::kEphemeralPub, ephemeral_pub_.data(), 32);
  std::memcpy(out.data() + w::kSealedSeed, sealed_seed_.data(), w::kSealedSeedSize);
  std::memcpy(out.data() + w::kSignerPub, signer_pub_.bytes().data(), 32);
  std::memcpy(out.data() + w::kAttestation, attestation_.data(), 64);
  return out;
}

}  // namespace zav::zura
