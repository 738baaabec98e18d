#include "brimholt/registry.h"

namespace zav::brimholt {

base::Result<void, BlobAdapterRegistryError> BlobAdapterRegistry::register_adapter(
    std::shared_ptr<BlobAdapter> adapter) {
  std::string id(adapter->adapter_id());
  if (!map_.insert(id, std::move(adapter)))
    return base::fail(BlobAdapterRegistryError{BlobAdapterRegistryErrorKind::AlreadyRegistered, std::move(id)});
  return {};
}

std::shared_ptr<BlobAdapter> BlobAdapterRegistry::unregister(std::string_view id) {
  auto removed = map_.remove(id);
  return removed ? std::move(*removed) : nullptr;
}

std::shared_ptr<BlobAdapter> BlobAdapterRegistry::get(std::string_view id) const {
  auto found = map_.get(id);
  return found ? std::move(*found) : nullptr;
}

std::vector<std::string> BlobAdapterRegistry::ids() const {
  std::vector<std::string> out;
  map_.for_each([&](const std::string& id, const std::shared_ptr<BlobAdapter>&) { out.push_back(id); });
  return out;
}

BlobAdapterRegistry& global_registry() {
  // Never destroyed: adapters may still be looked up while statics go away.
  static BlobAdapterRegistry* registry = new BlobAdapterRegistry();
  return *registry;
}

}  // namespace zav::brimholt
