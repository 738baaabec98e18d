#include "payments/x402/schemes/exact_evm.h"

#include <charconv>

namespace zav::payments::exact_evm {
namespace {

namespace json = base::json;

json::Value member(std::string_view name, std::string_view type) {
  json::Object o;
  o.insert_or_assign("name", json::Value(name));
  o.insert_or_assign("type", json::Value(type));
  return json::Value(std::move(o));
}

const json::Value& eip712_types() {
  static const json::Value types = [] {
    json::Object t;
    t.insert_or_assign("EIP712Domain",
                       json::Array{member("name", "string"), member("version", "string"),
                                   member("chainId", "uint256"),
                                   member("verifyingContract", "address")});
    t.insert_or_assign("TransferWithAuthorization",
                       json::Array{member("from", "address"), member("to", "address"),
                                   member("value", "uint256"), member("validAfter", "uint256"),
                                   member("validBefore", "uint256"), member("nonce", "bytes32")});
    return json::Value(std::move(t));
  }();
  return types;
}

// An optional "+", then ASCII digits, at most 2^64 - 1.
bool parse_chain_id(std::string_view ref, uint64_t& out) {
  if (ref.starts_with('+')) ref.remove_prefix(1);
  if (ref.empty() || ref.front() == '+' || ref.front() == '-') return false;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), out);
  return ec == std::errc() && end == ref.data() + ref.size();
}

const std::string* string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? v->as_string() : nullptr;
}

json::Object authorization_members(const ExactEvmAuthorization& a) {
  json::Object m;
  m.insert_or_assign("from", json::Value(a.from));
  m.insert_or_assign("to", json::Value(a.to));
  m.insert_or_assign("value", json::Value(a.value));
  m.insert_or_assign("validAfter", json::Value(std::to_string(a.valid_after)));
  m.insert_or_assign("validBefore", json::Value(std::to_string(a.valid_before)));
  m.insert_or_assign("nonce", json::Value(a.nonce));
  return m;
}

}  // namespace

base::Result<json::Value, std::string> typed_data(const PaymentRequirements& req,
                                                  const ExactEvmAuthorization& auth) {
  if (req.scheme != "exact") return base::fail("exact-EVM authoring got scheme `" + req.scheme + "`");
  size_t colon = req.network.find(':');
  if (colon == std::string::npos) return base::fail("network `" + req.network + "` is not CAIP-2");
  if (std::string_view(req.network).substr(0, colon) != "eip155")
    return base::fail("exact-EVM authoring needs an eip155 network, got `" + req.network + "`");
  std::string_view reference = std::string_view(req.network).substr(colon + 1);
  uint64_t chain_id = 0;
  if (!parse_chain_id(reference, chain_id))
    return base::fail("eip155 reference `" + std::string(reference) + "` is not a chain id");
  if (!req.extra)
    return base::fail(std::string(
        "exact-EVM requirements carry no `extra` \u2014 the EIP-712 domain needs the token's {name, version}"));
  const std::string* name = string_member(*req.extra, "name");
  if (!name) return base::fail(std::string("requirements.extra.name (EIP-712 domain name) missing"));
  const std::string* version = string_member(*req.extra, "version");
  if (!version)
    return base::fail(std::string("requirements.extra.version (EIP-712 domain version) missing"));
  if (auth.to != req.pay_to)
    return base::fail(std::string("authorization recipient differs from requirements.payTo"));
  if (auth.value != req.amount)
    return base::fail(std::string("authorization value differs from requirements.amount"));
  if (auth.valid_after >= auth.valid_before)
    return base::fail("authorization validity window is empty: validAfter (" +
                      std::to_string(auth.valid_after) + ") >= validBefore (" +
                      std::to_string(auth.valid_before) + ")");

  json::Object domain;
  domain.insert_or_assign("name", json::Value(*name));
  domain.insert_or_assign("version", json::Value(*version));
  domain.insert_or_assign("chainId", json::Value(chain_id));
  domain.insert_or_assign("verifyingContract", json::Value(req.asset));
  json::Object doc;
  doc.insert_or_assign("types", eip712_types());
  doc.insert_or_assign("primaryType", json::Value("TransferWithAuthorization"));
  doc.insert_or_assign("domain", json::Value(std::move(domain)));
  doc.insert_or_assign("message", json::Value(authorization_members(auth)));
  return json::Value(std::move(doc));
}

json::Value payload_object(const ExactEvmAuthorization& auth, std::string_view signature) {
  json::Object o;
  o.insert_or_assign("signature", json::Value(signature));
  o.insert_or_assign("authorization", json::Value(authorization_members(auth)));
  return json::Value(std::move(o));
}

}  // namespace zav::payments::exact_evm
