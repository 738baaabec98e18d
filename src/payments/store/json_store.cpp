#include "payments/store/json_store.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/fs.h"
#include "payments/store/lock_guard.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::payments::detail {
namespace fs = std::filesystem;

base::Result<std::optional<std::string>, StoreError> read_document(const fs::path& path) {
  auto bytes = base::read_file(path, std::numeric_limits<uint64_t>::max());
  if (!bytes) {
    if (bytes.error().kind == base::FsErrorKind::not_found) return std::optional<std::string>();
    return base::fail(StoreError::io(path, bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

base::Result<void, StoreError> write_document(const fs::path& path, std::string_view bytes) {
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return base::fail(StoreError::io(path, base::os_error_text(ec.value())));
  }
  // A fresh file narrowed by the umask, in a name unique to this save, and
  // the folder synced after the rename, so a crash keeps either document.
  base::ReplaceOptions options;
  options.mode = base::kOwnerOnlyFileMode;
  options.exact_mode = false;
  options.sync_dir = true;
  auto ok = base::atomic_replace(path, bytes, options);
  if (!ok) return base::fail(StoreError::io(ok.error().path, ok.error()));
  return {};
}

rt::Task<base::Result<void, StoreError>> run_blocking(LockedStep step) {
  auto ex = co_await rt::this_task::executor;
  auto job = rt::spawn_blocking(ex, [step = std::move(step)] { return step(); });
  auto done = co_await job.join();
  if (!done) co_return base::fail(StoreError::io(fs::path(), done.error().to_string()));
  co_return std::move(*done);
}

rt::Task<base::Result<void, StoreError>> run_locked(fs::path path, LockedStep step) {
  // Busy: the lock was held elsewhere and the step did not run.
  struct Outcome {
    bool busy = false;
    base::Result<void, StoreError> result;
  };
  auto shared_step = std::make_shared<LockedStep>(std::move(step));
  auto ex = co_await rt::this_task::executor;
  uint64_t delay_ms = 1;
  for (;;) {
    auto job = rt::spawn_blocking(ex, [path, shared_step]() -> Outcome {
      auto guard = LockGuard::try_acquire_now(path);
      if (!guard) return {false, base::fail(std::move(guard.error()))};
      if (!*guard) return {true, {}};
      return {false, (*shared_step)()};
    });
    auto done = co_await job.join();
    if (!done) {
      co_return base::fail(
          StoreError::io(base::FileLock::lock_path_for(path), done.error().to_string()));
    }
    if (!done->busy) co_return std::move(done->result);
    co_await rt::sleep(base::Duration::from_millis(delay_ms));
    delay_ms = std::min<uint64_t>(delay_ms * 2, 50);
  }
}

}  // namespace zav::payments::detail
