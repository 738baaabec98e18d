// Quote requests: a caller-signed, short-lived, single-use ask for a quote,
// bound to the requirement template it was sent with by the template's
// BLAKE3 digest; the provider's admission checks; and SeenNonces, the
// provider's bounded replay set of nonces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "base/json_record.h"
#include "payments/canonical.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_id_json.h"

namespace zav::payments {

inline constexpr std::string_view kQuoteRequestTag = "zav.payment.quote_request@1";

// What the caller flows give a request: 30 s of validity.
inline constexpr uint64_t kQuoteRequestWindowNs = 30'000'000'000;
inline constexpr size_t kQuoteRequestNonceLimit = 128;
inline constexpr uint64_t kQuoteRequestLifetimeCeilingNs = 60'000'000'000;
inline constexpr uint64_t kQuoteRequestClockToleranceNs = 5'000'000'000;

struct QuoteRequest {
  std::string object;
  zura::EntityId provider;
  zura::EntityId caller;  // the signer
  std::string capability;
  std::string template_hash;  // BLAKE3 of the template's exact bytes, lowercase hex
  uint64_t issued_at_ns = 0;
  uint64_t expires_at_ns = 0;
  std::string nonce;
  std::optional<SignatureHex> signature;
  json::Object extensions;

  // Unsigned, valid for kQuoteRequestWindowNs from `issued_at_ns`
  // (saturating).
  [[nodiscard]] static QuoteRequest create(const zura::EntityId& provider,
                                           const zura::EntityId& caller, std::string capability,
                                           std::string_view template_bytes, uint64_t issued_at_ns,
                                           std::string nonce);

  // Reads one object (only whitespace after it); nothing is checked here.
  [[nodiscard]] static base::Result<QuoteRequest, EnvelopeError> from_json_bytes(
      std::string_view bytes);

  [[nodiscard]] const zura::EntityId& signer_identity() const { return caller; }

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = QuoteRequest;
    return j::record<D>("struct QuoteRequest", j::field("object", &D::object),
                        j::field("provider", &D::provider), j::field("caller", &D::caller),
                        j::field("capability", &D::capability),
                        j::field("template_hash", &D::template_hash),
                        j::field("issued_at_ns", &D::issued_at_ns),
                        j::field("expires_at_ns", &D::expires_at_ns),
                        j::field("nonce", &D::nonce), j::opt("signature", &D::signature))
        .keep_unknown(&D::extensions)
        .objects_only();
  }
  friend bool operator==(const QuoteRequest&, const QuoteRequest&) = default;
};

enum class QuoteRequestErrorKind : uint8_t {
  Envelope,
  WrongProvider,
  WrongCapability,
  TemplateMismatch,
  EmptyWindow,
  LifetimeTooLong,
  RequestExpired,
  NotYetValid,
  NonceReplayed,
  NonceTooLong,
  ReplayGuardFull,
  CallerShareExhausted,
};

struct QuoteRequestError {
  QuoteRequestErrorKind kind{};
  EnvelopeError envelope;  // Envelope
  std::string requested;   // WrongCapability
  std::string served;      // WrongCapability
  uint64_t lifetime_ns = 0;  // LifetimeTooLong
  uint64_t limit = 0;  // LifetimeTooLong: the ceiling; NonceTooLong: bytes; the two guards: entries

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const QuoteRequestError&, const QuoteRequestError&) = default;
};

// The provider's memory of admitted nonces, keyed by (caller, nonce), each
// until its request could no longer be admitted anyway. Bounded: a full set
// refuses instead of forgetting a nonce that is still presentable, and one
// caller may hold at most a sixteenth of it. Sweeps are amortised. Memory
// only. Safe for concurrent use (one mutex, held only inside these calls).
class SeenNonces {
 public:
  static constexpr size_t kCapacity = 100'000;
  static constexpr size_t kShare = kCapacity / 16;
  static_assert(kShare == 6'250);

  SeenNonces() = default;
  SeenNonces(const SeenNonces&) = delete;
  SeenNonces& operator=(const SeenNonces&) = delete;

  // Records (caller, nonce) until `expiry_ns`, or refuses with
  // NonceReplayed, ReplayGuardFull or CallerShareExhausted.
  [[nodiscard]] base::Result<void, QuoteRequestError> admit(const zura::EntityId& caller,
                                                            std::string_view nonce,
                                                            uint64_t expiry_ns, uint64_t now_ns);
  // Drops the entries that expired at or before `now_ns`.
  void sweep(uint64_t now_ns);

  [[nodiscard]] size_t size() const;
  [[nodiscard]] size_t count_for(const zura::EntityId& caller) const;

 private:
  struct KeyHash {
    size_t operator()(const std::pair<zura::EntityId, std::string>& k) const;
  };
  struct CallerHash {
    size_t operator()(const zura::EntityId& id) const { return std::hash<zura::EntityId>()(id); }
  };
  void sweep_locked(uint64_t now_ns);

  mutable std::mutex mu_;
  absl::flat_hash_map<std::pair<zura::EntityId, std::string>, uint64_t, KeyHash> entries_;
  absl::flat_hash_map<zura::EntityId, size_t, CallerHash> per_caller_;
  size_t next_sweep_mark_ = kCapacity / 8;
  uint64_t earliest_expiry_ = UINT64_MAX;
};

// The provider's admission of a request before it issues a quote: tag,
// nonce length, signature, addressee, capability, template binding, window
// and clock, then the replay set. The first failure ends it.
[[nodiscard]] base::Result<void, QuoteRequestError> admit_quote_request(
    const QuoteRequest& request, std::string_view template_bytes, const zura::EntityId& self,
    std::string_view capability, uint64_t now_ns, SeenNonces& seen);

}  // namespace zav::payments
