// The pin store and its watcher on real files: the text byte for byte, the
// reader's verdicts, the operations, saves that ignore a planted temporary
// file, two processes approving at once under a third one's watcher, and
// the watcher's reaction to deletion, corruption and unrelated writes.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>
#include <set>

#include "sdk/trust/pin_store.h"
#include "sdk/trust/pin_watcher.h"
#include "sdk/trust/trust_file.h"
#include "support/run.h"
#include "trust_util.h"

namespace zav::sdk::trust {
namespace {

using sdk::testing::mode_of;
using sdk::testing::read_text;
using sdk::testing::write_text;
namespace fs = std::filesystem;

constexpr auto kBound = base::Duration::from_secs(60);

CapabilityId cap(std::string_view text) { return *CapabilityId::parse(text); }

class PinTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = zav::testing::small_runtime("pins");
  zav::testing::TempDir dir_;
  fs::path file_ = dir_ / "zav-mesh" / "mcp-pins.json";

  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, kBound, std::move(t));
  }
  base::Result<bool, PinStoreError> approve(const std::string& id) {
    return run(PinStore::mutate<bool>(file_, [id](PinStore& s) { return s.approve(cap(id)); }));
  }
  base::Result<bool, PinStoreError> remove(const std::string& id) {
    return run(PinStore::mutate<bool>(file_, [id](PinStore& s) { return s.remove(cap(id)); }));
  }
  PinStore load() {
    auto s = run(PinStore::load(file_));
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? *s : PinStore{};
  }
};

TEST_F(PinTest, TheFileIsWrittenByteForByte) {
  ASSERT_TRUE(approve("0x1F/search"));
  ASSERT_TRUE(run(PinStore::mutate<PinState>(file_, [](PinStore& s) { return s.request(cap("10/read")); })));
  EXPECT_EQ(read_text(file_),
            "{\n  \"pins\": [\n    {\n      \"cap_id\": \"10/read\",\n      \"state\": \"pending\"\n    },\n"
            "    {\n      \"cap_id\": \"31/search\",\n      \"state\": \"approved\"\n    }\n  ]\n}");
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_TRUE(fs::exists(sidecar_lock_path(file_)));
  EXPECT_FALSE(fs::exists(temp_path_for(file_, pid_temp_extension())));
  EXPECT_EQ((PinStore{file_, {}}).to_text(), "{\n  \"pins\": []\n}");
}

TEST_F(PinTest, ReaderVerdicts) {
  EXPECT_TRUE(load().pins.empty());
  EXPECT_FALSE(fs::exists(file_.parent_path())) << "loading a missing file creates nothing";
  fs::create_directories(file_.parent_path());
  struct Row {
    std::string text;
    std::string verdict;  // "ok" or the corrupt message
  };
  const std::vector<Row> rows = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "ok"},
      {"{\"x\":1,\"pins\":[{\"cap_id\":\"a/b\",\"state\":\"pending\",\"y\":2}]}", "ok"},
      {"{\"pins\":[{\"cap_id\":\"a/b\",\"state\":\"Approved\"}]}", "unknown variant"},
      {"{\"pins\":[{\"state\":\"pending\"}]}", "missing field `cap_id`"},
      {"{\"pins\":[{\"cap_id\":\"a/b\"}]}", "missing field `state`"},
      {"{\"pins\":[],\"pins\":[]}", "duplicate field `pins`"},
      {"{\"pins\":[]} x", "trailing characters"},
  };
  for (const auto& row : rows) {
    write_text(file_, row.text);
    auto s = run(PinStore::load(file_));
    if (row.verdict == "ok") {
      EXPECT_TRUE(s) << row.text << ": " << s.error().to_string();
      continue;
    }
    ASSERT_FALSE(s) << row.text;
    EXPECT_EQ(s.error().kind, PinStoreErrorKind::Corrupt);
    EXPECT_TRUE(s.error().to_string().starts_with("pin store at " + file_.string() + " is corrupt: "));
    EXPECT_NE(s.error().to_string().find(row.verdict), std::string::npos) << s.error().to_string();
  }
  // Keys stay as written: a repeated key keeps its later state, a key that
  // is no capability id survives a save but is never listed, and a hex
  // provider is listed canonically though a lookup by that id misses it.
  write_text(file_, "{\"pins\":[{\"cap_id\":\"a/b\",\"state\":\"approved\"},{\"cap_id\":\"ab\",\"state\":\"approved\"},"
                    "{\"cap_id\":\"0x1F/search\",\"state\":\"approved\"},{\"cap_id\":\"a/b\",\"state\":\"pending\"}]}");
  PinStore s = load();
  EXPECT_EQ(s.pins.size(), 3u);
  EXPECT_EQ(s.state(cap("a/b")), PinState::Pending);
  EXPECT_FALSE(s.is_approved(cap("0x1F/search")));
  const auto approved = s.ids_in(PinState::Approved);
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].to_string(), "31/search");
  EXPECT_EQ(s.list().size(), 2u);
  ASSERT_TRUE(run(PinStore::save(s)));
  EXPECT_NE(read_text(file_).find("\"ab\""), std::string::npos);
}

TEST_F(PinTest, OperationsNeverDowngrade) {
  PinStore s{file_, {}};
  const auto id = cap("7/tool");
  EXPECT_EQ(s.request(id), PinState::Pending);
  EXPECT_EQ(s.request(id), PinState::Pending);
  EXPECT_TRUE(s.approve(id));
  EXPECT_FALSE(s.approve(id));
  EXPECT_EQ(s.request(id), PinState::Approved);
  EXPECT_TRUE(s.is_approved(id));
  EXPECT_TRUE(s.approve(cap("8/new")));
  EXPECT_TRUE(s.remove(id));
  EXPECT_FALSE(s.remove(id));
  EXPECT_EQ(s.state(id), std::nullopt);
}

TEST_F(PinTest, SavesIgnoreAPlantedTemporaryFile) {
  const mode_t old = ::umask(0);
  fs::create_directories(file_.parent_path());
  const fs::path temp = temp_path_for(file_, pid_temp_extension());
  for (auto how : {sdk::testing::Planted::LooseFile, sdk::testing::Planted::Symlink}) {
    fs::remove(temp);
    fs::remove(dir_ / "target");
    sdk::testing::plant(temp, dir_ / "target", how);
    ASSERT_TRUE(approve("1/x"));
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    if (how == sdk::testing::Planted::Symlink) {
      EXPECT_EQ(read_text(dir_ / "target"), "target");
    }
  }
  ::umask(old);
}

// Two processes approve 200 ids each at the same time while a third
// watches: every approval lands, and the watcher sees exactly those ids
// added and nothing removed.
TEST_F(PinTest, TwoProcessesApproveWhileAThirdWatches) {
  fs::create_directories(file_.parent_path());
  const pid_t watcher = sdk::testing::spawn_child("pin_watch", dir_.path());
  bool ready = false;
  for (int i = 0; i < 6000 && !ready; ++i) {  // bounded: at most 60 s
    ready = fs::exists(dir_ / "ready");
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ready);
  const pid_t a = sdk::testing::spawn_child("pin_approve", dir_.path(), "100");
  const pid_t b = sdk::testing::spawn_child("pin_approve", dir_.path(), "200");
  EXPECT_EQ(sdk::testing::wait_child(a), 0);
  EXPECT_EQ(sdk::testing::wait_child(b), 0);
  EXPECT_EQ(sdk::testing::wait_child(watcher), 0);
  EXPECT_EQ(load().ids_in(PinState::Approved).size(), 400u);
  EXPECT_EQ(read_text(dir_ / "watched"), "added=400 removed=0");
}

class PinWatchTest : public PinTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(approve("1/a"));
    ASSERT_TRUE(approve("2/b"));
    auto w = run(PinWatcher::snapshot_and_watch(file_));
    ASSERT_TRUE(w) << w.error().to_string();
    EXPECT_EQ(w->first.size(), 2u);
    watcher_ = std::move(w->second);
  }
  void TearDown() override { watcher_.reset(); }
  std::optional<PinChange> next() { return run(next_task(watcher_.get())); }
  static rt::Task<std::optional<PinChange>> next_task(PinWatcher* w) { co_return co_await w->next(); }
  static std::vector<std::string> names(const std::vector<CapabilityId>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.to_string());
    return out;
  }

  std::unique_ptr<PinWatcher> watcher_;
};

TEST_F(PinWatchTest, ChangesArriveSortedAndEmptyDiffsAreSkipped) {
  ASSERT_TRUE(approve("1/a"));  // already approved: a rewrite and no change
  ASSERT_TRUE(run(PinStore::mutate<PinState>(file_, [](PinStore& s) { return s.request(cap("5/p")); })));
  ASSERT_TRUE(approve("10/x"));
  ASSERT_TRUE(approve("9/y"));
  ASSERT_TRUE(remove("2/b"));
  std::set<std::string> added, removed;
  for (int i = 0; i < 4 && added.size() < 2; ++i) {  // the saves may land in one burst or several
    auto c = next();
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::is_sorted(c->added.begin(), c->added.end(),
                               [](const auto& x, const auto& y) { return x.to_string() < y.to_string(); }));
    for (auto& n : names(c->added)) added.insert(n);
    for (auto& n : names(c->removed)) removed.insert(n);
  }
  EXPECT_EQ(added, (std::set<std::string>{"10/x", "9/y"}));
  EXPECT_EQ(removed, (std::set<std::string>{"2/b"}));
  EXPECT_EQ(diff_approved({}, {cap("9/y"), cap("10/x")}).added[0].to_string(), "10/x") << "bytewise order";
}

TEST_F(PinWatchTest, DeletingTheFileRemovesEveryApproval) {
  fs::remove(file_);
  auto c = next();
  ASSERT_TRUE(c);
  EXPECT_EQ(names(c->removed), (std::vector<std::string>{"1/a", "2/b"}));
  EXPECT_TRUE(c->added.empty());
}

TEST_F(PinWatchTest, ACorruptFileIsSkippedAndTheNextDiffIsAgainstTheLastGoodSet) {
  auto pending = rt::spawn(rt_, next_task(watcher_.get()));
  write_text(file_, "{ not json");
  bool reloaded = false;
  for (int i = 0; i < 10000 && !reloaded; ++i) {  // bounded: at most 10 s
    reloaded = watcher_->reloads() >= 1;
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(reloaded) << "the corrupt file was loaded once";
  write_text(dir_ / "zav-mesh" / "valid.json",
             "{\"pins\":[{\"cap_id\":\"2/b\",\"state\":\"approved\"},{\"cap_id\":\"3/c\",\"state\":\"approved\"}]}");
  fs::rename(dir_ / "zav-mesh" / "valid.json", file_);
  auto c = pending.wait();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(names((*c)->added), std::vector<std::string>{"3/c"});
  EXPECT_EQ(names((*c)->removed), std::vector<std::string>{"1/a"});
}

// Writes to the lock file and to temporary names never wake the watcher:
// a correct watcher is still waiting, with no reload done, when the bound
// below runs out.
TEST_F(PinWatchTest, LockAndTemporaryWritesCauseNoReload) {
  write_text(sidecar_lock_path(file_), "x");
  write_text(temp_path_for(file_, "tmp.999"), "x");
  write_text(dir_ / "zav-mesh" / "other.json", "x");
  fs::create_directories(dir_ / "zav-mesh" / "sub");
  write_text(dir_ / "zav-mesh" / "sub" / "mcp-pins.json", "x");
  auto waited = rt::block_on(rt_, rt::timeout(base::Duration::from_millis(600), next_task(watcher_.get())));
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited) << "next returned without a change to the pin file";
  EXPECT_EQ(watcher_->reloads(), 0u);
  ASSERT_TRUE(approve("4/d"));
  auto c = next();
  ASSERT_TRUE(c);
  EXPECT_EQ(names(c->added), std::vector<std::string>{"4/d"});
}

TEST_F(PinWatchTest, TheWatchEndsWhenItsFolderGoes) {
  fs::remove_all(file_.parent_path());
  // Deleting the file first may yield its change; the folder's removal then
  // ends the stream.
  std::optional<PinChange> c = next();
  if (c) c = next();
  EXPECT_FALSE(c);
}

// One inotify record as the kernel lays it out: the name padded with NULs.
std::string inotify_record(int wd, uint32_t mask, std::string_view name = {}) {
  const size_t padded = name.empty() ? 0 : (name.size() / 16 + 1) * 16;
  inotify_event ev{};
  ev.wd = wd;
  ev.mask = mask;
  ev.len = static_cast<uint32_t>(padded);
  std::string out(sizeof ev + padded, '\0');
  std::memcpy(out.data(), &ev, sizeof ev);
  if (!name.empty()) std::memcpy(out.data() + sizeof ev, name.data(), name.size());
  return out;
}

// An overflow cannot be forced from a test without stalling the watch
// thread, so the decision it leads to is checked on the kernel's layout.
TEST(FolderEventScan, WhatEachReadMeans) {
  constexpr int kDir = 3;
  const std::string pins = inotify_record(kDir, IN_CLOSE_WRITE, "mcp-pins.json");
  const std::string other = inotify_record(kDir, IN_CLOSE_WRITE, "mcp-pins.json.lock");
  const std::string overflow = inotify_record(-1, IN_Q_OVERFLOW);
  const struct {
    const char* what;
    std::string events;
    FolderEvents want;
  } cases[] = {
      {"the pin file changed", pins, {true, false}},
      {"only its lock file", other, {false, false}},
      {"events were lost", overflow, {true, false}},
      {"lost, then the folder removed", overflow + inotify_record(kDir, IN_IGNORED), {true, true}},
      {"folder deleted", inotify_record(kDir, IN_DELETE_SELF), {false, true}},
      {"folder moved", inotify_record(kDir, IN_MOVE_SELF), {false, true}},
      {"another watch's removal", inotify_record(kDir + 1, IN_IGNORED), {false, false}},
      {"nothing after the end counts", inotify_record(kDir, IN_IGNORED) + pins, {false, true}},
      {"a cut-off record", pins.substr(0, pins.size() - 1), {false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_folder_events(c.events, kDir, "mcp-pins.json"), c.want) << c.what;
  }
}

}  // namespace
}  // namespace zav::sdk::trust
