// Reading a signed payment quote (JSON reading, both digests, the carried
// requirement, canonical re-encoding and the strict signature check) beside
// its floor, the bare Ed25519 verification of the same signed bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/hex.h"
#include "payments/billing/billing_log.h"
#include "payments/engine/payment_engine.h"
#include "payments/facilitator/mock_facilitator.h"
#include "payments/quote.h"
#include "payments/registry.h"
#include "payments/store/json_store.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "versus.h"

namespace zav::payments {
namespace {

struct Fixture {
  zura::EntityKeypair provider;
  PaymentQuote quote;
  std::string text;
  std::string payload;

  Fixture() : provider(keypair(1)) {
    auto req = X402Carry<PaymentRequirements>::from_bytes(
        R"({"scheme":"exact","network":"eip155:84532","amount":"10000",)"
        R"("asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e",)"
        R"("payTo":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","maxTimeoutSeconds":60,)"
        R"("extra":{"name":"USDC","version":"2"}})");
    quote = PaymentQuote::create(provider.entity_id(), keypair(2).entity_id(), "cap.echo", "in", *req,
                                 *default_registry_v1(provider.entity_id()).reference(),
                                 1'700'000'000'000'000'000, 1'700'000'060'000'000'000);
    (void)sign(quote, provider);
    text = *canonical_bytes(quote);
    payload = *signed_payload_bytes(quote);
  }

  static zura::EntityKeypair keypair(uint8_t b) {
    std::array<uint8_t, 32> seed;
    seed.fill(b);
    return zura::EntityKeypair::from_bytes(seed);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Payments_QuoteVerifyFloor(benchmark::State& state) {
  const Fixture& f = fixture();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(f.payload.data()), f.payload.size());
  for (auto _ : state) {
    auto ok = f.quote.provider.verify(bytes, f.quote.signature->bytes);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Payments_QuoteVerifyFloor);

void BM_Payments_QuoteFromJsonBytes(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto q = PaymentQuote::from_json_bytes(f.text);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_Payments_QuoteFromJsonBytes);

// ---- the provider engine over a real state file ----

// A folder beside the build, on the disk the state file would live on.
std::filesystem::path bench_dir(const std::string& name) {
  auto d = std::filesystem::current_path() / ("payments-bench-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

constexpr uint64_t kIssued = 1'700'000'000'000'000'000ULL;

X402Carry<PaymentRequirements> mock_requirements() {
  return *X402Carry<PaymentRequirements>::from_bytes(
      R"({"scheme":"mock","network":"mock:zav","amount":"1000","asset":"musd","payTo":"p","maxTimeoutSeconds":60})");
}

// A state of `n` finished-looking records (frozen, so never pruned), each
// with its payload and transaction indexed, as a long-lived provider holds.
EngineState populated_state(size_t n, const X402Carry<PaymentRequirements>& req) {
  EngineState s;
  const std::string req_b64 = req.to_base64();
  for (size_t i = 0; i < n; ++i) {
    const std::string id = blake3_hex("q" + std::to_string(i));
    const std::string hash = blake3_hex("p" + std::to_string(i));
    QuoteRecord r;
    r.idempotency_key = blake3_hex("k" + std::to_string(i));
    r.payload_hash = hash;
    r.capability = "echo-provider/echo";
    r.caller_hex = std::string(64, '2');
    r.requirements_b64 = req_b64;
    r.payload_b64 = req_b64;
    r.expires_at_ns = kIssued;
    r.frozen = "amount_mismatch";
    s.quotes.emplace(id, std::move(r));
    s.consumed.emplace(hash, id);
    s.consumed_transactions.emplace("mock:zav|mock:" + hash, id);
  }
  return s;
}

rt::Task<base::Result<PaymentDecision, EngineError>> accept_task(std::shared_ptr<PaymentEngine> e, PaymentQuote q,
                                                                 X402Carry<PaymentPayload> p) {
  auto task = e->accept_payment(q, p, VerificationTier::observed(), kIssued + 1);
  co_return co_await std::move(task);
}

// The raw file work of one locked whole-file rewrite: flock of a side file,
// a fresh temporary, write, fsync, rename, fsync of the folder.
void raw_locked_rewrite(const std::filesystem::path& path, const std::string& bytes) {
  int lock = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  const std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
  ::close(lock);
}

// accept_payment on the mock facilitator (the claim, which carries the
// settle marker, and the final update: two locked rewrites of the whole
// state, each with its read and JSON work, plus the unlocked read that
// checks the claim before settling) beside two raw locked rewrites of a
// file of the same size. No billing log is configured.
void BM_Payments_AcceptPayment(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto dir = bench_dir("accept");
  const auto path = dir / "state.json";
  auto req = mock_requirements();
  if (!save_json_now(path, populated_state(n, req))) {
    state.SkipWithError("cannot write the state file");
    return;
  }
  rt::RuntimeOptions o;
  o.name = "pay-bench";
  o.threads = 1;
  auto rt = rt::Runtime::create(o);
  const Fixture& f = fixture();
  PaymentEngineConfig c(default_registry_v1(f.provider.entity_id()));
  c.state_path = path;
  c.identity = std::make_shared<zura::EntityKeypair>(f.provider);
  c.facilitator = std::make_shared<MockFacilitator>();
  auto engine = *PaymentEngine::create(std::move(c));
  const auto caller = Fixture::keypair(2);
  const auto floor_path = dir / "floor.json";
  bench::Versus v(state, "floor", 1, bench::Clock::Wall);
  uint64_t salt = 0;
  for (auto _ : state) {
    ++salt;
    PaymentQuote q = PaymentQuote::create(f.provider.entity_id(), caller.entity_id(), "echo-provider/echo",
                                          std::nullopt, req, *default_registry_v1(f.provider.entity_id()).reference(),
                                          kIssued + salt, kIssued + 3'600'000'000'000ULL);
    (void)sign(q, f.provider);
    auto p = *X402Carry<PaymentPayload>::from_bytes(R"({"x402Version":2,"accepted":)" + req.bytes() +
                                                   R"(,"payload":{"nonce":")" + std::to_string(salt) + R"("}})");
    bool served = false;
    v.ours([&] {
      auto d = rt::block_on(rt, accept_task(engine, q, p));
      served = d && *d && (*d)->kind == PaymentDecision::Kind::Served;
    });
    if (!served) {
      state.SkipWithError("accept_payment did not serve");
      break;
    }
    const std::string same_size(std::filesystem::file_size(path), 'x');
    v.other([&] {
      raw_locked_rewrite(floor_path, same_size);
      raw_locked_rewrite(floor_path, same_size);
    });
  }
  v.report(1);
  state.counters["state_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  rt->shutdown();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Payments_AcceptPayment)->Arg(1000)->Arg(10000)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Payments_AcceptPayment)->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

rt::Task<base::Result<void, BillingError>> append_task(std::shared_ptr<BillingLog> log, BillingEvent e) {
  auto task = log->append(e);
  co_return co_await std::move(task);
}

// One durable billing append (store lock, checks of the kept handle, write,
// fsync) beside a raw write and fsync of the same line on an open file.
void BM_Payments_BillingAppend(benchmark::State& state) {
  const auto dir = bench_dir("billing");
  const Fixture& f = fixture();
  BillingEvent e;
  e.object = std::string(kBillingEventTag);
  e.capability = "echo-provider/echo";
  e.quote_id = f.quote.quote_id;
  e.payer = Fixture::keypair(2).entity_id();
  e.payee = f.provider.entity_id();
  e.idempotency_key = e.scope().key();
  e.billing_event_id = derive_billing_event_id(e.idempotency_key);
  e.transaction = "mock:tx";
  e.network = "mock:zav";
  e.asset = "musd";
  e.amount = AtomicAmount(1000);
  (void)sign(e, f.provider);
  const std::string line = *canonical_bytes(e) + "\n";
  rt::RuntimeOptions o;
  o.name = "bill-bench";
  o.threads = 1;
  auto rt = rt::Runtime::create(o);
  auto log = std::make_shared<BillingLog>(dir / "billing.log");
  int raw = ::open((dir / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  bench::Versus v(state, "floor", 1, bench::Clock::Wall);
  for (auto _ : state) {
    bool ok = false;
    v.ours([&] {
      auto r = rt::block_on(rt, append_task(log, e));
      ok = r && *r;
    });
    if (!ok) {
      state.SkipWithError("append failed");
      break;
    }
    v.other([&] {
      if (::write(raw, line.data(), line.size()) > 0) ::fsync(raw);
    });
  }
  v.report(1);
  ::close(raw);
  rt->shutdown();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Payments_BillingAppend)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zav::payments
