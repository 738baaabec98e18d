// EnginePaymentAdmission: the provider's payment gate for priced tool
// calls. It redeems the caller's quote once against the engine state file,
// checking the invocation binding when one is presented (and insisting on
// one when the engine says so), and answers every refusal with its
// FailureSchematic. It fails closed: a state file that cannot be used
// refuses the call. Holds one shared engine; safe for concurrent use.
#pragma once

#include <memory>

#include "payments/engine/payment_engine.h"
#include "payments/payment_admission.h"

namespace zav::payments {

inline constexpr size_t kFailureMessageMax = 512;

class EnginePaymentAdmission final : public PaymentAdmission {
 public:
  explicit EnginePaymentAdmission(std::shared_ptr<const PaymentEngine> engine) : engine_(std::move(engine)) {}

  rt::Task<base::Result<void, AdmissionRefusal>> redeem(
      std::string tool_id, std::string quote_id, std::optional<std::vector<uint8_t>> binding) override;

  // The refusal for a denial, or for an engine failure (nullopt).
  [[nodiscard]] static AdmissionRefusal refusal(const std::optional<RedeemDenialReason>& reason,
                                                std::string quote_id, std::string tool_id);

 private:
  std::shared_ptr<const PaymentEngine> engine_;
};

}  // namespace zav::payments
