// Tree nodes: byte-exact goldens, the validation table, and the builder's
// shapes, whose collapse rules fix the root hash. Expected roots are built
// here from raw bytes, independently of the encoder.
#include <gtest/gtest.h>

#include "brimholt/brimholt_test_util.h"
#include "brimholt/tree_builder.h"
#include "brimholt/tree_node.h"

namespace zav::brimholt {
namespace {

using testing::filled;
using testing::hex;
using testing::unhex;

std::string rep(std::string_view byte_hex, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += byte_hex;
  return s;
}

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

ChunkRefV3 data_chunk(uint64_t i) {
  std::array<uint8_t, 8> le{};
  for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(i >> (8 * b));
  return ChunkRefV3{blob_hash(le), static_cast<uint32_t>(i % 1000 + 1), ChunkRole::data()};
}

// The raw bytes of a plain leaf over chunks [from, to) and of an internal
// node, written without the encoder.
std::vector<uint8_t> raw_leaf(uint64_t from, uint64_t to) {
  std::vector<uint8_t> out = {0x01};
  put_varint(out, to - from);
  for (uint64_t i = from; i < to; ++i) {
    auto c = data_chunk(i);
    out.insert(out.end(), c.hash.begin(), c.hash.end());
    put_varint(out, c.size);
    out.push_back(0x00);
  }
  return out;
}
uint64_t leaf_bytes(uint64_t from, uint64_t to) {
  uint64_t n = 0;
  for (uint64_t i = from; i < to; ++i) n += data_chunk(i).size;
  return n;
}
std::vector<uint8_t> raw_internal(const std::vector<ChildRef>& children) {
  std::vector<uint8_t> out = {0x00};
  put_varint(out, children.size());
  for (const auto& c : children) {
    out.insert(out.end(), c.hash.begin(), c.hash.end());
    put_varint(out, c.subtree_size);
  }
  return out;
}
ChildRef ref_of(const std::vector<uint8_t>& node, uint64_t covered) { return {blob_hash(node), covered}; }

// Pushes chunks [0, n) and returns everything the builder handed out, in
// order, plus the finalize output.
struct Built {
  std::vector<ClosedNode> streamed;
  TreeBuildOutput out;
};
Built build(uint64_t n) {
  TreeBuilder b;
  Built r;
  for (uint64_t i = 0; i < n; ++i) {
    auto closed = b.push_chunk(data_chunk(i));
    EXPECT_TRUE(closed) << closed.error().to_string();
    for (auto& c : *closed) r.streamed.push_back(std::move(c));
  }
  auto out = std::move(b).finalize();
  EXPECT_TRUE(out) << out.error().to_string();
  r.out = std::move(*out);
  return r;
}

TEST(TreeNodeWire, GoldenBytesOfEachVariant) {
  TreeNode leaf(TreeNode::Leaf{{{filled(0x11), 300, ChunkRole::data()}, {filled(0x22), 5, ChunkRole::parity(3)}}});
  EXPECT_EQ(hex(*leaf.encode()), "01" "02" + rep("11", 32) + "ac02" "00" + rep("22", 32) + "05" "0103");

  TreeNode internal(TreeNode::Internal{{{filled(0x33), 4'194'304}}});
  EXPECT_EQ(hex(*internal.encode()), "00" "01" + rep("33", 32) + "80808002");

  TreeNode erasure(TreeNode::ErasureLeaf{{
      StripeBlock{Encoding::reed_solomon(2, 1),
                  {{filled(1), 7, ChunkRole::data()}, {filled(2), 3, ChunkRole::data()}, {filled(3), 7, ChunkRole::parity(0)}}},
      StripeBlock{Encoding::replicated(), {{filled(4), 9, ChunkRole::data()}}}}});
  EXPECT_EQ(hex(*erasure.encode()), "02" "02" "010201" "03" + rep("01", 32) + "0700" + rep("02", 32) + "0300" +
                                        rep("03", 32) + "070100" "00" "01" + rep("04", 32) + "0900");
  EXPECT_EQ(erasure.covered_bytes(), 7u + 3 + 9);  // parity is not content
  EXPECT_EQ(leaf.covered_bytes(), 305u);           // a plain leaf counts every chunk

  for (const TreeNode* n : {&leaf, &internal, &erasure}) {
    auto bytes = *n->encode();
    bytes.push_back(0x99);  // bytes after the node are ignored
    auto back = TreeNode::decode(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, *n);
  }
}

TEST(TreeNodeWire, ValidationTableOnEncodeAndDecode) {
  std::vector<ChildRef> many_children(129, ChildRef{filled(1), 1});
  std::vector<ChunkRefV3> many_chunks(129, ChunkRefV3{filled(1), 1, ChunkRole::data()});
  auto rs = [](uint8_t k, uint8_t m, std::vector<ChunkRole> roles) {
    StripeBlock s{Encoding::reed_solomon(k, m), {}};
    for (auto r : roles) s.chunks.push_back(ChunkRefV3{filled(5), 10, r});
    return s;
  };
  const auto D = ChunkRole::data();
  const auto P = ChunkRole::parity(0);
  std::vector<ChunkRole> roles129(100, D);
  roles129.resize(129, P);
  struct Case {
    TreeNode node;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TreeNode::Internal{}, "TreeNode::Internal must have at least one child"},
      {TreeNode::Internal{many_children}, "TreeNode::Internal child count 129 exceeds fanout cap 128"},
      {TreeNode::Internal{{{filled(1), 5}, {filled(2), 0}}}, "TreeNode::Internal child 1 has zero subtree_size"},
      {TreeNode::Internal{{{filled(1), uint64_t{1} << 63}, {filled(2), uint64_t{1} << 63}}},
       "TreeNode::Internal subtree_size sum overflowed u64"},
      {TreeNode::Leaf{}, "TreeNode::Leaf must have at least one chunk"},
      {TreeNode::Leaf{many_chunks}, "TreeNode::Leaf chunk count 129 exceeds fanout cap 128"},
      {TreeNode::Leaf{{{filled(1), 1, D}, {filled(1), 0, D}}}, "TreeNode::Leaf chunk 1 has zero size"},
      {TreeNode::Leaf{{{filled(1), 16'777'217, D}}}, "TreeNode::Leaf chunk 0 size 16777217 exceeds cap 16777216"},
      {TreeNode::ErasureLeaf{}, "TreeNode::ErasureLeaf must have at least one stripe"},
      {TreeNode::ErasureLeaf{{StripeBlock{Encoding::replicated(), {}}}},
       "stripe 0: blob ref decode failed: StripeBlock(Replicated) has no data chunks"},
      {TreeNode::ErasureLeaf{{StripeBlock{Encoding::replicated(), {{filled(1), 1, D}, {filled(1), 1, P}}}}},
       "stripe 0: blob ref decode failed: StripeBlock(Replicated) has 1 parity chunks; expected 0"},
      {TreeNode::ErasureLeaf{{rs(2, 1, {D, D, P}), rs(3, 2, {D, D, P})}},
       "stripe 1: blob ref decode failed: StripeBlock(RS k=3, m=2) has 2 data + 1 parity; expected 3 + 2"},
      {TreeNode::ErasureLeaf{{rs(2, 1, {D, P, D})}},
       "stripe 0: blob ref decode failed: StripeBlock(RS): chunk at position 1 should be Data, got Parity"},
      {TreeNode::ErasureLeaf{{StripeBlock{Encoding::replicated(), {{filled(1), 1, D}, {filled(1), 0, D}}}}},
       "TreeNode::ErasureLeaf stripe 0 chunk 1 has zero size"},
      {TreeNode::ErasureLeaf{{StripeBlock{Encoding::replicated(), {{filled(1), 16'777'217, D}}}}},
       "TreeNode::ErasureLeaf stripe 0 chunk 0 size 16777217 exceeds cap 16777216"},
      {TreeNode::ErasureLeaf{{rs(100, 29, roles129)}},
       "TreeNode::ErasureLeaf total chunk count 129 exceeds fanout cap 128"},
  };
  for (const auto& c : cases) {
    const std::string want = "blob ref decode failed: " + c.text;
    auto enc = c.node.encode();
    ASSERT_FALSE(enc) << c.text;
    EXPECT_EQ(enc.error().to_string(), want);
    EXPECT_EQ(enc.error().kind, BlobErrorKind::Decode);
  }
  // Decoding checks the same rules: a 129-child node and a 129-chunk
  // erasure leaf written as raw bytes.
  auto raw = raw_internal(many_children);
  EXPECT_EQ(TreeNode::decode(raw).error().to_string(),
            "blob ref decode failed: TreeNode::Internal child count 129 exceeds fanout cap 128");
  std::vector<uint8_t> erasure = {0x02, 0x01, 0x01, 100, 29};
  put_varint(erasure, 129);
  for (size_t i = 0; i < 129; ++i) {
    auto h = filled(5);
    erasure.insert(erasure.end(), h.begin(), h.end());
    erasure.push_back(10);
    if (i < 100) erasure.push_back(0);
    else erasure.insert(erasure.end(), {0x01, 0x00});
  }
  EXPECT_EQ(TreeNode::decode(erasure).error().to_string(),
            "blob ref decode failed: TreeNode::ErasureLeaf total chunk count 129 exceeds fanout cap 128");
}

TEST(TreeNodeWire, ParseFailuresAndTheLengthCap) {
  const std::string prefix = "blob ref decode failed: TreeNode decode failed: ";
  struct Case {
    std::string hex;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"", "Hit the end of buffer, expected more data"},
      {"01" "01" + rep("11", 31), "Hit the end of buffer, expected more data"},
      {"03", "Found an unknown enum variant or an invalid value"},
      {"01" "01" + rep("11", 32) + "05" "02", "Found an unknown enum variant or an invalid value"},
      {"02" "01" "05", "Found an unknown enum variant or an invalid value"},
      {"00" + rep("ff", 9) + "7f", "Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {"01" "01" + rep("11", 32) + "ffffffff1f" "00", "Found a varint that didn't terminate. Is the usize too big for this platform?"},
  };
  for (const auto& c : cases) {
    auto r = TreeNode::decode(unhex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().to_string(), prefix + c.detail) << c.hex;
  }
  std::vector<uint8_t> big(65'537, 0);
  EXPECT_EQ(TreeNode::decode(big).error().to_string(),
            "blob ref decode failed: TreeNode wire length 65537 exceeds cap 65536");
  // A count far beyond the input fails on the input's end, not on memory.
  EXPECT_EQ(TreeNode::decode(unhex("01" "ffffffffffffffff7f")).error().to_string(),
            prefix + "Hit the end of buffer, expected more data");
}

TEST(TreeBuilderShape, OneChunk) {
  auto b = build(1);
  EXPECT_TRUE(b.streamed.empty());
  EXPECT_EQ(b.out.depth, 1);
  EXPECT_EQ(b.out.root_encoded, raw_leaf(0, 1));
  EXPECT_EQ(b.out.root_hash, blob_hash(raw_leaf(0, 1)));
  EXPECT_TRUE(b.out.nodes.empty());
  EXPECT_EQ(b.out.total_size, leaf_bytes(0, 1));
  EXPECT_EQ(b.out.chunk_count, 1u);
}

TEST(TreeBuilderShape, ExactlyOneFullLeafIsTheRootByReference) {
  auto b = build(128);
  ASSERT_EQ(b.streamed.size(), 1u);
  EXPECT_EQ(b.streamed[0].encoded, raw_leaf(0, 128));
  EXPECT_EQ(b.streamed[0].level, 0);
  EXPECT_EQ(b.out.depth, 1);
  EXPECT_EQ(b.out.root_hash, blob_hash(raw_leaf(0, 128)));
  EXPECT_TRUE(b.out.root_encoded.empty());
  EXPECT_TRUE(b.out.nodes.empty());
}

TEST(TreeBuilderShape, OneMoreChunkThanALeaf) {
  auto b = build(129);
  ASSERT_EQ(b.out.nodes.size(), 1u);
  EXPECT_EQ(b.out.nodes[0].encoded, raw_leaf(128, 129));
  auto root = raw_internal({ref_of(raw_leaf(0, 128), leaf_bytes(0, 128)), ref_of(raw_leaf(128, 129), leaf_bytes(128, 129))});
  EXPECT_EQ(b.out.root_encoded, root);
  EXPECT_EQ(b.out.root_hash, blob_hash(root));
  EXPECT_EQ(b.out.depth, 2);
  EXPECT_EQ(hex(b.out.root_hash), "79ee42bd8edf6ed900b00ab1eb04fbf0954a74a1c1fccc36d9b92e37272ebf5d");
}

// The level-1 node over the first 128 full leaves, built from raw bytes.
std::vector<uint8_t> raw_level1(uint64_t first_leaf) {
  std::vector<ChildRef> children;
  for (uint64_t l = first_leaf; l < first_leaf + 128; ++l)
    children.push_back(ref_of(raw_leaf(l * 128, l * 128 + 128), leaf_bytes(l * 128, l * 128 + 128)));
  return raw_internal(children);
}

TEST(TreeBuilderShape, FullSecondLevelAndOneChunkBeyondIt) {
  auto full = build(16'384);
  const auto level1 = raw_level1(0);
  ASSERT_EQ(full.streamed.size(), 129u);  // 128 leaves and the level-1 node, last
  EXPECT_EQ(full.streamed.back().encoded, level1);
  EXPECT_EQ(full.streamed.back().level, 1);
  EXPECT_EQ(full.out.depth, 2);
  EXPECT_EQ(full.out.root_hash, blob_hash(level1));
  EXPECT_TRUE(full.out.root_encoded.empty());
  EXPECT_TRUE(full.out.nodes.empty());

  auto more = build(16'385);
  const auto tail_leaf = raw_leaf(16'384, 16'385);
  const auto tail_internal = raw_internal({ref_of(tail_leaf, leaf_bytes(16'384, 16'385))});
  ASSERT_EQ(more.out.nodes.size(), 2u);
  EXPECT_EQ(more.out.nodes[0].encoded, tail_leaf);
  EXPECT_EQ(more.out.nodes[0].level, 0);
  EXPECT_EQ(more.out.nodes[1].encoded, tail_internal);
  EXPECT_EQ(more.out.nodes[1].level, 1);
  const auto root = raw_internal({ref_of(level1, leaf_bytes(0, 16'384)), ref_of(tail_internal, leaf_bytes(16'384, 16'385))});
  EXPECT_EQ(more.out.root_encoded, root);
  EXPECT_EQ(more.out.depth, 3);
  EXPECT_EQ(more.out.total_size, leaf_bytes(0, 16'385));
  EXPECT_EQ(hex(more.out.root_hash), "a97ace0c4934e01c2ea8d6773325e53a7ff6a877c10823966b3d2f5fdc5c5ac2");
}

TEST(TreeBuilderShape, ExternalErasureLeafLiftsLikeAnyChild) {
  TreeBuilder b;
  TreeNode leaf(TreeNode::ErasureLeaf{{StripeBlock{
      Encoding::reed_solomon(2, 1),
      {{filled(1), 7, ChunkRole::data()}, {filled(2), 3, ChunkRole::data()}, {filled(3), 7, ChunkRole::parity(0)}}}}});
  auto bytes = *leaf.encode();
  b.account(leaf.covered_bytes(), 2);
  std::vector<ClosedNode> out;
  ASSERT_TRUE(b.lift_into_internal(0, blob_hash(bytes), leaf.covered_bytes(), out));
  ASSERT_TRUE(b.push_chunk(data_chunk(0)));
  auto r = std::move(b).finalize();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->chunk_count, 3u);
  EXPECT_EQ(r->total_size, 10u + data_chunk(0).size);
  EXPECT_EQ(r->root_encoded,
            raw_internal({{blob_hash(bytes), 10}, ref_of(raw_leaf(0, 1), leaf_bytes(0, 1))}));
}

TEST(TreeBuilderShape, RefusalsAndDepthLimits) {
  TreeBuilder b;
  EXPECT_EQ(b.push_chunk({filled(1), 0, ChunkRole::data()}).error().to_string(),
            "blob ref decode failed: TreeBuilder::push_chunk received zero-size chunk");
  EXPECT_EQ(b.push_chunk({filled(1), 16'777'217, ChunkRole::data()}).error().to_string(),
            "blob ref decode failed: TreeBuilder::push_chunk received oversize chunk: 16777217 bytes (cap 16777216)");
  EXPECT_TRUE(b.push_chunk({filled(1), 16'777'216, ChunkRole::data()}));
  EXPECT_EQ(TreeBuilder().finalize().error().to_string(),
            "blob ref decode failed: TreeBuilder::finalize called with no chunks");

  // A level-3 child beside a partial leaf climbs to a level-4 root: depth 5.
  TreeBuilder deep;
  ASSERT_TRUE(deep.push_chunk(data_chunk(0)));
  std::vector<ClosedNode> out;
  ASSERT_TRUE(deep.lift_into_internal(3, filled(9), 1, out));
  EXPECT_EQ(std::move(deep).finalize().error().to_string(),
            "blob ref decode failed: TreeBuilder::finalize produced root at depth 5, exceeding MAX_TREE_DEPTH 4");

  // 128 level-4 children would close a level-5 node.
  TreeBuilder cascade;
  base::Result<void, BlobError> r;
  for (int i = 0; i < 128 && r; ++i) r = cascade.lift_into_internal(4, filled(9), 1, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "blob ref decode failed: TreeBuilder cascade exceeded MAX_TREE_DEPTH 4: internal node at depth 5 would not fit");
}

TEST(TreeBuilderShape, SameChunksGiveTheSameNodes) {
  auto a = build(300);
  auto b = build(300);
  EXPECT_EQ(a.out.root_hash, b.out.root_hash);
  ASSERT_EQ(a.streamed.size(), b.streamed.size());
  for (size_t i = 0; i < a.streamed.size(); ++i) EXPECT_EQ(a.streamed[i].hash, b.streamed[i].hash);
}

}  // namespace
}  // namespace zav::brimholt
