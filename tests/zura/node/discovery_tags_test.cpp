// Chain and heat tags in the baseline: their exact forms, clamping, which
// tags an edit replaces, batches, and concurrent edits that must all land.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "node_fixture.h"
#include "zura/capability/capability_set.h"
#include "zura/node/announcements.h"

namespace zav::zura::testing {
namespace {

using Done = base::Result<void, bus::AdapterError>;

std::set<std::string> texts(const CapabilitySet& s) {
  auto v = s.sorted_tag_texts();
  return {v.begin(), v.end()};
}

CapabilitySet with_tags(std::initializer_list<const char*> tags) {
  CapabilitySet s;
  for (const char* t : tags) s.tags.insert(*Tag::parse(t));
  return s;
}

rt::Task<Done> chain(std::shared_ptr<ZuraNode> n, uint64_t id, uint64_t seq) { co_return co_await n->announce_chain(id, seq); }
rt::Task<Done> heat(std::shared_ptr<ZuraNode> n, uint64_t id, double ratio) { co_return co_await n->announce_heat(id, ratio); }
rt::Task<Done> batch(std::shared_ptr<ZuraNode> n, std::vector<HeatItem> items) {
  co_return co_await n->announce_heat_batch(std::move(items));
}

class TagSinkTest : public NodeTest {
 protected:
  void SetUp() override {
    node = build();
    ASSERT_TRUE(node);
  }
  std::set<std::string> baseline() const { return texts(node->user_caps_snapshot()); }
  std::shared_ptr<ZuraNode> node;
};

TEST_F(TagSinkTest, ChainTagsAreTheSixteenDigitIdAndTheSequence) {
  ASSERT_TRUE(run(chain(node, 171, 7)));
  EXPECT_EQ(baseline(), std::set<std::string>{"causal:00000000000000ab:7"});
  ASSERT_TRUE(run(chain(node, 171, 9)));
  EXPECT_EQ(baseline(), std::set<std::string>{"causal:00000000000000ab:9"});
  ASSERT_TRUE(run(chain(node, 0xFFFFFFFFFFFFFFFFull, 18446744073709551615ull)));
  EXPECT_TRUE(baseline().contains("causal:ffffffffffffffff:18446744073709551615"));
  ASSERT_TRUE(run([](std::shared_ptr<ZuraNode> n) -> rt::Task<Done> { co_return co_await n->withdraw_chain(171); }(node)));
  EXPECT_EQ(baseline(), std::set<std::string>{"causal:ffffffffffffffff:18446744073709551615"});
}

TEST_F(TagSinkTest, ReplacingTouchesOnlyTheGivenChainsTags) {
  auto s = with_tags({"causal:00000000000000ab:7", "causal:00000000000000ab[x]", "causal:00000000000000ab",
                      "causal:00000000000000abc:1", "heat:00000000000000ab=0.10", "heat:00000000000000ab",
                      "heat:00000000000000abc=0.20", "gpu"});
  ZuraNode::replace_causal_tags(s, 171, *Tag::parse("causal:00000000000000ab:8"));
  ZuraNode::replace_heat_tags(s, 171, std::nullopt);
  EXPECT_EQ(texts(s), (std::set<std::string>{"causal:00000000000000ab:8", "causal:00000000000000abc:1",
                                             "heat:00000000000000ab", "heat:00000000000000abc=0.20", "gpu"}));
}

TEST_F(TagSinkTest, HeatIsClampedAndWrittenWithTwoDecimals) {
  struct Case {
    double ratio;
    const char* tag;
  };
  for (const Case c : {Case{0.456, "heat:00000000000000ab=0.46"}, Case{-3.0, "heat:00000000000000ab=0.00"},
                       Case{1.7, "heat:00000000000000ab=1.00"}, Case{0.5, "heat:00000000000000ab=0.50"}}) {
    SCOPED_TRACE(c.tag);
    ASSERT_TRUE(run(heat(node, 171, c.ratio)));
    EXPECT_EQ(baseline(), std::set<std::string>{c.tag});
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    const auto attempts = node->announcements->counters.attempts.load();
    auto r = run(heat(node, 171, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "fatal error: heat rate must be finite");
    EXPECT_EQ(baseline(), std::set<std::string>{"heat:00000000000000ab=0.50"});
    EXPECT_EQ(node->announcements->counters.attempts.load(), attempts);
  }
}

TEST_F(TagSinkTest, ABatchEditsEachChainAndAnnouncesOnce) {
  ASSERT_TRUE(run(batch(node, {{171, 0.3}, {173, 0.9}})));
  const auto attempts = node->announcements->counters.attempts.load();
  ASSERT_TRUE(run(batch(node, {{171, std::nullopt}, {172, 0.25}, {173, std::numeric_limits<double>::infinity()}})));
  EXPECT_EQ(baseline(), (std::set<std::string>{"heat:00000000000000ac=0.25", "heat:00000000000000ad=0.90"}));
  EXPECT_EQ(node->announcements->counters.attempts.load(), attempts + 1);
  ASSERT_TRUE(run(batch(node, {})));
  EXPECT_EQ(node->announcements->counters.attempts.load(), attempts + 1);
}

TEST_F(TagSinkTest, ConcurrentEditsAllReachTheBaseline) {
  constexpr uint64_t kChains = 24;
  std::vector<rt::TaskHandle<Done>> edits;
  for (uint64_t c = 1; c <= kChains; ++c) {
    edits.push_back(rt::spawn(rt_, c % 2 ? heat(node, c, 0.5) : chain(node, c, c)));
  }
  for (auto& e : edits) {
    auto r = e.wait();
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(baseline().size(), kChains);
}

}  // namespace
}  // namespace zav::zura::testing
