#include "payments/flow/payload_author.h"

#include <algorithm>

#include "base/hex.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "payments/canonical.h"
#include "payments/x402/schemes/exact_svm.h"
#include "payments/x402/schemes/exact_xrpl.h"

namespace zav::payments {

namespace {

constexpr std::string_view kEvmNonceTag = "zav.payments.exact_evm.nonce@1";
constexpr std::string_view kMockNonceTag = "zav.payments.mock.payload_nonce@1";
constexpr uint64_t kNanos = 1'000'000'000ULL;

std::string signer_error(const std::string& text) { return "settlement signer: " + text; }

base::json::Value mock_payload_object(const PaymentQuote& quote, const zura::EntityId& payer) {
  std::string input(kMockNonceTag);
  input += quote.quote_id;
  input.append(reinterpret_cast<const char*>(payer.bytes().data()), payer.bytes().size());
  base::json::Object o;
  o.insert_or_assign("mock_authorization", base::json::Value(base::hex::encode(payer.bytes())));
  o.insert_or_assign("nonce", base::json::Value(blake3_hex(input)));
  return base::json::Value(std::move(o));
}

}  // namespace

ExactEvmAuthorization exact_evm_authorization_for_quote(const PaymentQuote& quote, std::string_view address) {
  const PaymentRequirements& req = quote.requirements.document();
  ExactEvmAuthorization a;
  a.from = std::string(address);
  a.to = req.pay_to;
  a.value = req.amount;
  const uint64_t issued_s = quote.issued_at_ns / kNanos;
  a.valid_after = issued_s > 60 ? issued_s - 60 : 0;
  a.valid_before = std::min(a.valid_after + 3600, quote.expires_at_ns / kNanos);
  a.nonce = "0x" + blake3_hex(std::string(kEvmNonceTag) + quote.quote_id + std::string(address));
  return a;
}

rt::Task<base::Result<base::json::Value, std::string>> author_opaque_blob_payload(
    std::string ns, const PaymentRequirements& requirements, const SchemeSigner& signer) {
  if (ns == "solana") {
    auto intent = exact_svm::transfer_intent(requirements);
    if (!intent) co_return base::fail(std::move(intent.error()));
    auto op = signer.sign_svm_transfer(*intent);
    auto tx = co_await std::move(op);
    if (!tx) co_return base::fail(signer_error(tx.error()));
    co_return exact_svm::payload_object(*tx);
  }
  if (ns == "xrpl") {
    auto intent = exact_xrpl::payment_intent(requirements);
    if (!intent) co_return base::fail(std::move(intent.error()));
    auto op = signer.sign_xrpl_payment(*intent);
    auto blob = co_await std::move(op);
    if (!blob) co_return base::fail(signer_error(blob.error()));
    co_return exact_xrpl::payload_object(*blob);
  }
  co_return base::fail("no opaque-blob payload author for namespace `" + ns + "`");
}

rt::Task<base::Result<X402Carry<PaymentPayload>, std::string>> author_payload(const PaymentQuote& quote,
                                                                             const zura::EntityId& payer,
                                                                             const SignerMap& signers) {
  const PaymentRequirements& req = quote.requirements.document();
  const std::string_view network = req.network;
  const std::string ns(network.substr(0, network.find(':')));
  base::json::Value object;
  if (network.starts_with("mock:")) {
    object = mock_payload_object(quote, payer);
  } else if (can_settle(signers, req) && network.starts_with("eip155:")) {
    const SchemeSigner& signer = *signers.at("eip155");
    const ExactEvmAuthorization auth = exact_evm_authorization_for_quote(quote, signer.address());
    auto typed = exact_evm::typed_data(req, auth);
    if (!typed) co_return base::fail(std::move(typed.error()));
    auto op = signer.sign_typed_data(*typed);
    auto sig = co_await std::move(op);
    if (!sig) co_return base::fail(signer_error(sig.error()));
    object = exact_evm::payload_object(auth, *sig);
  } else if (can_settle(signers, req) && (ns == "solana" || ns == "xrpl")) {
    auto task = author_opaque_blob_payload(ns, req, *signers.at(ns));
    auto blob = co_await std::move(task);
    if (!blob) co_return base::fail(std::move(blob.error()));
    object = std::move(*blob);
  } else {
    co_return base::fail("no signer can settle `" + req.scheme + "` on `" + req.network + "`");
  }
  std::string payload_json;
  if (auto ok = base::json::write_canonical(object, payload_json); !ok)
    co_return base::fail(std::string("payload object is not canonical JSON"));
  std::string text = R"({"x402Version":2,"accepted":)" + base::json::encode(req) + R"(,"payload":)" + payload_json + "}";
  auto carry = X402Carry<PaymentPayload>::from_bytes(std::move(text));
  if (!carry) co_return base::fail(carry.error().to_string());
  co_return std::move(*carry);
}

}  // namespace zav::payments
