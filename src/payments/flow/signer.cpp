#include "payments/flow/signer.h"

namespace zav::payments {

namespace {

constexpr std::string_view kNoSolana = "this signer does not author solana transactions";
constexpr std::string_view kNoXrpl = "this signer does not author xrpl transactions";

rt::Task<SignResult> refuse(std::string_view text) { co_return base::fail(std::string(text)); }

template <class Arg>
rt::Task<SignResult> call(const SignCallback<Arg>* sign, const Arg* arg) {
  Arg copy = *arg;
  auto op = (*sign)(std::move(copy));
  co_return co_await std::move(op);
}

}  // namespace

rt::Task<SignResult> ExternalSigner::sign_typed_data(const base::json::Value& typed_data) const {
  return call(&sign_, &typed_data);
}
rt::Task<SignResult> ExternalSigner::sign_svm_transfer(const SvmTransferIntent&) const { return refuse(kNoSolana); }
rt::Task<SignResult> ExternalSigner::sign_xrpl_payment(const XrplPaymentIntent&) const { return refuse(kNoXrpl); }

rt::Task<SignResult> ExternalSvmSigner::sign_typed_data(const base::json::Value&) const {
  return refuse("this signer authors solana transactions, not EIP-712 documents");
}
rt::Task<SignResult> ExternalSvmSigner::sign_svm_transfer(const SvmTransferIntent& intent) const {
  return call(&sign_, &intent);
}
rt::Task<SignResult> ExternalSvmSigner::sign_xrpl_payment(const XrplPaymentIntent&) const { return refuse(kNoXrpl); }

rt::Task<SignResult> ExternalXrplSigner::sign_typed_data(const base::json::Value&) const {
  return refuse("this signer authors xrpl transactions, not EIP-712 documents");
}
rt::Task<SignResult> ExternalXrplSigner::sign_svm_transfer(const SvmTransferIntent&) const {
  return refuse(kNoSolana);
}
rt::Task<SignResult> ExternalXrplSigner::sign_xrpl_payment(const XrplPaymentIntent& intent) const {
  return call(&sign_, &intent);
}

bool can_settle(const SignerMap& signers, const PaymentRequirements& requirement) {
  const std::string_view network = requirement.network;
  if (network.starts_with("mock:")) return true;
  if (requirement.scheme != "exact") return false;
  const std::string_view ns = network.substr(0, network.find(':'));
  if (ns != "eip155" && ns != "solana" && ns != "xrpl") return false;
  return signers.contains(std::string(ns));
}

}  // namespace zav::payments
