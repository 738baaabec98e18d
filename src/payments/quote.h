// The payment quote: a provider-signed document binding one caller, a
// capability, one exact payment requirement (carried with its exact bytes),
// the asset registry revision and a validity window, with two derived
// digests, `terms_hash` and `quote_id`. Plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "payments/canonical.h"
#include "payments/registry.h"
#include "payments/x402/carry.h"
#include "payments/x402/requirements.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_id_json.h"

namespace zav::payments {

inline constexpr std::string_view kQuoteTag = "zav.payment.quote@1";
inline constexpr std::string_view kTermsHashTag = "zav.payment.quote@1/terms_hash";
inline constexpr std::string_view kQuoteIdTag = "zav.payment.quote@1/quote_id";
static_assert(kQuoteTag.size() == 19 && kTermsHashTag.size() == 30 && kQuoteIdTag.size() == 28);

// Over the quote tag constant, the capability, the input hash (empty when
// absent), the requirement's exact bytes and both registry fields. Covers no
// party and no time.
[[nodiscard]] std::string derive_terms_hash(std::string_view capability,
                                            const std::optional<std::string>& input_hash,
                                            std::string_view requirement_bytes,
                                            const RegistryRef& registry);
// Over the provider, the caller, the terms hash text and the issue time.
[[nodiscard]] std::string derive_quote_id(const zura::EntityId& provider,
                                          const zura::EntityId& caller,
                                          std::string_view terms_hash, uint64_t issued_at_ns);

struct PaymentQuote {
  std::string object;
  std::string quote_id;
  zura::EntityId provider;  // the signer
  zura::EntityId caller;
  std::string capability;
  std::optional<std::string> input_hash;
  X402Carry<PaymentRequirements> requirements;
  RegistryRef asset_registry;
  uint64_t issued_at_ns = 0;
  uint64_t expires_at_ns = 0;
  std::string terms_hash;
  std::optional<SignatureHex> signature;
  json::Object extensions;  // unknown top-level members, kept and signed

  // Unsigned, with both digests derived; the window is not checked here.
  [[nodiscard]] static PaymentQuote create(const zura::EntityId& provider,
                                           const zura::EntityId& caller, std::string capability,
                                           std::optional<std::string> input_hash,
                                           X402Carry<PaymentRequirements> requirements,
                                           RegistryRef asset_registry, uint64_t issued_at_ns,
                                           uint64_t expires_at_ns);

  // The window, then the terms hash, then the quote id, each compared byte
  // for byte with its derivation. Neither the clock nor the signature.
  [[nodiscard]] base::Result<void, EnvelopeError> check_integrity() const;
  [[nodiscard]] base::Result<void, EnvelopeError> verify_signature() const;

  // Read (one object, only whitespace after it), tag, integrity, signature.
  [[nodiscard]] static base::Result<PaymentQuote, EnvelopeError> from_json_bytes(
      std::string_view bytes);

  [[nodiscard]] const zura::EntityId& signer_identity() const { return provider; }

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = PaymentQuote;
    return j::record<D>("struct PaymentQuote", j::field("object", &D::object),
                        j::field("quote_id", &D::quote_id), j::field("provider", &D::provider),
                        j::field("caller", &D::caller), j::field("capability", &D::capability),
                        j::opt("input_hash", &D::input_hash),
                        j::field("requirements", &D::requirements),
                        j::field("asset_registry", &D::asset_registry),
                        j::field("issued_at_ns", &D::issued_at_ns),
                        j::field("expires_at_ns", &D::expires_at_ns),
                        j::field("terms_hash", &D::terms_hash), j::opt("signature", &D::signature))
        .keep_unknown(&D::extensions)
        .objects_only();
  }
  friend bool operator==(const PaymentQuote&, const PaymentQuote&) = default;
};

}  // namespace zav::payments
