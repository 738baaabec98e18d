// The roles this test binary plays when a test starts it again as a helper
// process: each works on files in the folder it is given and writes its
// outcome to "out.{pid}". Skipped when run as a test.
#include <signal.h>

#include <fstream>

#include "engine_fixture.h"
#include "payments/billing/billing_log.h"
#include "payments/engine/engine_payment_admission.h"
#include "payments/store/json_store.h"

namespace zav::payments {
namespace {

namespace fs = std::filesystem;
using namespace testing;

void write_out(const fs::path& dir, std::string_view text) {
  std::ofstream(dir / ("out." + std::to_string(::getpid()))) << text;
}

rt::Task<std::string> accept_once(std::shared_ptr<PaymentEngine> engine, std::string nonce) {
  auto req = mock_requirements();
  auto quote = signed_quote(keypair(1), keypair(2), req);
  auto payload = mock_payload(req, nonce);
  auto d = co_await engine->accept_payment(quote, payload, VerificationTier::observed(), kNowNs);
  co_return d ? std::string(d->wire_word()) : "error: " + d.error().to_string();
}

TEST(PaymentsChild, Run) {
  const char* role_env = std::getenv(kChildRoleVar);
  const char* dir_env = std::getenv(kChildDirVar);
  if (!role_env || !dir_env) GTEST_SKIP() << "only runs as a helper process";
  const std::string role = role_env;
  const fs::path dir = dir_env;
  auto rt = zav::testing::small_runtime("child", 2);
  const auto limit = base::Duration::from_secs(120);

  if (role == "increment") {
    for (int i = 0; i < 1000; ++i) {
      auto r = zav::testing::run_within(rt, limit, mutate_json<Counter>(dir / "counter.json", [](Counter& c) {
        ++c.n;
        return 0;
      }));
      if (!r) {
        write_out(dir, r.error().to_string());
        std::_Exit(1);
      }
    }
    write_out(dir, "done");
    std::_Exit(0);
  }
  if (role == "accept_held" || role == "accept_kill") {
    auto fac = std::make_shared<ScriptedFacilitator>();
    fac->settle_log = dir / "settles.log";
    if (role == "accept_held") {
      fac->hold = true;
      fac->release_file = dir / "release";
    } else {
      fac->after_settle = [] { ::raise(SIGKILL); };
    }
    auto engine = make_engine(dir / "state.json", fac, std::make_shared<BillingLog>(dir / "billing.log"));
    std::string word = zav::testing::run_within(rt, limit, accept_once(engine, "p1"));
    write_out(dir, word);
    std::_Exit(0);
  }
  if (role == "redeem") {
    auto engine = make_engine(dir / "state.json", std::make_shared<MockFacilitator>(), nullptr, false);
    std::string quote_id;
    std::ifstream(dir / "quote_id") >> quote_id;
    auto gate = std::make_shared<EnginePaymentAdmission>(engine);
    auto r = zav::testing::run_within(rt, limit, gate->redeem(std::string(kTool), quote_id, std::nullopt));
    write_out(dir, r ? std::string("ok") : r.error().schematic.reason);
    std::_Exit(0);
  }
  write_out(dir, "unknown role");
  std::_Exit(2);
}

}  // namespace
}  // namespace zav::payments
