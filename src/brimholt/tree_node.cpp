#include "brimholt/tree_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/compact_reader.h"
#include "base/compact_writer.h"
#include "brimholt/detail/codec.h"

namespace zav::brimholt {

namespace {

using base::CompactError;
using base::compact::Reader;
using base::compact::Writer;
template <class T>
using PR = base::Result<T, CompactError>;

constexpr uint32_t kTagInternal = 0, kTagLeaf = 1, kTagErasureLeaf = 2;
constexpr uint32_t kRoleData = 0, kRoleParity = 1;
// The fewest bytes one list entry takes on the wire.
constexpr size_t kMinChildBytes = 32 + 1;
constexpr size_t kMinChunkBytes = 32 + 1 + 1;
constexpr size_t kMinStripeBytes = 1 + 1;

base::Result<void, BlobError> bad(std::string message) {
  return base::fail(BlobError::decode(std::move(message)));
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void write_chunk(Writer& w, const ChunkRefV3& c) {
  w.fixed(c.hash);
  w.u32(c.size);
  if (c.role.is_data()) {
    w.enum_index(kRoleData);
  } else {
    w.enum_index(kRoleParity);
    w.u8(c.role.index);
  }
}

// Reserves for a declared count no more entries than the rest of the input
// could hold.
template <class T>
void reserve_bounded(std::vector<T>& v, uint64_t count, const Reader& r, size_t min_entry_bytes) {
  v.reserve(std::min<uint64_t>(count, r.remaining() / min_entry_bytes));
}

PR<ChunkRefV3> read_chunk(Reader& r) {
  ChunkRefV3 c;
  auto hash = r.fixed<32>();
  if (!hash) return base::fail(hash.error());
  c.hash = *hash;
  auto size = r.u32();
  if (!size) return base::fail(size.error());
  c.size = *size;
  auto role = r.enum_index();
  if (!role) return base::fail(role.error());
  if (*role == kRoleParity) {
    auto index = r.u8();
    if (!index) return base::fail(index.error());
    c.role = ChunkRole::parity(*index);
  } else if (*role != kRoleData) {
    return base::fail(CompactError{base::CompactErrorKind::InvalidValue});
  }
  return c;
}

PR<std::vector<ChunkRefV3>> read_chunks(Reader& r) {
  auto n = r.usize();
  if (!n) return base::fail(n.error());
  std::vector<ChunkRefV3> out;
  reserve_bounded(out, *n, r, kMinChunkBytes);
  for (uint64_t i = 0; i < *n; ++i) {
    auto c = read_chunk(r);
    if (!c) return base::fail(c.error());
    out.push_back(*c);
  }
  return out;
}

PR<TreeNode> parse(Reader& r) {
  auto tag = r.enum_index();
  if (!tag) return base::fail(tag.error());
  if (*tag == kTagInternal) {
    auto n = r.usize();
    if (!n) return base::fail(n.error());
    TreeNode::Internal node;
    reserve_bounded(node.children, *n, r, kMinChildBytes);
    for (uint64_t i = 0; i < *n; ++i) {
      auto hash = r.fixed<32>();
      if (!hash) return base::fail(hash.error());
      auto size = r.u64();
      if (!size) return base::fail(size.error());
      node.children.push_back(ChildRef{*hash, *size});
    }
    return TreeNode(std::move(node));
  }
  if (*tag == kTagLeaf) {
    auto chunks = read_chunks(r);
    if (!chunks) return base::fail(chunks.error());
    return TreeNode(TreeNode::Leaf{std::move(*chunks)});
  }
  if (*tag == kTagErasureLeaf) {
    auto n = r.usize();
    if (!n) return base::fail(n.error());
    TreeNode::ErasureLeaf node;
    reserve_bounded(node.stripes, *n, r, kMinStripeBytes);
    for (uint64_t i = 0; i < *n; ++i) {
      auto enc = detail::read_encoding(r);
      if (!enc) return base::fail(enc.error());
      auto chunks = read_chunks(r);
      if (!chunks) return base::fail(chunks.error());
      node.stripes.push_back(StripeBlock{*enc, std::move(*chunks)});
    }
    return TreeNode(std::move(node));
  }
  return base::fail(CompactError{base::CompactErrorKind::InvalidValue});
}

base::Result<void, BlobError> validate_internal(const TreeNode::Internal& n) {
  if (n.children.empty()) return bad("TreeNode::Internal must have at least one child");
  if (n.children.size() > TREE_FANOUT)
    return bad(fmt::format("TreeNode::Internal child count {} exceeds fanout cap {}", n.children.size(),
                           TREE_FANOUT));
  uint64_t sum = 0;
  for (size_t i = 0; i < n.children.size(); ++i) {
    const uint64_t s = n.children[i].subtree_size;
    if (s == 0) return bad(fmt::format("TreeNode::Internal child {} has zero subtree_size", i));
    if (__builtin_add_overflow(sum, s, &sum)) return bad("TreeNode::Internal subtree_size sum overflowed u64");
  }
  return {};
}

base::Result<void, BlobError> validate_leaf(const TreeNode::Leaf& n) {
  if (n.chunks.empty()) return bad("TreeNode::Leaf must have at least one chunk");
  if (n.chunks.size() > TREE_FANOUT)
    return bad(fmt::format("TreeNode::Leaf chunk count {} exceeds fanout cap {}", n.chunks.size(), TREE_FANOUT));
  for (size_t i = 0; i < n.chunks.size(); ++i) {
    const uint32_t s = n.chunks[i].size;
    if (s == 0) return bad(fmt::format("TreeNode::Leaf chunk {} has zero size", i));
    if (s > MAX_TREE_CHUNK_BYTES)
      return bad(fmt::format("TreeNode::Leaf chunk {} size {} exceeds cap {}", i, s, MAX_TREE_CHUNK_BYTES));
  }
  return {};
}

base::Result<void, BlobError> validate_erasure_leaf(const TreeNode::ErasureLeaf& n) {
  if (n.stripes.empty()) return bad("TreeNode::ErasureLeaf must have at least one stripe");
  uint64_t total = 0;
  for (size_t s = 0; s < n.stripes.size(); ++s) {
    const auto& stripe = n.stripes[s];
    if (auto v = stripe.validate(); !v) return bad(fmt::format("stripe {}: {}", s, v.error().to_string()));
    for (size_t c = 0; c < stripe.chunks.size(); ++c) {
      const uint32_t size = stripe.chunks[c].size;
      if (size == 0) return bad(fmt::format("TreeNode::ErasureLeaf stripe {} chunk {} has zero size", s, c));
      if (size > MAX_TREE_CHUNK_BYTES)
        return bad(fmt::format("TreeNode::ErasureLeaf stripe {} chunk {} size {} exceeds cap {}", s, c, size,
                               MAX_TREE_CHUNK_BYTES));
    }
    total = saturating_add(total, stripe.chunks.size());
  }
  if (total > TREE_FANOUT)
    return bad(fmt::format("TreeNode::ErasureLeaf total chunk count {} exceeds fanout cap {}", total, TREE_FANOUT));
  return {};
}

}  // namespace

base::Result<void, BlobError> StripeBlock::validate() const {
  size_t data = 0, parity = 0;
  for (const auto& c : chunks) (c.role.is_data() ? data : parity) += 1;
  if (encoding.is_replicated()) {
    if (parity != 0) return bad(fmt::format("StripeBlock(Replicated) has {} parity chunks; expected 0", parity));
    if (data == 0) return bad("StripeBlock(Replicated) has no data chunks");
    return {};
  }
  const size_t k = encoding.k, m = encoding.m;
  if (data != k || parity != m)
    return bad(fmt::format("StripeBlock(RS k={}, m={}) has {} data + {} parity; expected {} + {}", k, m, data,
                           parity, k, m));
  for (size_t p = 0; p < chunks.size(); ++p) {
    const bool is_data = chunks[p].role.is_data();
    if (p < k && !is_data)
      return bad(fmt::format("StripeBlock(RS): chunk at position {} should be Data, got Parity", p));
    if (p >= k && is_data)
      return bad(fmt::format("StripeBlock(RS): chunk at position {} should be Parity, got Data", p));
  }
  return {};
}

base::Result<void, BlobError> TreeNode::validate() const {
  if (auto n = as_internal()) return validate_internal(*n);
  if (auto n = as_leaf()) return validate_leaf(*n);
  return validate_erasure_leaf(*as_erasure_leaf());
}

uint64_t TreeNode::covered_bytes() const {
  uint64_t sum = 0;
  if (auto n = as_internal()) {
    for (const auto& c : n->children) sum = saturating_add(sum, c.subtree_size);
  } else if (auto n = as_leaf()) {
    for (const auto& c : n->chunks) sum += c.size;
  } else {
    for (const auto& s : as_erasure_leaf()->stripes)
      for (const auto& c : s.chunks)
        if (c.role.is_data()) sum += c.size;
  }
  return sum;
}

base::Result<std::vector<uint8_t>, BlobError> TreeNode::encode() const {
  if (auto v = validate(); !v) return base::fail(std::move(v.error()));
  std::vector<uint8_t> out;
  Writer w(out);
  if (auto n = as_internal()) {
    w.enum_index(kTagInternal);
    w.usize(n->children.size());
    for (const auto& c : n->children) {
      w.fixed(c.hash);
      w.u64(c.subtree_size);
    }
  } else if (auto n = as_leaf()) {
    w.enum_index(kTagLeaf);
    w.usize(n->chunks.size());
    for (const auto& c : n->chunks) write_chunk(w, c);
  } else {
    const auto& e = *as_erasure_leaf();
    w.enum_index(kTagErasureLeaf);
    w.usize(e.stripes.size());
    for (const auto& s : e.stripes) {
      detail::write_encoding(w, s.encoding);
      w.usize(s.chunks.size());
      for (const auto& c : s.chunks) write_chunk(w, c);
    }
  }
  if (out.size() > MAX_TREE_NODE_BYTES)
    return base::fail(BlobError::decode(
        fmt::format("TreeNode encoded length {} exceeds cap {}", out.size(), MAX_TREE_NODE_BYTES)));
  return out;
}

base::Result<TreeNode, BlobError> TreeNode::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() > MAX_TREE_NODE_BYTES)
    return base::fail(BlobError::decode(
        fmt::format("TreeNode wire length {} exceeds cap {}", bytes.size(), MAX_TREE_NODE_BYTES)));
  Reader r(bytes);
  auto node = parse(r);
  if (!node) return base::fail(detail::parse_failure("TreeNode decode failed", node.error()));
  if (auto v = node->validate(); !v) return base::fail(std::move(v.error()));
  return std::move(*node);
}

}  // namespace zav::brimholt
