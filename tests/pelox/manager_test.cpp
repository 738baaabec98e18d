// The log manager: one file per name, the reopen rule, refusals, and
// concurrent opens of one new persistent name.
#include <gtest/gtest.h>

#include <thread>

#include "disk_test_util.h"

namespace zav::pelox {
namespace {

using namespace testing;

class ManagerTest : public DiskFixture {};

TEST_F(ManagerTest, SecondOpenReturnsTheSameFileAndIgnoresItsConfig) {
  pelox_ = Pelox::create({.persistent_dir = dir_.path()});
  PeloxFile a = must_open(rt_, pelox_, "app/log", memory());
  PeloxFile b = must_open(rt_, pelox_, "app/log", persistent());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(b.is_persistent());
  ASSERT_TRUE(a.append(bytes_of("x")));
  EXPECT_EQ(b.len(), 1u);
  EXPECT_EQ(pelox_->file_count(), 1u);
  EXPECT_FALSE(fs::exists(chan()));
}

TEST_F(ManagerTest, Refusals) {
  auto guard = std::make_shared<zura::AuthGuard>();
  guard->allow_channel(7, channel("app/allowed"));
  pelox_ = Pelox::create({.auth_guard = guard, .principal = zura::AclPrincipal::node(7)});
  EXPECT_TRUE(open(rt_, pelox_, "app/allowed", memory()));
  auto denied = open(rt_, pelox_, "app/other", memory());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), PeloxError::unauthorized());

  PeloxFileConfig replicated = memory();
  replicated.replication = ReplicationConfig{};
  for (const char* name : {"app/new", "app/allowed"}) {  // new, and already open
    guard->allow_channel(7, channel(name));
    auto r = open(rt_, pelox_, name, replicated);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(),
              "channel error: PeloxFileConfig::replication requires Pelox::enable_replication(mesh)");
  }

  guard->allow_channel(7, channel("app/allowed2"));
  auto no_dir = open(rt_, pelox_, "app/allowed2", persistent());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().to_string(),
            "channel error: config.persistent=true requires Pelox::with_persistent_dir(...)");
  // Nothing was registered: a memory-only open of the name creates it.
  EXPECT_TRUE(open(rt_, pelox_, "app/allowed2", memory()));

  PeloxFileConfig huge = memory();
  huge.tail_buffer = static_cast<size_t>(kMaxTailBuffer) + 1;
  guard->allow_channel(7, channel("app/huge"));
  auto r = open(rt_, pelox_, "app/huge", huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PeloxErrorKind::Channel);
}

TEST_F(ManagerTest, FailedRecoveryRegistersNothing) {
  // A file where the channel directory should be.
  write_file(dir_ / "app", bytes_of("not a directory"));
  pelox_ = Pelox::create({.persistent_dir = dir_.path()});
  auto r = open(rt_, pelox_, "app/log", persistent());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PeloxErrorKind::Io);
  EXPECT_EQ(pelox_->file_count(), 0u);
  fs::remove(dir_ / "app");
  EXPECT_TRUE(open(rt_, pelox_, "app/log", persistent()));
}

TEST_F(ManagerTest, ClosedFileIsWhatALaterOpenReturns) {
  pelox_ = Pelox::create();
  PeloxFile f = must_open(rt_, pelox_, "app/log", memory());
  must_close(rt_, f);
  PeloxFile again = must_open(rt_, pelox_, "app/log", memory());
  EXPECT_TRUE(again.is_closed());
  EXPECT_EQ(again.append(bytes_of("x")).error(), PeloxError::closed());
}

TEST_F(ManagerTest, MemoryHeapPreallocationIsCapped) {
  pelox_ = Pelox::create();
  PeloxFileConfig c;
  c.heap_initial_capacity = 1ull << 30;
  PeloxFile f = must_open(rt_, pelox_, "app/big", c);
  {
    std::lock_guard lk(inner(f)->mu);
    EXPECT_EQ(inner(f)->state.segment.ensure_mut().capacity(), kMaxHeapPreallocation);
  }
  PeloxFile g = must_open(rt_, pelox_, "app/none", memory());
  std::lock_guard lk(inner(g)->mu);
  EXPECT_EQ(inner(g)->state.segment.ensure_mut().capacity(), 0u);
}

TEST_F(ManagerTest, ConcurrentOpensOfANewPersistentNameShareOneRecovery) {
  {
    PeloxFile f = reopen();
    append_synced(f, 5);
  }
  pelox_ = Pelox::create({.persistent_dir = dir_.path()});
  constexpr int kOpeners = 8;
  std::vector<std::optional<PeloxFile>> got(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] { got[i] = must_open(rt_, pelox_, kName, persistent()); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kOpeners; ++i) {
    ASSERT_TRUE(got[i]);
    EXPECT_TRUE(*got[i] == *got[0]);
  }
  EXPECT_EQ(got[0]->len(), 5u);
  EXPECT_EQ(got[0]->append(seq_payload(5)), 5u);
  EXPECT_EQ(pelox_->file_count(), 1u);
}

}  // namespace
}  // namespace zav::pelox
