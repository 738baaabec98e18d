// A persistent log in a temporary folder, reopened through a fresh manager
// each time (as a restarted process would), with raw access to its files.
#pragma once

#include <unistd.h>

#include "pelox/disk.h"
#include "pelox_test_util.h"

namespace zav::pelox {

struct DiskSegmentTestAccess {
  static int append_fd(DiskSegment& d, SegmentFile f) { return d.append_[static_cast<size_t>(f)].file.fd(); }
  static int clone_fd(DiskSegment& d, SegmentFile f) { return d.clone_[static_cast<size_t>(f)].file.fd(); }
};

namespace testing {

class DiskFixture : public ::testing::Test {
 public:
  static constexpr std::string_view kName = "app/log";

  PeloxFile reopen(FsyncPolicy policy = FsyncPolicy::never()) {
    pelox_ = Pelox::create({.persistent_dir = dir_.path()});
    return must_open(rt_, pelox_, kName, persistent(policy));
  }
  fs::path chan() const { return dir_ / "app" / "log"; }
  fs::path gen(uint32_t g) const { return chan() / generation_dir_name(g); }
  std::optional<uint32_t> manifest_gen() const { return decode_manifest(read_file(chan() / "manifest")); }
  std::vector<uint32_t> generations() const { return enumerate_generations(chan()).value(); }

  // Appends payloads derived from their seqs and syncs them.
  void append_synced(const PeloxFile& f, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(f.append(seq_payload(f.next_seq())));
    must_sync(rt_, f);
  }
  // Every record is the one its seq says.
  static void expect_payloads(const PeloxFile& f) {
    for (const PeloxEvent& e : f.read_range(0, ~uint64_t{0})) {
      EXPECT_EQ(e.payload.to_vec(), seq_payload(e.seq())) << "seq " << e.seq();
    }
  }
  static std::vector<uint64_t> timestamps(const PeloxFile& f) {
    std::lock_guard lk(inner(f)->mu);
    return inner(f)->state.timestamps;
  }
  static DiskSegment& disk(const PeloxFile& f) { return *inner(f)->disk; }
  static void truncate(const fs::path& p, uint64_t len) { fs::resize_file(p, len); }
  static void append_bytes(const fs::path& p, std::span<const uint8_t> extra) {
    auto bytes = read_file(p);
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    write_file(p, bytes);
  }

  TempDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = make_runtime();
  std::shared_ptr<Pelox> pelox_;
};

}  // namespace testing
}  // namespace zav::pelox
