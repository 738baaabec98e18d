#include "zura/capability/proximity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "zura/capability/sections.h"
#include "zura/capability/tool_capability.h"

namespace zav::zura {
namespace {

using namespace std::chrono_literals;

ProximityNodeId id(uint8_t n) {
  ProximityNodeId out{};
  out[0] = n;
  return out;
}

ModelCapability model(std::string model_id) {
  ModelCapability m;
  m.model_id = std::move(model_id);
  return m;
}

NeighbourAddr addr(uint8_t n) { return base::SocketAddr::v4({10, 0, 0, n}, 9000); }

constexpr ProximityNodeId kLocal{};  // all zero, distinct from id(n) for n > 0
constexpr uint64_t kWallStartUs = 1'700'000'000'000'000;

class ProximityTest : public ::testing::Test {
 protected:
  ProximityGraph& graph(ProximityConfig config = {}) {
    graph_.emplace(kLocal, config);
    return *graph_;
  }

  Pingwave wave(uint8_t origin, uint64_t seq, uint8_t hop_count = 0, uint8_t budget = 0) const {
    Pingwave pw;
    pw.origin = id(origin);
    pw.sequence = seq;
    pw.hop_budget = budget;
    pw.hop_count = hop_count;
    pw.timestamp_us = clock_.wall_us();
    return pw;
  }

  // Admits through neighbour `via` (id and address both numbered `via`).
  PingwaveOutcome admit(const Pingwave& pw, uint8_t via) {
    return graph_->admit_pingwave_from(pw, id(via), addr(via));
  }
  PingwaveOutcome admit(uint8_t origin, uint64_t seq, uint8_t via) { return admit(wave(origin, seq), via); }

  base::ManualClock clock_{std::chrono::microseconds(kWallStartUs)};
  base::ClockOverride guard_{clock_};
  std::optional<ProximityGraph> graph_;
};

template <class T>
bool is(const PingwaveOutcome& o) {
  return std::holds_alternative<T>(o);
}

TEST_F(ProximityTest, CreatePingwaveCarriesSequenceAndLocalSummary) {
  auto& g = graph({.hop_budget = 3});
  Pingwave first = g.create_pingwave();
  EXPECT_EQ(first.origin, kLocal);
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.hop_budget, 3);
  EXPECT_EQ(first.hop_count, 0);
  EXPECT_EQ(first.timestamp_us, kWallStartUs);
  EXPECT_EQ(first.capability_hash, 0u);
  EXPECT_EQ(first.capability_version, 0u);
  EXPECT_EQ(first.primary, PrimaryCapabilities{});

  HardwareCapabilities hw;
  hw.memory_gb = 24;
  hw.gpu = GpuInfo{};
  CapabilitySet set = CapabilitySet{}.with_hardware(hw);
  g.set_local_capabilities(set);
  g.set_local_capabilities(set);  // same set: the version still rises, the digest stays
  Pingwave second = g.create_pingwave();
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.capability_version, 2u);
  EXPECT_EQ(second.capability_hash, hash_capabilities(set));
  EXPECT_TRUE(second.primary.has_gpu);
  EXPECT_EQ(second.primary.memory_class, 4);
  EXPECT_EQ(g.stats().pingwaves_created, 2u);

  clock_.set_wall(-1s);
  EXPECT_EQ(g.create_pingwave().timestamp_us, 0u);
}

TEST_F(ProximityTest, OwnAndRepeatedPingwavesAreIgnored) {
  auto& g = graph();
  EXPECT_TRUE(is<PingwaveIgnored>(g.admit_pingwave_from(g.create_pingwave(), id(1), addr(1))));
  EXPECT_EQ(g.stats().pingwaves_dropped, 0u);
  EXPECT_EQ(g.seen_count(), 0u);
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.edge_count(), 0u);

  EXPECT_TRUE(is<PingwaveAccepted>(admit(5, 1, 1)));
  EXPECT_TRUE(is<PingwaveIgnored>(admit(5, 1, 2)));
  EXPECT_EQ(g.stats().pingwaves_dropped, 1u);
  EXPECT_EQ(g.stats().pingwaves_received, 3u);
  EXPECT_EQ(g.stats().nodes_discovered, 1u);
}

// max_seen 8 keeps the last quarter (from 6 entries on) for known origins.
TEST_F(ProximityTest, SeenBoundRefusesNewOriginsFirst) {
  auto& g = graph({.max_nodes = 2, .max_seen = 8, .max_edges = 2});
  for (uint64_t seq = 1; seq <= 6; ++seq) ASSERT_TRUE(is<PingwaveAccepted>(admit(1, seq, 1)));
  EXPECT_TRUE(is<PingwaveRefused>(admit(2, 1, 2)));
  EXPECT_TRUE(is<PingwaveAccepted>(admit(1, 7, 1)));
  EXPECT_TRUE(is<PingwaveAccepted>(admit(1, 8, 1)));
  EXPECT_EQ(g.seen_count(), 8u);
  EXPECT_TRUE(is<PingwaveRefused>(admit(1, 9, 1)));
  EXPECT_EQ(g.stats().pingwaves_dropped, 2u);
}

TEST_F(ProximityTest, SeenBoundOfOne) {
  auto& g = graph({.max_seen = 1});
  EXPECT_TRUE(is<PingwaveAccepted>(admit(1, 1, 1)));
  EXPECT_TRUE(is<PingwaveIgnored>(admit(1, 1, 1)));
  EXPECT_TRUE(is<PingwaveRefused>(admit(1, 2, 1)));
  EXPECT_TRUE(is<PingwaveRefused>(admit(2, 1, 1)));
  EXPECT_EQ(g.seen_count(), 1u);
}

TEST_F(ProximityTest, FullNodeTableRefusesButRecordsSeen) {
  auto& g = graph({.max_nodes = 2, .max_seen = 8, .max_edges = 8});
  EXPECT_TRUE(is<PingwaveAccepted>(admit(1, 1, 1)));
  EXPECT_TRUE(is<PingwaveAccepted>(admit(2, 1, 1)));
  EXPECT_TRUE(is<PingwaveRefused>(admit(3, 1, 1)));
  EXPECT_EQ(g.seen_count(), 3u);
  EXPECT_FALSE(g.get_node(id(3)));
  EXPECT_TRUE(is<PingwaveIgnored>(admit(3, 1, 1)));
  EXPECT_TRUE(is<PingwaveAccepted>(admit(2, 2, 1)));  // known origins still update
  EXPECT_EQ(g.node_count(), 2u);
}

TEST_F(ProximityTest, HopBudgetDecidesForwarding) {
  auto& g = graph();
  struct Case { uint8_t budget, count; bool forward; uint8_t out_budget, out_count, hops; };
  const Case cases[] = {
      {0, 0, false, 0, 0, 1},
      {1, 0, true, 0, 1, 1},
      {3, 2, true, 2, 3, 3},
      {2, 255, true, 1, 255, 255},
  };
  uint8_t origin = 1;
  for (const Case& c : cases) {
    Pingwave pw = wave(origin, 1, c.count, c.budget);
    PingwaveOutcome out = admit(pw, 200);
    ASSERT_EQ(is<PingwaveForward>(out), c.forward) << int(c.budget);
    if (c.forward) {
      Pingwave expect = pw;
      expect.hop_budget = c.out_budget;
      expect.hop_count = c.out_count;
      EXPECT_EQ(std::get<PingwaveForward>(out).pingwave, expect);
    } else {
      EXPECT_TRUE(is<PingwaveAccepted>(out));
    }
    EXPECT_EQ(g.get_node(id(origin))->hops, c.hops);
    ++origin;
  }
  EXPECT_EQ(g.stats().pingwaves_forwarded, 3u);
}

TEST_F(ProximityTest, EqualPathReplacesNextHopLongerPathDoesNot) {
  auto& g = graph();
  Pingwave pw = wave(9, 1, 1);
  clock_.advance(base::Duration::from_micros(500));
  ASSERT_TRUE(is<PingwaveAccepted>(admit(pw, 1)));
  EXPECT_EQ(g.get_node(id(9))->next_hop, addr(1));
  EXPECT_EQ(g.get_node(id(9))->latency_us, 500u);

  pw = wave(9, 2, 1);  // same length through another neighbour: latest wins
  clock_.advance(base::Duration::from_micros(300));
  ASSERT_TRUE(is<PingwaveAccepted>(admit(pw, 2)));
  ProximityNode n = *g.get_node(id(9));
  EXPECT_EQ(n.next_hop, addr(2));
  EXPECT_EQ(n.latency_us, 300u);
  EXPECT_EQ(n.hops, 2);

  pw = wave(9, 3, 2);  // longer
  clock_.advance(base::Duration::from_micros(900));
  ASSERT_TRUE(is<PingwaveAccepted>(admit(pw, 3)));
  n = *g.get_node(id(9));
  EXPECT_EQ(n.next_hop, addr(2));
  EXPECT_EQ(n.latency_us, 300u);
  EXPECT_EQ(n.hops, 2);
  EXPECT_EQ(n.sequence, 3u);

  pw = wave(9, 0, 0);  // direct, future timestamp, older sequence
  pw.timestamp_us += 1'000'000;
  ASSERT_TRUE(is<PingwaveAccepted>(admit(pw, 9)));
  n = *g.get_node(id(9));
  EXPECT_EQ(n.hops, 1);
  EXPECT_EQ(n.latency_us, 0u);
  EXPECT_EQ(n.sequence, 3u);
  EXPECT_FALSE(g.get_edge(id(9), id(9)));  // the origin as its own neighbour adds no edge
}

TEST_F(ProximityTest, CapabilitySummaryFollowsOnlyHigherVersions) {
  auto& g = graph();
  Pingwave pw = wave(4, 1);
  pw.capability_version = 5;
  pw.capability_hash = 0xaa;
  pw.primary.model_count = 2;
  ASSERT_TRUE(is<PingwaveAccepted>(admit(pw, 1)));

  // The graph never fills the set itself, so fill a copy directly.
  ProximityNode n = *g.get_node(id(4));
  n.set_capabilities(CapabilitySet{}.add_tag("x"));
  struct Case { uint32_t version; bool replaces; };
  for (Case c : {Case{5, false}, Case{4, false}, Case{6, true}}) {
    ProximityNode copy = n.clone();
    ASSERT_TRUE(copy.capabilities());
    Pingwave next = pw;
    next.capability_version = c.version;
    next.capability_hash = 0xbb;
    next.primary.model_count = 9;
    copy.update_from_pingwave(next, addr(1));
    EXPECT_EQ(copy.capability_hash, c.replaces ? 0xbbu : 0xaau) << c.version;
    EXPECT_EQ(copy.capability_version, c.replaces ? 6u : 5u);
    EXPECT_EQ(copy.primary.model_count, c.replaces ? 9 : 2);
    EXPECT_EQ(copy.capabilities().has_value(), !c.replaces);
  }
  pw.sequence = 2;
  pw.capability_version = 3;
  pw.health = 2;
  ASSERT_TRUE(is<PingwaveAccepted>(admit(pw, 1)));
  EXPECT_EQ(g.get_node(id(4))->capability_version, 5u);
  EXPECT_EQ(g.get_node(id(4))->health, 2);
}

TEST_F(ProximityTest, LocalEdgeRefreshesAtMostOncePerSecond) {
  auto& g = graph();
  ASSERT_TRUE(is<PingwaveAccepted>(admit(5, 1, 1)));
  const base::MonoTime created = g.get_edge(kLocal, id(1))->last_seen;
  clock_.advance(base::Duration::from_millis(999));
  ASSERT_TRUE(is<PingwaveAccepted>(admit(5, 2, 1)));
  EXPECT_EQ(g.get_edge(kLocal, id(1))->last_seen, created);
  clock_.advance(base::Duration::from_millis(1));
  ASSERT_TRUE(is<PingwaveAccepted>(admit(5, 3, 1)));
  EXPECT_EQ(g.get_edge(kLocal, id(1))->last_seen, created + 1s);
  EXPECT_EQ(g.get_edge(kLocal, id(1))->latency_us, 0u);
  EXPECT_EQ(g.edge_count(), 2u);  // local->1 and 1->5
}

TEST_F(ProximityTest, EdgeLatencyIsAnEighthWeightAverage) {
  auto& g = graph();
  g.insert_or_update_edge(id(1), id(2), 0);
  struct Step { uint64_t sample, expect; };
  for (Step s : {Step{0, 0}, Step{800, 100}, Step{0, 100}, Step{800, 188}, Step{8, 166}}) {
    g.insert_or_update_edge(id(1), id(2), s.sample);
    EXPECT_EQ(g.get_edge(id(1), id(2))->latency_us, s.expect) << s.sample;
  }
  g.insert_or_update_edge(id(3), id(4), 640);
  EXPECT_EQ(g.get_edge(id(3), id(4))->latency_us, 640u);
  EXPECT_EQ(g.get_edge(id(3), id(4))->weight, 1.0f);
}

TEST_F(ProximityTest, EdgeBoundStopsNewEdgesOnly) {
  auto& g = graph({.max_edges = 2});
  g.insert_or_update_edge(id(1), id(2), 8);
  g.insert_or_update_edge(id(2), id(3), 8);
  g.insert_or_update_edge(id(3), id(4), 8);
  EXPECT_FALSE(g.get_edge(id(3), id(4)));
  EXPECT_EQ(g.edge_count(), 2u);
  clock_.advance(base::Duration::from_secs(1));
  g.insert_or_update_edge(id(1), id(2), 800);
  EXPECT_EQ(g.get_edge(id(1), id(2))->latency_us, 107u);
  EXPECT_EQ(g.get_edge(id(1), id(2))->last_seen, base::mono_now());

  g.remove_edge(id(2), id(1));  // the other direction: nothing removed
  EXPECT_EQ(g.edge_count(), 2u);
  g.remove_edge(id(1), id(2));
  EXPECT_EQ(g.edge_count(), 1u);
  g.insert_or_update_edge(id(3), id(4), 8);
  EXPECT_TRUE(g.get_edge(id(3), id(4)));
}

TEST_F(ProximityTest, BreadthFirstPaths) {
  auto& g = graph();
  EXPECT_EQ(g.bfs_path_to(kLocal), std::vector{kLocal});
  EXPECT_FALSE(g.bfs_path_to(id(1)));

  // local -> 1 -> 2 -> 3, a shortcut local -> 4 -> 3 of equal length to 2.
  g.insert_or_update_edge(kLocal, id(1), 0);
  g.insert_or_update_edge(id(1), id(2), 0);
  g.insert_or_update_edge(id(2), id(3), 0);
  g.insert_or_update_edge(kLocal, id(4), 0);
  g.insert_or_update_edge(id(4), id(3), 0);
  g.insert_or_update_edge(id(3), id(2), 0);
  EXPECT_EQ(g.bfs_path_to(id(3)), (std::vector{kLocal, id(4), id(3)}));
  EXPECT_EQ(g.bfs_path_to(id(3), ProximityGraph::EdgeKey{id(4), id(3)}),
            (std::vector{kLocal, id(1), id(2), id(3)}));
  EXPECT_EQ(g.bfs_path_to(id(1), ProximityGraph::EdgeKey{id(1), kLocal}), (std::vector{kLocal, id(1)}));
  EXPECT_FALSE(g.bfs_path_to(id(1), ProximityGraph::EdgeKey{kLocal, id(1)}));
  EXPECT_FALSE(g.bfs_path_to(id(7)));
}

TEST_F(ProximityTest, StaleSeenEntriesAndNodesExpire) {
  auto& g = graph({.max_nodes = 2, .max_seen = 8, .max_edges = 8});
  const auto limit = base::Duration::from_secs(30);
  for (uint64_t seq = 1; seq <= 6; ++seq) ASSERT_TRUE(is<PingwaveAccepted>(admit(1, seq, 1)));
  ASSERT_TRUE(is<PingwaveRefused>(admit(2, 1, 1)));

  clock_.advance(base::Duration::from_secs(20));
  ASSERT_TRUE(is<PingwaveAccepted>(admit(1, 7, 1)));  // refreshes node 1
  clock_.advance(base::Duration::from_secs(10));
  ProximityExpiry out = g.expire_stale(limit);
  EXPECT_EQ(out.seen_removed, 6u);
  EXPECT_EQ(out.nodes_removed, 0u);
  EXPECT_EQ(g.seen_count(), 1u);
  EXPECT_TRUE(is<PingwaveAccepted>(admit(2, 1, 1)));  // new origins heard again

  clock_.advance(base::Duration::from_secs(30));
  out = g.expire_stale(limit);
  EXPECT_EQ(out.seen_removed, 2u);
  EXPECT_EQ(out.nodes_removed, 2u);
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.seen_count(), 0u);
  EXPECT_FALSE(g.get_node(id(1)));
  EXPECT_TRUE(is<PingwaveAccepted>(admit(3, 1, 1)));
  EXPECT_TRUE(is<PingwaveAccepted>(admit(4, 1, 1)));
  EXPECT_EQ(g.node_count(), 2u);
}

// Admissions from many origins race with the heartbeat's expiry, path
// searches and re-announcements; the bounds hold within a small overshoot.
TEST(ProximityConcurrency, AdmitExpireAndSearchTogether) {
  ProximityGraph g(kLocal, {.max_nodes = 64, .max_seen = 512, .max_edges = 64});
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&g, t] {
      for (uint64_t i = 0; i < 3000; ++i) {
        Pingwave pw;
        pw.origin = id(static_cast<uint8_t>(1 + (i * 7 + t) % 100));
        pw.sequence = i;
        pw.hop_budget = 1;
        pw.capability_version = static_cast<uint32_t>(i % 5);
        (void)g.admit_pingwave_from(pw, id(static_cast<uint8_t>(200 + t)), addr(static_cast<uint8_t>(t)));
      }
    });
  }
  threads.emplace_back([&g] {
    for (int i = 0; i < 300; ++i) {
      (void)g.expire_stale(base::Duration::zero());
      (void)g.bfs_path_to(id(50));
      g.set_local_capabilities(CapabilitySet{}.add_tag("x"));
      (void)g.create_pingwave();
      g.remove_edge(kLocal, id(200));
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_LE(g.node_count(), 64u + 4);
  EXPECT_LE(g.seen_count(), 512u + 4);
  EXPECT_LE(g.edge_count(), 64u + 4);
  EXPECT_EQ(g.stats().pingwaves_received, 9000u);
}

TEST(PrimaryCapabilities, MemoryClassesAndModelCount) {
  struct Case { uint64_t gb; uint8_t cls; };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{4, 1}, Case{5, 2}, Case{8, 2}, Case{9, 3},
                 Case{16, 3}, Case{17, 4}, Case{32, 4}, Case{33, 5}, Case{64, 5}, Case{65, 6},
                 Case{128, 6}, Case{129, 7}, Case{1u << 20, 7}}) {
    EXPECT_EQ(PrimaryCapabilities::memory_class_of(c.gb), c.cls) << c.gb;
  }
  CapabilitySet set;
  for (int i = 0; i < 300; ++i) set = std::move(set).add_model(model("m" + std::to_string(i)));
  HardwareCapabilities hw;
  hw.memory_gb = 128;
  set = std::move(set).with_hardware(hw);
  PrimaryCapabilities p = PrimaryCapabilities::from_capability_set(set);
  EXPECT_EQ(p.model_count, 44);
  EXPECT_EQ(p.memory_class, 6);
  EXPECT_FALSE(p.has_gpu);
  EXPECT_EQ(PrimaryCapabilities::from_capability_set(CapabilitySet{}), PrimaryCapabilities{});
}

// Expected digests computed independently (FNV-1a over the six words).
constexpr uint64_t kDigestEmpty = 0xd7e4fcfa299d713dull;  // words 0, 0, 0, 0, 0, 0
constexpr uint64_t kDigestFull = 0xf97f668b2dad4e32ull;  // words 64, 1, 0, 1, 2, 11
constexpr std::size_t kTagsFull = 11;

TEST(HashCapabilities, MatchesIndependentDigest) {
  EXPECT_EQ(hash_capabilities(CapabilitySet{}), kDigestEmpty);

  HardwareCapabilities hw;
  hw.memory_gb = 64;
  hw.gpu = GpuInfo{};
  hw.gpu->vendor = GpuVendor::Nvidia;
  hw.gpu->model = "h100";
  hw.gpu->vram_gb = 80;
  ToolCapability tool;
  tool.tool_id = "grep";
  tool.name = "grep";
  CapabilitySet set = CapabilitySet{}
                          .with_hardware(hw)
                          .add_model(model("a"))
                          .add_model(model("b"))
                          .add_tool(tool)
                          .add_tag("extra");
  ASSERT_EQ(set.tags.size(), kTagsFull);
  EXPECT_EQ(hash_capabilities(set), kDigestFull);

  // Accelerators are never written as tags, so they cannot move the digest.
  hw.add_accelerator(AcceleratorInfo{});
  EXPECT_EQ(hash_capabilities(CapabilitySet{}.with_hardware(hw).add_model(model("a"))
                                  .add_model(model("b")).add_tool(tool).add_tag("extra")),
            kDigestFull);
}

}  // namespace
}  // namespace zav::zura
