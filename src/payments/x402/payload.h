// PaymentPayload: the payer's proof for one accepted offer, carried in the
// "payment-signature" header and in mesh pay requests. Plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "payments/x402/requirements.h"

namespace zav::payments {

struct PaymentPayload {
  static constexpr std::string_view kName = "PaymentPayload";

  uint64_t x402_version = 0;
  std::optional<base::json::Value> resource;
  PaymentRequirements accepted;
  base::json::Value payload;  // the scheme-specific object
  std::optional<base::json::Value> extensions;

  // The version, the accepted offer, then that payload is an object.
  [[nodiscard]] base::Result<void, X402Error> validate() const;

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = PaymentPayload;
    return j::record<D>("struct PaymentPayload", j::field("x402Version", &D::x402_version),
                        j::opt("resource", &D::resource), j::field("accepted", &D::accepted),
                        j::field("payload", &D::payload), j::opt("extensions", &D::extensions))
        .objects_only();
  }
  friend bool operator==(const PaymentPayload&, const PaymentPayload&) = default;
};

}  // namespace zav::payments
