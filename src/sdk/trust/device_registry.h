// DeviceRegistry: the operator's inventory of enrolled devices (name, tags,
// enrolment time, revocation stamp), one JSON file beside the revocation
// store. Bookkeeping, not authority: chains are checked against floors.
//
// File: {"devices": [{"device", "name", "tags", "enrolled_at",
// "revoked_at"?}, ...]}, pretty-printed, ids ascending. Same locking and
// saving as the revocation store: the locked updates block on the lock and
// on file I/O, so call them from the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "zura/identity/entity_id.h"

namespace zav::sdk::trust {

enum class DeviceRegistryErrorKind : uint8_t { Io, Corrupt };

struct DeviceRegistryError {
  DeviceRegistryErrorKind kind{};
  std::filesystem::path path;
  std::string message;

  // "device registry I/O at {}: {}" / "device registry at {} is corrupt: {}"
  [[nodiscard]] std::string to_string() const;
};

struct DeviceRecord {
  std::optional<uint64_t> revoked_at;
  std::string name;
  std::vector<std::string> tags;
  zura::EntityId device;
  uint64_t enrolled_at = 0;

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// <data>/zav-zura/devices.json.
[[nodiscard]] std::optional<std::filesystem::path> default_device_registry_path();

struct DeviceRegistry {
  std::map<zura::EntityId, DeviceRecord> devices;

  [[nodiscard]] static base::Result<DeviceRegistry, DeviceRegistryError> load(const std::filesystem::path& path);
  // Inserts or replaces the device's record whole.
  [[nodiscard]] static base::Result<void, DeviceRegistryError> record(const std::filesystem::path& path,
                                                                      DeviceRecord record);
  // Stamps `revoked_at` = `now` on an existing record (overwriting a stamp).
  [[nodiscard]] static base::Result<void, DeviceRegistryError> mark_revoked(const std::filesystem::path& path,
                                                                            const zura::EntityId& device,
                                                                            uint64_t now);
  // Whether a record existed; the file is rewritten either way.
  [[nodiscard]] static base::Result<bool, DeviceRegistryError> forget(const std::filesystem::path& path,
                                                                      const zura::EntityId& device);
  [[nodiscard]] base::Result<void, DeviceRegistryError> save_atomic(const std::filesystem::path& path) const;
  [[nodiscard]] std::string to_text() const;
};

}  // namespace zav::sdk::trust
