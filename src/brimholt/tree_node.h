// TreeNode: one node of a tree blob, stored as an ordinary chunk under the
// BLAKE3 hash of its encoding. Internal nodes list child nodes with the
// content bytes below each; leaves list chunks; erasure leaves list
// Reed-Solomon (or replicated) stripes.
//
// Wire form, compact encoding, no format byte: variant tag; Internal: count,
// then (hash, subtree_size u64) per child; Leaf: count, then ChunkRefV3s;
// ErasureLeaf: count, then per stripe its encoding, a count and its
// ChunkRefV3s. A ChunkRefV3 is hash, size u32, role tag (0 Data; 1 Parity
// and an index byte).
//
// Immutable value types; every function is pure.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "brimholt/encoding.h"
#include "brimholt/error.h"
#include "brimholt/hash.h"
#include "brimholt/wire.h"

namespace zav::brimholt {

struct ChunkRole {
  enum class Kind : uint8_t { Data = 0, Parity = 1 };
  Kind kind = Kind::Data;
  uint8_t index = 0;  // Parity only

  static constexpr ChunkRole data() { return {}; }
  static constexpr ChunkRole parity(uint8_t index) { return {Kind::Parity, index}; }
  [[nodiscard]] constexpr bool is_data() const { return kind == Kind::Data; }
  friend bool operator==(const ChunkRole&, const ChunkRole&) = default;
};

struct ChunkRefV3 {
  BlobHash hash{};
  uint32_t size = 0;
  ChunkRole role;
  friend bool operator==(const ChunkRefV3&, const ChunkRefV3&) = default;
};

// One erasure stripe: for ReedSolomon { k, m } its k data chunks in content
// order, then its m parity chunks; for Replicated data chunks only.
struct StripeBlock {
  Encoding encoding;
  std::vector<ChunkRefV3> chunks;

  [[nodiscard]] base::Result<void, BlobError> validate() const;
  friend bool operator==(const StripeBlock&, const StripeBlock&) = default;
};

struct ChildRef {
  BlobHash hash{};
  uint64_t subtree_size = 0;
  friend bool operator==(const ChildRef&, const ChildRef&) = default;
};

class TreeNode {
 public:
  struct Internal {
    std::vector<ChildRef> children;
    friend bool operator==(const Internal&, const Internal&) = default;
  };
  struct Leaf {
    std::vector<ChunkRefV3> chunks;
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  struct ErasureLeaf {
    std::vector<StripeBlock> stripes;
    friend bool operator==(const ErasureLeaf&, const ErasureLeaf&) = default;
  };

  TreeNode(Internal n) : v_(std::move(n)) {}     // NOLINT: a variant converts implicitly
  TreeNode(Leaf n) : v_(std::move(n)) {}         // NOLINT
  TreeNode(ErasureLeaf n) : v_(std::move(n)) {}  // NOLINT

  [[nodiscard]] const Internal* as_internal() const { return std::get_if<Internal>(&v_); }
  [[nodiscard]] const Leaf* as_leaf() const { return std::get_if<Leaf>(&v_); }
  [[nodiscard]] const ErasureLeaf* as_erasure_leaf() const { return std::get_if<ErasureLeaf>(&v_); }

  // Validates, then encodes.
  [[nodiscard]] base::Result<std::vector<uint8_t>, BlobError> encode() const;
  // Parses, then validates; bytes after the node are ignored.
  [[nodiscard]] static base::Result<TreeNode, BlobError> decode(std::span<const uint8_t> bytes);
  [[nodiscard]] base::Result<void, BlobError> validate() const;
  // Content bytes below the node: children's sizes, chunk sizes, or the
  // sizes of the data chunks of every stripe (parity is not content).
  [[nodiscard]] uint64_t covered_bytes() const;

  friend bool operator==(const TreeNode&, const TreeNode&) = default;

 private:
  std::variant<Internal, Leaf, ErasureLeaf> v_;
};

}  // namespace zav::brimholt
