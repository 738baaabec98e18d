// MockFacilitator: the development facilitator. It moves no value, speaks
// one route (scheme "mock" on "mock:zav"), answers verify and settle with
// documents shaped as a facilitator service's, refuses a payload settled
// twice and names each settlement by a transaction id derived from the
// payload's bytes. Safe for concurrent use; its settled set lives in memory.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "payments/facilitator/facilitator.h"

namespace zav::payments {

inline constexpr std::string_view kMockScheme = "mock";
inline constexpr std::string_view kMockNetwork = "mock:zav";
inline constexpr std::string_view kMockTxTag = "zav.payments.mock.tx@1";
static_assert(kMockTxTag.size() == 22);

class MockFacilitator final : public Facilitator {
 public:
  // "mock:" and 64 lowercase hex digits of BLAKE3 over the tag directly
  // followed by the payload's bytes: 69 characters.
  [[nodiscard]] static std::string tx_for(std::string_view payload_bytes);

  VerifierRef reference() const override;
  rt::Task<FacilitatorResult<VerifyOutcome>> verify(
      const X402Carry<PaymentPayload>& payload,
      const X402Carry<PaymentRequirements>& requirements) override;
  rt::Task<FacilitatorResult<SettleOutcome>> settle(
      const X402Carry<PaymentPayload>& payload,
      const X402Carry<PaymentRequirements>& requirements) override;
  rt::Task<FacilitatorResult<std::optional<std::vector<SupportedPair>>>> supported_pairs() override;

 private:
  std::mutex mu_;
  absl::flat_hash_set<std::string> settled_;  // under mu_: BLAKE3 hex of settled payloads
};

}  // namespace zav::payments
