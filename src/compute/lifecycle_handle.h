// A long-running daemon's handle in a lifecycle group: releasing it lets go
// of the owner and runs the shutdown hook on the releasing thread's runtime.
#pragma once

#include <functional>
#include <memory>

#include "rt/task.h"

namespace zav::compute {

// Confined to one owner. Release never blocks: the hook runs in a task of
// the runtime current on the releasing thread, and is dropped unrun when
// there is none.
class LifecycleHandle {
 public:
  using ShutdownHook = std::function<rt::Task<void>()>;

  LifecycleHandle(std::shared_ptr<void> owner, std::shared_ptr<ShutdownHook> hook)
      : owner_(std::move(owner)), hook_(std::move(hook)) {}
  LifecycleHandle(LifecycleHandle&&) noexcept = default;
  LifecycleHandle& operator=(LifecycleHandle&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::move(other.owner_);
      hook_ = std::move(other.hook_);
    }
    return *this;
  }
  ~LifecycleHandle() { release(); }

  void release() noexcept;

 private:
  std::shared_ptr<void> owner_;
  std::shared_ptr<ShutdownHook> hook_;
};

}  // namespace zav::compute
