#include "payments/failure_schematic.h"

namespace zav::payments {

namespace {

FailureSchematic admission_record(std::string tool_id, std::string reason, std::string message,
                                  Recovery recovery) {
  FailureSchematic f;
  f.object = std::string(kFailureTag);
  f.code = "payment";
  f.stage = "admission";
  f.reason = std::move(reason);
  f.message = std::move(message);
  f.retryable = false;
  f.recovery = std::move(recovery);
  f.handler_executed = false;
  f.funds_moved = "no";
  f.prior_payment = "none";
  f.tool_id = std::move(tool_id);
  return f;
}

}  // namespace

FailureSchematic FailureSchematic::gate_missing(std::string tool_id) {
  return admission_record(std::move(tool_id), "gate_missing",
                          "tool is priced but the provider has no payment gate configured (fail-closed)",
                          Recovery{"provider_configuration_error", "provider_operator", false, false,
                                   "configure_payment_gate"});
}

FailureSchematic FailureSchematic::missing_quote(std::string tool_id) {
  return admission_record(std::move(tool_id), "missing_quote",
                          "paid tool invoked without a payment quote header",
                          Recovery{"new_quote_required", "caller_agent", false, true, "request_new_quote"});
}

std::string FailureSchematic::to_json() const { return base::json::encode(*this); }

base::Result<FailureSchematic, base::JsonError> FailureSchematic::from_json(std::string_view bytes) {
  return base::json::decode<FailureSchematic>(bytes);
}

std::string cut_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = max_bytes;
  // Back off continuation bytes: the cut must fall before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace zav::payments
