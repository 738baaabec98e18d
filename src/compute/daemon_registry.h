// DaemonRegistry: the daemons hosted on this node, keyed by origin hash;
// every delivery, snapshot, keypair read, registration and removal goes
// through it. DaemonFactoryRegistry: how to build a daemon again, per
// origin, on a migration target.
//
// Safe for concurrent use. A shard lock is never held while a host's mutex
// is taken: lookups copy the host reference first. Every operation on a
// hosted daemon looks its origin up again once the host's mutex is held and
// acts only on the same host object, so an event never lands on a host that
// was swapped or removed meanwhile (`Stale`). Host mutexes block: callers on
// runtime workers go through the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sharded_map.h"
#include "base/sharded_set.h"
#include "compute/daemon_host.h"

namespace zav::compute {

struct DaemonLifecycleEvent {
  enum class Kind : uint8_t { Registered, Unregistered };
  Kind kind{};
  uint64_t origin = 0;
  std::string name;
  base::MonoTime at{};
};

class DaemonLifecycleObserver {
 public:
  virtual ~DaemonLifecycleObserver() = default;
  // Runs under the registry's observer lock: must not replace the observer.
  virtual void observe(DaemonLifecycleEvent event) = 0;
};

// A host with the mutex that serialises every call into its daemon.
struct HostedDaemon {
  std::mutex mu;
  DaemonHost host;
  // Set once the host has left the table (unregistered or replaced): an
  // operation that got the host before and its mutex after sees it stale.
  std::atomic<bool> detached{false};
  explicit HostedDaemon(DaemonHost h) : host(std::move(h)) {}
};

class DaemonRegistry {
 public:
  DaemonRegistry() = default;

  void set_lifecycle_observer(std::shared_ptr<DaemonLifecycleObserver> observer);

  // Refuses an origin already present ("daemon {:#x} already registered").
  [[nodiscard]] base::Result<void, DaemonError> register_daemon(DaemonHost host);
  [[nodiscard]] base::Result<void, DaemonError> unregister(uint64_t origin);
  void replace(DaemonHost host);

  [[nodiscard]] base::Result<std::vector<CausalEvent>, DaemonError> deliver(uint64_t origin, const CausalEvent& event);
  // A migration target's replay of the events held for the daemon, which
  // refuses producers until it is activated.
  [[nodiscard]] base::Result<std::vector<CausalEvent>, DaemonError> replay(uint64_t origin, const CausalEvent& event);
  // Nothing inside when the daemon keeps no state.
  [[nodiscard]] base::Result<std::optional<StateSnapshot>, DaemonError> snapshot(uint64_t origin);
  [[nodiscard]] std::optional<zura::EntityKeypair> daemon_keypair(uint64_t origin);
  [[nodiscard]] base::Result<CausalLink, DaemonError> head_link(uint64_t origin);
  [[nodiscard]] std::vector<std::pair<uint64_t, std::shared_ptr<HostedDaemon>>> list() const;
  [[nodiscard]] bool contains(uint64_t origin) const { return daemons_.contains(origin); }

  // While marked, deliveries to the origin fail with `Migrating`: the
  // daemon's state is on its way to another node. A delivery serialised
  // after the snapshot that started the move sees the mark, since the mark
  // is set before that snapshot takes the host's mutex.
  [[nodiscard]] bool mark_migrating(uint64_t origin) {
    if (!migrating_.insert(origin)) return false;
    migrating_count_.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }
  void clear_migrating(uint64_t origin) {
    if (migrating_.remove(origin)) migrating_count_.fetch_sub(1, std::memory_order_seq_cst);
  }
  [[nodiscard]] bool is_migrating(uint64_t origin) const {
    return migrating_count_.load(std::memory_order_seq_cst) != 0 && migrating_.contains(origin);
  }

  void fire(DaemonLifecycleEvent event);

 private:
  // Runs `f(DaemonHost&)` under the host's mutex once the second lookup
  // still finds the same host; `NotFound` or `Stale` otherwise.
  template <class F>
  auto with_current_host(uint64_t origin, F&& f) -> base::Result<std::invoke_result_t<F, DaemonHost&>, DaemonError>;

  base::ShardedMap<uint64_t, std::shared_ptr<HostedDaemon>> daemons_;
  base::ShardedSet<uint64_t> migrating_;
  std::atomic<size_t> migrating_count_{0};  // so deliveries skip the set while nothing moves
  mutable std::shared_mutex observer_mu_;
  std::shared_ptr<DaemonLifecycleObserver> observer_;
};

// One origin's way back to a running daemon. Dropping it wipes the keypair.
struct FactoryEntry {
  std::function<std::unique_ptr<ZuraDaemon>()> factory;
  std::optional<zura::EntityKeypair> keypair;
  DaemonHostConfig config;
  // The only node whose snapshot chunks this entry accepts, when set.
  std::optional<uint64_t> expected_sender;
};

// Safe for concurrent use.
class DaemonFactoryRegistry {
 public:
  void insert(uint64_t origin, FactoryEntry entry) {
    (void)entries_.insert_or_assign(origin, std::make_shared<const FactoryEntry>(std::move(entry)));
  }
  [[nodiscard]] std::shared_ptr<const FactoryEntry> get(uint64_t origin) const {
    return entries_.get(origin).value_or(nullptr);
  }
  void remove(uint64_t origin) { (void)entries_.remove(origin); }

 private:
  base::ShardedMap<uint64_t, std::shared_ptr<const FactoryEntry>> entries_;
};

enum class SchedulerErrorKind : uint8_t {
  NoMatchingNodes,   // "no nodes match capability requirements"
  IndexUnavailable,  // "capability index unavailable"
};

struct SchedulerError {
  SchedulerErrorKind kind{};
  [[nodiscard]] std::string to_string() const;
};

}  // namespace zav::compute
