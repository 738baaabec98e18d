// Scheme signers: wallet keys never enter the library. Every settlement
// signature comes from a host callback behind SchemeSigner; results and
// errors are plain text, passed through unchanged. The flows keep one
// shared signer per CAIP-2 namespace ("eip155", "solana", "xrpl").
//
// Every sign operation is lazy: nothing is called before it is first
// awaited, and the argument is copied then, once. Immutable; shared freely.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json_value.h"
#include "payments/x402/requirements.h"
#include "payments/x402/schemes/exact_svm.h"
#include "payments/x402/schemes/exact_xrpl.h"
#include "rt/task.h"

namespace zav::payments {

using SignResult = base::Result<std::string, std::string>;

class SchemeSigner {
 public:
  virtual ~SchemeSigner() = default;
  [[nodiscard]] virtual std::string address() const = 0;
  // The arguments are borrowed until the operation completes.
  [[nodiscard]] virtual rt::Task<SignResult> sign_typed_data(const base::json::Value& typed_data) const = 0;
  [[nodiscard]] virtual rt::Task<SignResult> sign_svm_transfer(const SvmTransferIntent& intent) const = 0;
  [[nodiscard]] virtual rt::Task<SignResult> sign_xrpl_payment(const XrplPaymentIntent& intent) const = 0;
};

using SignerMap = std::map<std::string, std::shared_ptr<const SchemeSigner>>;

// The host's signer of one scheme: takes its argument by value.
template <class Arg>
using SignCallback = std::function<rt::Task<SignResult>(Arg)>;

// EIP-712, for eip155 networks: the callback yields the 0x-hex signature.
class ExternalSigner final : public SchemeSigner {
 public:
  ExternalSigner(std::string payer_address, SignCallback<base::json::Value> sign)
      : payer_address_(std::move(payer_address)), sign_(std::move(sign)) {}
  std::string address() const override { return payer_address_; }
  rt::Task<SignResult> sign_typed_data(const base::json::Value& typed_data) const override;
  rt::Task<SignResult> sign_svm_transfer(const SvmTransferIntent& intent) const override;
  rt::Task<SignResult> sign_xrpl_payment(const XrplPaymentIntent& intent) const override;

 private:
  std::string payer_address_;
  SignCallback<base::json::Value> sign_;
};

// Solana: the callback yields the signed transaction, Base64.
class ExternalSvmSigner final : public SchemeSigner {
 public:
  ExternalSvmSigner(std::string payer_address, SignCallback<SvmTransferIntent> sign)
      : payer_address_(std::move(payer_address)), sign_(std::move(sign)) {}
  std::string address() const override { return payer_address_; }
  rt::Task<SignResult> sign_typed_data(const base::json::Value& typed_data) const override;
  rt::Task<SignResult> sign_svm_transfer(const SvmTransferIntent& intent) const override;
  rt::Task<SignResult> sign_xrpl_payment(const XrplPaymentIntent& intent) const override;

 private:
  std::string payer_address_;
  SignCallback<SvmTransferIntent> sign_;
};

// XRPL: the callback yields the signed Payment blob, hex.
class ExternalXrplSigner final : public SchemeSigner {
 public:
  ExternalXrplSigner(std::string payer_address, SignCallback<XrplPaymentIntent> sign)
      : payer_address_(std::move(payer_address)), sign_(std::move(sign)) {}
  std::string address() const override { return payer_address_; }
  rt::Task<SignResult> sign_typed_data(const base::json::Value& typed_data) const override;
  rt::Task<SignResult> sign_svm_transfer(const SvmTransferIntent& intent) const override;
  rt::Task<SignResult> sign_xrpl_payment(const XrplPaymentIntent& intent) const override;

 private:
  std::string payer_address_;
  SignCallback<XrplPaymentIntent> sign_;
};

// Whether the signers can settle `requirement`: every mock network; else
// only the exact scheme on a namespace with a signer.
[[nodiscard]] bool can_settle(const SignerMap& signers, const PaymentRequirements& requirement);

}  // namespace zav::payments
