#include "payments/x402/schemes/exact_svm.h"

#include "base/base64.h"

namespace zav::payments::exact_svm {

namespace json = base::json;

base::Result<SvmTransferIntent, std::string> transfer_intent(const PaymentRequirements& req) {
  if (req.scheme != "exact") return base::fail("exact-SVM authoring got scheme `" + req.scheme + "`");
  if (!req.network.starts_with("solana:") || req.network == "solana:")
    return base::fail("exact-SVM authoring needs a CAIP-2 solana network (`solana:<reference>`), got `" +
                      req.network + "`");
  if (!req.extra)
    return base::fail(std::string(
        "exact-SVM requirements carry no `extra` \u2014 the spec requires extra.feePayer (the "
        "facilitator account sponsoring transaction fees)"));
  const json::Value* fee = req.extra->find("feePayer");
  const std::string* fee_payer = fee ? fee->as_string() : nullptr;
  if (!fee_payer || fee_payer->empty())
    return base::fail(std::string("requirements.extra.feePayer (spec-required fee sponsor) missing"));
  std::optional<std::string> memo;
  if (const json::Value* m = req.extra->find("memo")) {
    const std::string* text = m->as_string();
    if (!text) return base::fail(std::string("requirements.extra.memo must be a string"));
    if (text->size() > kMaxMemoBytes)
      return base::fail("requirements.extra.memo is " + std::to_string(text->size()) +
                        " bytes; the spec caps it at 256");
    memo = *text;
  }
  return SvmTransferIntent{req.network, req.asset, req.pay_to, req.amount, *fee_payer, std::move(memo)};
}

base::Result<json::Value, std::string> payload_object(std::string_view transaction) {
  if (transaction.empty())
    return base::fail(std::string("exact-SVM wallet returned an empty transaction"));
  if (auto bytes = base::base64::decode(transaction); !bytes)
    return base::fail("exact-SVM wallet returned a non-base64 transaction: " + bytes.error().to_string());
  json::Object o;
  o.insert_or_assign("transaction", json::Value(transaction));
  return json::Value(std::move(o));
}

}  // namespace zav::payments::exact_svm
