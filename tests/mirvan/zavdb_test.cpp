// The ZavDb bundle: its bytes, round trips, decode faults and texts, and
// the handle that snapshots and reopens its models over a real log.
#include <gtest/gtest.h>

#include "mirvan/zavdb/db.h"
#include "mirvan_test_util.h"

namespace zav::mirvan {
namespace {

using namespace testing;

TEST(ZavDbSnapshot, Bytes) {
  EXPECT_EQ(ZavDbSnapshot{}.encode(), hex_bytes("00 00"));
  EXPECT_EQ((ZavDbSnapshot{ModelSnapshot{{}, std::nullopt}, std::nullopt}).encode(), hex_bytes("01 00 00 00"));
  EXPECT_EQ((ZavDbSnapshot{ModelSnapshot{{0xAA, 0xBB}, 300}, ModelSnapshot{{}, 0}}).encode(),
            hex_bytes("01 02 aa bb 01 ac 02 01 00 01 00"));
}

TEST(ZavDbSnapshot, RoundTrips) {
  const std::vector<ZavDbSnapshot> cases = {
      {},
      {ModelSnapshot{{1, 2, 3}, 0}, std::nullopt},
      {std::nullopt, ModelSnapshot{std::vector<uint8_t>(300, 7), ~uint64_t{0}}},
      {ModelSnapshot{{}, std::nullopt}, ModelSnapshot{{9}, 1234567890123ull}},
  };
  for (const auto& c : cases) {
    auto bytes = c.encode();
    auto back = ZavDbSnapshot::decode(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c);
    bytes.push_back(0x42);  // trailing bytes are ignored
    EXPECT_EQ(ZavDbSnapshot::decode(bytes), c);
  }
}

TEST(ZavDbSnapshot, DecodeFaults) {
  struct Case {
    std::string hex;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "snapshot: Hit the end of buffer, expected more data"},
      {"00", "snapshot: Hit the end of buffer, expected more data"},
      {"02 00", "snapshot: Found an Option discriminant that wasn't 0 or 1"},
      {"00 01 05 aa", "snapshot: Hit the end of buffer, expected more data"},
      {"01 00 02", "snapshot: Found an Option discriminant that wasn't 0 or 1"},
      {"01 00 01 ff ff ff ff ff ff ff ff ff ff", "snapshot: Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {"01 ff ff ff ff ff ff ff ff 7f", "snapshot: Hit the end of buffer, expected more data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto r = ZavDbSnapshot::decode(hex_bytes(c.hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZavDbErrorKind::Snapshot);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(ZavDbError, Texts) {
  EXPECT_EQ(ZavDbError::no_model().to_string(),
            "ZavDb must include at least one model; call with_tasks() or with_memories()");
  EXPECT_EQ(ZavDbError::model_not_included("memories").to_string(),
            "model 'memories' was not included in this ZavDb");
  EXPECT_EQ(ZavDbError::from_mirvan(MirvanAdapterError::closed()).to_string(), "mirvan: adapter closed");
  EXPECT_EQ(ZavDbError::from_mirvan(MirvanAdapterError::fold_stopped_before(41, 17)).to_string(),
            "mirvan: fold stopped before seq 41; folded through Some(17)");
}

class ZavDbTest : public MirvanTest {
 protected:
  ZavDb open(ZavDbConfig c) {
    auto r = run(ZavDb::open(pelox_, 11, c));
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }
};

TEST_F(ZavDbTest, SnapshotAndReopen) {
  ZavDbConfig both;
  both.with_tasks().with_memories().file_config = disk();
  ZavDb db = open(both);
  auto tasks = *db.tasks();
  auto memories = *db.memories();
  (void)seq_of(tasks.create(1, "t", 1));
  (void)seq_of(memories.store(2, "m", {"x"}, "s", 2));
  fold_through(tasks.adapter(), 0);
  fold_through(memories.adapter(), 0);
  const auto bundle = db.snapshot();
  // Writes after the bundle are in the log, and a reopen picks them up.
  (void)seq_of(tasks.create(3, "later", 3));
  fold_through(tasks.adapter(), 1);
  tasks.close();
  memories.close();

  ZavDbConfig only_tasks;
  only_tasks.with_tasks().file_config = disk();
  auto reopened = run(ZavDb::open_from_snapshot(pelox_, 11, bundle, only_tasks));
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(reopened->tasks()->query().execute().size(), 2u);
  EXPECT_EQ(reopened->tasks()->adapter().start(), 1u);
  auto missing = reopened->memories();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "model 'memories' was not included in this ZavDb");
  // Its bundle has only the tasks entry.
  const auto one = reopened->snapshot();
  EXPECT_EQ(one.front(), 0x01);
  EXPECT_EQ(one.back(), 0x00);

  // A model without an entry opens from scratch (here: from its log).
  ZavDbConfig only_memories;
  only_memories.with_memories().file_config = disk();
  auto from_tasks_bundle = run(ZavDb::open_from_snapshot(pelox_, 11, one, only_memories));
  ASSERT_TRUE(from_tasks_bundle) << from_tasks_bundle.error().to_string();
  EXPECT_EQ(from_tasks_bundle->memories()->count(), 1u);
}

TEST_F(ZavDbTest, Refusals) {
  auto none = run(ZavDb::open(pelox_, 1, ZavDbConfig{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ZavDbErrorKind::NoModel);
  ZavDbConfig tasks;
  tasks.with_tasks().file_config = memory();
  auto truncated = run(ZavDb::open_from_snapshot(pelox_, 1, hex_bytes("01"), tasks));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().to_string(), "snapshot: Hit the end of buffer, expected more data");
  // An entry that decodes but holds no valid model snapshot fails in its model.
  auto bad_entry = run(ZavDb::open_from_snapshot(pelox_, 1, hex_bytes("01 00 00 00"), tasks));
  ASSERT_FALSE(bad_entry);
  EXPECT_EQ(bad_entry.error().kind, ZavDbErrorKind::Mirvan);
  EXPECT_EQ(bad_entry.error().to_string(),
            "mirvan: pelox: encode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data");
  // Persistence without a directory is the log's refusal, wrapped twice.
  auto memory_only = pelox::Pelox::create();
  ZavDbConfig on_disk;
  on_disk.with_memories().file_config = disk();
  auto refused = run(ZavDb::open(memory_only, 1, on_disk));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "mirvan: pelox: channel error: config.persistent=true requires Pelox::with_persistent_dir(...)");
}

}  // namespace
}  // namespace zav::mirvan
