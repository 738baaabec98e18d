// PinStore: consent pins per capability id, one JSON file shared by every
// process of the user. A pin is pending (asked for) or approved. Changes
// are load -> apply -> save transactions under an exclusive advisory lock
// on "<file>.lock"; saves replace the file atomically, so readers (which
// take no lock) see a whole snapshot.
//
// File: {"pins": [{"cap_id": "provider/capability", "state": "pending" |
// "approved"}, ...]}, pretty-printed in key byte order. Keys read from the
// file stay as written, valid capability ids or not.
//
// A PinStore value is a snapshot owned by one caller (not thread-safe);
// the file operations are coroutines that run their file I/O on the
// blocking pool and wait for the lock asynchronously.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file_lock.h"
#include "rt/task.h"
#include "sdk/capability_id.h"

namespace zav::sdk::trust {

enum class PinState : uint8_t { Pending, Approved };
inline constexpr std::array<std::string_view, 2> kPinStateNames{"pending", "approved"};

enum class PinStoreErrorKind : uint8_t { Io, Corrupt };

struct PinStoreError {
  PinStoreErrorKind kind{};
  std::string path;
  std::string message;

  // "pin store I/O error at {}: {}" / "pin store at {} is corrupt: {}"
  [[nodiscard]] std::string to_string() const;
};

// <data>/zav-mesh/mcp-pins.json.
[[nodiscard]] std::optional<std::filesystem::path> default_pin_store_path();

// The exclusive lock of one pin file, held by an open descriptor of its
// side file; dropping the guard releases it. Movable, one owner.
class LockGuard {
 public:
  // Non-blocking attempts, sleeping 1 ms, doubling to 50 ms, without end.
  // Cancelling the wait leaves nothing locked.
  [[nodiscard]] static rt::Task<base::Result<LockGuard, PinStoreError>> acquire(std::filesystem::path path);

 private:
  explicit LockGuard(base::FileLock lock) : lock_(std::move(lock)) {}
  base::FileLock lock_;
};

struct PinStore {
  std::filesystem::path path;
  std::map<std::string, PinState> pins;

  // A missing file is an empty store; a file that does not parse is
  // Corrupt, never empty. No lock.
  [[nodiscard]] static rt::Task<base::Result<PinStore, PinStoreError>> load(std::filesystem::path path);
  // Atomic, owner-only replacement; no lock (callers hold one).
  [[nodiscard]] static rt::Task<base::Result<void, PinStoreError>> save(PinStore store);
  // Lock, load, apply `op`, save (also when nothing changed), unlock.
  template <class R>
  [[nodiscard]] static rt::Task<base::Result<R, PinStoreError>> mutate(std::filesystem::path path,
                                                                       std::function<R(PinStore&)> op) {
    // Tasks are made before they are awaited: no argument temporary lives
    // across a suspension.
    auto locking = LockGuard::acquire(path);
    auto guard = co_await std::move(locking);
    if (!guard) co_return base::fail(std::move(guard.error()));
    auto loading = load(path);
    auto store = co_await std::move(loading);
    if (!store) co_return base::fail(std::move(store.error()));
    R value = op(*store);
    auto saving = save(std::move(*store));
    auto saved = co_await std::move(saving);
    if (!saved) co_return base::fail(std::move(saved.error()));
    co_return value;
  }

  // The same work on the calling thread, which blocks.
  [[nodiscard]] static base::Result<PinStore, PinStoreError> load_now(const std::filesystem::path& path);
  [[nodiscard]] base::Result<void, PinStoreError> save_now() const;
  [[nodiscard]] std::string to_text() const;

  // Inserts Pending when absent; never downgrades. The state now stored.
  PinState request(const CapabilityId& id);
  // True when the entry was absent or pending.
  bool approve(const CapabilityId& id);
  bool remove(const CapabilityId& id);
  [[nodiscard]] bool is_approved(const CapabilityId& id) const;
  [[nodiscard]] std::optional<PinState> state(const CapabilityId& id) const;
  // Entries whose key parses, in key order.
  [[nodiscard]] std::vector<std::pair<CapabilityId, PinState>> list() const;
  [[nodiscard]] std::vector<CapabilityId> ids_in(PinState state) const;
};

}  // namespace zav::sdk::trust
