// The engine state file's document: per quote the payment claimed for it,
// its verification events, its billing event and the flags that drive
// claiming, serving, redeeming and pruning; and the two indexes that bind a
// payment payload and a settlement transaction to one quote each.
//
// Written compact: "consumed", "consumed_transactions", "quotes", maps in
// ascending key order, each record's members in declared order with every
// member present (null when empty) except "settle_sent_at_ns", which is
// written only while set. Equal states give identical bytes. Unknown
// members are dropped. Plain value types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "payments/billing_event.h"
#include "payments/verification.h"

namespace zav::payments {

struct QuoteRecord {
  std::string idempotency_key;
  std::string payload_hash;  // the claimed payload's replay key; also its key in "consumed"
  std::string capability;
  std::string caller_hex;
  std::string requirements_b64;
  std::string payload_b64;
  std::optional<uint64_t> expires_at_ns;
  bool in_flight = false;
  std::optional<uint64_t> in_flight_since_ns;
  std::optional<std::string> frozen;
  bool served = false;
  bool redeemed = false;
  std::vector<VerificationEvent> chain;
  std::optional<BillingEvent> billing;
  bool billing_published = false;
  // Set by the claim write, the last durable step before the claimed
  // payload may be handed to the facilitator's settle, and kept: from then
  // on money may have moved, so only the attempt that took the claim (and
  // knows it never sent settle, or had it refused) may give it back, and it
  // is never moved to another payload. A stale marked claim is settled
  // again with the same payload only.
  std::optional<uint64_t> settle_sent_at_ns;

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = QuoteRecord;
    return j::record<D>("struct QuoteRecord", j::field("idempotency_key", &D::idempotency_key),
                        j::field("payload_hash", &D::payload_hash),
                        j::field("capability", &D::capability), j::field("caller_hex", &D::caller_hex),
                        j::field("requirements_b64", &D::requirements_b64),
                        j::field("payload_b64", &D::payload_b64),
                        j::opt_null("expires_at_ns", &D::expires_at_ns),
                        j::field("in_flight", &D::in_flight),
                        j::opt_null("in_flight_since_ns", &D::in_flight_since_ns),
                        j::opt_null("frozen", &D::frozen), j::field("served", &D::served),
                        j::with_default("redeemed", &D::redeemed), j::with_default("chain", &D::chain),
                        j::opt_null("billing", &D::billing),
                        j::with_default("billing_published", &D::billing_published),
                        j::opt("settle_sent_at_ns", &D::settle_sent_at_ns))
        .objects_only();
  }
  friend bool operator==(const QuoteRecord&, const QuoteRecord&) = default;
};

struct EngineState {
  std::map<std::string, std::string> consumed;               // payload hash -> quote id
  std::map<std::string, std::string> consumed_transactions;  // "{network}|{transaction}" -> quote id
  std::map<std::string, QuoteRecord> quotes;                 // quote id -> record

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = EngineState;
    return j::record<D>("struct EngineState", j::with_default("consumed", &D::consumed),
                        j::with_default("consumed_transactions", &D::consumed_transactions),
                        j::with_default("quotes", &D::quotes))
        .objects_only();
  }
  friend bool operator==(const EngineState&, const EngineState&) = default;
};

}  // namespace zav::payments
