// kill -9 in the middle of appends (with "groups", mostly inside one large
// batch's writes): a child process (this test binary run again, see
// PeloxCrashChild) appends batches and syncs in a loop and, after each
// successful sync, reports the last synced seq on a pipe. The parent kills
// it at a seeded random moment, reopens the log and finds every reported
// record, byte for byte, then lets the next child go on from there.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "base/byte_io.h"
#include "disk_test_util.h"


namespace zav::pelox {
namespace {

using namespace testing;

constexpr const char* kChildEnv = "ZAV_PELOX_CRASH_CHILD";
constexpr int kReportFd = 3;
constexpr char kSynced = 'S';
constexpr char kCutAttempt = 'C';

FsyncPolicy policy_named(const std::string& name) {
  if (name == "every1") return FsyncPolicy::every_n(1);
  if (name == "interval") return FsyncPolicy::every(base::Duration::from_millis(50));
  return FsyncPolicy::never();
}

void report(char tag, uint64_t value) {
  uint8_t msg[9];
  msg[0] = static_cast<uint8_t>(tag);
  base::store_le(msg + 1, value);
  if (::write(kReportFd, msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) std::_Exit(3);
}

// The child's side. Runs only when started by the parent below; otherwise
// it has nothing to do.
TEST(PeloxCrashChild, AppendAndSyncUntilKilled) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of the kill -9 test";
  std::istringstream in(env);
  std::string dir, policy;
  uint64_t seed = 0;
  in >> dir >> policy >> seed;
  std::mt19937_64 rng(seed);
  auto rt = make_runtime(2);
  auto pelox = Pelox::create({.persistent_dir = dir});
  PeloxFile f = must_open(rt, pelox, "crash/log", persistent(policy_named(policy)));
  // Bounded: the parent kills it long before this ends.
  for (int round = 0; round < 200'000; ++round) {
    const uint64_t first = f.next_seq();
    // "groups" writes batches large enough that the kill mostly lands inside
    // one batch's writes, which recovery must cut back to whole records.
    const size_t n = policy == "groups" ? 32 + rng() % 225 : 1 + rng() % 8;
    if (n == 1) {
      ASSERT_EQ(f.append(seq_payload(first, 5000)), first);
    } else {
      std::vector<base::Bytes> batch;
      for (size_t i = 0; i < n; ++i) batch.push_back(base::Bytes(seq_payload(first + i, 5000)));
      ASSERT_EQ(f.append_batch(batch).value(), std::optional<uint64_t>(first));
    }
    if (policy == "compact" && rng() % 16 == 0 && f.len() > 4) {
      const size_t k = 1 + rng() % (f.len() / 2);
      report(kCutAttempt, f.read_range(0, ~uint64_t{0}).at(k).seq());
      ASSERT_TRUE(detail::drop_oldest(*inner(f), k));
    }
    auto synced = rt::block_on(rt, f.sync());
    ASSERT_TRUE(synced && *synced);
    report(kSynced, f.next_seq() - 1);
  }
}

struct Reports {
  std::vector<uint64_t> synced;
  uint64_t cut = 0;  // the highest first-kept seq of any compaction attempt
};

class CrashTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Starts a child on `dir`, kills it `kill_after_ms` after its first
  // report, and returns what it reported.
  Reports run_child(const fs::path& dir, uint64_t seed, int kill_after_ms) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], kReportFd);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const pid_t pid = spawn_test_child(
        "PeloxCrashChild.AppendAndSyncUntilKilled",
        std::string(kChildEnv) + "=" + dir.string() + " " + GetParam() + " " + std::to_string(seed), &fa);
    EXPECT_GT(pid, 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);

    Reports out;
    std::vector<uint8_t> buf;
    auto take = [&](int timeout_ms) {
      pollfd pfd{p[0], POLLIN, 0};
      if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
      uint8_t chunk[4096];
      const ssize_t n = ::read(p[0], chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.insert(buf.end(), chunk, chunk + n);
      return true;
    };
    // Wait (bounded) for the child to get going, then let it run a while.
    for (int i = 0; i < 300 && buf.empty(); ++i) take(100);
    EXPECT_FALSE(buf.empty()) << "the child never reported";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_after_ms);
    while (std::chrono::steady_clock::now() < deadline) take(1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
    while (take(0)) {
    }
    ::close(p[0]);
    for (size_t i = 0; i + 9 <= buf.size(); i += 9) {
      const uint64_t v = base::load_le<uint64_t>(buf.data() + i + 1);
      if (buf[i] == kSynced) out.synced.push_back(v);
      if (buf[i] == kCutAttempt) out.cut = std::max(out.cut, v);
    }
    return out;
  }
};

TEST_P(CrashTest, EverySyncedRecordSurvivesKill9) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TempDir dir;
  auto rt = make_runtime(2);
  uint64_t cut = 0;
  for (int round = 0; round < 5; ++round) {
    const Reports r = run_child(dir.path(), rng(), 20 + static_cast<int>(rng() % 150));
    cut = std::max(cut, r.cut);
    std::vector<std::vector<PeloxEvent>> opens;
    for (int i = 0; i < 2; ++i) {
      auto pelox = Pelox::create({.persistent_dir = dir.path()});
      PeloxFile f = must_open(rt, pelox, "crash/log", persistent());
      opens.push_back(f.read_range(0, ~uint64_t{0}));
    }
    const auto& got = opens[0];
    ASSERT_FALSE(got.empty());
    // A gapless run of records, each the one its seq says; with
    // compaction it starts at some earlier cut.
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].seq(), got[0].seq() + i) << "round " << round;
      ASSERT_EQ(got[i].payload.to_vec(), seq_payload(got[i].seq(), 5000)) << "seq " << got[i].seq();
    }
    EXPECT_LE(got[0].seq(), cut);
    for (uint64_t s : r.synced) {
      if (s < cut) continue;
      EXPECT_GE(got.back().seq(), s) << "synced seq " << s << " lost in round " << round;
    }
    // The second open finds the same log.
    ASSERT_EQ(opens[1].size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(opens[1][i].seq(), got[i].seq());
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, CrashTest, ::testing::Values("never", "every1", "interval", "compact", "groups"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zav::pelox
