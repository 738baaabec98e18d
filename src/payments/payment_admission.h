// PaymentAdmission: how a tool bridge asks a provider's payment gate
// whether one priced tool call may run. The bridge depends on this
// interface, never on the engine behind it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "payments/failure_schematic.h"
#include "rt/asio.h"

namespace zav::payments {

// A denied call: the full text, and the record the caller receives.
struct AdmissionRefusal {
  std::string text;
  FailureSchematic schematic;
};

// Implementations are shared and safe for concurrent use.
class PaymentAdmission {
 public:
  virtual ~PaymentAdmission() = default;

  // Called once per priced call, before the tool runs. `quote_id` is the
  // "zav-payment-quote" header's value, `binding` the raw bytes of
  // "zav-payment-quote-sig" when the caller sent one. Success lets the tool
  // run. Copies what it needs before its first suspension.
  [[nodiscard]] virtual rt::Task<base::Result<void, AdmissionRefusal>> redeem(
      std::string tool_id, std::string quote_id, std::optional<std::vector<uint8_t>> binding) = 0;
};

}  // namespace zav::payments
