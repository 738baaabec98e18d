// HttpFacilitator: a facilitator reached at its x402 HTTP endpoints
// "/verify", "/settle" and "/supported", through the guarded payment HTTP
// client. The carried documents go out byte for byte; every answer is read
// under a 4 MiB cap; no request is ever repeated here.
//
// Immutable; shared freely between tasks.
#pragma once

#include <memory>
#include <string>

#include "payments/facilitator/facilitator.h"
#include "payments/flow/guarded_http.h"

namespace zav::payments {

inline constexpr size_t kFacilitatorBodyCap = 4'194'304;

class HttpFacilitator final : public Facilitator {
 public:
  // `base_url` is kept without its trailing "/" characters; vetting it
  // (require_secure_endpoint, check_url_destination) is the caller's.
  HttpFacilitator(std::string base_url, std::shared_ptr<const GuardedHttpClient> client,
                  std::shared_ptr<AuthProvider> auth);

  [[nodiscard]] const std::string& base_url() const { return base_url_; }

  VerifierRef reference() const override;
  rt::Task<FacilitatorResult<VerifyOutcome>> verify(const X402Carry<PaymentPayload>& payload,
                                                    const X402Carry<PaymentRequirements>& requirements) override;
  rt::Task<FacilitatorResult<SettleOutcome>> settle(const X402Carry<PaymentPayload>& payload,
                                                    const X402Carry<PaymentRequirements>& requirements) override;
  rt::Task<FacilitatorResult<std::optional<std::vector<SupportedPair>>>> supported_pairs() override;

 private:
  // The 2xx body of one request to `path`.
  rt::Task<FacilitatorResult<std::string>> exchange(std::string path, std::optional<std::string> body);
  rt::Task<FacilitatorResult<std::string>> post_payment_op(std::string path, const X402Carry<PaymentPayload>& payload,
                                                           const X402Carry<PaymentRequirements>& requirements);

  std::string base_url_;
  std::shared_ptr<const GuardedHttpClient> client_;
  std::shared_ptr<AuthProvider> auth_;
};

}  // namespace zav::payments
