// Seeded mutation of a log's files on disk (run under ASan): whatever the
// damage, opening never crashes or reads out of bounds; it fails with a
// clean error or returns only records that verify, in seq order, and the
// log stays writable and reopens.
#include <gtest/gtest.h>

#include <random>

#include "disk_test_util.h"

namespace zav::pelox {
namespace {

using namespace testing;

void mutate(std::vector<uint8_t>& b, std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:  // flip a few bytes
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n && !b.empty(); ++i) {
        b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      break;
    case 1:  // cut
      b.resize(b.empty() ? 0 : rng() % b.size());
      break;
    case 2:  // extend with noise
      for (int i = 0, n = static_cast<int>(rng() % 64); i < n; ++i) b.push_back(static_cast<uint8_t>(rng()));
      break;
    case 3:  // zero a range
      if (!b.empty()) {
        const size_t at = rng() % b.size();
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + rng() % 40)), 0);
      }
      break;
    default:  // overwrite a u32-sized field with an extreme value
      if (b.size() >= 4) {
        const size_t at = rng() % (b.size() - 3);
        const uint32_t v = rng() % 2 ? 0xFFFFFFFFu : 0x7FFFFFF0u;
        std::memcpy(b.data() + at, &v, 4);
      }
      break;
  }
}

TEST(MutationTest, DamagedFilesOpenCleanlyOrFailCleanly) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto rt = make_runtime(2);

  TempDir pristine;
  {
    auto pelox = Pelox::create({.persistent_dir = pristine.path()});
    PeloxFile f = must_open(rt, pelox, "app/log", persistent());
    for (uint64_t s = 0; s < 24; ++s) ASSERT_TRUE(f.append(seq_payload(s, 64)));
    ASSERT_TRUE(detail::drop_oldest(*inner(f), 4));  // live generation 2
    must_close(rt, f);
  }
  const fs::path chan = pristine / "app" / "log";
  const std::vector<fs::path> files = {"manifest", "v0000000002/idx", "v0000000002/dat", "v0000000002/ts"};

  for (int iter = 0; iter < 80; ++iter) {
    TempDir work;
    fs::copy(pristine.path(), work.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const fs::path wchan = work / "app" / "log";
    for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) {
      const fs::path p = wchan / files[rng() % files.size()];
      auto bytes = read_file(p);
      mutate(bytes, rng);
      write_file(p, bytes);
    }
    for (int pass = 0; pass < 2; ++pass) {
      auto pelox = Pelox::create({.persistent_dir = work.path()});
      auto f = open(rt, pelox, "app/log", persistent());
      if (!f) {
        EXPECT_EQ(f.error().kind, PeloxErrorKind::Io) << "iteration " << iter;
        break;
      }
      auto events = f->read_range(0, ~uint64_t{0});
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].checksum(), payload_checksum(events[i].payload.span()));
        if (i > 0) {
          EXPECT_GT(events[i].seq(), events[i - 1].seq());
        }
      }
      EXPECT_EQ(events.size(), f->len()) << "a recovered record does not read back, iteration " << iter;
      if (!events.empty()) {
        EXPECT_GT(f->next_seq(), events.back().seq());
      }
      const uint64_t next = f->next_seq();
      if (next != ~uint64_t{0}) {
        EXPECT_EQ(f->append(bytes_of("after")), next) << "iteration " << iter;
      }
      must_close(rt, *f);
    }
  }
}

}  // namespace
}  // namespace zav::pelox
