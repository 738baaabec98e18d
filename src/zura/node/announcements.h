// NodeAnnouncements: what the node announces about itself and what it has
// heard: its capability set, its current signed emission, the change
// trigger, the version counter, tool descriptors, announcements already
// accepted, and the island-match exclusions.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/clock.h"
#include "base/slot.h"
#include "rt/watch.h"
#include "zura/node/node_types.h"

namespace zav::zura {

struct CapabilitySet;
struct CapabilityAnnouncement;

// The node's current signed announcement as it was last emitted.
struct LocalCapabilityEmission {
  std::shared_ptr<const CapabilityAnnouncement> announcement;
  uint64_t version = 0;
};

// Tool descriptors announced with the capabilities, by tool name; every
// change bumps the change signal. Safe for concurrent use.
class ToolMetadataRegistry {
 public:
  ToolMetadataRegistry();
  void insert(const std::string& name, std::string descriptor_json);
  bool remove(const std::string& name);
  [[nodiscard]] size_t size() const { return tools_.size(); }
  [[nodiscard]] rt::WatchReceiver<uint64_t> changes() const { return tx_.subscribe(); }

 private:
  void bump();
  base::ShardedMap<std::string, std::string> tools_;
  std::mutex tx_mu_;
  rt::WatchSender<uint64_t> tx_;
  uint64_t version_ = 0;  // under tx_mu_
};

// (origin node id, announcement version, received directly).
using SeenAnnouncementKey = std::tuple<uint64_t, uint64_t, bool>;
using SeenAnnouncements = base::ShardedMap<SeenAnnouncementKey, base::MonoTime>;

// Removes every entry accepted `max_age` or more before `now`; an entry
// stamped after `now` counts as 0 old. Returns how many went.
size_t prune_seen_announcements(SeenAnnouncements& seen, base::MonoTime now, base::Duration max_age);

// The pacing of the node's own announcements. An attempt records its time
// only while the generation is still the one it started with; setting or
// clearing the reflex override bumps it so the next announcement is not
// held back.
struct AnnouncementPacing {
  uint64_t generation = 0;
  std::optional<base::MonoTime> last_announced;
  bool deferred = false;
};

struct NodeAnnouncements {
  std::mutex local_capabilities_mu;
  std::optional<std::shared_ptr<const CapabilitySet>> local_capabilities;  // under its mutex
  base::Slot<const LocalCapabilityEmission> local_emission;

  rt::WatchSender<uint64_t> announce_trigger;
  rt::WatchReceiver<uint64_t> announce_trigger_rx;
  SharedCounter announcement_version = make_counter();
  std::shared_ptr<ToolMetadataRegistry> tool_metadata = std::make_shared<ToolMetadataRegistry>();
  std::shared_ptr<SeenAnnouncements> seen_announcements = std::make_shared<SeenAnnouncements>();
  base::Slot<const NodeIdSet> island_match_exclusions;
  std::mutex pacing_mu;
  AnnouncementPacing pacing;  // under pacing_mu

  NodeAnnouncements() : NodeAnnouncements(rt::watch<uint64_t>(0)) {}

 private:
  explicit NodeAnnouncements(std::pair<rt::WatchSender<uint64_t>, rt::WatchReceiver<uint64_t>> w)
      : announce_trigger(std::move(w.first)), announce_trigger_rx(std::move(w.second)) {}
};

}  // namespace zav::zura
