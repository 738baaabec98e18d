#include "payments/quote_request.h"

#include <algorithm>
#include <functional>

namespace zav::payments {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

QuoteRequestError plain(QuoteRequestErrorKind kind) {
  QuoteRequestError q;
  q.kind = kind;
  return q;
}

QuoteRequestError envelope(EnvelopeError e) {
  QuoteRequestError q;
  q.kind = QuoteRequestErrorKind::Envelope;
  q.envelope = std::move(e);
  return q;
}

QuoteRequestError with_limit(QuoteRequestErrorKind kind, uint64_t limit) {
  QuoteRequestError q;
  q.kind = kind;
  q.limit = limit;
  return q;
}

}  // namespace

std::string QuoteRequestError::to_string() const {
  switch (kind) {
    case QuoteRequestErrorKind::Envelope:
      return "quote request envelope invalid: " + envelope.to_string();
    case QuoteRequestErrorKind::WrongProvider:
      return "quote request is addressed to a different provider";
    case QuoteRequestErrorKind::WrongCapability:
      return "quote request is for capability `" + requested + "`, not `" + served + "`";
    case QuoteRequestErrorKind::TemplateMismatch:
      return "quote request does not bind the template it was sent with";
    case QuoteRequestErrorKind::EmptyWindow:
      return "quote request validity window is empty or inverted";
    case QuoteRequestErrorKind::LifetimeTooLong:
      return "quote request claims a " + std::to_string(lifetime_ns) + "ns lifetime, over the " +
             std::to_string(limit) +
             "ns ceiling \u2014 a long-lived signed request is a replayable credential";
    case QuoteRequestErrorKind::RequestExpired: return "quote request expired";
    case QuoteRequestErrorKind::NotYetValid:
      return "quote request is not yet valid (issued in the future beyond tolerance)";
    case QuoteRequestErrorKind::NonceReplayed:
      return "quote request nonce was already used \u2014 a signed quote request is single-use; "
             "derive a new one rather than re-sending this one";
    case QuoteRequestErrorKind::NonceTooLong:
      return "quote request nonce is longer than the " + std::to_string(limit) + "-byte limit";
    case QuoteRequestErrorKind::ReplayGuardFull:
      return "the provider's quote-request replay guard is at capacity (" + std::to_string(limit) +
             ") \u2014 refusing rather than forgetting a nonce that is still presentable";
    case QuoteRequestErrorKind::CallerShareExhausted:
      return "this caller already holds its share (" + std::to_string(limit) +
             ") of the provider's quote-request replay guard \u2014 refusing rather than letting "
             "one identity take issuance away from every other";
  }
  return {};
}

QuoteRequest QuoteRequest::create(const zura::EntityId& provider, const zura::EntityId& caller,
                                  std::string capability, std::string_view template_bytes,
                                  uint64_t issued_at_ns, std::string nonce) {
  QuoteRequest r;
  r.object = std::string(kQuoteRequestTag);
  r.provider = provider;
  r.caller = caller;
  r.capability = std::move(capability);
  r.template_hash = blake3_hex(template_bytes);
  r.issued_at_ns = issued_at_ns;
  r.expires_at_ns = saturating_add(issued_at_ns, kQuoteRequestWindowNs);
  r.nonce = std::move(nonce);
  return r;
}

base::Result<QuoteRequest, EnvelopeError> QuoteRequest::from_json_bytes(std::string_view bytes) {
  auto r = json::decode<QuoteRequest>(bytes);
  if (!r) return base::fail(EnvelopeError::not_canonical(r.error().to_string()));
  return std::move(*r);
}

size_t SeenNonces::KeyHash::operator()(const std::pair<zura::EntityId, std::string>& k) const {
  size_t h = std::hash<zura::EntityId>()(k.first);
  return h ^ (std::hash<std::string>()(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void SeenNonces::sweep_locked(uint64_t now_ns) {
  absl::erase_if(entries_, [&](const auto& e) { return e.second <= now_ns; });
  per_caller_.clear();
  earliest_expiry_ = UINT64_MAX;
  for (const auto& [key, expiry] : entries_) {
    ++per_caller_[key.first];
    earliest_expiry_ = std::min(earliest_expiry_, expiry);
  }
  next_sweep_mark_ = std::min(kCapacity, entries_.size() + std::max<size_t>(1, kCapacity / 8));
}

void SeenNonces::sweep(uint64_t now_ns) {
  std::lock_guard lock(mu_);
  sweep_locked(now_ns);
}

size_t SeenNonces::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t SeenNonces::count_for(const zura::EntityId& caller) const {
  std::lock_guard lock(mu_);
  auto it = per_caller_.find(caller);
  return it == per_caller_.end() ? 0 : it->second;
}

base::Result<void, QuoteRequestError> SeenNonces::admit(const zura::EntityId& caller,
                                                        std::string_view nonce, uint64_t expiry_ns,
                                                        uint64_t now_ns) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= next_sweep_mark_ && now_ns >= earliest_expiry_) sweep_locked(now_ns);
  auto key = std::make_pair(caller, std::string(nonce));
  if (auto it = entries_.find(key); it != entries_.end() && now_ns < it->second)
    return base::fail(plain(QuoteRequestErrorKind::NonceReplayed));
  if (entries_.size() >= kCapacity) {
    if (now_ns >= earliest_expiry_) sweep_locked(now_ns);
    if (entries_.size() >= kCapacity)
      return base::fail(with_limit(QuoteRequestErrorKind::ReplayGuardFull, kCapacity));
  }
  // A caller at its share whose nonces have expired must not stay locked
  // out until the set as a whole reaches its next sweep mark.
  if (auto c = per_caller_.find(caller); c != per_caller_.end() && c->second >= kShare && now_ns >= earliest_expiry_)
    sweep_locked(now_ns);
  if (auto c = per_caller_.find(caller); c != per_caller_.end() && c->second >= kShare)
    return base::fail(with_limit(QuoteRequestErrorKind::CallerShareExhausted, kShare));
  // An expired entry of the same key, unless a sweep took it, is refreshed
  // in place.
  if (entries_.insert_or_assign(std::move(key), expiry_ns).second) ++per_caller_[caller];
  earliest_expiry_ = std::min(earliest_expiry_, expiry_ns);
  return {};
}

base::Result<void, QuoteRequestError> admit_quote_request(const QuoteRequest& req,
                                                          std::string_view template_bytes,
                                                          const zura::EntityId& self,
                                                          std::string_view capability,
                                                          uint64_t now_ns, SeenNonces& seen) {
  if (auto ok = check_tag(kQuoteRequestTag, req.object); !ok)
    return base::fail(envelope(std::move(ok.error())));
  if (req.nonce.size() > kQuoteRequestNonceLimit)
    return base::fail(with_limit(QuoteRequestErrorKind::NonceTooLong, kQuoteRequestNonceLimit));
  if (auto ok = verify_signature(req); !ok) return base::fail(envelope(std::move(ok.error())));
  if (req.provider != self) return base::fail(plain(QuoteRequestErrorKind::WrongProvider));
  if (req.capability != capability) {
    QuoteRequestError e;
  e.kind = QuoteRequestErrorKind::WrongCapability;
    e.requested = req.capability;
    e.served = std::string(capability);
    return base::fail(std::move(e));
  }
  if (blake3_hex(template_bytes) != req.template_hash)
    return base::fail(plain(QuoteRequestErrorKind::TemplateMismatch));
  if (req.issued_at_ns >= req.expires_at_ns) return base::fail(plain(QuoteRequestErrorKind::EmptyWindow));
  uint64_t lifetime = req.expires_at_ns - req.issued_at_ns;
  if (lifetime > kQuoteRequestLifetimeCeilingNs) {
    QuoteRequestError e;
  e.kind = QuoteRequestErrorKind::LifetimeTooLong;
    e.lifetime_ns = lifetime;
    e.limit = kQuoteRequestLifetimeCeilingNs;
    return base::fail(std::move(e));
  }
  uint64_t expiry = saturating_add(req.expires_at_ns, kQuoteRequestClockToleranceNs);
  if (now_ns >= expiry) return base::fail(plain(QuoteRequestErrorKind::RequestExpired));
  if (req.issued_at_ns > saturating_add(now_ns, kQuoteRequestClockToleranceNs))
    return base::fail(plain(QuoteRequestErrorKind::NotYetValid));
  return seen.admit(req.caller, req.nonce, expiry, now_ns);
}

}  // namespace zav::payments
