// Shared by the payment tests: fixed identities, sample documents and a
// runner for the Node programs under tests/payments/oracle/.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "payments/billing_event.h"
#include "payments/x402/carry.h"
#include "payments/x402/requirements.h"
#include "support/temp_dir.h"
#include "zura/identity/entity_keypair.h"

namespace zav::payments::testing {

// Deterministic identities: the seed is 32 copies of `byte`.
inline zura::EntityKeypair keypair(uint8_t byte) {
  std::array<uint8_t, 32> seed;
  seed.fill(byte);
  return zura::EntityKeypair::from_bytes(seed);
}

inline base::json::Value parse_json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().to_string();
  return v ? *v : base::json::Value();
}

// Base Sepolia USDC, with the EIP-712 domain the registry pins.
inline constexpr std::string_view kSepoliaUsdcRequirements =
    R"({"scheme":"exact","network":"eip155:84532","amount":"10000",)"
    R"("asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e",)"
    R"("payTo":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","maxTimeoutSeconds":60,)"
    R"("extra":{"name":"USDC","version":"2"}})";

inline X402Carry<PaymentRequirements> requirements_carry(std::string_view text = kSepoliaUsdcRequirements) {
  auto c = X402Carry<PaymentRequirements>::from_bytes(std::string(text));
  EXPECT_TRUE(c) << c.error().to_string();
  return c ? *c : X402Carry<PaymentRequirements>();
}

// A billing event of `payee` for `payer`'s payment of `quote_id`, 10000
// units of Base Sepolia USDC, with its derived identity; unsigned.
inline BillingEvent billing_event(const zura::EntityId& payer, const zura::EntityId& payee,
                                  std::string quote_id) {
  BillingEvent e;
  e.object = std::string(kBillingEventTag);
  e.capability = "cap.echo";
  e.quote_id = std::move(quote_id);
  e.payer = payer;
  e.payee = payee;
  e.idempotency_key = e.scope().key();
  e.billing_event_id = derive_billing_event_id(e.idempotency_key);
  e.network = "eip155:84532";
  e.asset = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
  e.amount = AtomicAmount(10000);
  return e;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The folder of the Node programs and their packages.
inline std::filesystem::path oracle_dir() {
  return std::filesystem::path(ZAV_SOURCE_DIR) / "tests" / "payments" / "oracle";
}

// `node` on PATH, or empty.
inline std::string find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::filesystem::path dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    auto candidate = dir / "node";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Skips the test when there is no node; fails it when the packages were
// never installed.
#define ZAV_REQUIRE_NODE(node)                                                                  \
  std::string node = ::zav::payments::testing::find_node();                                     \
  if (node.empty()) GTEST_SKIP() << "node is not on PATH: the Node cross-checks are skipped"; \
  ASSERT_TRUE(std::filesystem::exists(::zav::payments::testing::oracle_dir() / "node_modules"))  \
      << "the Node packages are missing: run scripts/bootstrap"

// Runs `node <script>` in the oracle folder with `input` on standard input
// and returns its standard output; any failure (exit status, time-out after
// 120 s) fails the test and returns nothing.
inline std::optional<std::string> run_node(const std::string& node, std::string_view script,
                                           std::string_view input) {
  zav::testing::TempDir dir;
  write_file(dir / "in.json", input);
  std::string cmd = "cd '" + oracle_dir().string() + "' && timeout 120 '" + node + "' " +
                    std::string(script) + " < '" + (dir / "in.json").string() + "' > '" +
                    (dir / "out.json").string() + "' 2> '" + (dir / "err.txt").string() + "'";
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    ADD_FAILURE() << script << " failed (" << rc << "): " << read_file(dir / "err.txt");
    return std::nullopt;
  }
  return read_file(dir / "out.json");
}

}  // namespace zav::payments::testing
