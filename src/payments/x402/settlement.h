// A facilitator's answers: VerifyResponse to a verify request and
// SettlementResponse to a settle request (also the "payment-response"
// header of a paid HTTP answer). Plain value types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "payments/x402/error.h"

namespace zav::payments {

struct VerifyResponse {
  static constexpr std::string_view kName = "VerifyResponse";

  bool is_valid = false;
  std::optional<std::string> invalid_reason;  // required when !is_valid
  std::optional<std::string> payer;
  std::optional<base::json::Value> extra;

  [[nodiscard]] base::Result<void, X402Error> validate() const;

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = VerifyResponse;
    return j::record<D>("struct VerifyResponse", j::field("isValid", &D::is_valid),
                        j::opt("invalidReason", &D::invalid_reason), j::opt("payer", &D::payer),
                        j::opt("extra", &D::extra))
        .objects_only();
  }
  friend bool operator==(const VerifyResponse&, const VerifyResponse&) = default;
};

struct SettlementResponse {
  static constexpr std::string_view kName = "SettlementResponse";

  bool success = false;
  std::optional<std::string> error_reason;
  std::optional<std::string> payer;
  std::string transaction;  // non-empty when success
  std::string network;      // CAIP-2
  std::optional<std::string> amount;
  std::optional<base::json::Value> extensions;

  // The network, a transaction on success, then the amount when present.
  [[nodiscard]] base::Result<void, X402Error> validate() const;

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = SettlementResponse;
    return j::record<D>("struct SettlementResponse", j::field("success", &D::success),
                        j::opt("errorReason", &D::error_reason), j::opt("payer", &D::payer),
                        j::field("transaction", &D::transaction), j::field("network", &D::network),
                        j::opt("amount", &D::amount), j::opt("extensions", &D::extensions))
        .objects_only();
  }
  friend bool operator==(const SettlementResponse&, const SettlementResponse&) = default;
};

}  // namespace zav::payments
