#include "compute/lifecycle_handle.h"

#include "rt/runtime.h"

namespace zav::compute {

namespace {

rt::Task<void> run_shutdown_hook(std::shared_ptr<LifecycleHandle::ShutdownHook> hook) {
  if (hook && *hook) co_await (*hook)();
}

}  // namespace

void LifecycleHandle::release() noexcept {
  auto hook = std::move(hook_);
  if (hook) {
    if (auto runtime = rt::Runtime::current()) {
      rt::spawn(runtime->executor(), run_shutdown_hook(std::move(hook))).detach();
    }
  }
  owner_.reset();
}

}  // namespace zav::compute
