// BlobRef frames: byte-exact goldens, the decode failure table with its
// texts, round trips, fixed chunking and range mapping.
#include <gtest/gtest.h>

#include "base/compact_writer.h"
#include "brimholt/blob_ref.h"
#include "brimholt/brimholt_test_util.h"
#include "brimholt/chunking.h"

namespace zav::brimholt {
namespace {

using testing::filled;
using testing::hex;
using testing::unhex;

constexpr std::string_view kMagic = "b0b1b2b3";

std::string rep(std::string_view byte_hex, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += byte_hex;
  return s;
}

TEST(BlobRefWire, GoldenFramesOfEachVariant) {
  const BlobRef small = BlobRef::small("file:x", filled(0x11), 0x0102030405060708);
  EXPECT_EQ(hex(small.encode()), std::string(kMagic) + "01" + rep("11", 32) + "0807060504030201" + "66696c653a78");

  BlobRef::Manifest m;
  m.uri = "u";
  m.encoding = Encoding::reed_solomon(10, 4);
  m.chunks = {{filled(0xAA), 4'194'304}, {filled(0xBB), 5}};
  m.total_size = 4'194'309;
  EXPECT_EQ(hex(BlobRef(m).encode()), std::string(kMagic) + "02" + "01" + "0175" + "010a04" + "02" + rep("aa", 32) +
                                          "80808002" + rep("bb", 32) + "05" + "85808002");

  auto tree = BlobRef::tree("", Encoding::replicated(), filled(0xCC), 16'384, 3);
  ASSERT_TRUE(tree);
  EXPECT_EQ(hex(tree->encode()), std::string(kMagic) + "03" + "01" + "00" + "00" + rep("cc", 32) + "808001" + "03");
}

TEST(BlobRefWire, RoundTripsAndIgnoresTrailingBytes) {
  BlobRef::Manifest m{"zura://m", Encoding::replicated(), {{filled(1), 4'194'304}, {filled(2), 7}}, 4'194'311};
  const std::vector<BlobRef> refs = {
      BlobRef::small("", filled(0), 0), BlobRef::small("file:é", filled(9), 99), BlobRef(m),
      *BlobRef::tree("zura://t", Encoding::reed_solomon(3, 2), filled(7), 2'097'152, 4)};
  for (const auto& ref : refs) {
    auto frame = ref.encode();
    auto back = BlobRef::decode(frame);
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, ref);
    if (!ref.as_small()) {
      frame.push_back(0xEE);
      frame.push_back(0x00);
      auto extended = BlobRef::decode(frame);
      ASSERT_TRUE(extended && extended->has_value());
      EXPECT_EQ(**extended, ref);
    }
  }
  // A Small frame of exactly 45 bytes has the empty URI.
  auto frame = BlobRef::small("", filled(3), 5).encode();
  EXPECT_EQ(frame.size(), 45u);
}

TEST(BlobRefWire, BytesWithoutTheMagicAreNoReference) {
  for (std::string_view h : {"", "b0b1b2", "b0b1b2b4", "7b7d", "00b0b1b2b301"}) {
    auto r = BlobRef::decode(unhex(h));
    ASSERT_TRUE(r) << h;
    EXPECT_FALSE(r->has_value()) << h;
  }
}

// Frames for the failure table.
struct Body {
  uint8_t format = 1;
  std::string uri;
  std::vector<uint8_t> raw_uri;  // written instead of `uri` when set
  std::vector<uint8_t> encoding = {0};
};

Body with_format(uint8_t f) {
  Body b;
  b.format = f;
  return b;
}
Body with_raw_uri(std::vector<uint8_t> raw) {
  Body b;
  b.raw_uri = std::move(raw);
  return b;
}
Body with_encoding(std::vector<uint8_t> e) {
  Body b;
  b.encoding = std::move(e);
  return b;
}

std::vector<uint8_t> manifest_frame(const Body& b, const std::vector<ChunkRef>& chunks, uint64_t total) {
  std::vector<uint8_t> out = unhex(std::string(kMagic) + "02");
  base::compact::Writer w(out);
  w.u8(b.format);
  if (!b.raw_uri.empty()) w.bytes(b.raw_uri);
  else w.str(b.uri);
  w.raw(b.encoding);
  w.usize(chunks.size());
  for (const auto& c : chunks) {
    w.fixed(c.hash);
    w.u32(c.size);
  }
  w.u64(total);
  return out;
}

std::vector<uint8_t> tree_frame(const Body& b, uint64_t total, uint8_t depth) {
  std::vector<uint8_t> out = unhex(std::string(kMagic) + "03");
  base::compact::Writer w(out);
  w.u8(b.format);
  w.str(b.uri);
  w.raw(b.encoding);
  w.fixed(filled(0x42));
  w.u64(total);
  w.u8(depth);
  return out;
}

std::vector<uint8_t> small_frame(uint64_t size, std::string_view uri_hex) {
  auto out = BlobRef::small("", filled(5), size).encode();
  auto uri = unhex(uri_hex);
  out.insert(out.end(), uri.begin(), uri.end());
  return out;
}

std::vector<ChunkRef> full_chunks(size_t n, uint32_t last) {
  std::vector<ChunkRef> c(n, ChunkRef{filled(1), 4'194'304});
  c.back().size = last;
  return c;
}

TEST(BlobRefWire, DecodeFailureTable) {
  const std::string end = "Hit the end of buffer, expected more data";
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    BlobErrorKind kind;
    std::string text;
  };
  std::vector<uint8_t> big_manifest = unhex(std::string(kMagic) + "02");
  big_manifest.resize(5 + 417'825, 0);
  std::vector<uint8_t> big_tree = unhex(std::string(kMagic) + "03");
  big_tree.resize(5 + 1'025, 0);
  std::vector<uint8_t> short_small = unhex(std::string(kMagic) + "01");
  short_small.resize(44, 0);
  std::vector<uint8_t> long_varint = unhex(std::string(kMagic) + "02" + "01" + rep("ff", 10) + "01");

  const std::vector<Case> cases = {
      {"magic alone", unhex(kMagic), BlobErrorKind::Decode, "frame too short for version byte: 4 bytes"},
      {"version 0", unhex(std::string(kMagic) + "00"), BlobErrorKind::UnsupportedVersion,
       "blob ref version 0 not supported"},
      {"version 4", unhex(std::string(kMagic) + "04"), BlobErrorKind::UnsupportedVersion,
       "blob ref version 4 not supported"},
      {"small 44 bytes", short_small, BlobErrorKind::Decode,
       "small frame too short: 39 bytes after version, need at least 40"},
      {"small over cap", small_frame(17'179'869'185, ""), BlobErrorKind::Decode,
       "blob size 17179869185 exceeds cap 17179869184"},
      {"small bad byte", small_frame(1, "6162ff"), BlobErrorKind::Decode,
       "URI not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"small cut sequence", small_frame(1, "61e282"), BlobErrorKind::Decode,
       "URI not UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"small bad continuation", small_frame(1, "e28241"), BlobErrorKind::Decode,
       "URI not UTF-8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"manifest over cap", big_manifest, BlobErrorKind::Decode,
       "manifest body 417825 bytes exceeds legitimate upper bound 417824"},
      {"manifest empty body", unhex(std::string(kMagic) + "02"), BlobErrorKind::Decode,
       "manifest body decode failed: " + end},
      {"manifest bad varint", long_varint, BlobErrorKind::Decode,
       "manifest body decode failed: Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {"manifest uri not utf-8", manifest_frame(with_raw_uri({0xC0, 0x80}), full_chunks(1, 1), 1),
       BlobErrorKind::Decode, "manifest body decode failed: Tried to parse invalid utf-8"},
      {"manifest encoding tag 2", manifest_frame(with_encoding({2}), full_chunks(1, 1), 1), BlobErrorKind::Decode,
       "manifest body decode failed: Found an unknown enum variant or an invalid value"},
      {"manifest format 2", manifest_frame(with_format(2), full_chunks(1, 1), 1), BlobErrorKind::UnsupportedVersion,
       "blob ref version 2 not supported"},
      {"manifest no chunks", manifest_frame({}, {}, 0), BlobErrorKind::Decode,
       "manifest must carry at least one chunk"},
      {"manifest 8193 chunks", manifest_frame({}, std::vector<ChunkRef>(8'193, ChunkRef{filled(1), 1}), 8'193),
       BlobErrorKind::Decode, "manifest chunk count 8193 exceeds cap 8192"},
      {"manifest short non-last", manifest_frame({}, {{filled(1), 4'194'303}, {filled(2), 1}}, 4'194'304),
       BlobErrorKind::Decode, "manifest non-last chunk 0 has size 4194303 (expected 4194304)"},
      {"manifest empty last", manifest_frame({}, full_chunks(2, 0), 4'194'304), BlobErrorKind::Decode,
       "manifest last chunk 1 has size 0 (expected 1..=4194304)"},
      {"manifest total off by one", manifest_frame({}, full_chunks(2, 10), 4'194'315), BlobErrorKind::Decode,
       "manifest total_size mismatch: declared 4194315, iterated 4194314"},
      {"manifest total over cap", manifest_frame({}, full_chunks(4'097, 4'194'304), 17'184'063'488),
       BlobErrorKind::Decode, "manifest total_size 17184063488 exceeds cap 17179869184"},
      {"tree over cap", big_tree, BlobErrorKind::Decode, "tree body 1025 bytes exceeds cap 1024"},
      {"tree without depth", [] {
         auto f = tree_frame({}, 5, 1);
         f.pop_back();
         return f;
       }(),
       BlobErrorKind::Decode, "tree body decode failed: " + end},
      {"tree encoding tag 7", tree_frame(with_encoding({7}), 5, 1), BlobErrorKind::Decode,
       "tree body decode failed: Found an unknown enum variant or an invalid value"},
      {"tree format 2", tree_frame(with_format(2), 5, 1), BlobErrorKind::UnsupportedVersion,
       "blob ref version 2 not supported"},
      {"tree total 0", tree_frame({}, 0, 1), BlobErrorKind::Decode,
       "tree total_size must be > 0; empty payloads use BlobRef::Small"},
      {"tree total over cap", tree_frame({}, (uint64_t{1} << 57) + 1, 1), BlobErrorKind::Decode,
       "tree total_size 144115188075855873 exceeds cap 144115188075855872"},
      {"tree depth 0", tree_frame({}, 5, 0), BlobErrorKind::Decode, "tree depth 0 out of range 1..=4"},
      {"tree depth 5", tree_frame({}, uint64_t{1} << 40, 5), BlobErrorKind::Decode, "tree depth 5 out of range 1..=4"},
      {"tree too small for depth", tree_frame({}, 127, 2), BlobErrorKind::Decode,
       "tree depth 2 requires total_size >= 128 (TREE_FANOUT^(depth-1)); got 127"},
      {"tree depth 4 bound", tree_frame({}, 2'097'151, 4), BlobErrorKind::Decode,
       "tree depth 4 requires total_size >= 2097152 (TREE_FANOUT^(depth-1)); got 2097151"},
  };
  for (const auto& c : cases) {
    auto r = BlobRef::decode(c.frame);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    std::string prefix = c.kind == BlobErrorKind::Decode ? "blob ref decode failed: " : "";
    EXPECT_EQ(r.error().to_string(), prefix + c.text) << c.what;
  }
  // The bounds themselves pass.
  EXPECT_TRUE(BlobRef::decode(tree_frame({}, 128, 2)));
  EXPECT_TRUE(BlobRef::decode(tree_frame({}, uint64_t{1} << 57, 1)));
  EXPECT_TRUE(BlobRef::decode(small_frame(17'179'869'184, "")));
}

TEST(BlobRefWire, TreeConstructorChecksRangesButNotTheDepthBound) {
  auto ok = BlobRef::tree("", Encoding::replicated(), filled(1), 100, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version(), 3);
  EXPECT_FALSE(BlobRef::decode(ok->encode()));
  auto zero = BlobRef::tree("", Encoding::replicated(), filled(1), 0, 1);
  EXPECT_EQ(zero.error().to_string(),
            "blob ref decode failed: tree total_size must be > 0; use BlobRef::Small for empty payloads");
  EXPECT_EQ(BlobRef::tree("", Encoding::replicated(), filled(1), 5, 0).error().to_string(),
            "blob ref decode failed: tree depth 0 out of range 1..=4");
  EXPECT_EQ(BlobRef::tree("", Encoding::replicated(), filled(1), (uint64_t{1} << 57) + 1, 1).error().to_string(),
            "blob ref decode failed: tree total_size 144115188075855873 exceeds cap 144115188075855872");
}

TEST(BlobRefVerify, SmallChecksHashNotSize) {
  const auto data = testing::bytes_of("hello");
  const BlobRef ok = BlobRef::small("", blob_hash(data), 999);
  EXPECT_TRUE(ok.verify(data));
  const BlobRef bad = BlobRef::small("", filled(0), 5);
  auto r = bad.verify(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BlobError::hash_mismatch(filled(0), blob_hash(data)));
  EXPECT_EQ(r.error().to_string(), "blob hash mismatch (expected " + rep("00", 32) + ", got " +
                                       hex(blob_hash(data)) + ")");
  BlobRef::Manifest m{"", Encoding::replicated(), {{filled(1), 1}}, 1};
  EXPECT_EQ(BlobRef(m).verify(data).error().to_string(),
            "blob ref decode failed: verify is undefined on a Manifest variant; verify chunks individually");
  EXPECT_EQ(BlobRef::tree("", Encoding::replicated(), filled(1), 1, 1)->verify(data).error().to_string(),
            "blob ref decode failed: verify is undefined on a Tree variant; verify chunks individually via tree walk");
}

TEST(FixedChunking, SmallUpToOneChunkThenManifest) {
  auto empty = chunk_payload({});
  ASSERT_TRUE(empty);
  auto empty_ref = std::move(*empty).into_blob_ref("file:e");
  ASSERT_TRUE(empty_ref);
  EXPECT_EQ(*empty_ref, BlobRef::small("file:e", blob_hash({}), 0));
  EXPECT_EQ(empty_ref->encode().size(), 45u + 6);

  const auto data = testing::seeded_bytes(4'194'305, 1);
  auto exact = chunk_payload(std::span(data).first(4'194'304));
  ASSERT_TRUE(exact);
  EXPECT_TRUE(std::holds_alternative<ChunkedPayload::Small>(exact->value));

  auto two = chunk_payload(data);
  ASSERT_TRUE(two);
  const auto& chunked = std::get<ChunkedPayload::Chunked>(two->value);
  ASSERT_EQ(chunked.chunks.size(), 2u);
  EXPECT_EQ(chunked.chunks[0].size, 4'194'304u);
  EXPECT_EQ(chunked.chunks[1].size, 1u);
  EXPECT_EQ(chunked.chunks[1].data.data(), data.data() + 4'194'304);  // a view, not a copy
  EXPECT_EQ(chunked.chunks[0].hash, blob_hash(std::span(data).first(4'194'304)));
  auto ref = std::move(*two).into_blob_ref("zura://x");
  ASSERT_TRUE(ref);
  ASSERT_TRUE(ref->as_manifest());
  EXPECT_EQ(ref->as_manifest()->total_size, 4'194'305u);
  EXPECT_EQ(ref->as_manifest()->encoding, Encoding::replicated());
  auto back = BlobRef::decode(ref->encode());
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, *ref);
}

TEST(FixedChunking, IntoBlobRefRunsTheManifestChecks) {
  ChunkedPayload none{ChunkedPayload::Chunked{}};
  EXPECT_EQ(std::move(none).into_blob_ref("").error().to_string(),
            "blob ref decode failed: manifest must carry at least one chunk");
  ChunkedPayload bad{ChunkedPayload::Chunked{{{filled(1), 10, {}}, {filled(2), 10, {}}}, 20}};
  EXPECT_EQ(std::move(bad).into_blob_ref("").error().to_string(),
            "blob ref decode failed: manifest non-last chunk 0 has size 10 (expected 4194304)");
  EXPECT_EQ(validate_chunk_sizes(std::vector<ChunkRef>{{filled(1), 4'194'305}}).error().to_string(),
            "blob ref decode failed: manifest last chunk 0 has size 4194305 (expected 1..=4194304)");
  EXPECT_TRUE(validate_chunk_sizes(std::vector<ChunkRef>{{filled(1), 4'194'304}}));
}

TEST(RangeMapping, ManifestRangesAndRefusals) {
  BlobRef::Manifest m{"", Encoding::replicated(), {{filled(1), 4'194'304}, {filled(2), 805'696}}, 5'000'000};
  const BlobRef ref(m);
  using Q = ChunkRangeRequest;
  EXPECT_EQ(*byte_range_to_chunks(ref, 4'194'300, 4'194'310),
            (std::vector<Q>{{0, 4'194'300, 4'194'304}, {1, 0, 6}}));
  EXPECT_EQ(*byte_range_to_chunks(ref, 0, 5'000'000), (std::vector<Q>{{0, 0, 4'194'304}, {1, 0, 805'696}}));
  EXPECT_TRUE(byte_range_to_chunks(ref, 10, 10)->empty());
  EXPECT_EQ(*byte_range_to_chunks(ref, 4'194'304, 4'194'305), (std::vector<Q>{{1, 0, 1}}));
  EXPECT_EQ(byte_range_to_chunks(ref, 6, 5).error().to_string(), "blob ref decode failed: range start 6 > end 5");
  EXPECT_EQ(byte_range_to_chunks(ref, 0, 5'000'001).error().to_string(),
            "blob ref decode failed: range end 5000001 exceeds total_size 5000000");
  EXPECT_EQ(byte_range_to_chunks(BlobRef::small("", filled(0), 1), 0, 1).error().to_string(),
            "blob ref decode failed: byte_range_to_chunks called on a Small BlobRef");
  EXPECT_EQ(byte_range_to_chunks(*BlobRef::tree("", Encoding::replicated(), filled(0), 1, 1), 0, 1).error().to_string(),
            "blob ref decode failed: byte_range_to_chunks called on a Tree BlobRef — use the tree-walker path instead");
  // A hand-built reference whose chunks do not cover its total stops at the
  // last chunk it has.
  BlobRef::Manifest thin{"", Encoding::replicated(), {{filled(1), 4'194'304}}, 9'000'000};
  EXPECT_EQ(*byte_range_to_chunks(BlobRef(thin), 0, 9'000'000), (std::vector<Q>{{0, 0, 4'194'304}}));
  EXPECT_TRUE(byte_range_to_chunks(BlobRef(thin), 8'400'000, 9'000'000)->empty());
}

TEST(BlobErrorText, EveryKindRenders) {
  struct Case {
    BlobError e;
    std::string text;
  };
  const std::vector<Case> cases = {
      {BlobError::hash_mismatch(filled(0xab), filled(0x01)),
       "blob hash mismatch (expected " + rep("ab", 32) + ", got " + rep("01", 32) + ")"},
      {BlobError::unsupported_scheme("mesh://x"), "blob scheme not supported: mesh://x"},
      {BlobError::not_found("file:a"), "blob not found: file:a"},
      {BlobError::backend("boom"), "blob backend error: boom"},
      {BlobError::cancelled(), "blob fetch cancelled"},
      {BlobError::unsupported_version(4), "blob ref version 4 not supported"},
      {BlobError::decode("x"), "blob ref decode failed: x"},
      {BlobError::adapter_not_configured(),
       "blob adapter not configured: channel's PeloxFileConfig has no blob_adapter_id"},
      {BlobError::adapter_not_registered("cache"), "blob adapter \"cache\" not registered"},
      {BlobError::unauthorized("nope"), "blob op unauthorized: nope"},
      {BlobError::chunk_too_short(filled(0x0f), 3, 9, 4),
       "blob chunk " + rep("0f", 32) + " too short: requested bytes [3, 9); backend returned 4 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
  EXPECT_EQ(Encoding::replicated().debug_text(), "Replicated");
  EXPECT_EQ(Encoding::reed_solomon(10, 4).debug_text(), "ReedSolomon { k: 10, m: 4 }");
  EXPECT_EQ(hex32(filled(0x0a)), rep("0a", 32));
}

}  // namespace
}  // namespace zav::brimholt
