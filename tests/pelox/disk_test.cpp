// The disk mirror: its files against the byte layouts, recovery from torn
// and damaged files, compaction, rollback and fsync failures.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "base/byte_io.h"
#include "base/clock.h"
#include "disk_test_util.h"

namespace zav::pelox {
namespace {

using namespace testing;

class DiskTest : public DiskFixture {};

TEST_F(DiskTest, FreshChannelIsOwnerOnly) {
  PeloxFile f = reopen();
  EXPECT_EQ(f.next_seq(), 0u);
  EXPECT_EQ(manifest_gen(), 1u);
  EXPECT_EQ(generations(), (std::vector<uint32_t>{1}));
  for (const char* name : {"idx", "dat", "ts"}) {
    EXPECT_EQ(size_of(gen(1) / name), 0u) << name;
    EXPECT_EQ(mode_of(gen(1) / name), 0600u) << name;
  }
  EXPECT_EQ(mode_of(chan() / "manifest"), 0600u);
  for (const fs::path& d : {dir_ / "app", chan(), gen(1)}) EXPECT_EQ(mode_of(d), 0700u) << d;
}

TEST_F(DiskTest, FilesFollowTheLayoutAndReopenAsWritten) {
  base::ManualClock clock(std::chrono::nanoseconds(1'700'000'000'000'000'000));
  base::ClockOverride use(clock);
  PeloxFile f = reopen();
  ASSERT_EQ(f.append(bytes_of("hello")), 0u);
  clock.advance(base::Duration::from_nanos(7));
  std::vector<base::Bytes> batch = {base::Bytes::copy_from(""), base::Bytes::copy_from("world!")};
  ASSERT_EQ(f.append_batch(batch).value(), std::optional<uint64_t>(1));
  must_close(rt_, f);

  EXPECT_EQ(read_file(gen(1) / "dat"), bytes_of("helloworld!"));
  const auto idx = read_file(gen(1) / "idx");
  ASSERT_EQ(idx.size(), 60u);
  const std::vector<PeloxEntry> want = {PeloxEntry::heap(0, 0, 5, payload_checksum(bytes_of("hello"))),
                                        PeloxEntry::heap(1, 5, 0, 0x08D394C2),
                                        PeloxEntry::heap(2, 5, 6, payload_checksum(bytes_of("world!")))};
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* r = idx.data() + i * 20;
    EXPECT_EQ(base::load_le<uint64_t>(r), want[i].seq);
    EXPECT_EQ(base::load_le<uint32_t>(r + 8), want[i].payload_offset);
    EXPECT_EQ(base::load_le<uint32_t>(r + 12), want[i].payload_len);
    EXPECT_EQ(base::load_le<uint32_t>(r + 16), want[i].flags);
  }
  const auto ts = read_file(gen(1) / "ts");
  ASSERT_EQ(ts.size(), 24u);
  const uint64_t t0 = 1'700'000'000'000'000'000;
  EXPECT_EQ(base::load_le<uint64_t>(ts.data()), t0);
  EXPECT_EQ(base::load_le<uint64_t>(ts.data() + 8), t0 + 7);  // one time for the whole batch
  EXPECT_EQ(base::load_le<uint64_t>(ts.data() + 16), t0 + 7);

  PeloxFile g = reopen();
  EXPECT_EQ(g.next_seq(), 3u);
  auto all = g.read_range(0, 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(text_of(all[0].payload), "hello");
  EXPECT_EQ(text_of(all[2].payload), "world!");
  EXPECT_EQ(timestamps(g), (std::vector<uint64_t>{t0, t0 + 7, t0 + 7}));
}

TEST_F(DiskTest, RecoveredLogContinuesAfterItsLastSeq) {
  PeloxFile f = reopen();
  append_synced(f, 42);
  f = reopen();
  EXPECT_EQ(f.next_seq(), 42u);
  EXPECT_EQ(f.append(bytes_of("x")), 42u);
}

TEST_F(DiskTest, InlineRecordsFromTheIndexAreRead) {
  PeloxFile f = reopen();
  append_synced(f, 1);
  f = reopen();
  const auto abc = bytes_of("abcdefgh");
  std::array<uint8_t, 20> rec;
  PeloxEntry::inline_payload(1, std::span<const uint8_t, 8>(abc.data(), 8)).encode(rec);
  append_bytes(gen(1) / "idx", rec);
  std::array<uint8_t, 8> ts{};
  append_bytes(gen(1) / "ts", ts);
  f = reopen();
  auto all = f.read_range(0, 10);
  ASSERT_EQ(seqs_of(all), (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(all[1].is_inline());
  EXPECT_EQ(text_of(all[1].payload), "abcdefgh");
  EXPECT_EQ(size_of(gen(1) / "dat"), seq_payload(0).size());  // no dat bytes of its own
  EXPECT_EQ(f.append(bytes_of("y")), 2u);
}

// Each case damages a log of ten synced records as a crash or a bad disk
// would; after reopening, the records up to the damage are there, nothing
// after a torn record is, and the log keeps working: a record appended and
// synced then is there at the next open, with every timestamp.
struct CrashCase {
  const char* name;
  std::function<void(DiskFixture&, const fs::path& gen_dir)> damage;
  std::vector<uint64_t> survivors;
  bool timestamps_kept;
};

class RecoveryTable : public DiskFixture, public ::testing::WithParamInterface<CrashCase> {};

std::vector<uint64_t> seqs_from(uint64_t lo, uint64_t hi, std::initializer_list<uint64_t> except = {}) {
  std::vector<uint64_t> out;
  for (uint64_t s = lo; s < hi; ++s) {
    if (std::find(except.begin(), except.end(), s) == except.end()) out.push_back(s);
  }
  return out;
}

uint64_t payload_end(const fs::path& gen_dir, size_t record) {
  const auto idx = read_file(gen_dir / "idx");
  const PeloxEntry e = PeloxEntry::decode(std::span<const uint8_t>(idx).subspan(record * 20).first<20>());
  return e.payload_end();
}

TEST_P(RecoveryTable, KeepsEverySyncedRecordBeforeTheDamage) {
  const CrashCase& c = GetParam();
  std::vector<uint64_t> stamps;
  {
    PeloxFile f = reopen();
    append_synced(f, 10);
    stamps = timestamps(f);
    must_close(rt_, f);
  }
  c.damage(*this, gen(1));
  PeloxFile f = reopen();
  EXPECT_EQ(all_seqs(f), c.survivors);
  expect_payloads(f);
  const uint32_t live = manifest_gen().value();
  EXPECT_EQ(disk(f).live_gen(), live);
  // The live files hold exactly what the kept records need.
  const fs::path g = gen(live);
  EXPECT_EQ(size_of(g / "idx") % 20, 0u);
  if (c.timestamps_kept) {
    auto ts = timestamps(f);
    for (size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(ts[i], stamps[f.read_range(0, ~0ull)[i].seq()]) << i;
  }
  const uint64_t next = f.next_seq();
  ASSERT_EQ(f.append(seq_payload(next)), next);
  must_sync(rt_, f);
  const auto before = timestamps(f);
  f = reopen();
  std::vector<uint64_t> want = c.survivors;
  want.push_back(next);
  EXPECT_EQ(all_seqs(f), want);
  expect_payloads(f);
  EXPECT_EQ(timestamps(f), before) << "timestamps must survive the repair";
  EXPECT_EQ(generations(), (std::vector<uint32_t>{manifest_gen().value()}));
}

const CrashCase kCrashCases[] = {
    {"TornIndexRecord",
     [](DiskFixture&, const fs::path& g) {
       DiskFixture::append_bytes(g / "idx", std::vector<uint8_t>(7, 0xAB));
       DiskFixture::append_bytes(g / "ts", std::vector<uint8_t>(8, 0));
     },
     seqs_from(0, 10), false},
    {"TornPayloads",
     [](DiskFixture&, const fs::path& g) { DiskFixture::truncate(g / "dat", payload_end(g, 7) + 1); },
     seqs_from(0, 8), true},
    {"TrailingGarbage",
     [](DiskFixture&, const fs::path& g) { DiskFixture::append_bytes(g / "dat", std::vector<uint8_t>(10, 0xEE)); },
     seqs_from(0, 10), true},
    {"CorruptPayloadInTheMiddle",
     [](DiskFixture&, const fs::path& g) {
       auto dat = read_file(g / "dat");
       dat.at(payload_end(g, 4) - 1) ^= 0x5A;
       write_file(g / "dat", dat);
     },
     seqs_from(0, 10, {4}), true},
    {"SeqRegression",
     [](DiskFixture&, const fs::path& g) {
       // A stale copy of record 6 appended after record 9.
       auto idx = read_file(g / "idx");
       std::vector<uint8_t> stale(idx.begin() + 6 * 20, idx.begin() + 7 * 20);
       DiskFixture::append_bytes(g / "idx", stale);
       DiskFixture::append_bytes(g / "ts", std::vector<uint8_t>(8, 0));
     },
     seqs_from(0, 10), true},
    {"DamagedSeqInTheMiddle",
     [](DiskFixture&, const fs::path& g) {
       auto idx = read_file(g / "idx");
       idx.at(5 * 20 + 6) ^= 0x01;  // record 5 numbered 2^48 + 5
       write_file(g / "idx", idx);
     },
     seqs_from(0, 10, {5}), true},
    {"ShortTimestamps",
     [](DiskFixture&, const fs::path& g) { DiskFixture::truncate(g / "ts", 9 * 8 + 3); },
     seqs_from(0, 10), false},
    {"UnreadableManifest",
     [](DiskFixture& fx, const fs::path&) { write_file(fx.dir_ / "app/log/manifest", bytes_of("garbage, not PELM")); },
     seqs_from(0, 10), true},
    {"CompactionCutOffMidWrite",
     [](DiskFixture& fx, const fs::path& g) {
       // The next generation was being written when the process died: its
       // "idx" whole, "dat" half, no "ts"; the manifest still names 1.
       const fs::path next = fx.dir_ / "app/log" / generation_dir_name(2);
       fs::create_directories(next);
       fs::copy_file(g / "idx", next / "idx");
       auto dat = read_file(g / "dat");
       dat.resize(dat.size() / 2);
       write_file(next / "dat", dat);
     },
     seqs_from(0, 10), true},
    {"CompactionCutOffAndManifestLost",
     [](DiskFixture& fx, const fs::path& g) {
       // As above, but "ts" was being written too, and the manifest is
       // unreadable: the complete-looking newer generation needs repair,
       // so the older one that does not is the one chosen.
       const fs::path next = fx.dir_ / "app/log" / generation_dir_name(2);
       fs::create_directories(next);
       auto idx = read_file(g / "idx");
       idx.resize(5 * 20);
       write_file(next / "idx", idx);
       fs::copy_file(g / "dat", next / "dat");
       write_file(next / "ts", std::vector<uint8_t>(12, 0));
       write_file(fx.dir_ / "app/log/manifest", std::vector<uint8_t>(16, 0));
     },
     seqs_from(0, 10), true},
};

INSTANTIATE_TEST_SUITE_P(Crashes, RecoveryTable, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiskTest, RepairsLeaveExactLengths) {
  PeloxFile f = reopen();
  append_synced(f, 10);
  must_close(rt_, f);
  const uint64_t dat_len = size_of(gen(1) / "dat");
  append_bytes(gen(1) / "idx", std::vector<uint8_t>(7, 1));  // 207 bytes
  append_bytes(gen(1) / "dat", std::vector<uint8_t>(10, 2));
  f = reopen();
  EXPECT_EQ(size_of(gen(1) / "idx"), 200u);
  EXPECT_EQ(size_of(gen(1) / "dat"), dat_len);
  EXPECT_EQ(size_of(gen(1) / "ts"), 80u);

  truncate(gen(1) / "dat", payload_end(gen(1), 7) + 1);  // records 8 and 9 torn
  f = reopen();
  EXPECT_EQ(f.len(), 8u);
  EXPECT_EQ(size_of(gen(1) / "idx"), 160u);
  EXPECT_EQ(size_of(gen(1) / "dat"), payload_end(gen(1), 7));
  EXPECT_EQ(size_of(gen(1) / "ts"), 64u);
}

TEST_F(DiskTest, SequenceRegressionKeepsOnlyTheIncreasingPrefix) {
  PeloxFile f = reopen();
  must_close(rt_, f);
  // Seqs 1, 2, 3, 3, 4 with empty payloads.
  std::vector<uint8_t> idx, ts;
  for (uint64_t s : {1, 2, 3, 3, 4}) {
    std::array<uint8_t, 20> rec;
    PeloxEntry::heap(s, 0, 0, 0x08D394C2).encode(rec);
    idx.insert(idx.end(), rec.begin(), rec.end());
    ts.insert(ts.end(), 8, 0);
  }
  write_file(gen(1) / "idx", idx);
  write_file(gen(1) / "ts", ts);
  f = reopen();
  EXPECT_EQ(all_seqs(f), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(size_of(gen(1) / "idx"), 60u);
  EXPECT_EQ(size_of(gen(1) / "ts"), 24u);
  EXPECT_EQ(f.next_seq(), 4u);
}

// One flipped bit in the seq field of one index record (which no checksum
// covers) costs that record alone, wherever it lies and whichever way it
// moves the number; the log's next seq never jumps with it, and the repair
// holds at the next open.
TEST_F(DiskTest, ADamagedSeqCostsOnlyItsOwnRecord) {
  struct Case {
    const char* name;
    size_t record;
    size_t byte;  // of the seq field
    uint8_t bit;
  };
  const Case cases[] = {
      {"middle, up by 2^48", 133, 6, 0x01},  {"middle, up near 2^64", 133, 7, 0x80},
      {"middle, down", 133, 0, 0x04},        {"middle, up by one", 132, 0, 0x01},
      {"first, up", 0, 3, 0x10},             {"last, up", 399, 5, 0x02},
      {"last, down", 399, 1, 0x01},          {"second to last, up", 398, 2, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = TempDir();
    {
      PeloxFile f = reopen();
      append_synced(f, 400);
      must_close(rt_, f);
    }
    auto idx = read_file(gen(1) / "idx");
    idx.at(c.record * 20 + c.byte) ^= c.bit;
    write_file(gen(1) / "idx", idx);
    const std::vector<uint64_t> want = seqs_from(0, 400, {c.record});
    const uint64_t next = c.record == 399 ? 399 : 400;
    PeloxFile f = reopen();
    // The repaired log reads the same at every later open, a gap the repair
    // left before the last record included.
    for (int open = 0; open < 2; ++open) {
      EXPECT_EQ(all_seqs(f), want) << "open " << open;
      expect_payloads(f);
      EXPECT_EQ(f.next_seq(), next);
      must_close(rt_, f);
      f = reopen();
    }
    ASSERT_EQ(f.append(seq_payload(next)), next);
    must_sync(rt_, f);
    must_close(rt_, f);
    f = reopen();
    std::vector<uint64_t> after = want;
    after.push_back(next);
    EXPECT_EQ(all_seqs(f), after);
    expect_payloads(f);
    EXPECT_EQ(f.next_seq(), next + 1);
    must_close(rt_, f);
  }
}

// Gaps an earlier repair left (records dropped for their checksums) are
// not damage: the records after them keep their numbers at every later open.
TEST_F(DiskTest, GapsFromAnEarlierRepairAreKept) {
  {
    PeloxFile f = reopen();
    append_synced(f, 10);
    must_close(rt_, f);
  }
  // Three records in the middle with heap payloads of their own.
  std::vector<size_t> damaged;
  for (size_t r = 1; r < 9 && damaged.size() < 3; ++r) {
    const size_t n = seq_payload(r).size();
    if (n != 0 && n != kInlinePayloadSize) damaged.push_back(r);
  }
  ASSERT_EQ(damaged.size(), 3u);
  auto dat = read_file(gen(1) / "dat");
  for (size_t r : damaged) dat.at(payload_end(gen(1), r) - 1) ^= 0x5A;
  write_file(gen(1) / "dat", dat);
  std::vector<uint64_t> want;
  for (uint64_t q = 0; q < 10; ++q) {
    if (std::find(damaged.begin(), damaged.end(), q) == damaged.end()) want.push_back(q);
  }
  PeloxFile f = reopen();
  EXPECT_EQ(all_seqs(f), want);
  ASSERT_EQ(f.append(seq_payload(10)), 10u);
  must_sync(rt_, f);
  must_close(rt_, f);
  for (int i = 0; i < 2; ++i) {
    f = reopen();
    std::vector<uint64_t> after = want;
    after.push_back(10);
    EXPECT_EQ(all_seqs(f), after);
    expect_payloads(f);
    EXPECT_EQ(f.next_seq(), 11u);
    must_close(rt_, f);
  }
}

TEST_F(DiskTest, ManifestNamingAnIncompleteGeneration) {
  PeloxFile f = reopen();
  append_synced(f, 3);
  ASSERT_TRUE(detail::drop_oldest(*inner(f), 1));  // generation 2
  ASSERT_TRUE(detail::drop_oldest(*inner(f), 1));  // generation 3
  must_close(rt_, f);
  fs::create_directories(gen(5));
  write_file(gen(5) / "idx", {});
  write_file(gen(5) / "dat", {});
  write_manifest_atomic(chan(), 5).value();
  f = reopen();
  EXPECT_EQ(all_seqs(f), (std::vector<uint64_t>{2}));
  EXPECT_EQ(manifest_gen(), 3u);
  // Chosen without a usable manifest: nothing else is deleted at this open.
  EXPECT_EQ(generations(), (std::vector<uint32_t>{5, 3}));
  f = reopen();
  EXPECT_EQ(generations(), (std::vector<uint32_t>{3}));
}

TEST_F(DiskTest, LegacyLayoutMovesIntoGenerationOne) {
  PeloxFile f = reopen();
  append_synced(f, 4);
  must_close(rt_, f);
  for (const char* n : {"idx", "dat", "ts"}) fs::rename(gen(1) / n, chan() / n);
  fs::remove(gen(1));
  fs::remove(chan() / "manifest");
  f = reopen();
  EXPECT_EQ(all_seqs(f), seqs_from(0, 4));
  EXPECT_EQ(manifest_gen(), 1u);
  for (const char* n : {"idx", "dat", "ts"}) {
    EXPECT_TRUE(fs::exists(gen(1) / n)) << n;
    EXPECT_FALSE(fs::exists(chan() / n)) << n;
  }
}

TEST_F(DiskTest, CompactionRebasesIntoTheNextGeneration) {
  PeloxFile f = reopen();
  append_synced(f, 10);
  const uint64_t base = payload_end(gen(1), 3);
  ASSERT_TRUE(detail::drop_oldest(*inner(f), 4));
  EXPECT_EQ(manifest_gen(), 2u);
  EXPECT_EQ(generations(), (std::vector<uint32_t>{2}));
  const auto idx = read_file(gen(2) / "idx");
  ASSERT_EQ(idx.size(), 6u * 20);
  EXPECT_EQ(base::load_le<uint32_t>(idx.data() + 8), 0u);  // first retained payload at 0
  EXPECT_EQ(all_seqs(f), seqs_from(4, 10));
  expect_payloads(f);
  // Appends go on in the new generation, at rebased offsets.
  append_synced(f, 2);
  f = reopen();
  EXPECT_EQ(all_seqs(f), seqs_from(4, 12));
  expect_payloads(f);
  EXPECT_GT(base, 0u);
}

TEST_F(DiskTest, CompactionRefusals) {
  PeloxFile f = reopen();
  append_synced(f, 3);
  DiskSegment& d = disk(f);
  std::vector<PeloxEntry> entries;
  std::vector<uint64_t> ts;
  {
    std::lock_guard lk(inner(f)->mu);
    entries = inner(f)->state.index;
    ts = inner(f)->state.timestamps;
  }
  std::lock_guard lk(inner(f)->mu);
  auto mismatch = d.compact_to(entries, 0, std::span(ts).first(2));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "io: compact_to: index/timestamp length mismatch (3 vs 2)");
  auto below = d.compact_to(entries, entries[1].payload_offset, ts);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind, PeloxErrorKind::Encode);
  EXPECT_EQ(below.error().to_string(), "encode failed: compact_to: heap entry with payload_offset=0 below dat_base=" +
                                           std::to_string(entries[1].payload_offset) +
                                           " would corrupt the new dat layout");
  EXPECT_EQ(generations(), (std::vector<uint32_t>{1}));
}

TEST_F(DiskTest, CompactionAtTheLastGenerationIsRefused) {
  PeloxFile f = reopen();
  append_synced(f, 2);
  must_close(rt_, f);
  fs::rename(gen(1), gen(0xFFFFFFFF));
  write_manifest_atomic(chan(), 0xFFFFFFFF).value();
  f = reopen();
  EXPECT_EQ(f.len(), 2u);
  auto r = detail::drop_oldest(*inner(f), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "io: compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)");
  EXPECT_EQ(f.len(), 2u);
  EXPECT_EQ(generations(), (std::vector<uint32_t>{0xFFFFFFFF}));
}

// Makes writes through `fd` fail (EBADF) by putting a read-only descriptor
// of the same file in its place; restores it when done.
class BrokenWrites {
 public:
  BrokenWrites(int fd, const fs::path& path) : fd_(fd), saved_(::dup(fd)) {
    const int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(ro, fd_);
    ::close(ro);
  }
  ~BrokenWrites() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST_F(DiskTest, FailedIndexWriteRollsBackAndGivesTheSeqBack) {
  PeloxFile f = reopen();
  append_synced(f, 2);
  const uint64_t dat_len = size_of(gen(1) / "dat");
  {
    BrokenWrites broken(DiskSegmentTestAccess::append_fd(disk(f), SegmentFile::Idx), gen(1) / "idx");
    auto r = f.append(bytes_of("lost"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PeloxErrorKind::Io);
    EXPECT_EQ(size_of(gen(1) / "dat"), dat_len);  // cut back
    EXPECT_EQ(f.len(), 2u);
  }
  EXPECT_EQ(f.append(seq_payload(2)), 2u);
  must_sync(rt_, f);
  f = reopen();
  EXPECT_EQ(all_seqs(f), seqs_from(0, 3));
  expect_payloads(f);
}

TEST_F(DiskTest, FailedRollbackPoisonsUntilReopened) {
  PeloxFile f = reopen();
  append_synced(f, 2);
  {
    BrokenWrites broken(DiskSegmentTestAccess::append_fd(disk(f), SegmentFile::Idx), gen(1) / "idx");
    // The rollback opens "dat" by name; without it the cut cannot happen.
    fs::rename(gen(1) / "dat", gen(1) / "dat.away");
    EXPECT_FALSE(f.append(bytes_of("lost")));
    fs::rename(gen(1) / "dat.away", gen(1) / "dat");
  }
  EXPECT_TRUE(disk(f).poisoned());
  auto r = f.append(bytes_of("refused"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io: " + std::string(kPoisonedText));
  EXPECT_FALSE(detail::drop_oldest(*inner(f), 1));
  // Opening from disk again repairs the stray payload and starts clean.
  f = reopen();
  EXPECT_EQ(all_seqs(f), seqs_from(0, 2));
  EXPECT_EQ(f.append(seq_payload(2)), 2u);
}

// fsync(2) of a pipe fails: in place of a clone handle it makes every
// fsync of that file fail.
class BrokenSync {
 public:
  explicit BrokenSync(int fd) : fd_(fd), saved_(::dup(fd)) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    ::dup2(p[0], fd_);
    ::close(p[0]);
    ::close(p[1]);
  }
  ~BrokenSync() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST_F(DiskTest, FailedFsyncIsReportedToEveryLaterSync) {
  PeloxFile f = reopen();
  append_synced(f, 1);
  {
    BrokenSync broken(DiskSegmentTestAccess::clone_fd(disk(f), SegmentFile::Idx));
    ASSERT_TRUE(f.append(bytes_of("x")));
    auto r = run(rt_, f.sync());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PeloxErrorKind::Io);
  }
  // The descriptor works again, but what the failed fsync covered may be
  // gone: sync keeps failing and appends are refused until reopened.
  auto again = run(rt_, f.sync());
  ASSERT_FALSE(again);
  auto refused = f.append(bytes_of("y"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("an fsync failed"), std::string::npos) << refused.error().to_string();
  EXPECT_FALSE(run(rt_, f.close()));  // close reports it too, and closes
  EXPECT_TRUE(f.is_closed());
  f = reopen();
  EXPECT_EQ(f.len(), 2u);
  must_sync(rt_, f);
}

// Waits (bounded) until `cond` holds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

TEST_F(DiskTest, BackgroundTasksFsyncByPolicy) {
  // A failing fsync is how the background task shows it ran: its failure is
  // latched and the next append refused.
  {
    PeloxFile f = reopen(FsyncPolicy::every_n(3));
    BrokenSync broken(DiskSegmentTestAccess::clone_fd(disk(f), SegmentFile::Dat));
    ASSERT_TRUE(f.append(bytes_of("1")));
    ASSERT_TRUE(f.append(bytes_of("2")));
    EXPECT_EQ(disk(f).appends_since_fsync(), 2u);
    EXPECT_FALSE(disk(f).fsync_failure());
    ASSERT_TRUE(f.append(bytes_of("3")));
    EXPECT_EQ(disk(f).appends_since_fsync(), 0u);
    EXPECT_TRUE(eventually([&] { return disk(f).fsync_failure().has_value(); }));
  }
  {
    PeloxFile f = reopen(FsyncPolicy::every(base::Duration::from_millis(10)));
    BrokenSync broken(DiskSegmentTestAccess::clone_fd(disk(f), SegmentFile::Ts));
    EXPECT_TRUE(eventually([&] { return disk(f).fsync_failure().has_value(); }));
  }
  {
    // Never: no background fsync, so nothing fails without a sync.
    PeloxFile f = reopen(FsyncPolicy::never());
    BrokenSync broken(DiskSegmentTestAccess::clone_fd(disk(f), SegmentFile::Dat));
    ASSERT_TRUE(f.append(bytes_of("1")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(disk(f).fsync_failure());
  }
}

TEST_F(DiskTest, FsyncAccountingOfCountsAndBytes) {
  {
    PeloxFile f = reopen(FsyncPolicy::every_n(3));
    std::vector<base::Bytes> seven(7, base::Bytes::copy_from("p"));
    ASSERT_TRUE(f.append_batch(seven));
    EXPECT_EQ(disk(f).appends_since_fsync(), 0u);
    ASSERT_TRUE(f.append(bytes_of("q")));
    EXPECT_EQ(disk(f).appends_since_fsync(), 1u);
  }
  {
    // IntervalOrBytes counts payload bytes plus 28 per record.
    PeloxFile f = reopen(FsyncPolicy::interval_or_bytes(base::Duration::zero(), 100));
    ASSERT_TRUE(f.append(std::vector<uint8_t>(40, 1)));
    EXPECT_EQ(disk(f).bytes_since_fsync(), 68u);
    ASSERT_TRUE(f.append(std::vector<uint8_t>(4, 1)));
    EXPECT_EQ(disk(f).bytes_since_fsync(), 0u);  // 100 reached
    EXPECT_EQ(disk(f).fsync_every_n(), 0u);
  }
  EXPECT_EQ(FsyncPolicy::every_n(0).fsync_every_n(), 1u);
}

TEST_F(DiskTest, SkipToIsRefusedOnPersistentFiles) {
  PeloxFile f = reopen();
  auto r = f.skip_to(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "channel error: skip_to not supported on persistent files in v1");
}

}  // namespace
}  // namespace zav::pelox
