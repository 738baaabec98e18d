#include "payments/registry.h"

#include <algorithm>
#include <array>

#include "base/hex.h"
#include "payments/x402/error.h"

namespace zav::payments {

std::string RegistryError::to_string() const {
  switch (kind) {
    case RegistryErrorKind::AssetNotListed:
      return "asset `" + asset + "` on `" + network + "` is not in registry " + version +
             " \u2014 unregistered assets are hard-rejected on the money path";
    case RegistryErrorKind::DecimalsMismatch:
      return "decimals mismatch for `" + id + "`: declared " + std::to_string(declared) +
             ", registry " + version + " says " + std::to_string(decimals) +
             " \u2014 present-and-mismatched hard-rejects";
    case RegistryErrorKind::Eip712Mismatch:
      return "EIP-712 domain " + field + " mismatch for `" + id + "`: declared `" + declared_text +
             "`, registry " + version + " pins `" + pinned +
             "` \u2014 the signing domain must be one this registry vouched for";
    case RegistryErrorKind::Canonicalization: return "registry canonicalization failed: " + text;
  }
  return {};
}

AssetRegistry::AssetRegistry(std::string version, std::vector<AssetEntry> assets,
                             zura::EntityId signer, std::optional<SignatureHex> signature,
                             json::Object extra)
    : version_(std::move(version)), assets_(std::move(assets)), signer_(signer),
      signature_(std::move(signature)), extra_(std::move(extra)) {}

namespace {

json::Value entry_json(const AssetEntry& e) {
  json::Object o;
  o.insert_or_assign("id", json::Value(e.id.as_str()));
  o.insert_or_assign("x402_asset", json::Value(e.x402_asset));
  o.insert_or_assign("decimals", json::Value(e.decimals));
  o.insert_or_assign("symbol", json::Value(e.symbol));
  auto optional = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) o.insert_or_assign(std::string(key), json::Value(*v));
  };
  optional("display_name", e.display_name);
  optional("equivalence_class", e.equivalence_class);
  optional("eip712_name", e.eip712_name);
  optional("eip712_version", e.eip712_version);
  return json::Value(std::move(o));
}

struct BuiltinRow {
  std::string_view label;
  std::string_view id;
  std::string_view x402_asset;
  std::string_view symbol;
  std::string_view display_name;
  std::string_view eip712_name;  // empty: none
  std::string_view eip712_version;
};

constexpr std::array<BuiltinRow, 5> kRows{{
    {"mock asset", "mock:zav/token:musd", "musd", "MUSD", "Mock USD (test asset, no value)", "", ""},
    {"base-sepolia USDC", "eip155:84532/erc20:0x036CbD53842c5426634e7929541eC2318f3dCF7e",
     "0x036CbD53842c5426634e7929541eC2318f3dCF7e", "USDC", "USDC (Base Sepolia testnet)", "USDC", "2"},
    {"base USDC", "eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
     "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "USDC", "USDC (Base)", "USDC", "2"},
    {"solana USDC",
     "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
     "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", "USDC", "USDC (Solana SPL)", "", ""},
    {"xrpl XRP", "xrpl:0/slip44:144", "XRP", "XRP", "XRP (XRP Ledger)", "", ""},
}};

AssetEntry builtin(const BuiltinRow& row) {
  auto id = AssetId::parse(row.id);
  if (!id)
    base::fatal("internal error: entered unreachable code: static " + std::string(row.label) +
                " id is valid CAIP-19");
  auto opt = [](std::string_view s) {
    return s.empty() ? std::optional<std::string>() : std::optional<std::string>(s);
  };
  return AssetEntry{std::move(*id),     std::string(row.x402_asset), 6,
                    std::string(row.symbol), std::string(row.display_name), std::nullopt,
                    opt(row.eip712_name), opt(row.eip712_version)};
}

// Chains whose money is not real: every "mock" chain and the EVM test nets.
bool is_test_chain(const ChainId& chain) {
  static constexpr std::array<std::string_view, 7> kEvmTestnets{
      "5", "17000", "80002", "84532", "421614", "11155111", "11155420"};
  if (chain.chain_namespace() == "mock") return true;
  return chain.chain_namespace() == "eip155" &&
         std::find(kEvmTestnets.begin(), kEvmTestnets.end(), chain.reference()) != kEvmTestnets.end();
}

}  // namespace

json::Value AssetRegistry::to_json() const {
  json::Array assets;
  assets.reserve(assets_.size());
  for (const AssetEntry& e : assets_) assets.push_back(entry_json(e));
  json::Object o = extra_;
  o.insert_or_assign("version", json::Value(version_));
  o.insert_or_assign("assets", json::Value(std::move(assets)));
  o.insert_or_assign("signer", json::Value(base::hex::encode(signer_.bytes())));
  if (signature_) o.insert_or_assign("signature", json::Value(base::hex::encode(signature_->bytes)));
  return json::Value(std::move(o));
}

base::Result<RegistryRef, RegistryError> AssetRegistry::reference() const {
  auto bytes = canonical_string(to_json());
  if (!bytes) {
    RegistryError e;
    e.kind = RegistryErrorKind::Canonicalization;
    e.text = bytes.error().to_string();
    return base::fail(std::move(e));
  }
  return RegistryRef{version_, blake3_hex(*bytes)};
}

base::Result<AssetEntry, RegistryError> AssetRegistry::check_requirements(
    const PaymentRequirements& req) const {
  if (auto chain = ChainId::parse(req.network); !chain) {
    RegistryError e;
    e.kind = RegistryErrorKind::Canonicalization;
    e.text = X402Error::invalid("PaymentRequirements.network: " + chain.error().to_string()).to_string();
    return base::fail(std::move(e));
  }
  auto it = std::find_if(assets_.begin(), assets_.end(), [&](const AssetEntry& e) {
    return e.id.chain().as_str() == req.network && e.x402_asset == req.asset;
  });
  if (it == assets_.end()) {
    RegistryError e;
    e.kind = RegistryErrorKind::AssetNotListed;
    e.network = req.network;
    e.asset = req.asset;
    e.version = version_;
    return base::fail(std::move(e));
  }
  const AssetEntry& entry = *it;
  const json::Value* extra = req.extra ? &*req.extra : nullptr;
  if (const json::Value* d = extra ? extra->find("decimals") : nullptr) {
    if (const uint64_t* n = d->as_u64(); n && *n != entry.decimals) {
      RegistryError e;
    e.kind = RegistryErrorKind::DecimalsMismatch;
      e.id = entry.id.as_str();
      e.version = version_;
      e.declared = static_cast<uint8_t>(std::min<uint64_t>(*n, 255));
      e.decimals = entry.decimals;
      return base::fail(std::move(e));
    }
  }
  auto pin = [&](std::string_view field, const std::optional<std::string>& pinned)
      -> base::Result<void, RegistryError> {
    if (!pinned) return {};
    const json::Value* v = extra ? extra->find(field) : nullptr;
    const std::string* offered = v ? v->as_string() : nullptr;
    if (offered && *offered == *pinned) return {};
    RegistryError e;
    e.kind = RegistryErrorKind::Eip712Mismatch;
    e.field = std::string(field);
    e.id = entry.id.as_str();
    e.declared_text = offered ? *offered : "<absent>";
    e.pinned = *pinned;
    e.version = version_;
    return base::fail(std::move(e));
  };
  if (auto ok = pin("name", entry.eip712_name); !ok) return base::fail(std::move(ok.error()));
  if (auto ok = pin("version", entry.eip712_version); !ok) return base::fail(std::move(ok.error()));
  return entry;
}

AssetRegistry default_registry_v1(const zura::EntityId& signer) {
  std::vector<AssetEntry> assets;
  for (const BuiltinRow& row : kRows) assets.push_back(builtin(row));
  return AssetRegistry(std::string(kDefaultRegistryVersion), std::move(assets), signer);
}

AssetRegistry production_registry_v1(const zura::EntityId& signer) {
  AssetRegistry dev = default_registry_v1(signer);
  std::vector<AssetEntry> kept;
  for (const AssetEntry& e : dev.assets()) {
    if (!is_test_chain(e.id.chain())) kept.push_back(e);
  }
  return AssetRegistry(std::string(kProductionRegistryVersion), std::move(kept), signer);
}

}  // namespace zav::payments
