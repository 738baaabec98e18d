#include "payments/facilitator/mock_facilitator.h"

#include "base/json_writer.h"
#include "payments/canonical.h"

namespace zav::payments {

namespace {

std::optional<FacilitatorError> route_gate(const PaymentRequirements& r) {
  if (r.scheme == kMockScheme && r.network == kMockNetwork) return std::nullopt;
  return FacilitatorError::protocol("mock facilitator speaks scheme `mock` on `mock:zav`, got `" +
                                    r.scheme + "` on `" + r.network + "`");
}

}  // namespace

std::string MockFacilitator::tx_for(std::string_view payload_bytes) {
  std::string input(kMockTxTag);
  input.append(payload_bytes);
  return "mock:" + blake3_hex(input);
}

VerifierRef MockFacilitator::reference() const { return VerifierRef{std::nullopt, "mock"}; }

rt::Task<FacilitatorResult<VerifyOutcome>> MockFacilitator::verify(
    const X402Carry<PaymentPayload>& payload, const X402Carry<PaymentRequirements>& requirements) {
  if (auto refused = route_gate(requirements.document())) co_return base::fail(std::move(*refused));
  const bool valid = payload.document().accepted == requirements.document();
  std::string body = valid ? R"({"isValid":true})"
                           : R"({"isValid":false,"invalidReason":"payload_requirements_mismatch"})";
  auto out = VerifyOutcome::from_bytes(std::move(body));
  if (!out) co_return base::fail(FacilitatorError::protocol(out.error().to_string()));
  co_return std::move(*out);
}

rt::Task<FacilitatorResult<SettleOutcome>> MockFacilitator::settle(
    const X402Carry<PaymentPayload>& payload, const X402Carry<PaymentRequirements>& requirements) {
  if (auto refused = route_gate(requirements.document())) co_return base::fail(std::move(*refused));
  {
    std::lock_guard lk(mu_);
    if (!settled_.insert(blake3_hex(payload.bytes())).second) {
      co_return base::fail(FacilitatorError{"payment already settled", false, FacilitatorErrorKind::Rejected});
    }
  }
  std::string body;
  base::json::Writer w(body);
  w.begin_object();
  w.key("success");
  w.boolean(true);
  w.key("transaction");
  w.string(tx_for(payload.bytes()));
  w.key("network");
  w.string(kMockNetwork);
  w.key("amount");
  w.string(requirements.document().amount);
  w.end_object();
  auto out = SettleOutcome::from_bytes(std::move(body));
  if (!out) co_return base::fail(FacilitatorError::protocol(out.error().to_string()));
  co_return std::move(*out);
}

rt::Task<FacilitatorResult<std::optional<std::vector<SupportedPair>>>> MockFacilitator::supported_pairs() {
  co_return std::optional<std::vector<SupportedPair>>();
}

}  // namespace zav::payments
