#include "zura/node/announcements.h"

namespace zav::zura {

ToolMetadataRegistry::ToolMetadataRegistry() : tx_(rt::watch<uint64_t>(0).first) {}

void ToolMetadataRegistry::insert(const std::string& name, std::string descriptor_json) {
  tools_.insert_or_assign(name, std::move(descriptor_json));
  bump();
}

bool ToolMetadataRegistry::remove(const std::string& name) {
  const bool removed = tools_.remove(name).has_value();
  if (removed) bump();
  return removed;
}

void ToolMetadataRegistry::bump() {
  std::lock_guard lk(tx_mu_);
  tx_.send(++version_);
}

}  // namespace zav::zura
