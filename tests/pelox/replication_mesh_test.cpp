// Three real nodes on 127.0.0.1-3 replicating one pinned log: election,
// catch-up, failover after the leader goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pelox/manager.h"
#include "pelox/replication_metrics.h"
#include "pelox_test_util.h"
#include "zura/node/node_fixture.h"

namespace zav::pelox {
namespace {

using zura::ZuraNode;

class ReplicationMeshTest : public zura::testing::NodeTest {
 protected:
  struct Member {
    std::shared_ptr<ZuraNode> node;
    std::shared_ptr<Pelox> pelox;
    std::optional<PeloxFile> file;
    zura::EntityKeypair keypair;
    std::shared_ptr<testing::TempDir> dir;
  };

  std::shared_ptr<Pelox> persistent_pelox(const Member& m) {
    PeloxOptions o;
    o.persistent_dir = m.dir->path();
    return Pelox::create(std::move(o));
  }

  void SetUp() override {
    for (uint8_t octet = 1; octet <= 3; ++octet) {
      auto k = zura::EntityKeypair::generate();
      auto n = build(zura::testing::config_at(octet), k.clone());
      ASSERT_TRUE(n);
      members_.push_back(Member{n, nullptr, std::nullopt, std::move(k), std::make_shared<testing::TempDir>()});
      members_.back().pelox = persistent_pelox(members_.back());
    }
    connect_pair(members_[0].node, members_[1].node);
    connect_pair(members_[0].node, members_[2].node);
    connect_pair(members_[1].node, members_[2].node);
    for (auto& m : members_) start(m.node);
    for (auto& m : members_) pinned_.push_back(m.node->node_id);
  }

  void TearDown() override {
    for (auto& m : members_) {
      m.file.reset();
      m.pelox.reset();
      if (m.node) shutdown(m.node);
    }
  }

  ReplicationConfig config() const {
    ReplicationConfig c;
    c.heartbeat_ms = 100;
    c.placement = PlacementStrategy::pinned_to(pinned_);
    return c;
  }

  void open_member(Member& m) {
    m.pelox->enable_replication(m.node);
    PeloxFileConfig fc = testing::persistent();
    fc.replication = config();
    auto f = run(m.pelox->open_file(testing::channel("orders"), fc));
    ASSERT_TRUE(f) << f.error().to_string();
    m.file = *f;
  }
  void open_all() {
    for (auto& m : members_) open_member(m);
  }

  std::vector<size_t> leaders() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].pelox && members_[i].pelox->replication_role(testing::channel("orders")) == uint8_t{0}) {
        out.push_back(i);
      }
    }
    return out;
  }
  bool one_leader() const { return leaders().size() == 1; }

  std::vector<Member> members_;
  std::vector<uint64_t> pinned_;
};

std::vector<uint8_t> record(uint64_t i) {
  std::string s = "record-" + std::to_string(i);
  return {s.begin(), s.end()};
}

bool same_records(const PeloxFile& a, const PeloxFile& b) {
  auto x = a.read_range(0, ~uint64_t{0});
  auto y = b.read_range(0, ~uint64_t{0});
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].seq() != y[i].seq() || x[i].payload.as_string_view() != y[i].payload.as_string_view()) return false;
  }
  return true;
}

TEST_F(ReplicationMeshTest, ElectsReplicatesAndFailsOver) {
  open_all();
  for (auto& m : members_) EXPECT_EQ(m.pelox->replication_runtime_count(), 1u);
  using zura::testing::eventually;
  ASSERT_TRUE(eventually([this] { return one_leader(); }, std::chrono::seconds(20)));
  size_t leader = leaders().front();

  // Appends go to the current leader only: without election terms, records
  // accepted by two leaders under one seq would never be reconciled.
  for (uint64_t i = 0; i < 10000; ++i) ASSERT_TRUE(members_[leader].file->append(record(i)));
  for (size_t i = 0; i < 3; ++i) {
    if (i == leader) continue;
    ASSERT_TRUE(eventually([&] { return members_[i].file->next_seq() == 10000; }, std::chrono::seconds(30)))
        << "member " << i << " at " << members_[i].file->next_seq();
    EXPECT_TRUE(same_records(*members_[leader].file, *members_[i].file));
  }

  // The leader's log manager goes away (its node stays up but says nothing
  // on the replication stream); the two others elect one of themselves.
  members_[leader].file.reset();
  members_[leader].pelox.reset();
  ASSERT_TRUE(eventually([this] { return one_leader(); }, std::chrono::seconds(20)));
  const size_t next = leaders().front();
  EXPECT_NE(next, leader);
  for (uint64_t i = 10000; i < 10500; ++i) ASSERT_TRUE(members_[next].file->append(record(i)));
  for (size_t i = 0; i < 3; ++i) {
    if (i == leader || i == next) continue;
    ASSERT_TRUE(eventually([&] { return members_[i].file->next_seq() == 10500; }, std::chrono::seconds(30)));
    EXPECT_TRUE(same_records(*members_[next].file, *members_[i].file));
  }

  // The old leader's log manager comes back over its log on disk and
  // catches up.
  {
    Member& old = members_[leader];
    old.pelox = persistent_pelox(old);
    open_member(old);
    EXPECT_EQ(old.file->next_seq(), 10000u);
    ASSERT_TRUE(eventually([&] { return old.file->next_seq() == 10500; }, std::chrono::seconds(30)))
        << "rejoined member at " << old.file->next_seq();
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_records(*members_[next].file, *members_[i].file)) << i;
    EXPECT_TRUE(one_leader());
  }
  const std::string text = members_[next].pelox->replication_prometheus_text();
  EXPECT_NE(text.find("brimholt_leader_changes_total{channel=\"orders\"} "), std::string::npos);
  EXPECT_EQ(text.find("brimholt_leader_changes_total{channel=\"orders\"} 0\n"), std::string::npos);
}

TEST(ReplicationManager, WiringIsRequiredAndInstalledOnce) {
  auto rt = testing::make_runtime();
  auto pelox = Pelox::create();
  EXPECT_EQ(pelox->replication_runtime_count(), 0u);
  EXPECT_EQ(pelox->replication_prometheus_text(), "");
  PeloxFileConfig fc = testing::memory();
  fc.replication = ReplicationConfig{};
  auto refused = testing::open(rt, pelox, "r", fc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "channel error: PeloxFileConfig::replication requires Pelox::enable_replication(mesh)");
  fc.replication->factor = 0;
  auto invalid = testing::open(rt, pelox, "r", fc);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "channel error: replication config invalid: replication factor 0 below minimum 1");
}

}  // namespace
}  // namespace zav::pelox
