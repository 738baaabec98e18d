// Scheme signers: what each adapter hands its host callback, what it
// refuses without calling it, and the settle test over a signer map.
#include <gtest/gtest.h>

#include <atomic>

#include "base/json_reader.h"
#include "payments/flow/signer.h"
#include "support/run.h"

namespace zav::payments {
namespace {

struct Calls {
  std::atomic<int> n{0};
  std::optional<SvmTransferIntent> svm;
};

TEST(Signers, EachPerformsItsOwnSchemeAndRefusesTheRest) {
  auto rt = zav::testing::small_runtime("signers", 2);
  auto calls = std::make_shared<Calls>();
  auto run = [&](rt::Task<SignResult> t) { return zav::testing::run_within(rt, base::Duration::from_secs(30), std::move(t)); };
  ExternalSigner evm("0xpayer", [calls](base::json::Value v) -> rt::Task<SignResult> {
    ++calls->n;
    if (v.find("fail")) co_return base::fail(std::string("user declined: no"));
    co_return std::string("0xsig");
  });
  ExternalSvmSigner svm("", [calls](SvmTransferIntent i) -> rt::Task<SignResult> {
    ++calls->n;
    calls->svm = i;
    co_return std::string("dHg=");
  });
  ExternalXrplSigner xrpl("r", [calls](XrplPaymentIntent) -> rt::Task<SignResult> {
    ++calls->n;
    co_return std::string("12AB");
  });
  EXPECT_EQ(evm.address(), "0xpayer");
  EXPECT_EQ(svm.address(), "");

  const auto typed = *base::json::parse(R"({"domain":{}})");
  const SvmTransferIntent intent{"solana:x", "mint", "to", "5", "fee", std::nullopt};
  const XrplPaymentIntent payment{};
  struct Refusal {
    rt::Task<SignResult> op;
    std::string text;
  };
  std::vector<Refusal> refusals;
  refusals.push_back({evm.sign_svm_transfer(intent), "this signer does not author solana transactions"});
  refusals.push_back({evm.sign_xrpl_payment(payment), "this signer does not author xrpl transactions"});
  refusals.push_back({svm.sign_typed_data(typed), "this signer authors solana transactions, not EIP-712 documents"});
  refusals.push_back({svm.sign_xrpl_payment(payment), "this signer does not author xrpl transactions"});
  refusals.push_back({xrpl.sign_typed_data(typed), "this signer authors xrpl transactions, not EIP-712 documents"});
  refusals.push_back({xrpl.sign_svm_transfer(intent), "this signer does not author solana transactions"});
  for (auto& r : refusals) {
    auto out = run(std::move(r.op));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), r.text);
  }
  EXPECT_EQ(calls->n, 0);

  { auto dropped = evm.sign_typed_data(typed); }
  EXPECT_EQ(calls->n, 0);  // never driven: never called

  EXPECT_EQ(run(evm.sign_typed_data(typed)).value(), "0xsig");
  auto declined = run(evm.sign_typed_data(*base::json::parse(R"({"fail":1})")));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), "user declined: no");
  EXPECT_EQ(run(svm.sign_svm_transfer(intent)).value(), "dHg=");
  ASSERT_TRUE(calls->svm);
  EXPECT_EQ(calls->svm->memo, std::nullopt);
  EXPECT_EQ(calls->svm->amount, "5");
  EXPECT_EQ(run(xrpl.sign_xrpl_payment(payment)).value(), "12AB");
  EXPECT_EQ(calls->n, 4);
}

TEST(Signers, CanSettle) {
  SignerMap none;
  SignerMap evm{{"eip155", std::make_shared<ExternalSigner>("0x", nullptr)}};
  auto req = [](std::string scheme, std::string network) {
    PaymentRequirements r;
    r.scheme = std::move(scheme);
    r.network = std::move(network);
    return r;
  };
  EXPECT_FALSE(can_settle(none, req("exact", "mock")));
  EXPECT_TRUE(can_settle(none, req("anything", "mock:")));
  EXPECT_TRUE(can_settle(none, req("mock", "mock:zav")));
  EXPECT_FALSE(can_settle(none, req("exact", "eip155:8453")));
  EXPECT_TRUE(can_settle(evm, req("exact", "eip155:8453")));
  EXPECT_FALSE(can_settle(evm, req("upto", "eip155:8453")));
  EXPECT_FALSE(can_settle(evm, req("exact", "solana:5eykt")));
  EXPECT_FALSE(can_settle(SignerMap{{"cosmos", nullptr}}, req("exact", "cosmos:hub")));
  EXPECT_TRUE(can_settle(SignerMap{{"xrpl", nullptr}}, req("exact", "xrpl")));
}

}  // namespace
}  // namespace zav::payments
