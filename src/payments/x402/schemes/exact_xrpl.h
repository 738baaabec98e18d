// The exact scheme on XRP Ledger networks: the XRP Payment a wallet must
// sign, bound to the quote by its invoice id, and the payload object
// {"signedTxBlob"} built from its hex answer. XRP only. Pure functions;
// refusals are plain texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "payments/x402/requirements.h"

namespace zav::payments {

// JSON for a signer: compact, members in field order, absent tags as null.
struct XrplPaymentIntent {
  std::string network;
  std::string asset;   // always "XRP"
  std::string pay_to;  // the Payment's destination
  std::string amount;  // drops
  std::string invoice_id;
  std::optional<uint32_t> destination_tag;
  std::optional<uint32_t> source_tag;

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = XrplPaymentIntent;
    return j::record<D>("struct XrplPaymentIntent", j::field("network", &D::network),
                        j::field("asset", &D::asset), j::field("pay_to", &D::pay_to),
                        j::field("amount", &D::amount), j::field("invoice_id", &D::invoice_id),
                        j::opt_null("destination_tag", &D::destination_tag),
                        j::opt_null("source_tag", &D::source_tag));
  }
  friend bool operator==(const XrplPaymentIntent&, const XrplPaymentIntent&) = default;
};

namespace exact_xrpl {

[[nodiscard]] base::Result<XrplPaymentIntent, std::string> payment_intent(
    const PaymentRequirements& requirements);

// No tag when `extra` is not an object or the member is absent or null.
[[nodiscard]] base::Result<std::optional<uint32_t>, std::string> optional_tag(
    const base::json::Value& extra, std::string_view key);

// The blob must be non-empty hex of either case; it is kept verbatim.
[[nodiscard]] base::Result<base::json::Value, std::string> payload_object(std::string_view signed_tx_blob);

}  // namespace exact_xrpl
}  // namespace zav::payments
