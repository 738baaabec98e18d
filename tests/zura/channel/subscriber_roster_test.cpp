#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "zura/channel/subscriber_roster.h"

namespace zav::zura {
namespace {

ChannelId id(std::string_view s) { return ChannelId(*ChannelName::create(s)); }

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Roster : public ::testing::Test {
 protected:
  SubscriberRoster roster;
  const ChannelId chat = id("chat");
  const ChannelId jobs = id("jobs");

  void plain(const ChannelId& c, uint64_t peer) { roster.add_with_mode(c, peer, std::nullopt); }
  void group(const ChannelId& c, uint64_t peer, std::string g) { roster.add_with_mode(c, peer, g); }
  std::vector<uint64_t> send(const ChannelId& c) { return sorted(roster.dispatch_recipients(c)); }
  // The single recipient of each of `n` publications.
  std::vector<uint64_t> picks(const ChannelId& c, int n) {
    std::vector<uint64_t> out;
    for (int i = 0; i < n; ++i) {
      auto r = roster.dispatch_recipients(c);
      EXPECT_EQ(r.size(), 1u);
      if (!r.empty()) out.push_back(r[0]);
    }
    return out;
  }
  using V = std::vector<uint64_t>;
};

TEST_F(Roster, PlainSubscribersAllReceive) {
  EXPECT_TRUE(roster.dispatch_recipients(chat).empty());
  plain(chat, 1);
  plain(chat, 2);
  plain(chat, 2);
  EXPECT_EQ(send(chat), (V{1, 2}));
  EXPECT_TRUE(roster.dispatch_recipients(jobs).empty());
  EXPECT_TRUE(roster.is_subscribed(2, chat));
  EXPECT_FALSE(roster.is_subscribed(2, jobs));
  EXPECT_EQ(roster.channels_for_peer_count(2), 1u);
}

TEST_F(Roster, QueueGroupRotates) {
  group(jobs, 1, "w");
  EXPECT_EQ(picks(jobs, 3), (V{1, 1, 1}));
  roster.remove(jobs, 1);
  EXPECT_TRUE(roster.dispatch_recipients(jobs).empty());

  // Created again: the cursor starts at 0.
  group(jobs, 10, "w");
  group(jobs, 20, "w");
  group(jobs, 30, "w");
  group(jobs, 20, "w");  // already a member: no second slot
  EXPECT_EQ(picks(jobs, 4), (V{10, 20, 30, 10}));
  // 20 leaves and 30 takes its slot, [10, 30]; the cursor stands at 4.
  roster.remove(jobs, 20);
  EXPECT_EQ(picks(jobs, 3), (V{10, 30, 10}));
}

TEST_F(Roster, ModesMoveAPeer) {
  plain(jobs, 7);
  plain(jobs, 1);
  group(jobs, 1, "g");  // 1 stops being plain
  EXPECT_EQ(send(jobs), (V{1, 7}));
  group(jobs, 2, "g");
  // One member of g per publication, in turn; the cursor stands at 1.
  EXPECT_EQ(send(jobs), (V{2, 7}));
  EXPECT_EQ(send(jobs), (V{1, 7}));

  group(jobs, 1, "h");  // leaves g, joins h
  EXPECT_EQ(send(jobs), (V{1, 2, 7}));
  EXPECT_EQ(send(jobs), (V{1, 2, 7}));

  plain(jobs, 2);  // g is now empty and goes
  EXPECT_EQ(send(jobs), (V{1, 2, 7}));
  group(jobs, 5, "g");
  group(jobs, 6, "g");
  EXPECT_EQ(send(jobs), (V{1, 2, 5, 7}));  // a fresh g starts at its first member
  EXPECT_EQ(send(jobs), (V{1, 2, 6, 7}));
  EXPECT_EQ(roster.channels_for_peer_count(1), 1u);

  plain(jobs, 1);  // leaves h
  auto r = roster.dispatch_recipients(jobs);
  EXPECT_EQ(sorted(r), (V{1, 2, 5, 7}));
  // Plain subscribers come first.
  EXPECT_EQ(r.back(), 5u);
}

TEST_F(Roster, ManyRecipientsEachOnce) {
  for (uint64_t p = 1; p <= 40; ++p) plain(chat, p);
  for (uint64_t g = 0; g < 3; ++g) {
    group(chat, 100 + 2 * g, "g" + std::to_string(g));
    group(chat, 101 + 2 * g, "g" + std::to_string(g));
  }
  for (int round = 0; round < 4; ++round) {
    auto r = roster.dispatch_recipients(chat);
    ASSERT_EQ(r.size(), 43u);
    EXPECT_EQ(std::set<uint64_t>(r.begin(), r.end()).size(), 43u);
    for (size_t i = 0; i < 43; ++i) EXPECT_EQ(r[i] >= 100, i >= 40) << i;
  }
}

TEST_F(Roster, RemovalsCleanUpBothSides) {
  group(jobs, 1, "g");
  plain(chat, 1);
  EXPECT_EQ(roster.channels_for_peer_count(1), 2u);  // channels, not memberships
  roster.remove(jobs, 1);
  roster.remove(jobs, 1);
  EXPECT_FALSE(roster.is_subscribed(1, jobs));
  EXPECT_EQ(roster.channels_for_peer_count(1), 1u);
  roster.remove(chat, 1);
  EXPECT_EQ(roster.channels_for_peer_count(1), 0u);
  EXPECT_FALSE(roster.is_subscribed(1, chat));
  EXPECT_TRUE(roster.dispatch_recipients(chat).empty());

  EXPECT_TRUE(roster.remove_peer(1).empty());
  const ChannelId logs = id("logs");
  plain(chat, 2);
  group(jobs, 2, "g");
  group(jobs, 3, "g");
  plain(logs, 2);
  plain(logs, 4);
  auto gone = roster.remove_peer(2);
  std::set<std::string> names;
  for (const auto& c : gone) names.insert(c.name().to_string());
  EXPECT_EQ(names, (std::set<std::string>{"chat", "jobs", "logs"}));
  EXPECT_EQ(roster.channels_for_peer_count(2), 0u);
  EXPECT_TRUE(roster.dispatch_recipients(chat).empty());
  EXPECT_EQ(picks(jobs, 2), (V{3, 3}));
  EXPECT_EQ(send(logs), (V{4}));
  EXPECT_TRUE(roster.remove_peer(2).empty());
}

// Subscribes, moves, removals and dispatches racing on shared channels;
// run under ThreadSanitizer. Every recipient list holds each peer once,
// and when every peer is gone nothing is left.
TEST_F(Roster, ConcurrentUse) {
  const ChannelId channels[] = {chat, jobs, id("logs")};
  std::atomic<bool> duplicate{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        const auto& c = channels[static_cast<size_t>(i + t) % 3];
        const uint64_t peer = static_cast<uint64_t>((i * 7 + t) % 12);
        switch ((i + t) % 5) {
          case 0: plain(c, peer); break;
          case 1: group(c, peer, (i % 2) ? "a" : "b"); break;
          case 2: roster.remove(c, peer); break;
          case 3: if (i % 50 == 0) (void)roster.remove_peer(peer); break;
          default: {
            auto r = roster.dispatch_recipients(c);
            if (std::set<uint64_t>(r.begin(), r.end()).size() != r.size()) duplicate = true;
            (void)roster.channels_for_peer_count(peer);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(duplicate.load());
  for (uint64_t p = 0; p < 12; ++p) (void)roster.remove_peer(p);
  for (const auto& c : channels) EXPECT_TRUE(roster.dispatch_recipients(c).empty());
}

}  // namespace
}  // namespace zav::zura
