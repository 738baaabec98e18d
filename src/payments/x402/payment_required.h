// PaymentRequired: a resource server's demand for payment, read from the
// "payment-required" header of an HTTP 402 answer. Read only. Plain value
// type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payments/x402/requirements.h"

namespace zav::payments {

struct PaymentRequired {
  static constexpr std::string_view kName = "PaymentRequired";

  uint64_t x402_version = 0;
  std::optional<std::string> error;
  std::optional<base::json::Value> resource;
  std::vector<PaymentRequirements> accepts;
  std::optional<base::json::Value> extensions;

  // The version, then a non-empty accepts[], then each offer in order.
  [[nodiscard]] base::Result<void, X402Error> validate() const;

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = PaymentRequired;
    return j::record<D>("struct PaymentRequired", j::field("x402Version", &D::x402_version),
                        j::opt("error", &D::error), j::opt("resource", &D::resource),
                        j::field("accepts", &D::accepts), j::opt("extensions", &D::extensions))
        .objects_only();
  }
  friend bool operator==(const PaymentRequired&, const PaymentRequired&) = default;
};

}  // namespace zav::payments
