// The billing log over real files: the line format, duplicates, invalid
// lines, owner-only migration, torn records, a handle left on a migrated
// file, and refused paths.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine_fixture.h"
#include "payments/billing/billing_log.h"
#include "payments/store/lock_guard.h"

namespace zav::payments {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class BillingLogTest : public ::testing::Test {
 protected:
  zav::testing::TempDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = zav::testing::small_runtime("billing", 2);
  fs::path path_ = dir_ / "logs" / "billing.log";

  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(60), std::move(t));
  }
  static rt::Task<base::Result<void, BillingError>> append_task(std::shared_ptr<BillingLog> log, BillingEvent e) {
    co_return co_await log->append(e);
  }
  static rt::Task<base::Result<std::vector<BillingEvent>, BillingError>> read_task(std::shared_ptr<BillingLog> log) {
    co_return co_await log->read_all();
  }
  BillingEvent event(std::string quote) {
    BillingEvent e = billing_event(keypair(2).entity_id(), keypair(1).entity_id(), std::move(quote));
    e.transaction = "T";
    EXPECT_TRUE(sign(e, keypair(1)));
    return e;
  }
  std::string line(const BillingEvent& e) { return *canonical_bytes(e) + "\n"; }
  uint32_t mode() {
    struct ::stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(BillingLogTest, AppendsCanonicalLinesAndReadsEachEventOnce) {
  auto log = std::make_shared<BillingLog>(path_);
  EXPECT_TRUE(run(read_task(log))->empty());
  EXPECT_FALSE(fs::exists(path_)) << "reading creates nothing";
  auto rx = log->subscribe();
  const BillingEvent a = event("qa"), b = event("qb");
  const mode_t old = ::umask(022);
  ASSERT_TRUE(run(append_task(log, a)));
  ::umask(old);
  ASSERT_TRUE(run(append_task(log, b)));
  ASSERT_TRUE(run(append_task(log, a)));
  EXPECT_EQ(mode(), 0600u);
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "billing.log.lock"));
  EXPECT_EQ(read_file(path_), line(a) + line(b) + line(a));
  EXPECT_TRUE(BillingEvent::from_json_bytes(*canonical_bytes(a)));
  auto all = run(read_task(log));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<BillingEvent>{a, b}));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);
}

TEST_F(BillingLogTest, ReaderTable) {
  auto log = std::make_shared<BillingLog>(path_);
  const std::string a = line(event("qa")), b = line(event("qb"));
  struct Case {
    std::string text;
    size_t events;
    uint64_t bad_line;  // 0: reads
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"\n\n\n", 0, 0},
      {a + b.substr(0, b.size() - 1), 2, 0},
      {a + "\n" + b, 2, 0},
      {a.substr(0, a.size() - 1) + "\r\n", 1, 0},
      {a + " \n" + b, 0, 2},
      {a + a + "{}\n" + b + b, 0, 3},
  };
  fs::create_directories(path_.parent_path());
  for (const Case& c : cases) {
    write_file(path_, c.text);
    auto r = run(read_task(log));
    if (c.bad_line == 0) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->size(), c.events);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, BillingErrorKind::InvalidRecord);
      EXPECT_EQ(r.error().line, c.bad_line);
      EXPECT_EQ(r.error().to_string().rfind("billing log at " + path_.string() + " holds an invalid record (line " +
                                                std::to_string(c.bad_line) + "): ",
                                            0),
                0u);
    }
  }
}

TEST_F(BillingLogTest, TornLastRecordIsSealedBeforeTheNextAppend) {
  const BillingEvent a = event("qa"), b = event("qb");
  fs::create_directories(path_.parent_path());
  const std::string torn = line(a).substr(0, 40);
  write_file(path_, line(a) + torn);
  ::chmod(path_.c_str(), 0600);
  auto log = std::make_shared<BillingLog>(path_);
  ASSERT_TRUE(run(append_task(log, b)));
  EXPECT_EQ(read_file(path_), line(a) + torn + "\n" + line(b));
  // The torn line stays as evidence; the new record is a line of its own.
  auto r = run(read_task(log));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 2u);
}

TEST_F(BillingLogTest, MigratesWideFilesToOwnerOnly) {
  const BillingEvent a = event("qa"), b = event("qb");
  for (uint32_t wide : {0644u, 0700u}) {
    SCOPED_TRACE(wide);
    fs::create_directories(path_.parent_path());
    write_file(path_, line(a));
    ::chmod(path_.c_str(), wide);
    auto log = std::make_shared<BillingLog>(path_);
    ASSERT_TRUE(run(append_task(log, b)));
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(read_file(path_), line(a) + line(b));
    fs::remove(path_);
  }
}

TEST_F(BillingLogTest, HandleOnAMigratedFileIsReopened) {
  const BillingEvent a = event("qa"), b = event("qb"), c = event("qc");
  auto first = std::make_shared<BillingLog>(path_);
  ASSERT_TRUE(run(append_task(first, a)));  // keeps its handle
  // Another process widened the file's bits; a second log migrates it.
  ::chmod(path_.c_str(), 0644);
  auto second = std::make_shared<BillingLog>(path_);
  ASSERT_TRUE(run(append_task(second, b)));
  // The first log's handle names the old, unlinked file: it must reopen.
  ASSERT_TRUE(run(append_task(first, c)));
  EXPECT_EQ(read_file(path_), line(a) + line(b) + line(c));
}

TEST_F(BillingLogTest, AppendWaitsForTheStoreLock) {
  auto log = std::make_shared<BillingLog>(path_);
  const BillingEvent a = event("qa"), b = event("qb");
  ASSERT_TRUE(run(append_task(log, a)));
  auto held = LockGuard::try_acquire_now(path_);
  ASSERT_TRUE(held && *held);
  auto waiting = rt::spawn(rt_, append_task(log, b));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(read_file(path_), line(a)) << "nothing is written while the lock is held elsewhere";
  held->reset();
  auto done = zav::testing::run_within(rt_, base::Duration::from_secs(30), waiting.join());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(read_file(path_), line(a) + line(b));
}

TEST_F(BillingLogTest, RefusesLinksAndPipes) {
  fs::create_directories(path_.parent_path());
  write_file(dir_ / "target", "");
  fs::create_symlink(dir_ / "target", path_);
  auto log = std::make_shared<BillingLog>(path_);
  auto r = run(append_task(log, event("qa")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BillingErrorKind::Io);
  EXPECT_NE(r.error().message.find("os error 40"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(read_file(dir_ / "target"), "");
  fs::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto fifo = run(append_task(log, event("qa")));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().to_string(), "billing log I/O error at " + path_.string() + ": " + path_.string() +
                                          " is not a regular file; refusing to append bearer-adjacent records through it");
}

}  // namespace
}  // namespace zav::payments
