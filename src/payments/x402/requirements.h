// PaymentRequirements: one x402 payment offer.
//
// JSON members "scheme", "network", "amount" (read also as
// "maxAmountRequired"; giving both is a duplicate), "asset", "payTo",
// "maxTimeoutSeconds" and the optional "extra", written compact in that
// order. Unknown members are ignored and dropped; null "extra" reads as
// absent. Plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "payments/x402/error.h"

namespace zav::payments {

struct PaymentRequirements {
  static constexpr std::string_view kName = "PaymentRequirements";

  std::string scheme;
  std::string network;  // CAIP-2
  std::string amount;   // atomic units, checked by validate()
  std::string asset;
  std::string pay_to;
  uint64_t max_timeout_seconds = 0;
  std::optional<base::json::Value> extra;

  // Scheme, network, amount, asset, payTo, timeout, in that order.
  [[nodiscard]] base::Result<void, X402Error> validate() const;

  // Texts byte for byte, the timeout, and "extra" as JSON values: objects
  // whatever their member order, numbers only within one kind (1 != 1.0).
  friend bool operator==(const PaymentRequirements&, const PaymentRequirements&) = default;
};

}  // namespace zav::payments

namespace zav::base::json {

template <>
struct Codec<payments::PaymentRequirements> {
  static Result<void, JsonError> read(Reader& r, payments::PaymentRequirements& out);
  static void write(Writer& w, const payments::PaymentRequirements& v);
};

}  // namespace zav::base::json
