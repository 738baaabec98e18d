// TreeBuilder: folds a stream of chunk references bottom-up into closed
// tree nodes and a root. Leaves close every 128 chunks, internal nodes every
// 128 children of one level; `finalize` closes the rest and collapses
// single-child roots. The shape, and so every node hash, is fixed by these
// rules: two builders fed the same chunks produce the same nodes.
//
// Every closed node is handed out after its children; the caller stores each
// under its hash. Confined to one owner; after a failure the builder is
// abandoned.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "brimholt/error.h"
#include "brimholt/hash.h"
#include "brimholt/tree_node.h"

namespace zav::brimholt {

struct ClosedNode {
  std::vector<uint8_t> encoded;
  BlobHash hash{};
  uint8_t level = 0;  // 0 for leaves
};

struct TreeBuildOutput {
  // Empty when the root was handed out by an earlier call.
  std::vector<uint8_t> root_encoded;
  // Closed during finalize, the root excepted, in the order closed.
  std::vector<ClosedNode> nodes;
  BlobHash root_hash{};
  uint64_t total_size = 0;
  uint64_t chunk_count = 0;
  uint8_t depth = 0;
};

class TreeBuilder {
 public:
  TreeBuilder();

  // Adds one data chunk; returns the nodes this call closed (the leaf first,
  // then the cascade, lowest level first), usually none.
  [[nodiscard]] base::Result<std::vector<ClosedNode>, BlobError> push_chunk(const ChunkRefV3& chunk);

  // Adds a finished level-`level` node as a child one level up, appending
  // every node this closes to `out`. A caller that forms an erasure leaf
  // itself adds its bytes and data chunks with `account` first.
  [[nodiscard]] base::Result<void, BlobError> lift_into_internal(uint8_t level, const BlobHash& hash,
                                                                 uint64_t covered, std::vector<ClosedNode>& out);
  // Counts content from an externally formed leaf (both saturating).
  void account(uint64_t bytes, uint64_t data_chunks);

  // Closes everything; call once.
  [[nodiscard]] base::Result<TreeBuildOutput, BlobError> finalize() &&;

  [[nodiscard]] uint64_t total_bytes() const { return total_bytes_; }
  [[nodiscard]] uint64_t chunk_count() const { return chunk_count_; }

 private:
  std::vector<ChunkRefV3> pending_leaf_;
  std::vector<std::vector<ChildRef>> levels_;
  uint64_t total_bytes_ = 0;
  uint64_t chunk_count_ = 0;
};

}  // namespace zav::brimholt
