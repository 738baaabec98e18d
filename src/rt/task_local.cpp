#include "rt/task_local.h"

namespace zav::rt::detail {

namespace {
thread_local const LocalNode* t_locals = nullptr;
}  // namespace

const LocalNode* current_locals() { return t_locals; }

LocalsInstalled::LocalsInstalled(const LocalNode* node) : saved_(t_locals) { t_locals = node; }
LocalsInstalled::~LocalsInstalled() { t_locals = saved_; }

std::shared_ptr<const LocalNode> bind_local(const void* key, std::shared_ptr<const void> value) {
  // The new binding sits on top of whatever the calling code runs under.
  std::shared_ptr<const LocalNode> parent;
  if (const LocalNode* cur = t_locals) parent = cur->shared_from_this();
  return std::make_shared<const LocalNode>(key, std::move(value), std::move(parent));
}

}  // namespace zav::rt::detail
