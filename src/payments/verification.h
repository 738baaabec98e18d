// Verification events: the provider's signed record of one look at the
// settlement of a quote (transaction, tier, status, verifier, time). The
// events of a quote form a hash chain through `prev`. Plain value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "payments/canonical.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_id_json.h"

namespace zav::payments {

inline constexpr std::string_view kVerificationTag = "zav.payment.verification@1";

// JSON "observed", {"confirmed": n} or "final".
struct VerificationTier {
  enum class Kind : uint8_t { Observed, Confirmed, Final };
  Kind kind = Kind::Observed;
  uint32_t confirmations = 0;  // Confirmed only

  static VerificationTier observed() { return {Kind::Observed, 0}; }
  static VerificationTier confirmed(uint32_t n) { return {Kind::Confirmed, n}; }
  static VerificationTier final_tier() { return {Kind::Final, 0}; }
  // Observed, Confirmed(3), Final.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const VerificationTier&, const VerificationTier&) = default;
};

enum class InvalidationReason : uint8_t { Reorg, Expired, Replay, AmountMismatch, Rejected };
enum class ExceptionKind : uint8_t { Overpayment };

// "reorg", "expired", "replay", "amount_mismatch", "rejected".
[[nodiscard]] std::string_view json_text(InvalidationReason r);
// Reorg, Expired, Replay, AmountMismatch, Rejected.
[[nodiscard]] std::string_view to_string(InvalidationReason r);
[[nodiscard]] std::string_view to_string(ExceptionKind k);

// A facilitator's free-text refusal, mapped on its exact bytes: anything
// holding "reorg", then three exact codes; everything else is Rejected.
[[nodiscard]] InvalidationReason from_facilitator_reason(std::string_view reason);

// JSON "verified", {"invalidated": {"reason": R}} or
// {"exception": {"kind": "overpayment"}}.
struct VerificationStatus {
  enum class Kind : uint8_t { Verified, Invalidated, Exception };
  Kind kind = Kind::Verified;
  InvalidationReason reason = InvalidationReason::Rejected;  // Invalidated
  ExceptionKind exception = ExceptionKind::Overpayment;      // Exception

  static VerificationStatus verified() { return {}; }
  static VerificationStatus invalidated(InvalidationReason r) { return {Kind::Invalidated, r}; }
  static VerificationStatus exception_kind(ExceptionKind k) {
    return {Kind::Exception, InvalidationReason::Rejected, k};
  }
  friend bool operator==(const VerificationStatus&, const VerificationStatus&) = default;
};

struct VerifierRef {
  std::optional<zura::EntityId> identity;
  std::string endpoint;

  static constexpr auto json_record() {
    namespace j = base::json;
    return j::record<VerifierRef>("struct VerifierRef", j::opt("identity", &VerifierRef::identity),
                                  j::field("endpoint", &VerifierRef::endpoint))
        .objects_only();
  }
  friend bool operator==(const VerifierRef&, const VerifierRef&) = default;
};

struct VerificationEvent {
  std::string object;
  std::string quote_id;
  std::optional<std::string> transaction;
  VerificationTier tier;
  VerificationStatus status;
  VerifierRef verifier;
  std::optional<std::string> prev;  // chain hash of the quote's previous event
  uint64_t checked_at_ns = 0;
  zura::EntityId signer;
  std::optional<SignatureHex> signature;
  json::Object other_fields;  // every other top-level member, kept

  // BLAKE3 of the whole event's canonical JSON, signature included.
  [[nodiscard]] base::Result<std::string, EnvelopeError> chain_hash() const;

  [[nodiscard]] const zura::EntityId& signer_identity() const { return signer; }

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = VerificationEvent;
    return j::record<D>("struct VerificationEvent", j::field("object", &D::object),
                        j::field("quote_id", &D::quote_id), j::opt("transaction", &D::transaction),
                        j::field("tier", &D::tier), j::field("status", &D::status),
                        j::field("verifier", &D::verifier), j::opt("prev", &D::prev),
                        j::field("checked_at_ns", &D::checked_at_ns), j::field("signer", &D::signer),
                        j::opt("signature", &D::signature))
        .keep_unknown(&D::other_fields)
        .objects_only();
  }
  friend bool operator==(const VerificationEvent&, const VerificationEvent&) = default;
};

}  // namespace zav::payments

namespace zav::base::json {

template <>
struct Codec<payments::VerificationTier> {
  static Result<void, JsonError> read(Reader& r, payments::VerificationTier& out);
  static void write(Writer& w, const payments::VerificationTier& v);
};

template <>
struct Codec<payments::VerificationStatus> {
  static Result<void, JsonError> read(Reader& r, payments::VerificationStatus& out);
  static void write(Writer& w, const payments::VerificationStatus& v);
};

}  // namespace zav::base::json
