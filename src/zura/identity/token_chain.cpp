#include "zura/identity/token_chain.h"

#include <algorithm>

#include "zura/identity/detail/token_checks.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_time.h"

namespace zav::zura {

namespace w = token_wire;

namespace {

std::unexpected<TokenError> refuse(TokenErrorKind kind) { return base::fail(TokenError{kind}); }

}  // namespace

TokenChain TokenChain::single(PermissionToken token) {
  std::vector<PermissionToken> v;
  v.push_back(std::move(token));
  return TokenChain(std::move(v));
}

base::Result<TokenChain, TokenError> TokenChain::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return refuse(TokenErrorKind::InvalidFormat);
  const size_t count = bytes[0];
  if (count == 0 || count > w::kMaxChainLength) return refuse(TokenErrorKind::InvalidFormat);
  if (bytes.size() != 1 + w::kTokenSize * count) return refuse(TokenErrorKind::InvalidFormat);
  std::vector<PermissionToken> tokens;
  tokens.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto t = PermissionToken::from_bytes(bytes.subspan(1 + i * w::kTokenSize, w::kTokenSize));
    if (!t) return base::fail(t.error());
    tokens.push_back(*t);
  }
  return TokenChain(std::move(tokens));
}

std::vector<uint8_t> TokenChain::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(1 + w::kTokenSize * tokens_.size());
  out.push_back(static_cast<uint8_t>(tokens_.size()));
  for (const auto& t : tokens_) {
    const auto b = t.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

base::Result<void, TokenError> TokenChain::verify_inner(
    uint32_t required_scope, uint64_t channel_hash, const EntityId& presenter,
    std::span<const EntityId> trusted_roots, const RevocationRegistry& revocations,
    uint64_t skew_secs, bool check_signatures) const {
  if (tokens_.empty()) return refuse(TokenErrorKind::InvalidFormat);
  if (std::find(trusted_roots.begin(), trusted_roots.end(), tokens_.front().issuer()) ==
      trusted_roots.end())
    return refuse(TokenErrorKind::NotAuthorized);
  if (tokens_.back().subject() != presenter) return refuse(TokenErrorKind::NotAuthorized);

  for (const auto& t : tokens_) {
    if (check_signatures) {
      if (auto v = t.verify(); !v) return base::fail(v.error());
    }
    if (auto fault = detail::time_fault(t, token_now_secs(), skew_secs)) return refuse(*fault);
    if (t.issuer_generation() < revocations.floor(t.issuer()))
      return refuse(TokenErrorKind::Revoked);
    // Every link, not only the leaf, must carry the action.
    if ((required_scope & ~t.scope()) != 0) return refuse(TokenErrorKind::NotAuthorized);
    if ((t.scope() & kScopeWildcard) == 0 && t.channel_hash() != channel_hash)
      return refuse(TokenErrorKind::NotAuthorized);
  }

  for (size_t i = 1; i < tokens_.size(); ++i) {
    const auto& prev = tokens_[i - 1];
    const auto& cur = tokens_[i];
    if (prev.subject() != cur.issuer()) return refuse(TokenErrorKind::NotAuthorized);
    if ((prev.scope() & kScopeDelegate) == 0) return refuse(TokenErrorKind::DelegationNotAllowed);
    if (cur.delegation_depth() >= prev.delegation_depth())
      return refuse(TokenErrorKind::NotAuthorized);
    if (cur.not_before() < prev.not_before()) return refuse(TokenErrorKind::NotAuthorized);
    if (cur.not_after() > prev.not_after()) return refuse(TokenErrorKind::NotAuthorized);
  }
  return {};
}

}  // namespace zav::zura
