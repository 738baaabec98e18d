// Which peers subscribe to which of this node's channels: plainly (every
// publication) or as members of a named queue group (each publication to
// one member, in rotation). The roster decides nothing: admission happens
// before `add_with_mode`.
//
// Invariants: within a channel a peer is plain or in exactly one group,
// once. Channel entries and groups exist only while they have members
// (apart from a brief window between a removal and its clean-up). The
// channel side and the per-peer index are updated one after the other, so
// a reader may briefly see one updated and not the other.
//
// Locks: every map and set is sharded, a reader-writer lock per shard.
// `add_with_mode` holds the channel's shard write lock for all
// channel-side changes; removals work under its read lock and take the
// write lock only to delete an entry found empty. Order: channel shard,
// group shard, group mutex. No operation holds a channel lock and a peer
// lock together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.h"
#include "base/sharded_set.h"
#include "base/slot.h"
#include "zura/channel/channel_id.h"

namespace zav::zura {

// Compared byte for byte.
using QueueGroupName = std::string;

// One queue group of a channel. Members are a copy-on-write snapshot:
// readers take the current list (a pointer copy under the slot's short
// lock) and never wait for a writer's work; writers serialise on their
// mutex, build the new list and publish it whole. Safe for concurrent use.
class QueueGroup {
 public:
  using Members = std::vector<uint64_t>;

  QueueGroup() : members_(std::make_shared<const Members>()) {}

  // Never null.
  [[nodiscard]] std::shared_ptr<const Members> members() const { return members_.load(); }

 private:
  friend class ChannelSubscribers;
  friend class SubscriberRoster;

  base::Slot<const Members> members_;
  // Advanced once per publication that picks from the group; it only
  // spreads load, so it needs no ordering.
  std::atomic<uint64_t> cursor_{0};
  std::mutex writer_;
};

// The subscribers of one channel. Safe for concurrent use.
class ChannelSubscribers {
 public:
  ChannelSubscribers();

  // Removes `peer`, plain or from its group (deleting a group it leaves
  // empty); true when it was found.
  bool remove(uint64_t peer);
  [[nodiscard]] bool is_empty() const;

 private:
  friend class SubscriberRoster;

  enum class Mode : uint8_t { None, Plain, Group };
  struct Membership {
    Mode mode = Mode::None;
    std::string group;
  };
  [[nodiscard]] Membership membership_of(uint64_t peer) const;
  void join(const QueueGroupName& group, uint64_t peer);

  base::ShardedSet<uint64_t> subscribers_;
  base::ShardedMap<QueueGroupName, std::shared_ptr<QueueGroup>> groups_;
};

// One per node, shared between its tasks. Safe for concurrent use.
class SubscriberRoster {
 public:
  SubscriberRoster() = default;
  SubscriberRoster(const SubscriberRoster&) = delete;
  SubscriberRoster& operator=(const SubscriberRoster&) = delete;

  // Plainly when `mode` is absent, else in the named group; a peer
  // subscribed in another mode is moved.
  void add_with_mode(const ChannelId& channel, uint64_t peer,
                     const std::optional<QueueGroupName>& mode);
  // Whatever the mode; absent subscriptions are ignored.
  void remove(const ChannelId& channel, uint64_t peer);
  // Ends every subscription of `peer` and returns those channels.
  std::vector<ChannelId> remove_peer(uint64_t peer);

  [[nodiscard]] bool is_subscribed(uint64_t peer, const ChannelId& channel) const;
  // Channels, not group memberships; not a snapshot under concurrent change.
  [[nodiscard]] size_t channels_for_peer_count(uint64_t peer) const;
  // A copy of the channels `peer` is subscribed to (not group memberships).
  [[nodiscard]] std::vector<ChannelId> channels_for_peer(uint64_t peer) const;

  // The peers that receive one publication on `channel`: every plain
  // subscriber, then the next member of each group in rotation, each peer
  // at most once. Orders within the two parts are unspecified.
  [[nodiscard]] std::vector<uint64_t> dispatch_recipients(const ChannelId& channel) const;

 private:
  using PeerChannels = base::ShardedSet<ChannelId>;

  base::ShardedMap<ChannelId, std::shared_ptr<ChannelSubscribers>> channels_;
  base::ShardedMap<uint64_t, std::shared_ptr<PeerChannels>> peers_;
};

}  // namespace zav::zura
