#include "payments/billing/billing_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fs.h"
#include "payments/store/file_mode.h"
#include "payments/store/lock_guard.h"
#include "payments/store/store_error.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::payments {
namespace fs = std::filesystem;

BillingError BillingError::io(const fs::path& path, std::string message) {
  return {BillingErrorKind::Io, path_text(path), 0, std::move(message)};
}

BillingError BillingError::invalid_record(const fs::path& path, uint64_t line, std::string message) {
  return {BillingErrorKind::InvalidRecord, path_text(path), line, std::move(message)};
}

std::string BillingError::to_string() const {
  if (kind == BillingErrorKind::Io) return "billing log I/O error at " + path + ": " + message;
  return "billing log at " + path + " holds an invalid record (line " + std::to_string(line) +
         "): " + message;
}

namespace billing_detail {

base::Result<base::File, std::string> open_log(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return base::File(fd, path);
  if (errno != EEXIST) return base::fail(base::os_error_text(errno));
  // O_NONBLOCK: a FIFO planted at the name must not stall the open.
  fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(base::os_error_text(errno));
  base::File f(fd, path);
  auto st = f.stat();
  if (!st) return base::fail(fs_error_text(st.error()));
  if (st->type != base::FileType::regular) {
    return base::fail(path_text(path) +
                      " is not a regular file; refusing to append bearer-adjacent records through it");
  }
  if ((st->mode & 077) != 0) {
    auto fresh = migrate_to_a_fresh_owner_only_file(path, std::move(f));
    if (!fresh) return base::fail(fs_error_text(fresh.error()));
    return std::move(*fresh);
  }
  for (;;) {
    if (::fchmod(f.fd(), 0600) == 0) break;
    if (errno != EINTR) return base::fail(base::os_error_text(errno));
  }
  return f;
}

}  // namespace billing_detail

namespace {

// The kept handle still names the file at the path: another process's
// owner-only migration, or a rename, leaves it on a file nobody reads.
bool still_at_path(const base::File& f, const fs::path& path) {
  auto held = f.stat();
  struct ::stat now{};
  if (!held || ::stat(path.c_str(), &now) != 0) return false;
  return held->dev == static_cast<uint64_t>(now.st_dev) && held->ino == static_cast<uint64_t>(now.st_ino);
}

// A record torn by an earlier failed write would swallow the next one: end
// it with a line feed first, so only the torn line stays unreadable.
base::Result<void, std::string> seal_torn_tail(const base::File& f) {
  auto st = f.stat();
  if (!st) return base::fail(fs_error_text(st.error()));
  if (st->size == 0) return {};
  char last = 0;
  for (;;) {
    ssize_t n = ::pread(f.fd(), &last, 1, static_cast<off_t>(st->size - 1));
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return base::fail(n < 0 ? base::os_error_text(errno) : std::string("short read of the last byte"));
  }
  if (last == '\n') return {};
  base::File& file = const_cast<base::File&>(f);
  if (auto ok = file.write_all(std::string_view("\n")); !ok) return base::fail(fs_error_text(ok.error()));
  return {};
}

struct AppendJob {
  std::optional<base::File> handle;
  base::Result<void, BillingError> result;
  bool busy = false;  // the store lock was held elsewhere; nothing written
};

AppendJob append_blocking(const fs::path& path, std::optional<base::File> handle,
                          const std::string& line) {
  AppendJob out;
  if (handle && !still_at_path(*handle, path)) handle.reset();
  if (!handle) {
    // The store lock's side file already made the folder; this covers a
    // caller that reaches here without it.
    if (fs::path parent = path.parent_path(); !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) {
        out.result = base::fail(BillingError::io(path, base::os_error_text(ec.value())));
        return out;
      }
    }
    auto opened = billing_detail::open_log(path);
    if (!opened) {
      out.result = base::fail(BillingError::io(path, std::move(opened.error())));
      return out;
    }
    handle = std::move(*opened);
  }
  out.handle = std::move(handle);
  base::File& f = *out.handle;
  if (auto ok = seal_torn_tail(f); !ok) {
    out.result = base::fail(BillingError::io(path, std::move(ok.error())));
    return out;
  }
  if (auto ok = f.write_all(line); !ok) {
    out.result = base::fail(BillingError::io(path, fs_error_text(ok.error())));
    return out;
  }
  if (auto ok = f.sync(); !ok) {
    out.result = base::fail(BillingError::io(path, fs_error_text(ok.error())));
    return out;
  }
  return out;
}

}  // namespace

BillingLog::BillingLog(fs::path path)
    : path_(std::move(path)),
      fanout_(rt::broadcast<BillingEvent>(kBillingFanoutCapacity).first),
      appender_(std::make_shared<Appender>()) {}

rt::Task<base::Result<std::vector<BillingEvent>, BillingError>> BillingLog::read_all() const {
  using Out = base::Result<std::vector<BillingEvent>, BillingError>;
  auto ex = co_await rt::this_task::executor;
  auto job = rt::spawn_blocking(ex, [path = path_]() -> Out {
    auto bytes = base::read_file(path, std::numeric_limits<uint64_t>::max());
    if (!bytes) {
      if (bytes.error().kind == base::FsErrorKind::not_found) return std::vector<BillingEvent>{};
      return base::fail(BillingError::io(path, fs_error_text(bytes.error())));
    }
    std::vector<BillingEvent> events;
    std::set<std::string> seen;
    std::string_view rest = *bytes;
    uint64_t number = 0;
    while (!rest.empty()) {
      ++number;
      const size_t lf = rest.find('\n');
      std::string_view piece = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      if (piece.empty()) continue;
      auto ev = BillingEvent::from_json_bytes(piece);
      if (!ev) return base::fail(BillingError::invalid_record(path, number, ev.error().to_string()));
      if (seen.insert(ev->billing_event_id).second) events.push_back(std::move(*ev));
    }
    return events;
  });
  auto done = co_await job.join();
  if (!done) co_return base::fail(BillingError::io(path_, done.error().to_string()));
  co_return std::move(*done);
}

rt::Task<base::Result<void, BillingError>> BillingLog::append(const BillingEvent& event) {
  auto bytes = canonical_bytes(event);
  if (!bytes) co_return base::fail(BillingError::invalid_record(path_, 0, bytes.error().to_string()));
  auto line = std::make_shared<std::string>(std::move(*bytes));
  *line += '\n';
  BillingEvent copy = event;
  auto appender = appender_;
  fs::path path = path_;

  auto awaited_1 = appender->mu.lock();
  rt::MutexGuard mu = co_await std::move(awaited_1);

  auto ex = co_await rt::this_task::executor;
  // The store lock is taken and released inside the job that writes, so an
  // append costs one trip to the blocking pool; when another process holds
  // it, the attempt returns and the task sleeps before the next, backing off
  // like LockGuard::acquire. The handle travels into the job and back, so a
  // cancelled wait cannot leave two threads on it.
  uint64_t delay_ms = 1;
  std::optional<rt::TaskHandle<AppendJob>::Outcome> done;
  for (;;) {
    auto job = rt::spawn_blocking(ex, [path, line, handle = std::move(appender->handle)]() mutable {
      auto guard = LockGuard::try_acquire_now(path);
      if (!guard) {
        AppendJob out;
        out.handle = std::move(handle);
        out.result = base::fail(BillingError::io(path, guard.error().to_string()));
        return out;
      }
      if (!*guard) {
        AppendJob out;
        out.handle = std::move(handle);
        out.busy = true;
        return out;
      }
      return append_blocking(path, std::move(handle), *line);
    });
    appender->handle.reset();
    auto joined = job.join();
    done.emplace(co_await std::move(joined));
    if (!*done) co_return base::fail(BillingError::io(path, done->error().to_string()));
    if (!(*done)->busy) break;
    appender->handle = std::move((*done)->handle);
    auto nap = rt::sleep(base::Duration::from_millis(delay_ms));
    co_await std::move(nap);
    delay_ms = std::min<uint64_t>(delay_ms * 2, 50);
  }
  appender->handle = std::move((*done)->handle);
  mu.unlock();
  if (!(*done)->result) co_return base::fail(std::move((*done)->result.error()));
  (void)fanout_.send(std::move(copy));  // nobody listening is not a failure
  co_return base::Result<void, BillingError>{};
}

}  // namespace zav::payments
