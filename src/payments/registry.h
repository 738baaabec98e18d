// The asset registry: the versioned table of assets the payment path
// accepts. Offered requirements are held against it before money moves, and
// pricing terms and quotes pin the revision they were made under by its
// RegistryRef (revision name and a BLAKE3 digest of the whole table,
// builder identity included).
//
// Immutable once built; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "payments/canonical.h"
#include "payments/x402/caip.h"
#include "payments/x402/requirements.h"
#include "zura/identity/entity_id.h"

namespace zav::payments {

inline constexpr std::string_view kDefaultRegistryVersion = "zav-default-1";
inline constexpr std::string_view kProductionRegistryVersion = "zav-production-1";

struct AssetEntry {
  AssetId id;              // CAIP-19; its chain is the entry's network
  std::string x402_asset;  // what requirements carry in "asset"
  uint8_t decimals = 0;
  std::string symbol;
  std::optional<std::string> display_name;
  std::optional<std::string> equivalence_class;
  std::optional<std::string> eip712_name;
  std::optional<std::string> eip712_version;

  friend bool operator==(const AssetEntry&, const AssetEntry&) = default;
};

// JSON {"version", "hash"}; read from an object with both strings, other
// members skipped.
struct RegistryRef {
  std::string version;
  std::string hash;  // 64 lowercase hex digits

  static constexpr auto json_record() {
    namespace j = base::json;
    return j::record<RegistryRef>("struct RegistryRef", j::field("version", &RegistryRef::version),
                                  j::field("hash", &RegistryRef::hash))
        .objects_only();
  }
  friend bool operator==(const RegistryRef&, const RegistryRef&) = default;
};

enum class RegistryErrorKind : uint8_t {
  AssetNotListed,    // "asset `{asset}` on `{network}` is not in registry {version} — ..."
  DecimalsMismatch,  // "decimals mismatch for `{id}`: declared {d}, registry {version} says {r} — ..."
  Eip712Mismatch,    // "EIP-712 domain {field} mismatch for `{id}`: declared `{d}`, registry ..."
  Canonicalization,  // "registry canonicalization failed: {text}"
};

struct RegistryError {
  RegistryErrorKind kind{};
  std::string network;   // AssetNotListed
  std::string asset;     // AssetNotListed
  std::string id;        // DecimalsMismatch, Eip712Mismatch: the entry's id text
  std::string version;   // the registry's version (all but Canonicalization)
  uint8_t declared = 0;  // DecimalsMismatch, clamped to 255
  uint8_t decimals = 0;  // DecimalsMismatch: the registry's
  std::string field;     // Eip712Mismatch: "name" or "version"
  std::string declared_text;  // Eip712Mismatch: the offered string or "<absent>"
  std::string pinned;         // Eip712Mismatch
  std::string text;           // Canonicalization

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

class AssetRegistry {
 public:
  AssetRegistry(std::string version, std::vector<AssetEntry> assets, zura::EntityId signer,
                std::optional<SignatureHex> signature = std::nullopt, json::Object extra = {});

  [[nodiscard]] const std::string& version() const { return version_; }
  [[nodiscard]] const std::vector<AssetEntry>& assets() const { return assets_; }
  [[nodiscard]] const zura::EntityId& signer() const { return signer_; }
  [[nodiscard]] const std::optional<SignatureHex>& signature() const { return signature_; }
  [[nodiscard]] const json::Object& extra() const { return extra_; }

  // The registry as one JSON object ("version", "assets", "signer", the
  // signature when present, the extra members).
  [[nodiscard]] json::Value to_json() const;
  // BLAKE3 of the canonical JSON; fails only on a float among the extras.
  [[nodiscard]] base::Result<RegistryRef, RegistryError> reference() const;

  // The first entry listing the offered network and asset byte for byte,
  // whose decimals and EIP-712 domain the offer does not contradict.
  [[nodiscard]] base::Result<AssetEntry, RegistryError> check_requirements(
      const PaymentRequirements& requirements) const;

 private:
  std::string version_;
  std::vector<AssetEntry> assets_;
  zura::EntityId signer_;
  std::optional<SignatureHex> signature_;
  json::Object extra_;
};

// The development revision "zav-default-1": the mock asset, then Base
// Sepolia USDC, Base USDC, Solana USDC and XRP.
[[nodiscard]] AssetRegistry default_registry_v1(const zura::EntityId& signer);
// The production revision "zav-production-1": the development rows less
// those on test chains.
[[nodiscard]] AssetRegistry production_registry_v1(const zura::EntityId& signer);

}  // namespace zav::payments
