#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "base/hex.h"
#include "zura/org/revocation.h"

namespace zav::zura::org {
namespace {

namespace fs = std::filesystem;
using K = OrgRevocationErrorKind;

std::string hex_of(uint8_t fill, size_t n = 32) { return base::hex::encode(std::vector<uint8_t>(n, fill)); }
OrgId org_of(uint8_t fill) {
  OrgId o;
  o.bytes.fill(fill);
  return o;
}
EntityId member_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return EntityId(b);
}
std::string floor_json(uint8_t org, uint8_t member, uint32_t floor) {
  return "{\"org\":\"" + hex_of(org) + "\",\"member\":\"" + hex_of(member) + "\",\"floor\":" + std::to_string(floor) +
         "}";
}

class RevocationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("zav-revocation-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path state() const { return dir_ / "revocation-state.json"; }
  void write(const std::string& text, const fs::path& p = {}) const {
    std::ofstream(p.empty() ? state() : p, std::ios::trunc) << text;
  }
  void write_floors(std::initializer_list<std::string> floors) const {
    std::string s = "{\"version\":1,\"floors\":[";
    bool first = true;
    for (const auto& f : floors) {
      if (!first) s += ",";
      s += f;
      first = false;
    }
    write(s + "]}");
  }
  fs::path dir_;
};

TEST_F(RevocationStoreTest, MissingFileIsRefusedAndLeavesTheLock) {
  auto r = OrgRevocationStore::open_existing(state());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::StateMissing);
  EXPECT_EQ(r.error().message, "revocation state file missing at " + state().string() +
                                   "; refusing to start with implicitly empty floors \u2014 run `zav node adopt` to "
                                   "provision");
  struct stat st {};
  ASSERT_EQ(::stat((state().string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RevocationStoreTest, ParsesFloorsAndRefusesBadFiles) {
  write_floors({});
  auto empty = OrgRevocationStore::open_existing(state());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ((*empty)->snapshot()->floor_for(org_of(1), member_of(2)), 0u);

  write("[1, [[\"" + hex_of(0xAB) + "\", \"" + hex_of(0xCD) + "\", 0], " + floor_json(0xAB, 0xCD, 5) + "]]  \n");
  auto arrays = OrgRevocationStore::open_existing(state());
  ASSERT_TRUE(arrays) << arrays.error().message;
  EXPECT_EQ((*arrays)->snapshot()->floor_for(org_of(0xAB), member_of(0xCD)), 5u);
  arrays->reset();
  empty->reset();

  const std::string corrupt_prefix = "revocation state file at " + state().string() + " is corrupt (";
  struct Row {
    std::string text;
    K kind;
    std::string needle;
  };
  const Row rows[] = {
      {"{\"version\":2,\"floors\":[" + floor_json(1, 2, 3) + "]}", K::UnsupportedVersion,
       "revocation state file at " + state().string() + " has unsupported version 2 (this build supports 1)"},
      {"{\"version\":1,\"floors\":[],\"extra\":1}", K::StateCorrupt, corrupt_prefix},
      {"{\"version\":1}", K::StateCorrupt, corrupt_prefix},
      {"{\"version\":1,\"version\":1,\"floors\":[]}", K::StateCorrupt, corrupt_prefix},
      {"{\"version\":1,\"floors\":[{\"org\":\"" + hex_of(1) + "\",\"member\":\"" + hex_of(2) + "\",\"floor\":-1}]}",
       K::StateCorrupt, corrupt_prefix},
      {"{\"version\":1,\"floors\":[{\"org\":\"" + hex_of(1) + "\",\"member\":\"" + hex_of(2) + "\",\"floor\":1.5}]}",
       K::StateCorrupt, corrupt_prefix},
      {"{\"version\":1,\"floors\":[]} x", K::StateCorrupt, corrupt_prefix},
      {"{\"version\":1,\"floors\":[{\"org\":\"" + hex_of(1, 31) + "\",\"member\":\"" + hex_of(2) + "\",\"floor\":1}]}",
       K::StateCorrupt, "org_id must be 32 bytes"},
      {"{\"version\":1,\"floors\":[{\"org\":\"" + hex_of(1) + "\",\"member\":\"" + hex_of(2, 33) + "\",\"floor\":1}]}",
       K::StateCorrupt, "entity_id must be 32 bytes"},
      {"{\"version\":1,\"floors\":[" + floor_json(1, 2, 5) + "," + floor_json(1, 2, 5) + "]}", K::StateCorrupt,
       corrupt_prefix + "duplicate (org, member) floor entry); refusing to start against silently weaker floors"},
  };
  for (const auto& row : rows) {
    write(row.text);
    auto r = OrgRevocationStore::open_existing(state());
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().kind, row.kind) << row.text;
    EXPECT_NE(r.error().message.find(row.needle), std::string::npos) << r.error().message;
  }
}

TEST_F(RevocationStoreTest, RefusesUnsafeBackingFiles) {
  const std::string io = "revocation state I/O at " + state().string() + ": ";
  auto expect = [&](const fs::path& p, const std::string& message) {
    auto r = OrgRevocationStore::open_existing(p);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().kind, K::StateIo);
    EXPECT_EQ(r.error().message, message);
  };
  const std::string pre = io + "refusing non-regular backing path (symlink/FIFO/other): ";
  write("{\"version\":1,\"floors\":[]}", dir_ / "real.json");
  fs::create_symlink(dir_ / "real.json", state());
  expect(state(), pre + "refusing symlink: authority files must be regular files");
  fs::remove(state());
  ASSERT_EQ(::mkfifo(state().c_str(), 0600), 0);
  expect(state(), pre + "refusing non-regular file: authority files must be regular files");
  fs::remove(state());
  fs::create_directory(state());
  expect(state(), pre + "refusing non-regular file: authority files must be regular files");
  fs::remove(state());

  write_floors({});
  const fs::path lock = state().string() + ".lock";
  fs::create_symlink(dir_ / "elsewhere", lock);
  expect(state(), io + "state lock: " + std::system_category().message(ELOOP));
  fs::remove(lock);
  write("", lock);
  fs::create_hard_link(lock, dir_ / "alias.lock");
  expect(state(), io + "state lock: refusing .lock sidecar with 2 hard links (expected 1) \u2014 a hard-linked "
                       "sidecar would alias two backing paths");
  fs::remove(dir_ / "alias.lock");
  EXPECT_TRUE(OrgRevocationStore::open_existing(state()));

  auto dots = OrgRevocationStore::open_existing(dir_ / "..");
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message,
            "revocation state I/O at " + (dir_ / "..").string() + ": backing path has no final component");
  auto no_parent = OrgRevocationStore::open_existing(dir_ / "missing" / "revocation-state.json");
  ASSERT_FALSE(no_parent);
  EXPECT_NE(no_parent.error().message.find(": cannot canonicalize parent directory: "), std::string::npos);
}

TEST_F(RevocationStoreTest, OpensShareOneCoreAndFloorsOnlyRise) {
  write_floors({floor_json(1, 2, 3), floor_json(1, 9, 4)});
  auto first = std::move(*OrgRevocationStore::open_existing(state()));
  std::vector<RaisedFloors> calls;
  auto sub = first->subscribe_floors_raised([&](const RaisedFloors& l) { calls.push_back(l); });
  const auto gen0 = first->versioned_snapshot()->first;

  write_floors({floor_json(3, 1, 1), floor_json(1, 2, 7), floor_json(1, 9, 2)});
  auto second = std::move(*OrgRevocationStore::open_existing(state()));
  EXPECT_TRUE(second->same_core(*first));
  EXPECT_EQ(first->versioned_snapshot()->first, gen0 + 1);
  ASSERT_EQ(calls.size(), 1u);
  const RaisedFloors want = {{org_of(1), member_of(2), 7}, {org_of(3), member_of(1), 1}};
  EXPECT_EQ(calls[0], want);
  // The lowered floor in the file does not lower the live one.
  EXPECT_EQ(first->snapshot()->floor_for(org_of(1), member_of(9)), 4u);

  write_floors({});
  auto third = std::move(*OrgRevocationStore::open_existing(state()));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(first->versioned_snapshot()->first, gen0 + 2);
  EXPECT_EQ(third->snapshot()->floor_for(org_of(1), member_of(2)), 7u);

  // Once every handle is gone the file is read afresh.
  sub = RaiseSubscription{};
  first.reset();
  second.reset();
  third.reset();
  auto fresh = std::move(*OrgRevocationStore::open_existing(state()));
  EXPECT_EQ(fresh->snapshot()->floor_for(org_of(1), member_of(2)), 0u);
  EXPECT_EQ(fresh->versioned_snapshot()->first, 0u);
}

TEST_F(RevocationStoreTest, RecreatedSidecarIsRefusedWhileTheCoreLives) {
  write_floors({});
  auto store = std::move(*OrgRevocationStore::open_existing(state()));
  const fs::path lock = state().string() + ".lock";
  // Made beside the old one, so that it cannot reuse its inode.
  write("", dir_ / "new.lock");
  fs::rename(dir_ / "new.lock", lock);
  auto r = OrgRevocationStore::open_existing(state());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::SidecarIdentityMismatch);
  EXPECT_NE(r.error().message.find("revocation store path " + state().string() + " is bound to a different"),
            std::string::npos);
  store.reset();
  EXPECT_TRUE(OrgRevocationStore::open_existing(state()));
}

TEST_F(RevocationStoreTest, PoisonedStoreRecoversOnALockedReread) {
  write_floors({floor_json(1, 2, 3)});
  auto store = std::move(*OrgRevocationStore::open_existing(state()));
  std::vector<RaisedFloors> calls;
  auto sub = store->subscribe_floors_raised([&](const RaisedFloors& l) { calls.push_back(l); });
  struct stat st {};
  ASSERT_EQ(::stat((state().string() + ".lock").c_str(), &st), 0);
  const BackingId id{BackingDevIno{static_cast<int32_t>(st.st_dev), st.st_ino}};
  record_poisoned(id, state());
  EXPECT_TRUE(store->is_poisoned());
  // Reached by identity alone, through another path text.
  EXPECT_TRUE(is_poisoned(id, dir_ / "other"));
  write_floors({floor_json(1, 2, 4)});
  ASSERT_TRUE(OrgRevocationStore::open_existing(state()));
  EXPECT_FALSE(store->is_poisoned());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (RaisedFloors{{org_of(1), member_of(2), 4}}));
  EXPECT_TRUE(calls[1].empty());
  EXPECT_EQ(revocation_poisoned(state()).message,
            "revocation store path " + state().string() +
                " is poisoned after a durability-uncertain write; recovery requires a locked reread republished "
                "through the shared store plus a successful parent-directory fsync (restarting the process is one "
                "route, not the requirement)");

  // A path that cannot be canonicalised is keyed by its text.
  const fs::path ghost = dir_ / "never" / "there.json";
  EXPECT_EQ(poison_path_key(ghost), ghost);
  record_poisoned(BackingId{ghost}, ghost);
  EXPECT_TRUE(is_poisoned(BackingId{dir_}, ghost));
  clear_poisoned(BackingId{dir_}, ghost);
  EXPECT_FALSE(is_poisoned(BackingId{ghost}, ghost));
  clear_poisoned(BackingId{ghost}, ghost);  // never recorded any more: no change, no failure
}

// A writer (as the adoption tool is) replaces the file by rename under the
// side file's lock; killed at any point, the file left behind opens with
// every floor it had confirmed.
TEST_F(RevocationStoreTest, FloorsSurviveAWriterKilledMidSave) {
  write_floors({floor_json(1, 2, 1)});
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const std::string path = state().string(), tmp = path + ".tmp", lock = path + ".lock";
  const std::string head = "{\"version\":1,\"floors\":[{\"org\":\"" + hex_of(1) + "\",\"member\":\"" + hex_of(2) +
                           "\",\"floor\":";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(progress[0]);
    const int lfd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    for (uint32_t floor = 2; floor < 1'000'000; ++floor) {
      char digits[16];
      int n = 0;
      for (uint32_t v = floor; v; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      std::string body = head;
      while (n) body.push_back(digits[--n]);
      body += "}]}";
      ::flock(lfd, LOCK_EX);
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      for (size_t off = 0; off < body.size(); ++off) (void)!::write(fd, body.data() + off, 1);
      ::fsync(fd);
      ::close(fd);
      ::rename(tmp.c_str(), path.c_str());
      ::flock(lfd, LOCK_UN);
      (void)!::write(progress[1], &floor, sizeof floor);
    }
    ::_exit(0);
  }
  ::close(progress[1]);
  uint32_t confirmed = 0;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(::read(progress[0], &confirmed, sizeof confirmed), ssize_t(sizeof confirmed));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(progress[0]);
  auto store = OrgRevocationStore::open_existing(state());
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_GE((*store)->snapshot()->floor_for(org_of(1), member_of(2)), confirmed);
}

TEST(RaiseSubscriptionTest, DropWaitsForARunningCallbackAndNeverCallsAgain) {
  char tmpl[] = "/tmp/zav-raise-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = fs::canonical(tmpl), state = dir / "revocation-state.json";
  auto put = [&](uint32_t floor) {
    std::ofstream(state, std::ios::trunc) << "{\"version\":1,\"floors\":[" << floor_json(1, 2, floor) << "]}";
  };
  put(1);
  auto store = std::move(*OrgRevocationStore::open_existing(state));

  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  auto sub = store->subscribe_floors_raised([&](const RaisedFloors&) {
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      release_f.wait();
      finished = true;
    }
  });
  put(2);
  std::thread publisher([&] { (void)OrgRevocationStore::open_existing(state); });
  entered.get_future().wait();
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    sub = RaiseSubscription{};
    EXPECT_TRUE(finished.load());
    dropped = true;
  });
  release.set_value();
  dropper.join();
  publisher.join();
  EXPECT_TRUE(dropped.load());
  put(3);
  ASSERT_TRUE(OrgRevocationStore::open_existing(state));
  EXPECT_EQ(calls.load(), 1);

  // Dropping from inside its own callback returns at once.
  std::optional<RaiseSubscription> self;
  int self_calls = 0;
  self = store->subscribe_floors_raised([&](const RaisedFloors&) {
    ++self_calls;
    self.reset();
  });
  auto other = store->subscribe_floors_raised([](const RaisedFloors&) {});
  EXPECT_EQ(other.id(), self->id() + 1);
  put(4);
  ASSERT_TRUE(OrgRevocationStore::open_existing(state));
  put(5);
  ASSERT_TRUE(OrgRevocationStore::open_existing(state));
  EXPECT_EQ(self_calls, 1);
  fs::remove_all(dir);
}
}  // namespace
}  // namespace zav::zura::org
