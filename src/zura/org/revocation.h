// Persisted revocation floors: the read-only store of "revocation-state.json"
// in an authority directory, shared per backing file in the process, whose
// floors only rise in memory; the process-wide poison registry; and floor
// raise subscriptions.
//
// Opening a store blocks (an exclusive advisory lock on the ".lock" side
// file, then file reads): run it off the runtime's worker threads. Readers
// take only a shared hold and copy a snapshot pointer. Every type here is
// safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "zura/identity/entity_id.h"
#include "zura/org/membership_cert.h"

namespace zav::zura::org {

struct FloorKey {
  OrgId org;
  EntityId member;
  friend auto operator<=>(const FloorKey&, const FloorKey&) = default;
};

struct RaisedFloor {
  OrgId org;
  EntityId member;
  uint32_t floor = 0;
  friend bool operator==(const RaisedFloor&, const RaisedFloor&) = default;
};
using RaisedFloors = std::vector<RaisedFloor>;

// Immutable once built; no zero floors are stored.
class OrgRevocationState {
 public:
  OrgRevocationState() = default;
  explicit OrgRevocationState(std::map<FloorKey, uint32_t> floors) : floors_(std::move(floors)) {}
  [[nodiscard]] uint32_t floor_for(const OrgId& org, const EntityId& member) const noexcept;
  [[nodiscard]] const std::map<FloorKey, uint32_t>& floors() const noexcept { return floors_; }

 private:
  std::map<FloorKey, uint32_t> floors_;
};

// The identity of a store's backing files: the ".lock" side file's device
// and inode, or the canonical state path when its status cannot be read.
struct BackingDevIno {
  int32_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const BackingDevIno&, const BackingDevIno&) = default;
  friend auto operator<=>(const BackingDevIno&, const BackingDevIno&) = default;
};
struct BackingId {
  using DevIno = BackingDevIno;
  std::variant<DevIno, std::filesystem::path> id;
  friend bool operator==(const BackingId&, const BackingId&) = default;
  friend auto operator<=>(const BackingId& a, const BackingId& b) { return a.id <=> b.id; }
};

// Poison registry (process-wide). Nothing in the node writes the state
// file; `record_poisoned` is the hook of a writer whose rename landed but
// whose parent-directory flush failed.
[[nodiscard]] std::filesystem::path poison_path_key(const std::filesystem::path& path);
[[nodiscard]] bool is_poisoned(const BackingId& backing, const std::filesystem::path& path);
void record_poisoned(const BackingId& backing, const std::filesystem::path& path);
void clear_poisoned(const BackingId& backing, const std::filesystem::path& path);

enum class OrgRevocationErrorKind : uint8_t {
  BundleRejected,
  StateMissing,
  StateCorrupt,
  UnsupportedVersion,
  StateIo,
  DirectoryFsyncFailed,
  Poisoned,
  WouldLowerFloors,
  SidecarIdentityMismatch,
};
using OrgRevocationError = base::KindError<OrgRevocationErrorKind>;

[[nodiscard]] OrgRevocationError revocation_would_lower(const std::filesystem::path& incoming);
[[nodiscard]] OrgRevocationError revocation_poisoned(const std::filesystem::path& path);

// Authority files: opened read-only without following a final symbolic link
// and without blocking, and required to be regular files. Errors are
// invalid-input or the operating system's.
struct FileError {
  int err = 0;  // errno; EINVAL for the refusals
  std::string message;
};
[[nodiscard]] base::Result<int, FileError> open_regular_nofollow(const std::filesystem::path& path);
[[nodiscard]] base::Result<std::vector<uint8_t>, FileError> read_regular_nofollow(const std::filesystem::path& path);

namespace detail {
struct StoreCore;
struct SubscriptionLease;
}  // namespace detail

using FloorsRaisedCallback = std::function<void(const RaisedFloors&)>;

// Unsubscribes when dropped: afterwards the callback is not running (unless
// dropped from inside it) and never runs again.
class RaiseSubscription {
 public:
  RaiseSubscription() = default;
  RaiseSubscription(RaiseSubscription&&) noexcept = default;
  RaiseSubscription& operator=(RaiseSubscription&& other) noexcept;
  RaiseSubscription(const RaiseSubscription&) = delete;
  RaiseSubscription& operator=(const RaiseSubscription&) = delete;
  ~RaiseSubscription();

  [[nodiscard]] uint64_t id() const noexcept { return id_; }

 private:
  friend class OrgRevocationStore;
  void leave() noexcept;

  std::weak_ptr<detail::StoreCore> core_;
  std::shared_ptr<detail::SubscriptionLease> lease_;
  uint64_t id_ = 0;
};

class OrgRevocationStore {
 public:
  // Opens, or joins, the store of the state file at `path`; an open of a
  // file whose core is alive merges its floors upward and tells the core's
  // subscribers what rose. Blocks on the side file's advisory lock.
  [[nodiscard]] static base::Result<std::shared_ptr<OrgRevocationStore>, OrgRevocationError> open_existing(
      const std::filesystem::path& path);

  [[nodiscard]] std::shared_ptr<const OrgRevocationState> snapshot() const;
  // Nothing once the generation is exhausted.
  [[nodiscard]] std::optional<std::pair<uint64_t, std::shared_ptr<const OrgRevocationState>>> versioned_snapshot()
      const;
  [[nodiscard]] bool is_poisoned() const;
  [[nodiscard]] const std::filesystem::path& path() const noexcept;
  [[nodiscard]] bool same_core(const OrgRevocationStore& other) const noexcept { return core_ == other.core_; }
  [[nodiscard]] RaiseSubscription subscribe_floors_raised(FloorsRaisedCallback callback);

  // Holds the core's publish lock(s), for authority installation: the
  // incoming store's, or both in ascending path order.
  class PublishGuard {
   public:
    PublishGuard(const OrgRevocationStore* installed, const OrgRevocationStore& incoming);
    ~PublishGuard();
    PublishGuard(const PublishGuard&) = delete;
    PublishGuard& operator=(const PublishGuard&) = delete;

   private:
    std::vector<detail::StoreCore*> locked_;
  };

  explicit OrgRevocationStore(std::shared_ptr<detail::StoreCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::StoreCore> core_;
};

}  // namespace zav::zura::org
