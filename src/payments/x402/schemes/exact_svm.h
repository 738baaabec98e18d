// The exact scheme on Solana networks: the transfer a wallet must build and
// sign (with the facilitator as fee payer), and the payload object
// {"transaction"} built from its Base64 answer. Pure functions; refusals
// are plain texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "payments/x402/requirements.h"

namespace zav::payments {

// JSON for a signer: compact, members in field order, an absent memo as null.
struct SvmTransferIntent {
  std::string network;
  std::string mint;
  std::string pay_to;
  std::string amount;
  std::string fee_payer;
  std::optional<std::string> memo;  // at most 256 bytes

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = SvmTransferIntent;
    return j::record<D>("struct SvmTransferIntent", j::field("network", &D::network),
                        j::field("mint", &D::mint), j::field("pay_to", &D::pay_to),
                        j::field("amount", &D::amount), j::field("fee_payer", &D::fee_payer),
                        j::opt_null("memo", &D::memo));
  }
  friend bool operator==(const SvmTransferIntent&, const SvmTransferIntent&) = default;
};

namespace exact_svm {

inline constexpr size_t kMaxMemoBytes = 256;

[[nodiscard]] base::Result<SvmTransferIntent, std::string> transfer_intent(
    const PaymentRequirements& requirements);

// The transaction must be non-empty canonical Base64; it is kept verbatim.
[[nodiscard]] base::Result<base::json::Value, std::string> payload_object(std::string_view transaction);

}  // namespace exact_svm
}  // namespace zav::payments
