#include "sdk/trust/pin_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fs_error.h"
#include "rt/time.h"
#include "sdk/trust/trust_file.h"

namespace zav::sdk::trust {
namespace fs = std::filesystem;

// The inotify watch of one folder on its own thread. Signals Changed for
// every event naming `name` (and for an overflow, which names nothing),
// Failed when the folder's watch ends or reading fails, and then stops.
class FolderWatch {
 public:
  static base::Result<std::unique_ptr<FolderWatch>, std::string> start(const fs::path& dir, std::string name,
                                                                       rt::mpsc::UnboundedSender<WatchSignal> tx) {
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) return base::fail(base::os_error_text(errno));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      const int err = errno;
      ::close(in);
      return base::fail(base::os_error_text(err));
    }
    const uint32_t mask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                          IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    const int wd = ::inotify_add_watch(in, dir.c_str(), mask);
    if (wd < 0) {
      const int err = errno;
      ::close(in);
      ::close(wake);
      return base::fail(base::os_error_text(err));
    }
    return std::unique_ptr<FolderWatch>(new FolderWatch(in, wake, wd, std::move(name), std::move(tx)));
  }

  ~FolderWatch() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // a full counter still wakes the thread
    thread_.join();
    ::close(inotify_);
    ::close(wake_);
  }

 private:
  FolderWatch(int in, int wake, int wd, std::string name, rt::mpsc::UnboundedSender<WatchSignal> tx)
      : inotify_(in), wake_(wake), wd_(wd), name_(std::move(name)) {
    thread_ = std::thread([this, tx = std::move(tx)] { run(tx); });
  }

  void run(const rt::mpsc::UnboundedSender<WatchSignal>& tx) {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        (void)tx.send(WatchSignal::Failed);
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        (void)tx.send(WatchSignal::Failed);
        return;
      }
      const FolderEvents seen = scan_folder_events({buf, static_cast<size_t>(n)}, wd_, name_);
      if (seen.changed) (void)tx.send(WatchSignal::Changed);
      if (seen.ended) {
        (void)tx.send(WatchSignal::Failed);
        return;
      }
    }
  }

  int inotify_;
  int wake_;
  int wd_;
  std::string name_;
  std::thread thread_;
};

FolderEvents scan_folder_events(std::span<const char> events, int dir_wd, std::string_view name) {
  FolderEvents seen;
  size_t off = 0;
  while (events.size() - off >= sizeof(inotify_event)) {
    inotify_event ev;
    std::memcpy(&ev, events.data() + off, sizeof ev);
    const size_t whole = sizeof ev + ev.len;
    if (events.size() - off < whole) break;
    const std::string_view ev_name(events.data() + off + sizeof ev, ::strnlen(events.data() + off + sizeof ev, ev.len));
    off += whole;
    if (ev.mask & IN_Q_OVERFLOW) {
      seen.changed = true;
      continue;
    }
    if (ev.wd == dir_wd && (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
      seen.ended = true;
      break;
    }
    if (ev.len > 0 && ev_name == name) seen.changed = true;
  }
  return seen;
}

PinChange diff_approved(const CapabilityIdSet& previous, const CapabilityIdSet& current) {
  PinChange c;
  for (const auto& id : current) {
    if (!previous.contains(id)) c.added.push_back(id);
  }
  for (const auto& id : previous) {
    if (!current.contains(id)) c.removed.push_back(id);
  }
  const auto by_display = [](const CapabilityId& a, const CapabilityId& b) { return a.to_string() < b.to_string(); };
  std::sort(c.added.begin(), c.added.end(), by_display);
  std::sort(c.removed.begin(), c.removed.end(), by_display);
  return c;
}

PinWatcher::PinWatcher(fs::path path, std::unique_ptr<FolderWatch> watch, rt::mpsc::Receiver<WatchSignal> signals)
    : path_(std::move(path)), watcher_(std::move(watch)), signals_(std::move(signals)) {}

PinWatcher::~PinWatcher() = default;

rt::Task<base::Result<std::pair<std::vector<CapabilityId>, std::unique_ptr<PinWatcher>>, PinStoreError>>
PinWatcher::snapshot_and_watch(fs::path path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto ex = co_await rt::this_task::executor;
  auto job = rt::spawn_blocking(ex, [dir]() -> base::Result<void, std::string> {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::fail(base::os_error_text(ec.value()));
    return {};
  });
  auto made = co_await job.join();
  if (!made) co_return base::fail(PinStoreError{PinStoreErrorKind::Io, dir.string(), "background task failed"});
  if (!*made) co_return base::fail(PinStoreError{PinStoreErrorKind::Io, dir.string(), made->error()});

  auto channel = rt::mpsc::unbounded<WatchSignal>();
  auto watch = FolderWatch::start(dir, path.filename().string(), std::move(channel.first));
  if (!watch) co_return base::fail(PinStoreError{PinStoreErrorKind::Io, dir.string(), "pin watch: " + watch.error()});
  std::unique_ptr<PinWatcher> w(new PinWatcher(path, std::move(*watch), std::move(channel.second)));

  auto loading = PinStore::load(path);
  auto store = co_await std::move(loading);
  if (!store) co_return base::fail(std::move(store.error()));
  std::vector<CapabilityId> approved = store->ids_in(PinState::Approved);
  w->last_approved_.insert(approved.begin(), approved.end());
  co_return std::make_pair(std::move(approved), std::move(w));
}

rt::Task<base::Result<std::unique_ptr<PinWatcher>, PinStoreError>> PinWatcher::watch(fs::path path) {
  auto watching = snapshot_and_watch(std::move(path));
  auto r = co_await std::move(watching);
  if (!r) co_return base::fail(std::move(r.error()));
  co_return std::move(r->second);
}

bool PinWatcher::drain_burst() {
  bool failed = false;
  for (;;) {
    auto s = signals_.try_recv();
    if (!s) return failed;
    failed = failed || *s == WatchSignal::Failed;
  }
}

rt::Task<std::optional<PinChange>> PinWatcher::next() {
  for (;;) {
    auto signal = co_await signals_.recv();
    if (!signal || *signal == WatchSignal::Failed) co_return std::nullopt;
    if (drain_burst()) co_return std::nullopt;
    co_await rt::sleep(base::Duration::from_millis(120));
    if (drain_burst()) co_return std::nullopt;
    reloads_.fetch_add(1, std::memory_order_relaxed);
    auto loading = PinStore::load(path_);
    auto store = co_await std::move(loading);
    if (!store) continue;  // e.g. a corrupt file mid-replacement: the next event retries
    const std::vector<CapabilityId> ids = store->ids_in(PinState::Approved);
    CapabilityIdSet current(ids.begin(), ids.end());
    PinChange change = diff_approved(last_approved_, current);
    last_approved_ = std::move(current);
    if (!change.added.empty() || !change.removed.empty()) co_return change;
  }
}

}  // namespace zav::sdk::trust
