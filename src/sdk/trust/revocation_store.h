// RevocationStore: the machine-shared, persistent revocation floors. One
// JSON file that operator tooling raises and every verifier reads before
// checking a delegation chain. A missing file is an empty store; a damaged
// one is an error, never an empty store, so verifiers fail closed. Floors
// only rise.
//
// File: {"floors": [{"issuer": <64 hex>, "generation": <u32>}, ...]},
// pretty-printed, issuers ascending. Writers serialise on an exclusive
// flock of "<file>.lock"; readers take no lock and see the old or the new
// whole file.
//
// A loaded store is a plain value. `revoke_below` blocks on the lock and on
// file I/O without limit: call it from the blocking pool, never from a
// runtime worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/revocation_registry.h"

namespace zav::sdk::trust {

enum class RevocationStoreErrorKind : uint8_t { Io, Corrupt };

struct RevocationStoreError {
  RevocationStoreErrorKind kind{};
  std::filesystem::path path;
  std::string message;

  // "revocation store I/O at {}: {}" / "revocation store at {} is corrupt: {}"
  [[nodiscard]] std::string to_string() const;
};

// <data>/zav-zura/delegation-revocations.json (see `data_base_dir`).
[[nodiscard]] std::optional<std::filesystem::path> default_revocation_store_path();

struct RevocationStore {
  std::map<zura::EntityId, uint32_t> floors;

  [[nodiscard]] static base::Result<RevocationStore, RevocationStoreError> load(const std::filesystem::path& path);
  // Under the lock: load, raise the issuer's floor to at least `generation`,
  // save (also when nothing rose).
  [[nodiscard]] static base::Result<void, RevocationStoreError> revoke_below(const std::filesystem::path& path,
                                                                             const zura::EntityId& issuer,
                                                                             uint32_t generation);
  [[nodiscard]] base::Result<void, RevocationStoreError> save_atomic(const std::filesystem::path& path) const;
  // Raises the registry's floors to the stored ones.
  void apply_to(zura::RevocationRegistry& registry) const;

  // The file's text.
  [[nodiscard]] std::string to_text() const;
};

}  // namespace zav::sdk::trust
