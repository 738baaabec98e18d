#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "fold_test_util.h"
#include "rt/task.h"
#include "zura/fold/capability_fold.h"

namespace zav::zura {
namespace {

TEST(CapabilityIndex, SyntheticTags) {
  struct Case {
    std::vector<std::string> tags;
    std::optional<HardwareSummary> hw;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"software.model.0.id=llama"}, {}, {"model:llama"}},
      {{"software.model.0.family=llama", "software.model.a.b.id=x", "hardware.model.0.id=x"}, {}, {}},
      {{"software.tool.3.tool_id=search", "software.tool.3.name=search"}, {}, {"tool:search"}},
      {{"software.model.0.id:x", "scope:region:eu", "opaque"}, {}, {"model:x"}},
      {{}, HardwareSummary{"unknown", 0, {}, {}}, {"gpu:present", "gpu:vendor:unknown"}},
      {{}, HardwareSummary{{}, 2, {}, 48}, {"gpu:present"}},
      {{}, HardwareSummary{{}, 0, 64, {}}, {}},
  };
  for (const auto& c : cases) {
    auto m = test::membership(c.tags);
    m.hardware = c.hw;
    EXPECT_EQ(derive_synthetic_index_tags(m), c.want) << (c.tags.empty() ? "hw" : c.tags[0]);
  }
}

class CapabilityFoldTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = test::small_runtime();
  std::shared_ptr<CapabilityFold> fold_ = CapabilityFold::create(rt_, base::Duration::from_secs(3600));

  void put(uint64_t node, CapabilityMembership m, uint64_t gen = 1) {
    ASSERT_TRUE(fold_->apply(test::envelope<CapabilityMembership>(1, node, gen, std::move(m))));
  }
};

TEST_F(CapabilityFoldTest, ReplacementReindexesOnlyWhenIndexedFieldsChange) {
  auto m = test::membership({"a", "b"});
  put(1, m, 1);
  auto meta = m;
  meta.metadata["k"] = "v";
  put(1, meta, 2);
  auto reordered = test::membership({"b", "a"});
  put(1, reordered, 3);
  {
    auto r = fold_->read_both();
    EXPECT_EQ(r.index().literal.size(), 2u);
    EXPECT_EQ(r.index().literal_set("a")->size(), 1u);
  }
  put(1, test::membership({"c"}), 4);
  auto r = fold_->read_both();
  EXPECT_EQ(r.index().literal_set("a"), nullptr);
  EXPECT_EQ(r.index().literal_set("c")->size(), 1u);
}

TEST_F(CapabilityFoldTest, QueriesAndReflexAddress) {
  auto m1 = test::membership({"a", "x"});
  m1.region = "eu";
  m1.reflex_addr = base::SocketAddr::v4({1, 2, 3, 4}, 5);
  put(1, m1);
  auto m2 = test::membership({"a"}, 7);
  m2.state = NodeState::Busy;
  put(2, m2);
  put(3, test::membership({}));  // no tags: still under its state
  auto q = [&](CapabilityQuery query) {
    std::set<CapabilityKey> keys;
    for (const auto& [k, m] : fold_->query(query)) keys.insert(k);
    return keys;
  };
  using Q = CapabilityQuery;
  EXPECT_EQ(q({Q::AllTags{}}).size(), 3u);
  EXPECT_TRUE(q({Q::AnyTags{}}).empty());
  EXPECT_EQ(q({Q::AnyTags{{"x", "nope"}}}), (std::set<CapabilityKey>{{0, 1}}));
  EXPECT_EQ(q({Q::ByMemberId{7}}), (std::set<CapabilityKey>{{7, 2}}));
  EXPECT_EQ(q({Q::ByState{NodeState::Idle}}).size(), 2u);
  EXPECT_TRUE(q({Q::ByRegion{"us"}}).empty());
  fold::CapabilityFilter f;
  f.tags_all = {"a"};
  f.limit = 1;
  EXPECT_EQ(q({Q::Composite{f}}).size(), 1u);
  EXPECT_EQ(fold_->stats().get(kQueries), 7u);
  EXPECT_EQ(reflex_addr_for(*fold_, 1), m1.reflex_addr);
  EXPECT_EQ(reflex_addr_for(*fold_, 2), std::nullopt);
  EXPECT_EQ(reflex_addr_for(*fold_, 99), std::nullopt);
}

TEST_F(CapabilityFoldTest, FastPathsBorrowThePostingSet) {
  auto m = test::membership({"a"});
  m.region = "eu";
  put(1, m);
  auto r = fold_->read_both();
  fold::CapabilityFilter one_tag;
  one_tag.tags_all = {"a"};
  EXPECT_TRUE(resolve_candidate_keys(r.state().entries, r.index(), one_tag).is_borrowed());
  fold::CapabilityFilter region;
  region.region = "eu";
  EXPECT_TRUE(resolve_candidate_keys(r.state().entries, r.index(), region).is_borrowed());
  fold::CapabilityFilter both = region;
  both.state = NodeState::Idle;
  auto c = resolve_candidate_keys(r.state().entries, r.index(), both);
  EXPECT_FALSE(c.is_borrowed());
  EXPECT_EQ(c.keys().size(), 1u);
}

// The filter's meaning, evaluated entry by entry.
bool brute_match(const CapabilityKey& k, const CapabilityMembership& m, const fold::CapabilityFilter& f) {
  auto has = [&](const std::string& t) { return std::find(m.tags.begin(), m.tags.end(), t) != m.tags.end(); };
  const auto syn = derive_synthetic_index_tags(m);
  auto has_syn = [&](const std::string& t) { return std::find(syn.begin(), syn.end(), t) != syn.end(); };
  if (f.member_id && k.first != *f.member_id) return false;
  if (!std::all_of(f.tags_all.begin(), f.tags_all.end(), has)) return false;
  if (!f.tags_any.empty() && !std::any_of(f.tags_any.begin(), f.tags_any.end(), has)) return false;
  for (const auto& g : f.tag_groups_all) {
    if (!g.empty() && !std::any_of(g.begin(), g.end(), has_syn)) return false;
  }
  if (f.region && m.region != f.region) return false;
  if (f.state && m.state != *f.state) return false;
  return true;
}

TEST_F(CapabilityFoldTest, ResolutionAgreesWithBruteForce) {
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const std::vector<std::string> tags = {"a", "b", "c", "software.model.0.id=m1", "software.model.1.id=m2",
                                         "software.tool.0.tool_id=t"};
  const std::vector<std::string> syn = {"model:m1", "model:m2", "tool:t", "gpu:present", "gpu:vendor:amd", "zz"};
  for (int i = 0; i < 300; ++i) {
    CapabilityMembership m;
    m.member_id = rng() % 3;
    for (const auto& t : tags) {
      if (rng() % 3 == 0) m.tags.push_back(t);
    }
    if (rng() % 2) m.region = rng() % 2 ? "eu" : "us";
    m.state = static_cast<NodeState>(rng() % 4);
    if (rng() % 3 == 0) m.hardware = HardwareSummary{rng() % 2 ? std::optional<std::string>("amd") : std::nullopt, 1, {}, {}};
    put(1 + rng() % 50, m, 1 + rng() % 5);
  }
  auto pick = [&](const std::vector<std::string>& pool, size_t max) {
    std::vector<std::string> out;
    const size_t n = rng() % (max + 1);
    for (size_t j = 0; j < n; ++j) out.push_back(rng() % 8 == 0 ? "missing" : pool[rng() % pool.size()]);
    return out;
  };
  auto r = fold_->read_both();
  for (int i = 0; i < 2000; ++i) {
    fold::CapabilityFilter f;
    if (rng() % 4 == 0) f.member_id = rng() % 3;
    f.tags_all = pick(tags, 2);
    f.tags_any = rng() % 3 == 0 ? pick(tags, 2) : std::vector<std::string>{};
    const size_t groups = rng() % 3;
    for (size_t g = 0; g < groups; ++g) f.tag_groups_all.push_back(pick(syn, 2));
    if (rng() % 3 == 0) f.region = rng() % 3 == 0 ? "nowhere" : "eu";
    if (rng() % 3 == 0) f.state = static_cast<NodeState>(rng() % 4);
    std::set<CapabilityKey> want;
    for (const auto& [k, e] : r.state().entries) {
      if (brute_match(k, e.payload, f)) want.insert(k);
    }
    auto got = resolve_candidate_keys(r.state().entries, r.index(), f);
    ASSERT_EQ(std::set<CapabilityKey>(got.keys().begin(), got.keys().end()), want) << "case " << i;
  }
}

}  // namespace
}  // namespace zav::zura
