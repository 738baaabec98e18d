#include "payments/store/lock_guard.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "rt/task.h"
#include "rt/time.h"

namespace zav::payments {
namespace fs = std::filesystem;

namespace {

base::Result<void, StoreError> make_parent(const fs::path& file) {
  fs::path parent = file.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);  // the platform's default bits, as mkdir -p
  if (ec) return base::fail(StoreError::io(file, base::os_error_text(ec.value())));
  return {};
}

}  // namespace

base::Result<std::optional<LockGuard>, StoreError> LockGuard::try_acquire_now(const fs::path& path) {
  const fs::path lock_path = base::FileLock::lock_path_for(path);
  if (auto ok = make_parent(lock_path); !ok) return base::fail(std::move(ok.error()));
  auto got = base::FileLock::try_acquire(path, kStoreLockOptions);
  if (!got) return base::fail(StoreError::io(lock_path, got.error()));
  if (!*got) return std::optional<LockGuard>();
  return std::optional<LockGuard>(LockGuard(std::move(**got)));
}

rt::Task<base::Result<LockGuard, StoreError>> LockGuard::acquire(fs::path path) {
  using Attempt = base::Result<std::optional<LockGuard>, StoreError>;
  auto ex = co_await rt::this_task::executor;
  uint64_t delay_ms = 1;
  for (;;) {
    auto job = rt::spawn_blocking(ex, [path] { return try_acquire_now(path); });
    auto done = co_await job.join();
    if (!done) {
      co_return base::fail(
          StoreError::io(base::FileLock::lock_path_for(path), done.error().to_string()));
    }
    Attempt got = std::move(*done);
    if (!got) co_return base::fail(std::move(got.error()));
    if (*got) co_return std::move(**got);
    co_await rt::sleep(base::Duration::from_millis(delay_ms));
    delay_ms = std::min<uint64_t>(delay_ms * 2, 50);
  }
}

}  // namespace zav::payments
