#include "zura/identity/permission_token.h"

#include <cstring>

#include "base/byte_io.h"
#include "base/random.h"
#include "zura/identity/detail/token_checks.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/token_time.h"

namespace zav::zura {

namespace w = token_wire;

namespace {

constexpr std::string_view kNonceFailure =
    "PermissionToken nonce getrandom failure ({}); aborting to avoid predictable token nonce";

base::Result<PermissionToken, TokenError> refuse(TokenErrorKind kind) {
  return base::fail(TokenError{kind});
}

uint64_t fresh_nonce() { return base::random_u64(kNonceFailure); }

}  // namespace

void PermissionToken::sign_with(const EntityKeypair& signer) {
  signature_ = signer.sign(signed_payload());
}

base::Result<PermissionToken, TokenError> PermissionToken::try_issue_with_generation(
    const EntityKeypair& issuer, uint32_t issuer_generation, const EntityId& subject,
    uint32_t scope, uint64_t channel_hash, uint64_t ttl_secs, uint8_t delegation_depth) {
  if (ttl_secs == 0) return refuse(TokenErrorKind::ZeroTtl);
  if (ttl_secs > kMaxTokenLifetimeSecs) return refuse(TokenErrorKind::TtlTooLong);
  const uint64_t now = token_now_secs();
  const uint64_t nonce = fresh_nonce();
  if (issuer.is_read_only()) return refuse(TokenErrorKind::ReadOnly);

  PermissionToken t;
  t.issuer_ = issuer.entity_id();
  t.subject_ = subject;
  t.scope_ = scope;
  t.channel_hash_ = channel_hash;
  t.issuer_generation_ = issuer_generation;
  t.not_before_ = now;
  t.not_after_ = base::saturating_add(now, ttl_secs);
  t.delegation_depth_ = delegation_depth;
  t.nonce_ = nonce;
  t.sign_with(issuer);
  return t;
}

base::Result<PermissionToken, TokenError> PermissionToken::delegate_with_generation(
    const PermissionToken& parent, const EntityKeypair& signer, uint32_t issuer_generation,
    const EntityId& new_subject, uint32_t restricted_scope) {
  if (auto v = parent.verify(); !v) return base::fail(v.error());
  // Delegation allows no clock tolerance: the parent must be valid here.
  if (auto fault = detail::time_fault(parent, token_now_secs(), 0)) return refuse(*fault);
  if (parent.delegation_depth_ == 0) return refuse(TokenErrorKind::DelegationExhausted);
  if ((parent.scope_ & kScopeDelegate) == 0) return refuse(TokenErrorKind::DelegationNotAllowed);
  if (signer.entity_id() != parent.subject_) return refuse(TokenErrorKind::NotAuthorized);
  const uint64_t nonce = fresh_nonce();
  if (signer.is_read_only()) return refuse(TokenErrorKind::ReadOnly);

  PermissionToken t;
  t.issuer_ = signer.entity_id();
  t.subject_ = new_subject;
  t.scope_ = parent.scope_ & restricted_scope;
  t.channel_hash_ = parent.channel_hash_;
  t.issuer_generation_ = issuer_generation;
  t.not_before_ = token_now_secs();
  t.not_after_ = parent.not_after_;
  t.delegation_depth_ = static_cast<uint8_t>(parent.delegation_depth_ - 1);
  t.nonce_ = nonce;
  t.sign_with(signer);
  return t;
}

std::array<uint8_t, w::kSignedPayloadSize> PermissionToken::signed_payload() const noexcept {
  std::array<uint8_t, w::kSignedPayloadSize> p;
  std::memcpy(p.data() + w::kIssuer, issuer_.bytes().data(), EntityId::kSize);
  std::memcpy(p.data() + w::kSubject, subject_.bytes().data(), EntityId::kSize);
  base::store_le(p.data() + w::kScope, scope_);
  base::store_le(p.data() + w::kChannelHash, channel_hash_);
  base::store_le(p.data() + w::kIssuerGeneration, issuer_generation_);
  base::store_le(p.data() + w::kNotBefore, not_before_);
  base::store_le(p.data() + w::kNotAfter, not_after_);
  p[w::kDelegationDepth] = delegation_depth_;
  base::store_le(p.data() + w::kNonce, nonce_);
  return p;
}

PermissionToken::Bytes PermissionToken::to_bytes() const noexcept {
  Bytes out;
  const auto payload = signed_payload();
  std::memcpy(out.data(), payload.data(), payload.size());
  std::memcpy(out.data() + w::kSignature, signature_.data(), signature_.size());
  return out;
}

base::Result<PermissionToken, TokenError> PermissionToken::from_bytes(
    std::span<const uint8_t> bytes) {
  if (bytes.size() != w::kTokenSize) return refuse(TokenErrorKind::InvalidFormat);
  const uint8_t* p = bytes.data();
  PermissionToken t;
  t.issuer_ = EntityId(std::span<const uint8_t, EntityId::kSize>(p + w::kIssuer, EntityId::kSize));
  t.subject_ =
      EntityId(std::span<const uint8_t, EntityId::kSize>(p + w::kSubject, EntityId::kSize));
  t.scope_ = base::load_le<uint32_t>(p + w::kScope);
  t.channel_hash_ = base::load_le<uint64_t>(p + w::kChannelHash);
  t.issuer_generation_ = base::load_le<uint32_t>(p + w::kIssuerGeneration);
  t.not_before_ = base::load_le<uint64_t>(p + w::kNotBefore);
  t.not_after_ = base::load_le<uint64_t>(p + w::kNotAfter);
  t.delegation_depth_ = p[w::kDelegationDepth];
  t.nonce_ = base::load_le<uint64_t>(p + w::kNonce);
  std::memcpy(t.signature_.data(), p + w::kSignature, t.signature_.size());
  return t;
}

base::Result<void, TokenError> PermissionToken::verify() const noexcept {
  if (issuer_.verify(signed_payload(), signature_) != VerifyOutcome::Valid)
    return base::fail(TokenError{TokenErrorKind::InvalidSignature});
  return {};
}

bool PermissionToken::is_expired() const { return token_now_secs() >= not_after_; }

}  // namespace zav::zura
