// Reading a signed payment quote (JSON reading, both digests, the carried
// requirement, canonical re-encoding and the strict signature check) beside
// its floor, the bare Ed25519 verification of the same signed bytes.
#include <benchmark/benchmark.h>

#include <array>

#include "payments/quote.h"
#include "payments/registry.h"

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

}  // namespace
}  // namespace zav::payments
