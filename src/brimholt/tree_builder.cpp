#include "brimholt/tree_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace zav::brimholt {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

template <class T>
std::vector<T> fresh_list() {
  std::vector<T> v;
  v.reserve(TREE_FANOUT);
  return v;
}

// Validates, encodes and hashes `node`.
base::Result<ClosedNode, BlobError> close(const TreeNode& node, uint8_t level) {
  auto bytes = node.encode();
  if (!bytes) return base::fail(std::move(bytes.error()));
  ClosedNode out;
  out.hash = blob_hash(*bytes);
  out.encoded = std::move(*bytes);
  out.level = level;
  return out;
}

// A node under construction in finalize, with what its parent records.
struct Current {
  ClosedNode node;
  uint64_t covered = 0;
};

const char kNoRoot[] = "TreeBuilder::finalize internal error — non-empty input produced no root";

}  // namespace

TreeBuilder::TreeBuilder() : pending_leaf_(fresh_list<ChunkRefV3>()) {}

void TreeBuilder::account(uint64_t bytes, uint64_t data_chunks) {
  total_bytes_ = saturating_add(total_bytes_, bytes);
  chunk_count_ = saturating_add(chunk_count_, data_chunks);
}

base::Result<std::vector<ClosedNode>, BlobError> TreeBuilder::push_chunk(const ChunkRefV3& chunk) {
  if (chunk.size == 0) return base::fail(BlobError::decode("TreeBuilder::push_chunk received zero-size chunk"));
  if (chunk.size > MAX_TREE_CHUNK_BYTES)
    return base::fail(BlobError::decode(fmt::format(
        "TreeBuilder::push_chunk received oversize chunk: {} bytes (cap {})", chunk.size, MAX_TREE_CHUNK_BYTES)));
  account(chunk.size, 1);
  pending_leaf_.push_back(chunk);
  std::vector<ClosedNode> out;
  if (pending_leaf_.size() < TREE_FANOUT) return out;
  TreeNode leaf(TreeNode::Leaf{std::exchange(pending_leaf_, fresh_list<ChunkRefV3>())});
  auto closed = close(leaf, 0);
  if (!closed) return base::fail(std::move(closed.error()));
  const BlobHash hash = closed->hash;
  out.push_back(std::move(*closed));
  if (auto r = lift_into_internal(0, hash, leaf.covered_bytes(), out); !r) return base::fail(std::move(r.error()));
  return out;
}

base::Result<void, BlobError> TreeBuilder::lift_into_internal(uint8_t level, const BlobHash& hash,
                                                              uint64_t covered, std::vector<ClosedNode>& out) {
  ChildRef child{hash, covered};
  for (;;) {
    while (levels_.size() <= level) levels_.push_back(fresh_list<ChildRef>());
    levels_[level].push_back(child);
    if (levels_[level].size() < TREE_FANOUT) return {};
    TreeNode node(TreeNode::Internal{std::exchange(levels_[level], fresh_list<ChildRef>())});
    const unsigned parent = level + 1u;
    if (parent > MAX_TREE_DEPTH)
      return base::fail(BlobError::decode(
          fmt::format("TreeBuilder cascade exceeded MAX_TREE_DEPTH {}: internal node at depth {} would not fit",
                      MAX_TREE_DEPTH, parent)));
    auto closed = close(node, static_cast<uint8_t>(parent));
    if (!closed) return base::fail(std::move(closed.error()));
    child = ChildRef{closed->hash, node.covered_bytes()};
    out.push_back(std::move(*closed));
    level = static_cast<uint8_t>(parent);
  }
}

base::Result<TreeBuildOutput, BlobError> TreeBuilder::finalize() && {
  if (chunk_count_ == 0) return base::fail(BlobError::decode("TreeBuilder::finalize called with no chunks"));
  TreeBuildOutput out;
  std::optional<Current> current;
  if (!pending_leaf_.empty()) {
    TreeNode leaf(TreeNode::Leaf{std::move(pending_leaf_)});
    auto closed = close(leaf, 0);
    if (!closed) return base::fail(std::move(closed.error()));
    current = Current{std::move(*closed), leaf.covered_bytes()};
  }
  for (size_t j = 0; j < levels_.size(); ++j) {
    if (current) {
      levels_[j].push_back(ChildRef{current->node.hash, current->covered});
      current->node.level = static_cast<uint8_t>(j);
      out.nodes.push_back(std::move(current->node));
      current.reset();
    }
    if (levels_[j].empty()) {
      size_t f = j + 1;
      while (f < levels_.size() && levels_[f].empty()) ++f;
      if (f == levels_.size()) return base::fail(BlobError::decode(kNoRoot));
      j = f;
    }
    const size_t level = j + 1;
    TreeNode node(TreeNode::Internal{std::move(levels_[j])});
    if (level > MAX_TREE_DEPTH)
      return base::fail(BlobError::decode(fmt::format(
          "TreeBuilder::finalize produced internal node at depth {}, exceeding MAX_TREE_DEPTH {}", level,
          MAX_TREE_DEPTH)));
    auto closed = close(node, static_cast<uint8_t>(level));
    if (!closed) return base::fail(std::move(closed.error()));
    current = Current{std::move(*closed), node.covered_bytes()};
  }
  if (!current) return base::fail(BlobError::decode(kNoRoot));

  // Collapse single-child roots: first into children closed here, then once
  // into a child handed out earlier, by reference.
  Current root = std::move(*current);
  bool root_by_reference = false;
  for (;;) {
    auto decoded = TreeNode::decode(root.node.encoded);
    if (!decoded) return base::fail(std::move(decoded.error()));
    const auto* internal = decoded->as_internal();
    if (!internal || internal->children.size() != 1) break;
    const ChildRef child = internal->children[0];
    auto it = std::find_if(out.nodes.begin(), out.nodes.end(),
                           [&](const ClosedNode& n) { return n.hash == child.hash; });
    if (it != out.nodes.end()) {
      root = Current{std::move(*it), child.subtree_size};
      out.nodes.erase(it);
      continue;
    }
    root.node.encoded.clear();
    root.node.hash = child.hash;
    root.node.level = static_cast<uint8_t>(root.node.level - 1);
    root.covered = child.subtree_size;
    root_by_reference = true;
    break;
  }

  const unsigned depth = root.node.level + 1u;
  if (depth > MAX_TREE_DEPTH)
    return base::fail(BlobError::decode(fmt::format(
        "TreeBuilder::finalize produced root at depth {}, exceeding MAX_TREE_DEPTH {}", depth, MAX_TREE_DEPTH)));
  if (root.covered != total_bytes_)
    return base::fail(BlobError::decode(fmt::format(
        "TreeBuilder::finalize root covers {} bytes but builder accepted {}", root.covered, total_bytes_)));
  if (!root_by_reference) out.root_encoded = std::move(root.node.encoded);
  out.root_hash = root.node.hash;
  out.total_size = total_bytes_;
  out.chunk_count = chunk_count_;
  out.depth = static_cast<uint8_t>(depth);
  return out;
}

}  // namespace zav::brimholt
