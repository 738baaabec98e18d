// The on-disk byte layouts: index records, manifest, generation names,
// timestamps and the small file primitives.
#include <gtest/gtest.h>

#include <array>

#include "base/byte_io.h"
#include "pelox/entry.h"
#include "pelox_test_util.h"

namespace zav::pelox {
namespace {

using namespace testing;

TEST(EntryFormatTest, HeapRecordBytesRoundTrip) {
  const PeloxEntry e = PeloxEntry::heap(0x0102030405060708, 0x11223344, 0x55667788, 0x0ABCDEF1);
  std::array<uint8_t, kIndexRecordSize> out{};
  e.encode(out);
  const std::array<uint8_t, 20> want = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x44, 0x33,
                                        0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xF1, 0xDE, 0xBC, 0x0A};
  EXPECT_EQ(out, want);
  EXPECT_EQ(PeloxEntry::decode(want), e);
  EXPECT_FALSE(e.is_inline());
  EXPECT_EQ(e.checksum(), 0x0ABCDEF1u);
  // Bits 28 to 30 are never written and ignored when read.
  EXPECT_EQ(PeloxEntry::heap(1, 0, 0, 0xFFFFFFFF).flags, 0x0FFFFFFFu);
  EXPECT_EQ((PeloxEntry{1, 0, 0, 0x70000005}).checksum(), 5u);
}

TEST(EntryFormatTest, ChecksumIsLow28BitsOfXxh3) {
  EXPECT_EQ(payload_checksum({}), 0x08D394C2u);
  const auto abc = bytes_of("abcdefgh");
  EXPECT_EQ(payload_checksum(abc), static_cast<uint32_t>(base::xxh3_64(abc)) & 0x0FFFFFFFu);
}

TEST(EntryFormatTest, InlineRecordCarriesEightPayloadBytes) {
  const auto abc = bytes_of("abcdefgh");
  std::array<uint8_t, kIndexRecordSize> rec{};
  base::store_le<uint64_t>(rec.data(), 9);
  base::store_le<uint32_t>(rec.data() + 8, 0x64636261);
  base::store_le<uint32_t>(rec.data() + 12, 0x68676665);
  base::store_le<uint32_t>(rec.data() + 16, 0x80000000u | payload_checksum(abc));
  const PeloxEntry e = PeloxEntry::decode(rec);
  EXPECT_TRUE(e.is_inline());
  const auto payload = e.inline_bytes();
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "abcdefgh");
  EXPECT_EQ(PeloxEntry::inline_payload(9, std::span<const uint8_t, 8>(abc.data(), 8)), e);
}

TEST(ManifestFormatTest, BytesOfGenerationThree) {
  const Manifest m = encode_manifest(3);
  std::array<uint8_t, 12> head = {'P', 'E', 'L', 'M', 1, 3, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), m.begin()));
  EXPECT_EQ(base::load_le<uint32_t>(m.data() + 12), static_cast<uint32_t>(base::xxh3_64(head)));
  EXPECT_EQ(decode_manifest(m), 3u);
}

TEST(ManifestFormatTest, RefusedManifests) {
  auto with = [](auto change) {
    Manifest m = encode_manifest(3);
    change(m);
    return m;
  };
  auto resealed = [&](auto change) {
    return with([&](Manifest& m) {
      change(m);
      base::store_le(m.data() + 12, static_cast<uint32_t>(base::xxh3_64(std::span<const uint8_t>(m.data(), 12))));
    });
  };
  EXPECT_FALSE(decode_manifest(with([](Manifest& m) { m[15] ^= 1; })));       // checksum
  EXPECT_FALSE(decode_manifest(resealed([](Manifest& m) { m[4] = 2; })));     // version 2
  EXPECT_FALSE(decode_manifest(resealed([](Manifest& m) { m[0] = 'X'; })));   // magic
  for (size_t i : {9, 10, 11}) {
    EXPECT_FALSE(decode_manifest(resealed([i](Manifest& m) { m[i] = 1; }))) << i;  // reserved
  }
  EXPECT_FALSE(decode_manifest(encode_manifest(0)));  // generation 0
  const Manifest ok = encode_manifest(3);
  EXPECT_FALSE(decode_manifest(std::span<const uint8_t>(ok.data(), 15)));  // short
}

TEST(GenerationFormatTest, NamesAndListing) {
  EXPECT_EQ(generation_dir_name(1), "v0000000001");
  EXPECT_EQ(generation_dir_name(7), "v0000000007");
  EXPECT_EQ(generation_dir_name(4294967295u), "v4294967295");

  TempDir dir;
  for (const char* d : {"v0000000003", "v0000000012", "v0000000005", "v4294967295", "v7", "v00000000007",
                        "V0000000007", "v0000000000", "v4294967296", "v00000000x1"}) {
    fs::create_directory(dir / d);
  }
  write_file(dir / "v0000000009", bytes_of("a file, not a generation"));
  fs::create_directory_symlink(dir / "v0000000003", dir / "v0000000010");
  auto gens = enumerate_generations(dir.path());
  ASSERT_TRUE(gens);
  EXPECT_EQ(*gens, (std::vector<uint32_t>{4294967295u, 12, 5, 3}));
  auto none = enumerate_generations(dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(GenerationFormatTest, CompletenessNeedsThreeRegularFiles) {
  TempDir dir;
  const fs::path g = generation_dir(dir.path(), 4);
  write_file(g / "idx", {});
  write_file(g / "dat", {});
  EXPECT_FALSE(generation_is_complete(dir.path(), 4));
  fs::create_directory(g / "ts");
  EXPECT_FALSE(generation_is_complete(dir.path(), 4));
  fs::remove(g / "ts");
  write_file(g / "ts", {});
  EXPECT_TRUE(generation_is_complete(dir.path(), 4));
}

TEST(FilePrimitivesTest, TimestampsPayloadAndManifestWrite) {
  TempDir dir;
  std::vector<uint8_t> ts(7 * 8 + 3);
  for (uint64_t i = 0; i < 7; ++i) base::store_le<uint64_t>(ts.data() + i * 8, 1000 + i);
  write_file(dir / "ts", ts);
  auto seven = read_timestamps(dir / "ts", 7);
  ASSERT_TRUE(seven);
  ASSERT_TRUE(*seven);
  EXPECT_EQ(**seven, (std::vector<uint64_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006}));
  auto eight = read_timestamps(dir / "ts", 8);
  ASSERT_TRUE(eight);
  EXPECT_FALSE(*eight);
  auto missing_ts = read_timestamps(dir / "nope", 0);
  ASSERT_TRUE(missing_ts);
  EXPECT_FALSE(*missing_ts);

  auto missing = read_payload(dir / "dat");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  auto written = write_manifest_atomic(dir.path(), 42);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->dir_synced);
  const auto m = read_file(dir / "manifest");
  EXPECT_EQ(decode_manifest(m), 42u);
  EXPECT_FALSE(fs::exists(dir / "manifest.tmp"));
  EXPECT_EQ(mode_of(dir / "manifest"), 0600u);
}

}  // namespace
}  // namespace zav::pelox
