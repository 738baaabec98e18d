#include "payments/engine/engine_payment_admission.h"

namespace zav::payments {

namespace {

struct Row {
  const char* klass;
  const char* actor;
  const char* next;  // null: absent
  bool retry;
  bool requote;
  const char* funds;
  const char* prior;
};

Row row_for(const std::optional<RedeemDenialReason>& reason) {
  using K = RedeemDenialReason::Kind;
  if (!reason) return {"provider_configuration_error", "provider_operator", "retry_later", true, true, "unknown", "unknown"};
  switch (reason->kind) {
    case K::UnknownQuote: return {"new_quote_required", "caller_agent", "request_new_quote", false, true, "no", "none"};
    case K::BindingMalformed:
      return {"caller_configuration_error", "caller_operator", "fix_payment_client", false, false, "unknown", "unknown"};
    case K::BindingRejected: return {"security_violation", "caller_operator", nullptr, false, false, "unknown", "unknown"};
    case K::PayerRecordCorrupt:
      return {"provider_configuration_error", "provider_operator", "contact_provider_operator", false, false, "unknown",
              "unknown"};
    case K::QuoteFrozen: return {"non_recoverable", "caller_operator", nullptr, false, false, "unknown", "unknown"};
    case K::NotSettled: return {"payment_required", "caller_agent", "complete_payment", true, true, "no", "none"};
    case K::SettlementPending:
      return {"automatic_retry", "caller_agent", "retry_after_reverification", true, true, "unknown", "pending"};
    case K::WrongToolBinding: return {"security_violation", "caller_operator", nullptr, false, false, "unknown", "unknown"};
    case K::AlreadyRedeemed: return {"new_quote_required", "caller_agent", "request_new_quote", false, true, "yes", "consumed"};
    case K::BindingRequired:
      return {"caller_configuration_error", "caller_operator", "fix_payment_client", false, false, "unknown", "unknown"};
  }
  return {"provider_configuration_error", "provider_operator", "retry_later", true, true, "unknown", "unknown"};
}

}  // namespace

AdmissionRefusal EnginePaymentAdmission::refusal(const std::optional<RedeemDenialReason>& reason,
                                                 std::string quote_id, std::string tool_id) {
  const Row row = row_for(reason);
  AdmissionRefusal out;
  out.text = reason ? reason->to_string() : "payment engine unavailable (fail-closed)";
  FailureSchematic& f = out.schematic;
  f.object = std::string(kFailureTag);
  f.code = "payment";
  f.stage = "redeem";
  f.reason = reason ? std::string(reason->code()) : "engine_unavailable";
  // The freeze reason is the provider's own wording: it stays out of the
  // record the caller keeps.
  f.message = reason && reason->kind == RedeemDenialReason::Kind::QuoteFrozen
                  ? "quote is frozen \u2014 nothing serves against it"
                  : cut_at_char_boundary(out.text, kFailureMessageMax);
  f.retryable = row.retry;
  f.recovery = Recovery{row.klass, row.actor, row.retry, row.requote,
                        row.next ? std::optional<std::string>(row.next) : std::nullopt};
  f.handler_executed = false;
  f.funds_moved = row.funds;
  f.prior_payment = row.prior;
  f.quote_id = std::move(quote_id);
  f.tool_id = std::move(tool_id);
  return out;
}

rt::Task<base::Result<void, AdmissionRefusal>> EnginePaymentAdmission::redeem(
    std::string tool_id, std::string quote_id, std::optional<std::vector<uint8_t>> binding) {
  auto engine = engine_;
  if (engine->require_invocation_binding() && !binding) {
    co_return base::fail(refusal(RedeemDenialReason::of(RedeemDenialReason::Kind::BindingRequired), quote_id, tool_id));
  }
  auto awaited_1 = engine->redeem_for_invocation(quote_id, tool_id, std::move(binding));
  auto decided = co_await std::move(awaited_1);
  if (!decided) co_return base::fail(refusal(std::nullopt, quote_id, tool_id));
  if (decided->denial) co_return base::fail(refusal(decided->denial, quote_id, tool_id));
  co_return base::Result<void, AdmissionRefusal>{};
}

}  // namespace zav::payments
