// Discovery over the capability fold: tool rows and their publisher
// counts, the tool watch, and node selection with its scopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "node_fixture.h"
#include "rt/time.h"
#include "zura/capability/announcement.h"
#include "zura/capability/capability_filter.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/scope.h"
#include "zura/capability/sections.h"
#include "zura/capability/tool_capability.h"
#include "zura/fold/capability_aggregation.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/announcement_intake.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/org.h"
#include "zura/node/tool_listing.h"
#include "zura/node/tool_watch.h"

namespace zav::zura::testing {
namespace {

ToolCapability tool(std::string id, std::string version = "1.0.0") {
  ToolCapability t;
  t.tool_id = std::move(id);
  t.name = t.tool_id + "-name";
  t.version = std::move(version);
  return t;
}

CapabilitySet reserved(CapabilitySet s, std::initializer_list<const char*> tags) {
  for (const char* t : tags) s.tags.insert(*Tag::parse(t));
  return s;
}

rt::Task<std::optional<ToolListChange>> next_change(ToolListWatch* w, base::Duration d) {
  auto r = co_await rt::timeout(d, w->next());
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

class DiscoveryQueryTest : public NodeTest {
 protected:
  void SetUp() override {
    node = build();
    ASSERT_TRUE(node);
  }

  // Publishes `caps` as node `k` into this node's fold, as a received
  // signed announcement is.
  void publish(const EntityKeypair& k, CapabilitySet caps) {
    CapabilityAnnouncement a;
    a.node_id = k.entity_id().node_id();
    a.entity_id = k.entity_id();
    a.version = ++versions[a.node_id];
    a.timestamp_ns = base::wall_now_ns();
    a.ttl_secs = 300;
    a.capabilities = std::move(caps);
    ASSERT_TRUE(a.sign(k));
    ingest_announcement_with_owner_projection(*node->folds->capability_fold, node->org->org_revocation_store, a,
                                              true);
  }
  void forget(const EntityKeypair& k) { node->folds->capability_fold->remove_publisher(k.entity_id().node_id()); }

  std::vector<ToolDescriptor> rows() {
    auto r = node->list_tools(nullptr);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<ToolDescriptor>{};
  }

  std::optional<ToolListChange> change(ToolListWatch& w, base::Duration d = base::Duration::from_secs(5)) {
    return run(next_change(&w, d));
  }

  std::shared_ptr<ZuraNode> node;
  std::map<uint64_t, uint64_t> versions;
  EntityKeypair a = EntityKeypair::generate(), b = EntityKeypair::generate(), c = EntityKeypair::generate();
};

TEST_F(DiscoveryQueryTest, ToolRowsCountDistinctPublishersAndSortByBytes) {
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(tools_to_json(rows()), "[]");
  for (auto* k : {&a, &b, &c}) publish(*k, CapabilitySet{}.add_tools({tool("search")}));
  publish(a, CapabilitySet{}.add_tools({tool("search"), tool("Zeta"), tool("conv", "1.10.0"), tool("conv", "1.9.0")}));
  // A second entry of node b carrying the same tool again.
  CapabilityEnvelope extra;
  extra.kind = 1;
  extra.node_id = b.entity_id().node_id();
  extra.generation = 1;
  extra.payload.member_id = 5;
  extra.payload.tags = CapabilitySet{}.add_tools({tool("search")}).sorted_tag_texts();
  ASSERT_TRUE(node->folds->capability_fold->apply(extra));

  std::vector<std::pair<std::string, std::string>> keys;
  std::map<std::string, uint32_t> counts;
  for (const auto& r : rows()) {
    keys.emplace_back(r.tool_id, r.version);
    counts[r.tool_id] = r.node_count;
  }
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{
                      {"Zeta", "1.0.0"}, {"conv", "1.10.0"}, {"conv", "1.9.0"}, {"search", "1.0.0"}}));
  EXPECT_EQ(counts["search"], 3u);
  EXPECT_EQ(counts["Zeta"], 1u);
}

TEST_F(DiscoveryQueryTest, ToolExtrasAreReadBackFromMetadata) {
  struct Case {
    const char* streaming;
    bool want;
  };
  ToolCapability bare;  // no tool_id, no version: listed with the defaults
  publish(a, CapabilitySet{}
                 .add_tools({tool("t1"), bare})
                 .with_metadata("tool::t1::tags", " a, ,b ,,")
                 .with_metadata("tool::t1::description", "d")
                 .with_metadata("tool::t1::input_schema", "{not json")
                 .with_metadata("tool::::description", "empty id"));
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].tool_id, "");
  EXPECT_EQ(r[0].version, "1.0.0");
  EXPECT_EQ(r[0].description, "empty id");
  EXPECT_EQ(r[1].tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r[1].input_schema, "{not json");
  EXPECT_FALSE(r[1].pricing_terms);

  for (const Case cs : {Case{"1", true}, Case{"true", false}, Case{"yes", false}, Case{"11", false}}) {
    SCOPED_TRACE(cs.streaming);
    publish(b, CapabilitySet{}.add_tools({tool("s")}).with_metadata("tool::s::streaming", cs.streaming));
    auto all = rows();
    auto it = std::find_if(all.begin(), all.end(), [](const ToolDescriptor& d) { return d.tool_id == "s"; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->streaming, cs.want);
  }
}

TEST_F(DiscoveryQueryTest, DescriptorJsonKeepsDeclarationOrderAndOmitsOnlyPricing) {
  ToolDescriptor d;
  d.tool_id = "x";
  d.name = "X";
  d.version = "1.0.0";
  d.requires_ = {"gpu"};
  d.tags = {"t"};
  d.node_count = 2;
  EXPECT_EQ(d.to_json(),
            R"({"tool_id":"x","name":"X","version":"1.0.0","description":null,"input_schema":null,)"
            R"("output_schema":null,"requires":["gpu"],"estimated_time_ms":0,"stateless":true,"streaming":false,)"
            R"("tags":["t"],"node_count":2})");
  d.pricing_terms = "p";
  EXPECT_NE(d.to_json().find(R"("tags":["t"],"pricing_terms":"p","node_count":2})"), std::string::npos);
  ToolListChange ch{ToolListChange::Kind::NodeCountChanged, d, 1};
  EXPECT_EQ(ch.to_json().substr(0, 40), R"({"type":"node_count_changed","descriptor)");
  EXPECT_NE(ch.to_json().find(R"("prev_node_count":1})"), std::string::npos);
}

TEST_F(DiscoveryQueryTest, MatchersFilterEntriesAndARegexIsRefusedUnread) {
  publish(a, CapabilitySet{}.add_tag("gpu").add_tools({tool("g")}));
  publish(b, CapabilitySet{}.add_tools({tool("n")}));
  TagMatcher exact;
  exact.kind = TagMatcher::Kind::Exact;
  exact.value = "gpu";
  auto r = node->list_tools(&exact);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].tool_id, "g");

  TagMatcher regex;
  regex.kind = TagMatcher::Kind::Regex;
  regex.value = "g.*";
  const auto queries = node->folds->capability_fold->stats().get(kQueries);
  auto refused = node->list_tools(&regex);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "ZuraNode::list_tools given a matcher this binary can't evaluate: TagMatcher::Regex"));
  EXPECT_EQ(node->folds->capability_fold->stats().get(kQueries), queries);
  EXPECT_FALSE(ZuraNode::watch_tools(node, regex, std::nullopt));
}

TEST_F(DiscoveryQueryTest, RegistrySnapshotsAreSharedUntilAChange) {
  auto& reg = *node->announcements->tool_metadata;
  const auto signal = node->announcements->change_signal->get();
  auto s1 = reg.snapshot();
  EXPECT_EQ(s1, reg.snapshot());
  ToolDescriptor d;
  d.tool_id = "x";
  reg.insert("x", d);
  auto s2 = reg.snapshot();
  EXPECT_NE(s1, s2);
  EXPECT_EQ(s2->size(), 1u);
  EXPECT_TRUE(reg.remove("x"));
  EXPECT_FALSE(reg.remove("x"));
  EXPECT_EQ(node->announcements->change_signal->get(), signal + 2);
}

TEST_F(DiscoveryQueryTest, AWatchReportsAddedRemovedAndCountChangesOnly) {
  publish(a, CapabilitySet{}.add_tools({tool("t", "1")}));
  auto w = ZuraNode::watch_tools(node, std::nullopt, std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_FALSE(change(*w, base::Duration::from_millis(100)));  // the baseline is not reported

  publish(b, CapabilitySet{}.add_tools({tool("t", "1")}));
  auto ch = change(*w);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->kind, ToolListChange::Kind::NodeCountChanged);
  EXPECT_EQ(ch->prev_node_count, 1u);
  EXPECT_EQ(ch->descriptor.node_count, 2u);

  // A new description, or an unrelated tag: nothing to report.
  publish(b, CapabilitySet{}.add_tools({tool("t", "1")}).with_metadata("tool::t::description", "new").add_tag("x"));
  EXPECT_FALSE(change(*w, base::Duration::from_millis(150)));

  // a moves to a new version: the new one is added, the count of the old drops.
  publish(a, CapabilitySet{}.add_tools({tool("t", "2")}));
  std::vector<ToolListChange::Kind> kinds;
  for (int i = 0; i < 2; ++i) {
    auto c2 = change(*w);
    ASSERT_TRUE(c2);
    kinds.push_back(c2->kind);
  }
  EXPECT_EQ(kinds, (std::vector<ToolListChange::Kind>{ToolListChange::Kind::Added,
                                                      ToolListChange::Kind::NodeCountChanged}));
  forget(b);
  auto gone = change(*w);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, ToolListChange::Kind::Removed);
  EXPECT_EQ(gone->descriptor.version, "1");
  EXPECT_EQ(gone->descriptor.description, "new");  // the last listed row
}

TEST_F(DiscoveryQueryTest, ASlowConsumerLosesNothingAndDroppingTheWatchEndsItsTask) {
  const auto idle = node.use_count();
  {
    auto w = ZuraNode::watch_tools(node, std::nullopt, std::nullopt);
    ASSERT_TRUE(w);
    EXPECT_GT(node.use_count(), idle);
    std::vector<ToolCapability> many;
    for (int i = 0; i < 300; ++i) many.push_back(tool("tool" + std::to_string(i)));
    publish(a, CapabilitySet{}.add_tools(std::move(many)));
    run(rt::sleep(base::Duration::from_millis(50)));  // the task fills the queue and waits
    std::set<std::string> added;
    for (int i = 0; i < 300; ++i) {
      auto ch = change(*w);
      ASSERT_TRUE(ch);
      EXPECT_EQ(ch->kind, ToolListChange::Kind::Added);
      added.insert(ch->descriptor.tool_id);
    }
    EXPECT_EQ(added.size(), 300u);
  }
  // Idle and without a period, the task still ends once the watch is gone.
  EXPECT_TRUE(eventually([&] { return node.use_count() == idle; }));
}

TEST_F(DiscoveryQueryTest, APeriodicWatchOnAnIdleFoldReportsNothing) {
  publish(a, CapabilitySet{}.add_tools({tool("t")}));
  auto w = ZuraNode::watch_tools(node, std::nullopt, base::Duration::from_millis(20));
  ASSERT_TRUE(w);
  EXPECT_FALSE(change(*w, base::Duration::from_millis(200)));
  publish(b, CapabilitySet{}.add_tools({tool("u")}));
  auto ch = change(*w);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->descriptor.tool_id, "u");
}

TEST_F(DiscoveryQueryTest, TheBestNodeScoresHighestAndTiesGoToTheLowestId) {
  ModelCapability vision;
  vision.model_id = "m";
  vision.modalities = {Modality::Image};
  ModelCapability text_only;
  text_only.model_id = "m";
  publish(a, CapabilitySet{}.add_tag("gpu").add_model(text_only));
  CapabilityRequirement req;
  req.filter.require_tags = {"gpu"};
  req.filter.require_modalities = {Modality::Image};
  // The only candidate lacks the modality: it still wins, at score 0.
  EXPECT_EQ(node->find_best_node(req), a.entity_id().node_id());
  publish(b, CapabilitySet{}.add_tag("gpu").add_model(vision));
  publish(c, CapabilitySet{}.add_tag("gpu").add_model(vision));
  EXPECT_EQ(node->find_best_node(req), std::min(b.entity_id().node_id(), c.entity_id().node_id()));
  req.filter.require_tags = {"tpu"};
  EXPECT_FALSE(node->find_best_node(req));
}

TEST_F(DiscoveryQueryTest, ScopesDecideWhichNodesAreListed) {
  const auto ta = EntityKeypair::generate(), tb = EntityKeypair::generate(), plain = EntityKeypair::generate(),
             region = EntityKeypair::generate(), local = EntityKeypair::generate();
  publish(ta, reserved(CapabilitySet{}.add_tag("gpu"), {"scope:tenant:a"}));
  publish(tb, reserved(CapabilitySet{}.add_tag("gpu"), {"scope:tenant:b"}));
  publish(plain, CapabilitySet{}.add_tag("gpu"));
  publish(region, reserved(CapabilitySet{}.add_tag("gpu"), {"scope:region:eu"}));
  publish(local, reserved(CapabilitySet{}.add_tag("gpu"), {"scope:subnet-local"}));
  publish(*node->keypair, CapabilitySet{}.add_tag("gpu"));  // this node itself
  auto id = [](const EntityKeypair& k) { return k.entity_id().node_id(); };
  auto sorted = [](std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  CapabilityFilter f;
  f.require_tags = {"gpu"};
  struct Case {
    const char* what;
    ScopeFilter scope;
    std::vector<uint64_t> want;
  };
  const std::vector<Case> cases{
      {"any", {ScopeFilter::Any{}}, sorted({id(ta), id(tb), id(plain), id(region), node->node_id})},
      {"tenant a", {ScopeFilter::Tenant{"a"}}, sorted({id(ta), id(plain), node->node_id})},
      {"global only", {ScopeFilter::GlobalOnly{}}, sorted({id(plain), node->node_id})},
      {"regions", {ScopeFilter::Regions{{"eu", "us"}}}, sorted({id(region), id(plain), node->node_id})},
      {"same subnet without a policy", {ScopeFilter::SameSubnet{}}, {node->node_id}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    EXPECT_EQ(node->find_nodes_by_filter_scoped(f, cs.scope), cs.want);
  }
  CapabilityRequirement req;
  req.filter = f;
  EXPECT_EQ(node->find_best_node_scoped(req, {ScopeFilter::Tenant{"b"}}),
            std::min({id(tb), id(plain), node->node_id}));
}

}  // namespace
}  // namespace zav::zura::testing
