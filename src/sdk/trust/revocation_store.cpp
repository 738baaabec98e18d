#include "sdk/trust/revocation_store.h"

#include <vector>

#include "base/hex.h"
#include "base/json_record.h"
#include "sdk/pretty_json.h"
#include "sdk/trust/trust_file.h"

namespace zav::sdk::trust {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

struct StoredFloor {
  std::string issuer;
  uint32_t generation = 0;
  static constexpr auto json_record() {
    return json::record<StoredFloor>("struct StoredFloor", json::field("issuer", &StoredFloor::issuer),
                                     json::field("generation", &StoredFloor::generation));
  }
};

struct RevocationFile {
  std::optional<std::vector<StoredFloor>> floors;
  static constexpr auto json_record() {
    return json::record<RevocationFile>("struct RevocationFile", json::opt("floors", &RevocationFile::floors));
  }
};

RevocationStoreError rev_io(const fs::path& p, std::string m) { return {RevocationStoreErrorKind::Io, p, std::move(m)}; }
RevocationStoreError rev_corrupt(const fs::path& p, std::string m) {
  return {RevocationStoreErrorKind::Corrupt, p, std::move(m)};
}

}  // namespace

std::string RevocationStoreError::to_string() const {
  if (kind == RevocationStoreErrorKind::Io) return "revocation store I/O at " + path.string() + ": " + message;
  return "revocation store at " + path.string() + " is corrupt: " + message;
}

std::optional<fs::path> default_revocation_store_path() {
  auto base = data_base_dir();
  if (!base) return std::nullopt;
  return *base / "zav-zura" / "delegation-revocations.json";
}

base::Result<RevocationStore, RevocationStoreError> RevocationStore::load(const fs::path& path) {
  auto text = read_if_exists(path);
  if (!text) return base::fail(rev_io(path, text.error()));
  RevocationStore store;
  if (!*text) return store;
  auto file = json::decode<RevocationFile>(**text);
  if (!file) return base::fail(rev_corrupt(path, file.error().to_string()));
  for (const auto& f : file->floors.value_or(std::vector<StoredFloor>{})) {
    auto issuer = decode_entity_hex(f.issuer, "issuer");
    if (!issuer) return base::fail(rev_corrupt(path, issuer.error()));
    auto [it, fresh] = store.floors.try_emplace(*issuer, f.generation);
    if (!fresh && it->second < f.generation) it->second = f.generation;
  }
  return store;
}

std::string RevocationStore::to_text() const {
  RevocationFile file;
  file.floors.emplace();
  for (const auto& [issuer, generation] : floors) {
    file.floors->push_back({base::hex::encode(issuer.bytes()), generation});
  }
  return pretty_json(json::encode(file));
}

base::Result<void, RevocationStoreError> RevocationStore::save_atomic(const fs::path& path) const {
  auto saved = save_owner_only(path, temp_path_for(path, pid_temp_extension()), to_text());
  if (!saved) return base::fail(rev_io(path, saved.error()));
  return {};
}

base::Result<void, RevocationStoreError> RevocationStore::revoke_below(const fs::path& path,
                                                                       const zura::EntityId& issuer,
                                                                       uint32_t generation) {
  auto r = locked_update<RevocationStore>(path, rev_io, [&](RevocationStore& store) {
    uint32_t& floor = store.floors[issuer];
    if (floor < generation) floor = generation;
    return true;
  });
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

void RevocationStore::apply_to(zura::RevocationRegistry& registry) const {
  for (const auto& [issuer, generation] : floors) registry.revoke_below(issuer, generation);
}

}  // namespace zav::sdk::trust
