#include "sdk/trust/device_registry.h"

#include "base/hex.h"
#include "base/json_record.h"
#include "sdk/pretty_json.h"
#include "sdk/trust/trust_file.h"

namespace zav::sdk::trust {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

struct StoredDevice {
  std::string device;
  std::string name;
  std::vector<std::string> tags;
  uint64_t enrolled_at = 0;
  std::optional<uint64_t> revoked_at;
  static constexpr auto json_record() {
    return json::record<StoredDevice>(
        "struct StoredDevice", json::field("device", &StoredDevice::device), json::field("name", &StoredDevice::name),
        json::with_default("tags", &StoredDevice::tags), json::field("enrolled_at", &StoredDevice::enrolled_at),
        json::opt("revoked_at", &StoredDevice::revoked_at));
  }
};

struct DeviceFile {
  std::optional<std::vector<StoredDevice>> devices;
  static constexpr auto json_record() {
    return json::record<DeviceFile>("struct DeviceFile", json::opt("devices", &DeviceFile::devices));
  }
};

DeviceRegistryError dev_io(const fs::path& p, std::string m) { return {DeviceRegistryErrorKind::Io, p, std::move(m)}; }

}  // namespace

std::string DeviceRegistryError::to_string() const {
  if (kind == DeviceRegistryErrorKind::Io) return "device registry I/O at " + path.string() + ": " + message;
  return "device registry at " + path.string() + " is corrupt: " + message;
}

std::optional<fs::path> default_device_registry_path() {
  auto base = data_base_dir();
  if (!base) return std::nullopt;
  return *base / "zav-zura" / "devices.json";
}

base::Result<DeviceRegistry, DeviceRegistryError> DeviceRegistry::load(const fs::path& path) {
  auto text = read_if_exists(path);
  if (!text) return base::fail(dev_io(path, text.error()));
  DeviceRegistry reg;
  if (!*text) return reg;
  auto file = json::decode<DeviceFile>(**text);
  if (!file) return base::fail(DeviceRegistryError{DeviceRegistryErrorKind::Corrupt, path, file.error().to_string()});
  for (auto& d : file->devices.value_or(std::vector<StoredDevice>{})) {
    auto id = decode_entity_hex(d.device, "device id");
    if (!id) return base::fail(DeviceRegistryError{DeviceRegistryErrorKind::Corrupt, path, id.error()});
    reg.devices.insert_or_assign(*id, DeviceRecord{d.revoked_at, std::move(d.name), std::move(d.tags), *id, d.enrolled_at});
  }
  return reg;
}

std::string DeviceRegistry::to_text() const {
  DeviceFile file;
  file.devices.emplace();
  for (const auto& [id, r] : devices) {
    file.devices->push_back({base::hex::encode(id.bytes()), r.name, r.tags, r.enrolled_at, r.revoked_at});
  }
  return pretty_json(json::encode(file));
}

base::Result<void, DeviceRegistryError> DeviceRegistry::save_atomic(const fs::path& path) const {
  auto saved = save_owner_only(path, temp_path_for(path, pid_temp_extension()), to_text());
  if (!saved) return base::fail(dev_io(path, saved.error()));
  return {};
}

base::Result<void, DeviceRegistryError> DeviceRegistry::record(const fs::path& path, DeviceRecord record) {
  auto r = locked_update<DeviceRegistry>(path, dev_io, [&](DeviceRegistry& reg) {
    const zura::EntityId id = record.device;
    reg.devices.insert_or_assign(id, std::move(record));
    return true;
  });
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

base::Result<void, DeviceRegistryError> DeviceRegistry::mark_revoked(const fs::path& path,
                                                                     const zura::EntityId& device, uint64_t now) {
  auto r = locked_update<DeviceRegistry>(path, dev_io, [&](DeviceRegistry& reg) {
    auto it = reg.devices.find(device);
    if (it != reg.devices.end()) it->second.revoked_at = now;
    return true;
  });
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

base::Result<bool, DeviceRegistryError> DeviceRegistry::forget(const fs::path& path, const zura::EntityId& device) {
  return locked_update<DeviceRegistry>(path, dev_io, [&](DeviceRegistry& reg) { return reg.devices.erase(device) > 0; });
}

}  // namespace zav::sdk::trust
