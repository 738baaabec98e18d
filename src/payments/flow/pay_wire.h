// The bytes of the mesh quote and pay services: the three request and
// response records and the pay outcome, compact JSON. The signed documents
// inside travel as standard Base64 of their exact bytes; decoding those is
// the channel's and the handlers' step, not the reader's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json_error.h"
#include "base/json_record.h"

namespace zav::payments {

inline constexpr std::string_view kQuoteService = "zav.payments.quote.v1";
inline constexpr std::string_view kPayService = "zav.payments.pay.v1";

struct QuoteWireRequest {
  std::string request_b64;
  std::string template_b64;
  static constexpr auto json_record() {
    namespace j = base::json;
    using D = QuoteWireRequest;
    return j::record<D>("struct QuoteWireRequest", j::field("request_b64", &D::request_b64),
                        j::field("template_b64", &D::template_b64))
        .exact_array();
  }
  friend bool operator==(const QuoteWireRequest&, const QuoteWireRequest&) = default;
};

struct QuoteWireResponse {
  std::string quote_b64;
  static constexpr auto json_record() {
    namespace j = base::json;
    using D = QuoteWireResponse;
    return j::record<D>("struct QuoteWireResponse", j::field("quote_b64", &D::quote_b64)).exact_array();
  }
  friend bool operator==(const QuoteWireResponse&, const QuoteWireResponse&) = default;
};

struct PayWireRequest {
  std::string quote_b64;
  std::string payload_b64;
  static constexpr auto json_record() {
    namespace j = base::json;
    using D = PayWireRequest;
    return j::record<D>("struct PayWireRequest", j::field("quote_b64", &D::quote_b64),
                        j::field("payload_b64", &D::payload_b64))
        .exact_array();
  }
  friend bool operator==(const PayWireRequest&, const PayWireRequest&) = default;
};

// The provider's answer to a payment, tagged by "status".
struct PayServed {
  std::string billing_event;  // the signed billing event's canonical JSON
  std::optional<std::string> transaction;
  friend bool operator==(const PayServed&, const PayServed&) = default;
};
struct PayPendingTier {
  std::string reached;
  std::string required;
  friend bool operator==(const PayPendingTier&, const PayPendingTier&) = default;
};
struct PayRejected {
  std::string reason;
  friend bool operator==(const PayRejected&, const PayRejected&) = default;
};
struct PayInvalidated {
  std::string reason;
  friend bool operator==(const PayInvalidated&, const PayInvalidated&) = default;
};
struct PayException {
  std::string kind;
  friend bool operator==(const PayException&, const PayException&) = default;
};
struct PayInProgress {
  friend bool operator==(const PayInProgress&, const PayInProgress&) = default;
};
struct PayFailure {
  bool retryable = false;
  std::string message;
  friend bool operator==(const PayFailure&, const PayFailure&) = default;
};
using PayResponse =
    std::variant<PayServed, PayPendingTier, PayRejected, PayInvalidated, PayException, PayInProgress, PayFailure>;

[[nodiscard]] std::string encode_pay_response(const PayResponse& r);
// An object with "status" anywhere, or an array whose first element is the
// tag; only whitespace may follow.
[[nodiscard]] base::Result<PayResponse, base::JsonError> decode_pay_response(std::string_view text);

}  // namespace zav::payments
