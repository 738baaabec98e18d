// Shared by the engine tests: a provider engine over a state file in a
// temporary folder, mock-route quotes and payloads, a scripted facilitator
// whose settle can be held on a latch, and a runner for helper processes
// (this test binary started again in a child role).
#pragma once

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "payments/engine/payment_engine.h"
#include "payments/facilitator/mock_facilitator.h"
#include "payments/quote.h"
#include "payments/registry.h"
#include "payments/x402/payload.h"
#include "payments_test_util.h"
#include "rt/task.h"
#include "rt/time.h"
#include "support/run.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zav::payments::testing {

// The smallest document a store keeps: the cross-process tests count in it.
struct Counter {
  uint64_t n = 0;
  static constexpr auto json_record() {
    return base::json::record<Counter>("struct Counter", base::json::with_default("n", &Counter::n)).objects_only();
  }
};

inline constexpr uint64_t kIssuedNs = 1'700'000'000'000'000'000ULL;
inline constexpr uint64_t kExpiresNs = kIssuedNs + 3'600'000'000'000ULL;
inline constexpr uint64_t kNowNs = kIssuedNs + 1'000'000'000ULL;
inline constexpr uint64_t kSecond = 1'000'000'000ULL;
inline constexpr std::string_view kCapability = "echo-provider/echo";
inline constexpr std::string_view kTool = "echo";

inline std::string mock_requirements_json(std::string_view amount = "1000") {
  return R"({"scheme":"mock","network":"mock:zav","amount":")" + std::string(amount) +
         R"(","asset":"musd","payTo":"provider","maxTimeoutSeconds":60})";
}

inline X402Carry<PaymentRequirements> mock_requirements(std::string_view amount = "1000") {
  return requirements_carry(mock_requirements_json(amount));
}

// A payload accepting `req`, told apart by `nonce`.
inline X402Carry<PaymentPayload> mock_payload(const X402Carry<PaymentRequirements>& req, std::string_view nonce) {
  std::string text = R"({"x402Version":2,"accepted":)" + req.bytes() +
                     R"(,"payload":{"mock_authorization":"caller","nonce":")" + std::string(nonce) + R"("}})";
  auto p = X402Carry<PaymentPayload>::from_bytes(text);
  EXPECT_TRUE(p) << p.error().to_string();
  return p ? *p : X402Carry<PaymentPayload>();
}

// The quote `provider` issues to `caller`; `salt` makes its id differ.
inline PaymentQuote signed_quote(const zura::EntityKeypair& provider, const zura::EntityKeypair& caller,
                                 const X402Carry<PaymentRequirements>& req, uint64_t salt = 0,
                                 std::string capability = std::string(kCapability)) {
  auto ref = default_registry_v1(provider.entity_id()).reference();
  PaymentQuote q = PaymentQuote::create(provider.entity_id(), caller.entity_id(), std::move(capability),
                                        std::nullopt, req, *ref, kIssuedNs + salt, kExpiresNs);
  auto ok = sign(q, provider);
  EXPECT_TRUE(ok);
  return q;
}

// Answers as scripted. Settle may be held until released (in this process,
// or by a release file for helper processes); every settle call is counted,
// and appended to `settle_log` when set, so processes can be counted too.
class ScriptedFacilitator final : public Facilitator {
 public:
  std::function<FacilitatorResult<VerifyOutcome>()> on_verify;
  std::function<FacilitatorResult<SettleOutcome>(const X402Carry<PaymentPayload>&,
                                                 const X402Carry<PaymentRequirements>&)>
      on_settle;
  std::atomic<int> verifies{0};
  std::atomic<int> settles{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> released{false};
  std::atomic<int> waiting{0};
  std::atomic<bool> hold_first_verify{false};
  std::atomic<bool> verify_released{false};
  std::filesystem::path settle_log;
  std::filesystem::path release_file;
  std::function<void()> after_settle;  // runs once settle has its answer
  std::function<FacilitatorResult<std::optional<std::vector<SupportedPair>>>()> on_supported;

  static FacilitatorResult<VerifyOutcome> valid() { return *VerifyOutcome::from_bytes(R"({"isValid":true})"); }
  static FacilitatorResult<VerifyOutcome> invalid(std::string_view reason) {
    return *VerifyOutcome::from_bytes(R"({"isValid":false,"invalidReason":")" + std::string(reason) + R"("})");
  }
  static FacilitatorResult<SettleOutcome> success(const X402Carry<PaymentPayload>& p, std::string_view amount,
                                                  std::string_view network = "mock:zav") {
    return *SettleOutcome::from_bytes(R"({"success":true,"transaction":")" + MockFacilitator::tx_for(p.bytes()) +
                                      R"(","network":")" + std::string(network) + R"(","amount":")" +
                                      std::string(amount) + R"("})");
  }

  VerifierRef reference() const override { return VerifierRef{std::nullopt, "scripted"}; }

  rt::Task<FacilitatorResult<VerifyOutcome>> verify(const X402Carry<PaymentPayload>&,
                                                   const X402Carry<PaymentRequirements>&) override {
    if (++verifies == 1 && hold_first_verify) {
      ++waiting;
      for (int i = 0; i < 120'000 && !verify_released; ++i) co_await rt::sleep(base::Duration::from_millis(1));
      --waiting;
    }
    co_return on_verify ? on_verify() : valid();
  }

  rt::Task<FacilitatorResult<SettleOutcome>> settle(const X402Carry<PaymentPayload>& payload,
                                                   const X402Carry<PaymentRequirements>& req) override {
    ++settles;
    if (!settle_log.empty()) {
      std::ofstream(settle_log, std::ios::app) << "settle\n";
    }
    if (hold) {
      ++waiting;
      for (int i = 0; i < 120'000 && !is_released(); ++i) co_await rt::sleep(base::Duration::from_millis(1));
      --waiting;
    }
    auto out = on_settle ? on_settle(payload, req) : success(payload, req.document().amount);
    if (after_settle) after_settle();
    co_return out;
  }

  rt::Task<FacilitatorResult<std::optional<std::vector<SupportedPair>>>> supported_pairs() override {
    ++supported_calls;
    if (on_supported) co_return on_supported();
    co_return std::optional<std::vector<SupportedPair>>();
  }
  std::atomic<int> supported_calls{0};

 private:
  bool is_released() const {
    return released.load() || (!release_file.empty() && std::filesystem::exists(release_file));
  }
};

inline std::shared_ptr<PaymentEngine> make_engine(const std::filesystem::path& state,
                                                  std::shared_ptr<Facilitator> facilitator,
                                                  std::shared_ptr<BillingLog> log = nullptr,
                                                  bool require_binding = true) {
  PaymentEngineConfig c(default_registry_v1(keypair(1).entity_id()));
  c.state_path = state;
  c.identity = std::make_shared<zura::EntityKeypair>(keypair(1));
  c.facilitator = std::move(facilitator);
  c.billing_log = std::move(log);
  c.require_invocation_binding = require_binding;
  auto e = PaymentEngine::create(std::move(c));
  EXPECT_TRUE(e);
  return e ? *e : nullptr;
}

inline std::vector<uint8_t> binding_for(const zura::EntityKeypair& payer, std::string_view quote_id,
                                        std::string_view tool_id) {
  auto t = invocation_binding_transcript(quote_id, tool_id);
  auto sig = payer.try_sign(t);
  return std::vector<uint8_t>(sig->begin(), sig->end());
}

// ---- helper processes ----

inline constexpr const char* kChildRoleVar = "ZAV_PAYMENTS_CHILD";
inline constexpr const char* kChildDirVar = "ZAV_PAYMENTS_CHILD_DIR";

// Starts this test binary in `role`, working in `dir`, running only the
// test named `test`; returns its pid.
inline pid_t spawn_child(std::string_view role, const std::filesystem::path& dir,
                         std::string_view test = "PaymentsChild.Run") {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kChildRoleVar) + "=" + std::string(role));
  env_strings.push_back(std::string(kChildDirVar) + "=" + dir.string());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + std::string(test);
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

// The child's exit status (128 + signal when it was killed).
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int count_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

}  // namespace zav::payments::testing
