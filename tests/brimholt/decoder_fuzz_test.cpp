// Seeded mutation loops over every decoder of hostile input: reference
// frames, tree nodes and the transfer request and header. Each mutant must
// decode or fail cleanly; whatever decodes must survive a round trip. Run
// under the address sanitizer too. Declared counts far beyond the input must
// not reserve memory by their word.
#include <gtest/gtest.h>

#include "base/compact_writer.h"
#include "brimholt/blob_ref.h"
#include "brimholt/brimholt_test_util.h"
#include "brimholt/transfer_wire.h"
#include "brimholt/tree_node.h"

namespace zav::brimholt {
namespace {

using testing::filled;

constexpr int kRounds = 20'000;

std::vector<uint8_t> mutate(std::vector<uint8_t> v, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 6) {
      case 0:
        if (!v.empty()) v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!v.empty()) v[rng() % v.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (!v.empty()) v.resize(rng() % v.size());
        break;
      case 3:
        v.insert(v.begin() + static_cast<long>(v.empty() ? 0 : rng() % v.size()), static_cast<uint8_t>(rng()));
        break;
      case 4:
        for (int i = 0, n = static_cast<int>(rng() % 16); i < n; ++i) v.push_back(static_cast<uint8_t>(rng()));
        break;
      default:
        if (!v.empty()) v[rng() % v.size()] = (rng() & 1) ? 0xFF : 0x80;  // varint continuation bytes
        break;
    }
  }
  return v;
}

std::vector<std::vector<uint8_t>> ref_seeds() {
  BlobRef::Manifest m{"zura://m", Encoding::reed_solomon(3, 2),
                      {{filled(1), 4'194'304}, {filled(2), 4'194'304}, {filled(3), 17}}, 2 * 4'194'304 + 17};
  return {BlobRef::small("file:x", filled(9), 12).encode(), BlobRef(m).encode(),
          BlobRef::tree("zura://t", Encoding::replicated(), filled(4), 20'000, 3)->encode()};
}

std::vector<std::vector<uint8_t>> node_seeds() {
  const auto D = ChunkRole::data();
  return {*TreeNode(TreeNode::Internal{{{filled(1), 100}, {filled(2), 5}}}).encode(),
          *TreeNode(TreeNode::Leaf{{{filled(1), 7, D}, {filled(2), 300, ChunkRole::parity(1)}}}).encode(),
          *TreeNode(TreeNode::ErasureLeaf{{StripeBlock{Encoding::reed_solomon(2, 1),
                                                       {{filled(1), 7, D}, {filled(2), 3, D}, {filled(3), 7, ChunkRole::parity(0)}}},
                                           StripeBlock{Encoding::replicated(), {{filled(4), 9, D}}}}})
               .encode()};
}

TEST(DecoderFuzz, BlobRefFrames) {
  std::mt19937_64 rng(0xB10B);
  const auto seeds = ref_seeds();
  int decoded = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto input = mutate(seeds[i % seeds.size()], rng);
    auto r = BlobRef::decode(input);
    if (!r || !*r) continue;
    ++decoded;
    auto again = BlobRef::decode((*r)->encode());
    ASSERT_TRUE(again && *again) << "seed round " << i;
    ASSERT_EQ(**again, **r) << "seed round " << i;
  }
  EXPECT_GT(decoded, 0);
}

TEST(DecoderFuzz, TreeNodes) {
  std::mt19937_64 rng(0x7EE);
  const auto seeds = node_seeds();
  int decoded = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto input = mutate(seeds[i % seeds.size()], rng);
    auto r = TreeNode::decode(input);
    if (!r) continue;
    ++decoded;
    auto bytes = r->encode();
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    ASSERT_EQ(*TreeNode::decode(*bytes), *r);
  }
  EXPECT_GT(decoded, 0);
}

TEST(DecoderFuzz, TransferMessages) {
  std::mt19937_64 rng(0x1100);
  const std::vector<std::vector<uint8_t>> seeds = {TransferControl::request(filled(5)).encode(),
                                                   encode_event(TransferHeader::found_blob(4'194'304)).to_vec(),
                                                   encode_event(TransferHeader::not_found()).to_vec()};
  for (int i = 0; i < kRounds; ++i) {
    auto input = mutate(seeds[i % seeds.size()], rng);
    if (auto c = TransferControl::decode(input)) {
      ASSERT_EQ(*TransferControl::decode(c->encode()), *c);
    }
    if (auto h = TransferHeader::decode(input)) {
      ASSERT_EQ(*TransferHeader::decode(encode_event(*h).span()), *h);
    }
  }
}

TEST(DecoderFuzz, DeclaredCountsBeyondTheInputReserveNothingByTheirWord) {
  // A manifest declaring 2^40 chunks in a few bytes: the body ends first.
  std::vector<uint8_t> frame = {0xB0, 0xB1, 0xB2, 0xB3, 0x02};
  base::compact::Writer w(frame);
  w.u8(1);
  w.str("u");
  w.enum_index(0);
  w.usize(uint64_t{1} << 40);
  w.fixed(filled(1));
  EXPECT_EQ(BlobRef::decode(frame).error().to_string(),
            "blob ref decode failed: manifest body decode failed: Hit the end of buffer, expected more data");
  // The same for each list of a tree node.
  for (std::string_view hex : {"00ffffffffff1f", "01ffffffffff1f", "02ffffffffff1f", "0201010201ffffffffff1f"}) {
    auto r = TreeNode::decode(testing::unhex(hex));
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().to_string(),
              "blob ref decode failed: TreeNode decode failed: Hit the end of buffer, expected more data")
        << hex;
  }
}

}  // namespace
}  // namespace zav::brimholt
