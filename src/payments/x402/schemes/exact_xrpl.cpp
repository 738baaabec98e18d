#include "payments/x402/schemes/exact_xrpl.h"

#include "base/hex.h"
#include "payments/amount.h"

namespace zav::payments::exact_xrpl {

namespace json = base::json;

namespace {

constexpr std::string_view kIouPointer =
    "the design note on XRPL issued-currency (IOU) amounts, which tracks their support";

}  // namespace

base::Result<std::optional<uint32_t>, std::string> optional_tag(const json::Value& extra,
                                                                std::string_view key) {
  const json::Value* v = extra.find(key);
  if (!v || v->is_null()) return std::optional<uint32_t>();
  const uint64_t* n = v->as_u64();
  if (!n || *n > UINT32_MAX)
    return base::fail("requirements.extra." + std::string(key) + " must be a u32 tag");
  return std::optional<uint32_t>(static_cast<uint32_t>(*n));
}

base::Result<XrplPaymentIntent, std::string> payment_intent(const PaymentRequirements& req) {
  if (req.scheme != "exact") return base::fail("exact-XRPL authoring got scheme `" + req.scheme + "`");
  if (!req.network.starts_with("xrpl:") || req.network == "xrpl:")
    return base::fail("exact-XRPL authoring needs a CAIP-2 xrpl network (`xrpl:<reference>`), got `" +
                      req.network + "`");
  if (!req.extra)
    return base::fail(std::string(
        "exact-XRPL requirements carry no `extra` \u2014 the pinned scheme requires extra.invoiceId "
        "(the quote-binding invoice)"));
  const json::Value& extra = *req.extra;
  bool issuer = extra.find("issuer") != nullptr;
  if (req.asset != "XRP" || issuer)
    return base::fail("exact-XRPL is XRP-only pending the IOU amount-domain review (asset `" + req.asset +
                      "`" + (issuer ? ", issuer present" : "") + ") \u2014 see " +
                      std::string(kIouPointer));
  if (auto a = AtomicAmount::parse(req.amount); !a)
    return base::fail("exact-XRPL amount (drops): " + a.error().to_string());
  const json::Value* inv = extra.find("invoiceId");
  const std::string* invoice = inv ? inv->as_string() : nullptr;
  if (!invoice || invoice->empty())
    return base::fail(std::string("requirements.extra.invoiceId (spec-required quote binding) missing"));
  auto dest = optional_tag(extra, "destinationTag");
  if (!dest) return base::fail(std::move(dest.error()));
  auto source = optional_tag(extra, "sourceTag");
  if (!source) return base::fail(std::move(source.error()));
  return XrplPaymentIntent{req.network, "XRP", req.pay_to, req.amount, *invoice, *dest, *source};
}

base::Result<json::Value, std::string> payload_object(std::string_view blob) {
  if (blob.empty()) return base::fail(std::string("exact-XRPL wallet returned an empty transaction blob"));
  if (auto bytes = base::hex::decode(blob); !bytes)
    return base::fail("exact-XRPL wallet returned a non-hex transaction blob: " + bytes.error().to_string());
  json::Object o;
  o.insert_or_assign("signedTxBlob", json::Value(blob));
  return json::Value(std::move(o));
}

}  // namespace zav::payments::exact_xrpl
