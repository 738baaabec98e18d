// CancelRegistry: maps caller-chosen RPC cancel tokens (0 meaning none) to
// the notification the call in progress waits on.
//
// A call registers its token before it waits and releases it when it ends;
// a cancel fires the token's notification. A cancel that arrives before the
// registration leaves a tombstone that the registration picks up and fires
// at once; unclaimed tombstones are collected 120 s after the cancel, by a
// collection that runs at most once a second when a registration or cancel
// takes the lock. Registered tokens are never collected, only released.
//
// Several calls may share one token: each registration counts, a release
// ends one, and the entry goes with the last. A cancel wakes every waiter
// and stores one wake-up for a waiter still to come; a waiter that
// prepares its wait and then checks `is_cancelled` never misses it, however
// many calls share the token.
//
// Safe for concurrent use: one lock, held briefly; notifications fire after
// it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "base/clock.h"
#include "base/duration.h"

namespace zav::rt {
class Notify;
}

namespace zav::zura {

class CancelRegistry {
 public:
  static constexpr base::Duration kTombstoneLife = base::Duration::from_secs(120);
  static constexpr base::Duration kGcInterval = base::Duration::from_secs(1);

  CancelRegistry();
  CancelRegistry(const CancelRegistry&) = delete;
  CancelRegistry& operator=(const CancelRegistry&) = delete;

  // The token's notification, already fired when the token was cancelled
  // earlier. Token 0 gets the process-wide notification that never fires.
  [[nodiscard]] std::shared_ptr<rt::Notify> register_notify(uint64_t token);
  void release(uint64_t token);
  // Marks the token cancelled (keeping the first cancel time) and fires its
  // notification if it has one. Token 0 does nothing.
  void cancel(uint64_t token);
  // Whether the token is cancelled now; false for 0 and unknown tokens.
  [[nodiscard]] bool is_cancelled(uint64_t token) const;

  [[nodiscard]] bool has_entry(uint64_t token) const;
  [[nodiscard]] size_t entry_count() const;

  // Created on first use, never fired.
  [[nodiscard]] static std::shared_ptr<rt::Notify> never_firing_notify();

 private:
  struct CancelEntry {
    std::optional<base::MonoTime> cancelled_at;
    std::shared_ptr<rt::Notify> notifier;
    uint32_t registrations = 0;
    bool cancelled = false;
  };

  // With the lock held.
  void maybe_gc();

  mutable std::mutex mu_;
  absl::flat_hash_map<uint64_t, CancelEntry> entries_;
  base::MonoTime last_gc_;
};

}  // namespace zav::zura
