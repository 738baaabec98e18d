// BlobAdapterRegistry: the map from adapter id to a shared adapter, and the
// one process-wide instance the core, the C interface and the Python module
// share. Ids are exact byte strings: case matters, any string is an id.
//
// Safe for concurrent use: a sharded map whose locks are never held while
// an adapter runs; callers take a handle with `get` and call it afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sharded_map.h"
#include "brimholt/adapter.h"

namespace zav::brimholt {

enum class BlobAdapterRegistryErrorKind : uint8_t {
  AlreadyRegistered,  // "blob adapter id already registered: {}"
};

struct BlobAdapterRegistryError {
  BlobAdapterRegistryErrorKind kind = BlobAdapterRegistryErrorKind::AlreadyRegistered;
  std::string id;
  [[nodiscard]] std::string to_string() const { return "blob adapter id already registered: " + id; }
  friend bool operator==(const BlobAdapterRegistryError&, const BlobAdapterRegistryError&) = default;
};

class BlobAdapterRegistry {
 public:
  BlobAdapterRegistry() = default;

  // Keyed by the adapter's own id. A taken id keeps its adapter; this one is
  // released.
  [[nodiscard]] base::Result<void, BlobAdapterRegistryError> register_adapter(std::shared_ptr<BlobAdapter> adapter);
  // The removed adapter, or null when the id was not registered.
  std::shared_ptr<BlobAdapter> unregister(std::string_view id);
  // A new handle, or null; the adapter outlives its registration while held.
  [[nodiscard]] std::shared_ptr<BlobAdapter> get(std::string_view id) const;
  // A snapshot of the ids, in no particular order.
  [[nodiscard]] std::vector<std::string> ids() const;

 private:
  base::ShardedMap<std::string, std::shared_ptr<BlobAdapter>> map_;
};

// The process-wide registry: created empty on first use, from any thread,
// and kept until the process ends.
[[nodiscard]] BlobAdapterRegistry& global_registry();

}  // namespace zav::brimholt
