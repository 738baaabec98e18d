// NodeAnnouncements: what the node announces about itself and what it has
// heard: the baseline capability set, the announce lock, the version
// counter, the current emission and the rate state that spaces
// announcements, the change signal, its tools, the announcements already
// accepted and the island-match exclusions.
//
// Safe for concurrent use. Lock order: `announce_mu` (asynchronous, taken
// first), then at most one of `announce_rate_mu` and the slots' own locks
// at a time; `baseline_edit_mu` is taken before `announce_mu`, by the tag
// editors only. No std::mutex here is held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/slot.h"
#include "rt/semaphore.h"
#include "zura/node/discovery_change_signal.h"
#include "zura/node/node_types.h"
#include "zura/node/tool_listing.h"

namespace zav::zura {

struct CapabilitySet;
struct CapabilityAnnouncement;
namespace org {
class NodeAuthority;
}  // namespace org
using org::NodeAuthority;
struct ProviderGrantSnapshot;

// The node's last assembled announcement. Immutable once stored.
struct LocalCapabilityEmission {
  std::shared_ptr<const CapabilityAnnouncement> announcement;
  // Sealed org-scoped announcements: owner-scoped first, then granted.
  std::vector<base::Bytes> scoped_envelopes;
  // What the envelopes were sealed under; set only when some were.
  std::shared_ptr<const NodeAuthority> authority;
  std::shared_ptr<const ProviderGrantSnapshot> grants;
  // The local service registry's change count when it was assembled.
  uint64_t generation = 0;
};

struct AnnounceRateState {
  // A change of the announced reflex address must not wait out the rate
  // limit: the next attempt goes at once, and an attempt already past its
  // claim cannot restore the old send time when it fails.
  void release_hold() {
    last_sent.reset();
    ++send_seq;
  }

  std::optional<base::MonoTime> last_sent;
  uint64_t deferred_seq = 0;
  uint64_t send_seq = 0;
  uint64_t broadcast_generation = 0;
  bool deferred_pending = false;
};

enum class AnnounceOutcome : uint8_t { Sent = 0, Throttled = 1, Stale = 2 };

// What the senders take from an emission: its announcement's bytes, its
// envelopes and its generation.
struct SendEmission {
  base::Bytes announcement;
  std::vector<base::Bytes> scoped_envelopes;
  uint64_t generation = 0;
};

// The node's security context at one moment; two are compared field by
// field. Keeps what it loaded alive, so the identities cannot be reused.
struct SendSecuritySnapshot {
  uint8_t kind = 0;  // 0 no revocation store, 1 usable, 2 poisoned
  const void* store = nullptr;
  uint64_t state_revision = 0;  // kind 1 only
  const void* authority = nullptr;
  uint64_t owner_cert_epoch = 0;
  std::shared_ptr<const void> keep_store;
  std::shared_ptr<const void> keep_state;
  std::shared_ptr<const void> keep_authority;

  // Unchanged between `before` and `after`, as the send path needs it.
  [[nodiscard]] static bool unchanged(const SendSecuritySnapshot& before, const SendSecuritySnapshot& after);
};

// What one attempt to send did; for tests and stats.
struct AnnounceCounters {
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> throttled{0};
  std::atomic<uint64_t> stale{0};
  std::atomic<uint64_t> deferred_scheduled{0};
  std::atomic<uint64_t> deferred_sent{0};
  std::atomic<uint64_t> broadcasts{0};
  std::atomic<uint64_t> reflex_drifts{0};
};

// (origin node id, announcement version, received directly).
using SeenAnnouncementKey = std::tuple<uint64_t, uint64_t, bool>;
using SeenAnnouncements = base::ShardedMap<SeenAnnouncementKey, base::MonoTime>;

// Removes every entry accepted `max_age` or more before `now`; an entry
// stamped after `now` counts as 0 old. Returns how many went.
size_t prune_seen_announcements(SeenAnnouncements& seen, base::MonoTime now, base::Duration max_age);

// The island hosts island matching leaves out; immutable, replaced whole.
using ExcludedHosts = std::vector<uint64_t>;

struct NodeAnnouncements {
  // Serialises announce attempts and the emission refresh. Asynchronous
  // and FIFO, so a waiting announcer parks its task, not a runtime worker.
  rt::AsyncMutex announce_mu;
  // How long an announcer waits for `announce_mu` before it gives up.
  base::Duration announce_lock_limit = base::Duration::from_secs(30);
  // Serialises the tag editors from their copy of the baseline to the end
  // of their announcement, so concurrent edits are not lost.
  rt::AsyncMutex baseline_edit_mu;

  // The baseline: the set the application last announced; null until then.
  base::Slot<const CapabilitySet> user_caps;
  SharedCounter announce_version = make_counter();
  base::Slot<const LocalCapabilityEmission> local_emission;
  std::mutex announce_rate_mu;
  AnnounceRateState announce_rate;  // under announce_rate_mu
  AnnounceCounters counters;

  std::shared_ptr<CapabilityChangeSignal> change_signal = std::make_shared<CapabilityChangeSignal>();
  std::shared_ptr<ToolMetadataRegistry> tool_metadata = ToolMetadataRegistry::with_change_signal(change_signal);
  std::shared_ptr<SeenAnnouncements> seen_announcements = std::make_shared<SeenAnnouncements>();
  base::Slot<const ExcludedHosts> island_match_exclusions;
};

}  // namespace zav::zura
