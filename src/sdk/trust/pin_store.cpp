#include "sdk/trust/pin_store.h"

#include <algorithm>

#include "base/json_record.h"
#include "rt/time.h"
#include "sdk/pretty_json.h"
#include "sdk/trust/trust_file.h"

namespace zav::sdk::trust {
namespace fs = std::filesystem;
namespace json = base::json;

}  // namespace zav::sdk::trust

namespace zav::base::json {
template <>
struct Codec<sdk::trust::PinState> : UnitEnumCodec<sdk::trust::PinState, sdk::trust::kPinStateNames> {};
}  // namespace zav::base::json

namespace zav::sdk::trust {
namespace {

struct StoredPin {
  std::string cap_id;
  PinState state = PinState::Pending;
  static constexpr auto json_record() {
    return json::record<StoredPin>("struct StoredPin", json::field("cap_id", &StoredPin::cap_id),
                                   json::field("state", &StoredPin::state));
  }
};

struct PinFile {
  std::optional<std::vector<StoredPin>> pins;
  static constexpr auto json_record() {
    return json::record<PinFile>("struct PinFile", json::opt("pins", &PinFile::pins));
  }
};

PinStoreError pin_io(const fs::path& p, std::string m) { return {PinStoreErrorKind::Io, p.string(), std::move(m)}; }

constexpr const char* kTaskFailed = "background task failed";

}  // namespace

std::string PinStoreError::to_string() const {
  if (kind == PinStoreErrorKind::Io) return "pin store I/O error at " + path + ": " + message;
  return "pin store at " + path + " is corrupt: " + message;
}

std::optional<fs::path> default_pin_store_path() {
  auto base = data_base_dir();
  if (!base) return std::nullopt;
  return *base / "zav-mesh" / "mcp-pins.json";
}

rt::Task<base::Result<LockGuard, PinStoreError>> LockGuard::acquire(fs::path path) {
  using Attempt = base::Result<std::optional<base::FileLock>, PinStoreError>;
  const fs::path lock_path = sidecar_lock_path(path);
  auto ex = co_await rt::this_task::executor;
  uint64_t delay_ms = 1;
  for (;;) {
    auto job = rt::spawn_blocking(ex, [path, lock_path]() -> Attempt {
      if (auto ok = make_parent_dirs(lock_path); !ok) return base::fail(pin_io(lock_path, ok.error()));
      auto got = base::FileLock::try_acquire(path, base::FileLockOptions{0666});
      if (!got) return base::fail(pin_io(lock_path, got.error().to_string()));
      return std::move(*got);
    });
    auto done = co_await job.join();
    if (!done) co_return base::fail(pin_io(lock_path, "pin-store lock task panicked: " + done.error().to_string()));
    Attempt got = std::move(*done);
    if (!got) co_return base::fail(std::move(got.error()));
    if (*got) co_return LockGuard(std::move(**got));
    co_await rt::sleep(base::Duration::from_millis(delay_ms));
    delay_ms = std::min<uint64_t>(delay_ms * 2, 50);
  }
}

base::Result<PinStore, PinStoreError> PinStore::load_now(const fs::path& path) {
  auto text = read_if_exists(path);
  if (!text) return base::fail(pin_io(path, text.error()));
  PinStore store{path, {}};
  if (!*text) return store;
  auto file = json::decode<PinFile>(**text);
  if (!file) return base::fail(PinStoreError{PinStoreErrorKind::Corrupt, path.string(), file.error().to_string()});
  // In file order: of repeated keys the last one stays.
  for (auto& p : file->pins.value_or(std::vector<StoredPin>{})) store.pins.insert_or_assign(std::move(p.cap_id), p.state);
  return store;
}

std::string PinStore::to_text() const {
  PinFile file;
  file.pins.emplace();
  for (const auto& [key, state] : pins) file.pins->push_back({key, state});
  return pretty_json(json::encode(file));
}

base::Result<void, PinStoreError> PinStore::save_now() const {
  if (auto ok = make_parent_dirs(path); !ok) return base::fail(pin_io(path, ok.error()));
  auto saved = save_owner_only(path, temp_path_for(path, pid_temp_extension()), to_text());
  if (!saved) return base::fail(pin_io(path, saved.error()));
  return {};
}

rt::Task<base::Result<PinStore, PinStoreError>> PinStore::load(fs::path path) {
  auto ex = co_await rt::this_task::executor;
  auto job = rt::spawn_blocking(ex, [path] { return load_now(path); });
  auto done = co_await job.join();
  if (!done) co_return base::fail(pin_io(path, kTaskFailed));
  co_return std::move(*done);
}

rt::Task<base::Result<void, PinStoreError>> PinStore::save(PinStore store) {
  auto ex = co_await rt::this_task::executor;
  const fs::path path = store.path;
  auto job = rt::spawn_blocking(ex, [s = std::move(store)] { return s.save_now(); });
  auto done = co_await job.join();
  if (!done) co_return base::fail(pin_io(path, kTaskFailed));
  co_return std::move(*done);
}

PinState PinStore::request(const CapabilityId& id) {
  return pins.try_emplace(id.to_string(), PinState::Pending).first->second;
}

bool PinStore::approve(const CapabilityId& id) {
  auto [it, fresh] = pins.try_emplace(id.to_string(), PinState::Approved);
  if (fresh) return true;
  const bool changed = it->second != PinState::Approved;
  it->second = PinState::Approved;
  return changed;
}

bool PinStore::remove(const CapabilityId& id) { return pins.erase(id.to_string()) > 0; }

bool PinStore::is_approved(const CapabilityId& id) const { return state(id) == PinState::Approved; }

std::optional<PinState> PinStore::state(const CapabilityId& id) const {
  auto it = pins.find(id.to_string());
  if (it == pins.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<CapabilityId, PinState>> PinStore::list() const {
  std::vector<std::pair<CapabilityId, PinState>> out;
  for (const auto& [key, state] : pins) {
    if (auto id = CapabilityId::parse(key)) out.emplace_back(std::move(*id), state);
  }
  return out;
}

std::vector<CapabilityId> PinStore::ids_in(PinState wanted) const {
  std::vector<CapabilityId> out;
  for (const auto& [key, state] : pins) {
    if (state != wanted) continue;
    if (auto id = CapabilityId::parse(key)) out.push_back(std::move(*id));
  }
  return out;
}

}  // namespace zav::sdk::trust
