#include "zura/org/revocation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include "base/hex.h"
#include "base/json_record.h"

namespace zav::zura::org {

namespace fs = std::filesystem;

// ---- files ----

namespace {

std::string os_text(int e) { return std::system_category().message(e); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

constexpr std::string_view kRefuseSymlink = "refusing symlink: authority files must be regular files";
constexpr std::string_view kRefuseNonRegular = "refusing non-regular file: authority files must be regular files";

}  // namespace

base::Result<int, FileError> open_regular_nofollow(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return base::fail(FileError{EINVAL, std::string(kRefuseSymlink)});
    return base::fail(FileError{e, os_text(e)});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::fail(FileError{e, os_text(e)});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(FileError{EINVAL, std::string(kRefuseNonRegular)});
  }
  return fd;
}

base::Result<std::vector<uint8_t>, FileError> read_regular_nofollow(const fs::path& path) {
  auto fd = open_regular_nofollow(path);
  if (!fd) return base::fail(std::move(fd.error()));
  Fd file(*fd);
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      return base::fail(FileError{e, os_text(e)});
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// ---- poison registry ----

namespace {

struct PoisonRegistry {
  std::mutex mutex;
  std::set<BackingId> by_identity;
  std::map<fs::path, std::set<BackingId>> by_path;
};

PoisonRegistry& poison_registry() {
  static PoisonRegistry r;
  return r;
}

struct PoisonKeyMemo {
  std::mutex mutex;
  std::map<fs::path, fs::path> keys;
};

PoisonKeyMemo& poison_key_memo() {
  static PoisonKeyMemo m;
  return m;
}

}  // namespace

fs::path poison_path_key(const fs::path& path) {
  auto& memo = poison_key_memo();
  {
    std::lock_guard lock(memo.mutex);
    if (auto it = memo.keys.find(path); it != memo.keys.end()) return it->second;
  }
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return path;
  std::lock_guard lock(memo.mutex);
  memo.keys[path] = canon;
  return canon;
}

bool is_poisoned(const BackingId& backing, const fs::path& path) {
  const fs::path key = poison_path_key(path);
  auto& reg = poison_registry();
  std::lock_guard lock(reg.mutex);
  return reg.by_identity.contains(backing) || reg.by_path.contains(key);
}

void record_poisoned(const BackingId& backing, const fs::path& path) {
  const fs::path key = poison_path_key(path);
  auto& reg = poison_registry();
  std::lock_guard lock(reg.mutex);
  reg.by_identity.insert(backing);
  reg.by_path[key].insert(backing);
}

void clear_poisoned(const BackingId& backing, const fs::path& path) {
  const fs::path key = poison_path_key(path);
  auto& reg = poison_registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.by_path.find(key); it != reg.by_path.end()) {
    for (const auto& id : it->second) reg.by_identity.erase(id);
    reg.by_path.erase(it);
  }
  reg.by_identity.erase(backing);
}

// ---- errors ----

namespace {

using K = OrgRevocationErrorKind;

OrgRevocationError rev_error(K k, std::string m) { return OrgRevocationError{k, std::move(m)}; }

OrgRevocationError state_io(const fs::path& p, std::string_view detail) {
  return rev_error(K::StateIo, fmt::format("revocation state I/O at {}: {}", p.string(), detail));
}

OrgRevocationError state_corrupt(const fs::path& p, std::string_view detail) {
  return rev_error(K::StateCorrupt,
                   fmt::format("revocation state file at {} is corrupt ({}); refusing to start against silently "
                               "weaker floors",
                               p.string(), detail));
}

}  // namespace

OrgRevocationError revocation_poisoned(const fs::path& p) {
  return rev_error(K::Poisoned,
                   fmt::format("revocation store path {} is poisoned after a durability-uncertain write; recovery "
                               "requires a locked reread republished through the shared store plus a successful "
                               "parent-directory fsync (restarting the process is one route, not the requirement)",
                               p.string()));
}

OrgRevocationError revocation_would_lower(const fs::path& p) {
  return rev_error(K::WouldLowerFloors,
                   fmt::format("refusing to replace the installed revocation store with {}: its live view is lower "
                               "on at least one (org, member) floor \u2014 an installed floor never lowers; apply a "
                               "bundle instead",
                               p.string()));
}

uint32_t OrgRevocationState::floor_for(const OrgId& org, const EntityId& member) const noexcept {
  auto it = floors_.find(FloorKey{org, member});
  return it == floors_.end() ? 0 : it->second;
}

// ---- cores ----

namespace detail {

struct SubscriptionLease {
  std::mutex mutex;
  std::condition_variable idle;
  bool left = false;
  uint64_t in_flight = 0;
};

struct StoreCore {
  fs::path path;
  BackingId backing;

  mutable std::shared_mutex state_mutex;
  std::shared_ptr<const OrgRevocationState> state;
  uint64_t generation = 0;
  bool exhausted = false;

  mutable std::shared_mutex subscribers_mutex;
  std::vector<std::pair<uint64_t, std::shared_ptr<FloorsRaisedCallback>>> subscribers;
  std::atomic<uint64_t> next_subscription_id{0};

  std::mutex publish_mutex;
  std::mutex pin_mutex;

  void notify(const RaisedFloors& raised) const {
    if (raised.empty()) return;
    call_all(raised);
  }
  void notify_authority_changed() const { call_all({}); }
  void clear_poison() {
    std::lock_guard pin(pin_mutex);
    clear_poisoned(backing, path);
  }

 private:
  void call_all(const RaisedFloors& list) const {
    std::vector<std::shared_ptr<FloorsRaisedCallback>> copy;
    {
      std::shared_lock lock(subscribers_mutex);
      copy.reserve(subscribers.size());
      for (const auto& [id, cb] : subscribers) copy.push_back(cb);
    }
    for (const auto& cb : copy) (*cb)(list);
  }
};

}  // namespace detail

namespace {

thread_local std::vector<const detail::SubscriptionLease*> active_leases;

struct CoreRegistry {
  std::mutex mutex;
  std::map<BackingId, std::weak_ptr<detail::StoreCore>> cores;
  std::map<fs::path, BackingId> paths;
};

CoreRegistry& core_registry() {
  static CoreRegistry r;
  return r;
}

struct AttachResult {
  std::shared_ptr<detail::StoreCore> core;
  RaisedFloors raised;
};

base::Result<AttachResult, OrgRevocationError> attach(const fs::path& path, const BackingId& backing,
                                                      std::map<FloorKey, uint32_t> floors) {
  auto& reg = core_registry();
  std::unique_lock lock(reg.mutex);
  std::erase_if(reg.cores, [](const auto& kv) { return kv.second.expired(); });
  std::erase_if(reg.paths, [&](const auto& kv) { return !reg.cores.contains(kv.second); });
  if (auto it = reg.paths.find(path); it != reg.paths.end() && it->second != backing)
    return base::fail(rev_error(
        K::SidecarIdentityMismatch,
        fmt::format("revocation store path {} is bound to a different .lock sidecar identity than the one just "
                    "opened \u2014 the sidecar was recreated or replaced while a same-path core is still live; "
                    "refusing to fork the path into two independent security views",
                    path.string())));
  reg.paths.insert_or_assign(path, backing);
  if (auto it = reg.cores.find(backing); it != reg.cores.end()) {
    if (auto core = it->second.lock()) {
      lock.unlock();
      std::lock_guard publish(core->publish_mutex);
      std::unique_lock state(core->state_mutex);
      const auto& current = core->state->floors();
      for (const auto& [key, floor] : current) {
        auto [m, inserted] = floors.try_emplace(key, floor);
        if (!inserted) m->second = std::max(m->second, floor);
      }
      RaisedFloors raised;
      for (const auto& [key, floor] : floors) {
        auto c = current.find(key);
        if (c == current.end() || c->second < floor) raised.push_back({key.org, key.member, floor});
      }
      core->state = std::make_shared<const OrgRevocationState>(std::move(floors));
      if (core->generation == UINT64_MAX)
        core->exhausted = true;
      else
        ++core->generation;
      return AttachResult{std::move(core), std::move(raised)};
    }
  }
  auto core = std::make_shared<detail::StoreCore>();
  core->path = path;
  core->backing = backing;
  core->state = std::make_shared<const OrgRevocationState>(std::move(floors));
  reg.cores.insert_or_assign(backing, core);
  return AttachResult{std::move(core), {}};
}

// The state file's JSON shapes.
struct HexOrg {
  Bytes32 bytes{};
};
struct HexMember {
  Bytes32 bytes{};
};

}  // namespace
}  // namespace zav::zura::org

namespace zav::base::json {
template <class T, const char* kMessage>
struct Hex32Codec {
  static Result<void, JsonError> read(Reader& r, T& out) {
    std::string text;
    if (auto s = r.read_string(text); !s) return s;
    auto raw = hex::decode(text);
    if (!raw) return fail(r.data_error(raw.error().to_string()));
    if (raw->size() != 32) return fail(r.data_error(kMessage));
    std::memcpy(out.bytes.data(), raw->data(), 32);
    return {};
  }
  static void write(Writer& w, const T& v) { w.string(hex::encode(v.bytes)); }
};
inline constexpr char kOrgLen[] = "org_id must be 32 bytes";
inline constexpr char kMemberLen[] = "entity_id must be 32 bytes";
template <>
struct Codec<zura::org::HexOrg> : Hex32Codec<zura::org::HexOrg, kOrgLen> {};
template <>
struct Codec<zura::org::HexMember> : Hex32Codec<zura::org::HexMember, kMemberLen> {};
}  // namespace zav::base::json

namespace zav::zura::org {
namespace {

struct PersistedFloor {
  HexOrg org;
  HexMember member;
  uint32_t floor = 0;
  static constexpr auto json_record() {
    namespace json = base::json;
    return json::record<PersistedFloor>("struct PersistedFloor", json::field("org", &PersistedFloor::org),
                                        json::field("member", &PersistedFloor::member),
                                        json::field("floor", &PersistedFloor::floor))
        .refuse_unknown();
  }
};

struct PersistedStateFile {
  uint32_t version = 0;
  std::vector<PersistedFloor> floors;
  static constexpr auto json_record() {
    namespace json = base::json;
    return json::record<PersistedStateFile>("struct PersistedStateFile",
                                            json::field("version", &PersistedStateFile::version),
                                            json::field("floors", &PersistedStateFile::floors))
        .refuse_unknown();
  }
};

constexpr uint32_t kStateVersion = 1;

bool fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

}  // namespace

base::Result<std::shared_ptr<OrgRevocationStore>, OrgRevocationError> OrgRevocationStore::open_existing(
    const fs::path& given) {
  const fs::path name = given.filename();
  if (name.empty() || name == "." || name == ".." || given == given.root_path())
    return base::fail(state_io(given, "backing path has no final component"));
  fs::path parent = given.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  const fs::path canon_parent = fs::canonical(parent, ec);
  if (ec) return base::fail(state_io(given, "cannot canonicalize parent directory: " + ec.message()));
  const fs::path canon = canon_parent / name;
  if (auto pre = open_regular_nofollow(canon); pre) {
    ::close(*pre);
  } else if (pre.error().err != ENOENT) {
    return base::fail(state_io(given, "refusing non-regular backing path (symlink/FIFO/other): " + pre.error().message));
  }

  // The side file serialises opens of this state file, in this process and
  // against any other that takes the same lock.
  fs::path lock_path = canon;
  lock_path += ".lock";
  Fd lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (lock.fd < 0) return base::fail(state_io(canon, "state lock: " + os_text(errno)));
  struct stat st {};
  if (::fstat(lock.fd, &st) != 0) return base::fail(state_io(canon, "state lock: " + os_text(errno)));
  if (!S_ISREG(st.st_mode))
    return base::fail(state_io(canon, "state lock: refusing non-regular file: lock files must be regular files"));
  int rc;
  do rc = ::flock(lock.fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::fail(state_io(canon, "state lock: " + os_text(errno)));
  if (::fstat(lock.fd, &st) != 0) return base::fail(state_io(canon, "state lock: " + os_text(errno)));
  if (st.st_nlink != 1)
    return base::fail(state_io(
        canon, fmt::format("state lock: refusing .lock sidecar with {} hard links (expected 1) \u2014 a hard-linked "
                           "sidecar would alias two backing paths",
                           st.st_nlink)));
  BackingId backing;
  if (::fstat(lock.fd, &st) == 0)
    backing.id = BackingId::DevIno{static_cast<int32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  else
    backing.id = canon;

  bool recovery = false;
  if (org::is_poisoned(backing, canon)) {
    fs::path dir = canon.parent_path();
    if (dir.empty()) dir = ".";
    if (!fsync_dir(dir)) return base::fail(revocation_poisoned(canon));
    recovery = true;
  }

  auto bytes = read_regular_nofollow(canon);
  if (!bytes) {
    if (bytes.error().err == ENOENT)
      return base::fail(rev_error(K::StateMissing,
                                  fmt::format("revocation state file missing at {}; refusing to start with "
                                              "implicitly empty floors \u2014 run `zav node adopt` to provision",
                                              canon.string())));
    return base::fail(state_io(canon, bytes.error().message));
  }
  auto parsed = base::json::decode<PersistedStateFile>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return base::fail(state_corrupt(canon, parsed.error().to_string()));
  if (parsed->version != kStateVersion)
    return base::fail(rev_error(K::UnsupportedVersion,
                                fmt::format("revocation state file at {} has unsupported version {} (this build "
                                            "supports {})",
                                            canon.string(), parsed->version, kStateVersion)));
  std::map<FloorKey, uint32_t> floors;
  for (const auto& f : parsed->floors) {
    if (f.floor == 0) continue;
    OrgId org{f.org.bytes};
    if (!floors.try_emplace(FloorKey{org, EntityId(f.member.bytes)}, f.floor).second)
      return base::fail(state_corrupt(canon, "duplicate (org, member) floor entry"));
  }

  auto attached = attach(canon, backing, std::move(floors));
  if (!attached) return base::fail(std::move(attached.error()));
  if (recovery) attached->core->clear_poison();
  lock.reset();
  attached->core->notify(attached->raised);
  if (recovery) attached->core->notify_authority_changed();
  return std::make_shared<OrgRevocationStore>(std::move(attached->core));
}

std::shared_ptr<const OrgRevocationState> OrgRevocationStore::snapshot() const {
  std::shared_lock lock(core_->state_mutex);
  return core_->state;
}

std::optional<std::pair<uint64_t, std::shared_ptr<const OrgRevocationState>>> OrgRevocationStore::versioned_snapshot()
    const {
  std::shared_lock lock(core_->state_mutex);
  if (core_->exhausted) return std::nullopt;
  return std::pair{core_->generation, core_->state};
}

bool OrgRevocationStore::is_poisoned() const { return org::is_poisoned(core_->backing, core_->path); }

const fs::path& OrgRevocationStore::path() const noexcept { return core_->path; }

RaiseSubscription OrgRevocationStore::subscribe_floors_raised(FloorsRaisedCallback callback) {
  auto lease = std::make_shared<detail::SubscriptionLease>();
  auto wrapped = std::make_shared<FloorsRaisedCallback>(
      [lease, cb = std::move(callback)](const RaisedFloors& list) {
        {
          std::lock_guard l(lease->mutex);
          if (lease->left) return;
          ++lease->in_flight;
        }
        active_leases.push_back(lease.get());
        struct LeaveOnDrop {
          detail::SubscriptionLease* lease;
          ~LeaveOnDrop() {
            auto it = std::find(active_leases.rbegin(), active_leases.rend(), lease);
            if (it != active_leases.rend()) active_leases.erase(std::next(it).base());
            std::lock_guard l(lease->mutex);
            if (--lease->in_flight == 0) lease->idle.notify_all();
          }
        } leave{lease.get()};
        cb(list);
      });
  RaiseSubscription sub;
  sub.id_ = core_->next_subscription_id.fetch_add(1);
  {
    std::unique_lock lock(core_->subscribers_mutex);
    core_->subscribers.emplace_back(sub.id_, std::move(wrapped));
  }
  sub.core_ = core_;
  sub.lease_ = std::move(lease);
  return sub;
}

RaiseSubscription& RaiseSubscription::operator=(RaiseSubscription&& other) noexcept {
  if (this != &other) {
    leave();
    core_ = std::move(other.core_);
    lease_ = std::move(other.lease_);
    id_ = other.id_;
  }
  return *this;
}

RaiseSubscription::~RaiseSubscription() { leave(); }

void RaiseSubscription::leave() noexcept {
  if (!lease_) return;
  const bool inside = std::find(active_leases.begin(), active_leases.end(), lease_.get()) != active_leases.end();
  {
    std::unique_lock l(lease_->mutex);
    lease_->left = true;
    if (!inside) lease_->idle.wait(l, [&] { return lease_->in_flight == 0; });
  }
  if (auto core = core_.lock()) {
    std::unique_lock lock(core->subscribers_mutex);
    std::erase_if(core->subscribers, [&](const auto& e) { return e.first == id_; });
  }
  lease_.reset();
  core_.reset();
}

OrgRevocationStore::PublishGuard::PublishGuard(const OrgRevocationStore* installed,
                                               const OrgRevocationStore& incoming) {
  detail::StoreCore* in = incoming.core_.get();
  if (!installed || installed->core_.get() == in) {
    in->publish_mutex.lock();
    locked_.push_back(in);
    return;
  }
  detail::StoreCore* a = installed->core_.get();
  detail::StoreCore* first = a->path < in->path ? a : in;
  detail::StoreCore* second = first == a ? in : a;
  first->publish_mutex.lock();
  second->publish_mutex.lock();
  locked_ = {first, second};
}

OrgRevocationStore::PublishGuard::~PublishGuard() {
  for (auto it = locked_.rbegin(); it != locked_.rend(); ++it) (*it)->publish_mutex.unlock();
}

}  // namespace zav::zura::org
