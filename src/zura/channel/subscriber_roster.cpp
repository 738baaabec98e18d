#include "zura/channel/subscriber_roster.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"

namespace zav::zura {

namespace {

// The sets inside one channel or one peer stay small; a few shards keep
// writers apart without the per-entry cost of the node-wide shard count.
constexpr size_t kInnerShards = 4;

// From this many recipients on, duplicates are found with a hash set.
constexpr size_t kDedupSetThreshold = 32;

bool contains(const QueueGroup::Members& m, uint64_t peer) {
  return std::find(m.begin(), m.end(), peer) != m.end();
}

}  // namespace

ChannelSubscribers::ChannelSubscribers() : subscribers_(kInnerShards), groups_(kInnerShards) {}

ChannelSubscribers::Membership ChannelSubscribers::membership_of(uint64_t peer) const {
  if (subscribers_.contains(peer)) return {Mode::Plain, {}};
  Membership found;
  groups_.for_each([&](const QueueGroupName& name, const std::shared_ptr<QueueGroup>& g) {
    if (found.mode == Mode::None && contains(*g->members(), peer)) found = {Mode::Group, name};
  });
  return found;
}

void ChannelSubscribers::join(const QueueGroupName& group, uint64_t peer) {
  groups_.upsert(
      group, [] { return std::make_shared<QueueGroup>(); },
      [peer](std::shared_ptr<QueueGroup>& g) {
        std::lock_guard lock(g->writer_);
        auto current = g->members();
        if (contains(*current, peer)) return;
        auto next = std::make_shared<QueueGroup::Members>(*current);
        next->push_back(peer);
        g->members_.store(std::move(next));
      });
}

bool ChannelSubscribers::remove(uint64_t peer) {
  if (subscribers_.remove(peer)) return true;
  bool found = false;
  std::optional<QueueGroupName> emptied;
  groups_.for_each([&](const QueueGroupName& name, const std::shared_ptr<QueueGroup>& g) {
    if (found) return;
    std::lock_guard lock(g->writer_);
    auto current = g->members();
    auto at = std::find(current->begin(), current->end(), peer);
    if (at == current->end()) return;
    found = true;
    // The last member takes the leaver's slot; the others keep theirs.
    auto next = std::make_shared<QueueGroup::Members>(*current);
    (*next)[static_cast<size_t>(at - current->begin())] = next->back();
    next->pop_back();
    if (next->empty()) emptied = name;
    g->members_.store(std::move(next));
  });
  if (emptied) {
    // A member may have joined since; delete only a group still empty.
    (void)groups_.remove_if(*emptied, [](const std::shared_ptr<QueueGroup>& g) {
      return g->members()->empty();
    });
  }
  return found;
}

bool ChannelSubscribers::is_empty() const {
  if (!subscribers_.empty()) return false;
  bool members = false;
  groups_.for_each([&](const QueueGroupName&, const std::shared_ptr<QueueGroup>& g) {
    if (!members && !g->members()->empty()) members = true;
  });
  return !members;
}

void SubscriberRoster::add_with_mode(const ChannelId& channel, uint64_t peer,
                                     const std::optional<QueueGroupName>& mode) {
  using Mode = ChannelSubscribers::Mode;
  channels_.upsert(
      channel, [] { return std::make_shared<ChannelSubscribers>(); },
      [&](std::shared_ptr<ChannelSubscribers>& cs) {
        const auto current = cs->membership_of(peer);
        const bool same = mode ? current.mode == Mode::Group && current.group == *mode
                               : current.mode == Mode::Plain;
        if (same) return;
        if (current.mode != Mode::None) cs->remove(peer);
        if (mode) cs->join(*mode, peer);
        else cs->subscribers_.insert(peer);
      });
  peers_.upsert(
      peer, [] { return std::make_shared<PeerChannels>(kInnerShards); },
      [&](std::shared_ptr<PeerChannels>& set) { set->insert(channel); });
}

void SubscriberRoster::remove(const ChannelId& channel, uint64_t peer) {
  channels_.read(channel, [peer](const std::shared_ptr<ChannelSubscribers>& cs) {
    cs->remove(peer);
  });
  peers_.read(peer, [&](const std::shared_ptr<PeerChannels>& set) { set->remove(channel); });
  (void)channels_.remove_if(channel, [](const std::shared_ptr<ChannelSubscribers>& cs) {
    return cs->is_empty();
  });
  (void)peers_.remove_if(peer, [](const std::shared_ptr<PeerChannels>& set) {
    return set->empty();
  });
}

std::vector<ChannelId> SubscriberRoster::remove_peer(uint64_t peer) {
  std::vector<ChannelId> removed;
  auto set = peers_.remove(peer);
  if (!set) return removed;
  (*set)->for_each([&removed](const ChannelId& c) { removed.push_back(c); });
  for (const auto& channel : removed) {
    channels_.read(channel, [peer](const std::shared_ptr<ChannelSubscribers>& cs) {
      cs->remove(peer);
    });
    (void)channels_.remove_if(channel, [](const std::shared_ptr<ChannelSubscribers>& cs) {
      return cs->is_empty();
    });
  }
  return removed;
}

bool SubscriberRoster::is_subscribed(uint64_t peer, const ChannelId& channel) const {
  return peers_
      .read(peer, [&](const std::shared_ptr<PeerChannels>& set) { return set->contains(channel); })
      .value_or(false);
}

size_t SubscriberRoster::channels_for_peer_count(uint64_t peer) const {
  return peers_.read(peer, [](const std::shared_ptr<PeerChannels>& set) { return set->size(); })
      .value_or(0);
}

std::vector<ChannelId> SubscriberRoster::channels_for_peer(uint64_t peer) const {
  std::shared_ptr<PeerChannels> set;
  peers_.read(peer, [&](const std::shared_ptr<PeerChannels>& s) { set = s; });
  std::vector<ChannelId> out;
  if (set) set->for_each([&](const ChannelId& c) { out.push_back(c); });
  return out;
}

std::vector<uint64_t> SubscriberRoster::dispatch_recipients(const ChannelId& channel) const {
  std::vector<uint64_t> out;
  // The shard read lock is held throughout, so no add_with_mode on this
  // channel lands halfway through.
  channels_.read(channel, [&out](const std::shared_ptr<ChannelSubscribers>& cs) {
    cs->subscribers_.for_each([&out](uint64_t peer) { out.push_back(peer); });
    std::optional<absl::flat_hash_set<uint64_t>> seen;
    cs->groups_.for_each([&](const QueueGroupName&, const std::shared_ptr<QueueGroup>& g) {
      const auto members = g->members();
      if (members->empty()) return;
      const uint64_t i = g->cursor_.fetch_add(1, std::memory_order_relaxed);
      const uint64_t m = (*members)[i % members->size()];
      const bool duplicate =
          seen ? seen->contains(m) : std::find(out.begin(), out.end(), m) != out.end();
      // A duplicate pick costs that group its turn; no other member is tried.
      if (duplicate) return;
      out.push_back(m);
      if (seen) seen->insert(m);
      else if (out.size() >= kDedupSetThreshold) seen.emplace(out.begin(), out.end());
    });
  });
  return out;
}

}  // namespace zav::zura
