#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "base/file_lock.h"
#include "base/fs.h"

namespace zav::base {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test under the system temp dir, removed afterwards.
class Fs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zav-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    ::umask(saved_umask);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path at(std::string_view name) const { return dir / name; }

  void write(const fs::path& p, std::string_view text, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static uint32_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // Sets the umask for the rest of the test; TearDown restores it.
  void with_umask(mode_t m) { ::umask(m); }

  fs::path dir;
  mode_t saved_umask = [] {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
};

// ----------------------------------------------------------- atomic_replace

TEST_F(Fs, ReplaceWritesOwnerOnlyWhateverTheUmaskAndLeavesNoTemporary) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    with_umask(mask);
    fs::path p = at("state.json");
    ASSERT_TRUE(atomic_replace(p, std::string_view("{\"v\":1}")));
    EXPECT_EQ(slurp(p), "{\"v\":1}");
    EXPECT_EQ(mode_of(p), 0600u) << "umask " << mask;
  }
  write(at("state.json"), "old", 0644);
  ASSERT_TRUE(atomic_replace(at("state.json"), std::string_view("new")));
  EXPECT_EQ(slurp(at("state.json")), "new");
  EXPECT_EQ(mode_of(at("state.json")), 0600u) << "the old file's mode does not carry over";
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

TEST_F(Fs, ReplaceWithUmaskedModeAndNamedTemporary) {
  with_umask(022);
  fs::path tmp = at("engine.tmp.4242");
  write(tmp, "stale leftover");
  ReplaceOptions o;
  o.mode = 0666;
  o.exact_mode = false;
  o.temp_path = tmp;
  ASSERT_TRUE(atomic_replace(at("engine.json"), std::string_view("doc"), o));
  EXPECT_EQ(slurp(at("engine.json")), "doc");
  EXPECT_EQ(mode_of(at("engine.json")), 0644u);
  EXPECT_EQ(names(), std::set<std::string>{"engine.json"});
}

TEST_F(Fs, FailedReplaceKeepsTargetAndRemovesTemporary) {
  // Renaming a file over a folder fails: the temporary must go, the folder stay.
  fs::create_directory(at("target"));
  auto r = atomic_replace(at("target"), std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FsErrorKind::io);
  EXPECT_STREQ(r.error().op, "rename");
  EXPECT_EQ(r.error().path, at("target"));
  EXPECT_EQ(r.error().code, std::errc::is_a_directory);
  EXPECT_EQ(names(), std::set<std::string>{"target"});

  // A missing folder fails at the temporary's creation, naming it.
  auto m = atomic_replace(at("missing/state.json"), std::string_view("x"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, FsErrorKind::not_found);
  EXPECT_STREQ(m.error().op, "create");
  EXPECT_EQ(m.error().path.parent_path(), at("missing"));
  EXPECT_NE(m.error().path, at("missing/state.json"));

  // A temporary name taken by a folder cannot be cleared: the target keeps
  // its content.
  write(at("doc"), "before");
  fs::create_directory(at("doc.tmp"));
  ReplaceOptions o;
  o.temp_path = at("doc.tmp");
  ASSERT_FALSE(atomic_replace(at("doc"), std::string_view("after"), o));
  EXPECT_EQ(slurp(at("doc")), "before");
}

TEST_F(Fs, ConcurrentReplacementsEachLandWhole) {
  fs::path p = at("shared");
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i) {
        if (!atomic_replace(p, std::string_view(body))) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = slurp(p);
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "one writer's bytes only";
  EXPECT_EQ(names(), std::set<std::string>{"shared"});
}

// -------------------------------------------------------- create_owner_only

TEST_F(Fs, CreateOwnerOnlyDispositions) {
  with_umask(0);
  fs::path p = at("log");
  {
    auto f = create_owner_only(p, CreateDisposition::create_new);
    ASSERT_TRUE(f) << f.error().to_string();
    ASSERT_TRUE(f->write_all(std::string_view("one\n")));
  }
  EXPECT_EQ(mode_of(p), 0600u);
  auto again = create_owner_only(p, CreateDisposition::create_new);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists);

  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  {
    auto f = create_owner_only(p, CreateDisposition::append);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(std::string_view("two\n")));
  }
  EXPECT_EQ(slurp(p), "one\ntwo\n");
  EXPECT_EQ(mode_of(p), 0600u) << "an existing file is tightened";

  ASSERT_TRUE(create_owner_only(p, CreateDisposition::truncate));
  EXPECT_EQ(slurp(p), "");

  fs::create_symlink(p, at("link"));
  auto l = create_owner_only(at("link"), CreateDisposition::append);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, FsErrorKind::is_symlink);
}

// -------------------------------------------------------------- create_dirs

TEST_F(Fs, CreateDirsSetsExactModeOnNewFoldersOnly) {
  with_umask(077);
  fs::create_directory(at("keep"));
  ASSERT_EQ(::chmod(at("keep").c_str(), 0755), 0);
  ASSERT_TRUE(create_dirs(at("keep/a/b/c"), 0750));
  EXPECT_EQ(mode_of(at("keep")), 0755u) << "an existing ancestor is untouched";
  for (const char* d : {"keep/a", "keep/a/b", "keep/a/b/c"}) EXPECT_EQ(mode_of(at(d)), 0750u) << d;

  ASSERT_TRUE(create_dirs(at("keep/a/b/c"))) << "existing path is fine";
  ASSERT_TRUE(create_dirs(at("x/y/"))) << "a trailing separator is fine";
  EXPECT_EQ(mode_of(at("x/y")), 0700u);

  write(at("file"), "");
  auto r = create_dirs(at("file/sub"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::not_a_directory);
  EXPECT_EQ(r.error().path, at("file"));
}

// ------------------------------------------------------------ open_nofollow

TEST_F(Fs, OpenNofollowRefusals) {
  write(at("plain"), "hello", 0644);
  write(at("secret"), "key", 0600);
  fs::create_symlink(at("plain"), at("link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  fs::create_directory(at("folder"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(dir, at("dirlink"));

  struct Case {
    const char* name;
    OpenPolicy policy;
    std::optional<FsErrorKind> want;  // nullopt: opens
  };
  const Case cases[] = {
      {"plain", {}, std::nullopt},
      {"dirlink/plain", {}, std::nullopt},  // links before the final component are followed
      {"link", {}, FsErrorKind::is_symlink},
      {"dangling", {}, FsErrorKind::is_symlink},
      {"folder", {}, FsErrorKind::not_regular_file},
      {"fifo", {}, FsErrorKind::not_regular_file},  // and the open does not wait for a writer
      {"missing", {}, FsErrorKind::not_found},
      {"plain", {.require_private = true}, FsErrorKind::too_permissive},
      {"secret", {.require_owner = true, .require_private = true}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = open_nofollow(at(c.name), c.policy);
    if (!c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->stat.type, FileType::regular);
      EXPECT_EQ(r->stat.uid, ::geteuid());
      EXPECT_EQ(r->stat.nlink, 1u);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name << ": " << r.error().to_string();
    }
  }
  auto perm = open_nofollow(at("plain"), {.require_private = true});
  EXPECT_EQ(perm.error().to_string(), "too permissive mode: " + at("plain").string() + " (mode 0644)");
}

TEST_F(Fs, OpenNofollowRefusesAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  write(at("foreign"), "x", 0600);
  ASSERT_EQ(::chown(at("foreign").c_str(), 12345, 12345), 0);
  EXPECT_TRUE(open_nofollow(at("foreign"))) << "ownership is checked only when asked";
  auto r = open_nofollow(at("foreign"), {.require_owner = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FsErrorKind::wrong_owner);
  EXPECT_EQ(r.error().detail, "owned by uid 12345, expected 0");
}

// ---------------------------------------------------------------- read_file

TEST_F(Fs, ReadFileHonoursTheCap) {
  write(at("ten"), "0123456789");
  write(at("empty"), "");
  EXPECT_EQ(read_file(at("ten"), 10).value(), "0123456789");
  EXPECT_EQ(read_file(at("empty"), 0).value(), "");
  auto big = read_file(at("ten"), 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, FsErrorKind::too_large);

  // A file whose size fstat does not know is still cut off while reading.
  auto proc = read_file("/proc/self/status", 16);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().kind, FsErrorKind::too_large);
  EXPECT_TRUE(read_file("/proc/self/status", 1 << 20));

  EXPECT_EQ(read_file(at("missing"), 10).error().kind, FsErrorKind::not_found);

  fs::create_symlink(at("ten"), at("link"));
  EXPECT_EQ(read_file(at("link"), 10).value(), "0123456789") << "plain reads follow links";
  EXPECT_EQ(read_file_nofollow(at("link"), 10).error().kind, FsErrorKind::is_symlink);
  EXPECT_EQ(read_file_nofollow(at("ten"), 10).value(), "0123456789");
  EXPECT_EQ(read_file_nofollow(at("ten"), 10, {.require_private = true}).error().kind,
            FsErrorKind::too_permissive);
}

TEST(FsError, Texts) {
  FsError io = FsError::from_errno("rename", "/d/f", EACCES);
  EXPECT_EQ(io.kind, FsErrorKind::io);
  EXPECT_EQ(io.to_string(), "rename /d/f: Permission denied");
  EXPECT_EQ(FsError::from_errno("open", "/d/f", ENOENT).kind, FsErrorKind::not_found);
  struct Case {
    FsErrorKind kind;
    const char* text;
  };
  for (Case c : {Case{FsErrorKind::is_symlink, "is a symlink: /d/f"},
                 Case{FsErrorKind::not_regular_file, "not a regular file: /d/f"},
                 Case{FsErrorKind::wrong_owner, "wrong owner: /d/f"},
                 Case{FsErrorKind::too_permissive, "too permissive mode: /d/f"},
                 Case{FsErrorKind::too_large, "file too large: /d/f"}}) {
    FsError e;
    e.kind = c.kind;
    e.path = "/d/f";
    EXPECT_EQ(e.to_string(), c.text);
  }
}

// ----------------------------------------------------------------- FileLock

// In a forked child: 0 if a non-blocking flock of `lock_path` succeeds,
// 1 if it would block, 2 on any other failure. Only system calls after fork.
int child_try_lock(const char* lock_path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(lock_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::_exit(0);
    ::_exit(errno == EWOULDBLOCK ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(Fs, LockSideFileName) {
  EXPECT_EQ(FileLock::lock_path_for("a/spend.json"), fs::path("a/spend.json.lock"));
  EXPECT_EQ(FileLock::lock_path_for("engine"), fs::path("engine.lock"));
  auto lock = FileLock::acquire(at("data.json"));
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_EQ(lock->lock_path(), at("data.json.lock"));
  EXPECT_EQ(names(), std::set<std::string>{"data.json.lock"}) << "the data file is not touched";
  EXPECT_EQ(lock->stat()->type, FileType::regular);
}

TEST_F(Fs, LockExcludesOtherThreadsAndProcesses) {
  fs::path data = at("state");
  std::string lock_path = FileLock::lock_path_for(data).string();
  std::optional<FileLock> held;
  {
    auto first = FileLock::acquire(data);
    ASSERT_TRUE(first);
    held.emplace(std::move(*first));
  }
  EXPECT_EQ(child_try_lock(lock_path.c_str()), 1) << "another process is kept out";

  std::optional<bool> got_try, got_timed;
  std::thread([&] {
    auto t = FileLock::try_acquire(data);
    got_try = t && t->has_value();
    auto d = FileLock::try_acquire_for(data, Duration::from_millis(20));
    got_timed = d && d->has_value();
  }).join();
  EXPECT_EQ(got_try, false) << "a second open in this process is kept out too";
  EXPECT_EQ(got_timed, false);

  // A blocked acquirer gets the lock only after the holder lets go.
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::thread waiter([&] {
    auto l = FileLock::acquire(data);
    if (l) saw_release = released.load();
  });
  std::this_thread::yield();
  released = true;
  held.reset();
  waiter.join();
  EXPECT_TRUE(saw_release.load());

  EXPECT_EQ(child_try_lock(lock_path.c_str()), 0) << "free again once every holder is gone";
}

TEST_F(Fs, TimedLockSucceedsWhenReleasedWhileWaiting) {
  fs::path data = at("state");
  auto held = FileLock::acquire(data);
  ASSERT_TRUE(held);
  std::optional<bool> got;
  std::thread waiter([&] {
    auto r = FileLock::try_acquire_for(data, Duration::from_secs(60));
    got = r && r->has_value();
  });
  { FileLock drop = std::move(*held); }
  waiter.join();
  EXPECT_EQ(got, true);
}

TEST_F(Fs, LockRefusesALinkedOrOddSideFile) {
  fs::create_symlink(at("elsewhere"), at("a.lock"));
  auto l = FileLock::acquire(at("a"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, FsErrorKind::is_symlink);
  EXPECT_FALSE(fs::exists(at("elsewhere"))) << "nothing created through the link";

  fs::create_directory(at("b.lock"));
  auto d = FileLock::try_acquire(at("b"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, FsErrorKind::io) << "a folder cannot be opened for writing";

  ASSERT_EQ(::mkfifo(at("c.lock").c_str(), 0600), 0);
  auto f = FileLock::try_acquire(at("c"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, FsErrorKind::not_regular_file) << "and a FIFO does not hang the open";
}

}  // namespace
}  // namespace zav::base
