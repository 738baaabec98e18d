// The streamed tree store of the mesh blob adapter: cut, store, stripe and
// link one chunk at a time, so memory holds one chunk however long the
// stream.
#include <fmt/format.h>

#include "brimholt/erasure.h"
#include "brimholt/tree_builder.h"
#include "brimholt/wire.h"
#include "brimholt/zura/zura_blob_adapter.h"

namespace zav::brimholt {

namespace {

Task<BlobResult<void>> store_nodes(ZuraBlobAdapter& a, const std::vector<ClosedNode>& nodes, bool skip_leaves) {
  for (const auto& n : nodes) {
    if (skip_leaves && n.level == 0) continue;
    auto r = co_await a.store_chunk_prehashed(n.hash, base::Bytes::copy_from(n.encoded));
    if (!r) co_return r;
  }
  co_return BlobResult<void>{};
}

// The chunk cutter of one call: fixed-size pieces or content-defined ones.
class Cutter {
 public:
  static BlobResult<Cutter> make(const ChunkingStrategy& c) {
    Cutter out;
    if (c.kind == ChunkingStrategy::Kind::Fixed) {
      out.size_ = c.size;
      out.buf_.reserve(c.size);
      return out;
    }
    auto ch = CdcStreamChunker::create(c.cdc);
    if (!ch) return base::fail(std::move(ch.error()));
    out.cdc_.emplace(std::move(*ch));
    return out;
  }
  // Takes in one stream item; the chunks it completes.
  std::vector<base::Bytes> push(std::span<const uint8_t> item) {
    std::vector<base::Bytes> out;
    if (cdc_) {
      cdc_->push(item);
      while (auto c = cdc_->try_next_chunk()) out.push_back(std::move(*c));
      return out;
    }
    while (!item.empty()) {
      const size_t take = std::min<size_t>(item.size(), size_ - buf_.size());
      buf_.insert(buf_.end(), item.begin(), item.begin() + static_cast<std::ptrdiff_t>(take));
      item = item.subspan(take);
      if (buf_.size() == size_) {
        out.emplace_back(std::move(buf_));
        buf_ = {};
        buf_.reserve(size_);
      }
    }
    return out;
  }
  std::vector<base::Bytes> finish() {
    std::vector<base::Bytes> out;
    if (cdc_) return std::move(*cdc_).finalize();
    if (!buf_.empty()) out.emplace_back(std::move(buf_));
    return out;
  }

 private:
  Cutter() = default;
  size_t size_ = 0;
  std::vector<uint8_t> buf_;
  std::optional<CdcStreamChunker> cdc_;
};

Task<BlobResult<BlobRef>> finish_tree(ZuraBlobAdapter& a, TreeBuilder builder, Encoding encoding) {
  auto out = std::move(builder).finalize();
  if (!out) co_return base::fail(std::move(out.error()));
  if (auto r = co_await store_nodes(a, out->nodes, false); !r) co_return base::fail(std::move(r.error()));
  if (!out->root_encoded.empty()) {
    auto r = co_await a.store_chunk_prehashed(out->root_hash, base::Bytes::copy_from(out->root_encoded));
    if (!r) co_return base::fail(std::move(r.error()));
  }
  co_return BlobRef::tree("zura://" + hex32(out->root_hash), encoding, out->root_hash, out->total_size, out->depth);
}

Task<BlobResult<void>> emit_tree_chunk(ZuraBlobAdapter& a, base::Bytes chunk, TreeBuilder& builder) {
  if (chunk.empty()) co_return base::fail(BlobError::backend("emit_tree_chunk: zero-byte chunk"));
  if (chunk.size() > MAX_TREE_CHUNK_BYTES) {
    co_return base::fail(BlobError::backend(
        fmt::format("emit_tree_chunk: chunk {} bytes exceeds leaf cap {}", chunk.size(), MAX_TREE_CHUNK_BYTES)));
  }
  const BlobHash hash = co_await ZuraBlobAdapter::blake3_hash_offload_bytes(chunk);
  const auto size = static_cast<uint32_t>(chunk.size());
  if (auto r = co_await a.store_chunk_prehashed(hash, std::move(chunk)); !r) co_return r;
  auto closed = builder.push_chunk(ChunkRefV3{hash, size, ChunkRole::data()});
  if (!closed) co_return base::fail(std::move(closed.error()));
  co_return co_await store_nodes(a, *closed, false);
}

// The working state of one streamed store, for the step that takes each
// chunk the cutter makes.
struct TreeCall {
  ZuraBlobAdapter& a;
  TreeBuilder& builder;
  std::optional<RsStriper>& striper;
  uint64_t& flushed;
  uint64_t& emitted;
};

Task<BlobResult<void>> handle_chunk(const TreeCall& c, base::Bytes chunk) {
  if (!c.striper) {
    ++c.emitted;
    co_return co_await emit_tree_chunk(c.a, std::move(chunk), c.builder);
  }
  const BlobHash hash = co_await ZuraBlobAdapter::blake3_hash_offload_bytes(chunk);
  const auto size = static_cast<uint32_t>(chunk.size());
  if (auto r = co_await c.a.store_chunk_prehashed(hash, chunk); !r) co_return r;
  auto closed = c.striper->push_chunk(std::move(chunk), ChunkRefV3{hash, size, ChunkRole::data()});
  if (!closed) co_return base::fail(std::move(closed.error()));
  if (*closed) co_return co_await c.a.flush_stripe(std::move(**closed), c.builder, c.flushed);
  co_return BlobResult<void>{};
}

}  // namespace

Task<BlobResult<void>> ZuraBlobAdapter::flush_stripe(ClosedStripe stripe, TreeBuilder& builder,
                                                     uint64_t& flushed_data_chunks) {
  size_t next_parity = 0;
  for (const auto& ref : stripe.block.chunks) {
    if (ref.role.is_data()) continue;
    if (next_parity >= stripe.parity.size()) break;
    auto r = co_await store_chunk_prehashed(ref.hash, stripe.parity[next_parity++]);
    if (!r) co_return r;
  }
  uint64_t n_data = 0;
  for (const auto& ref : stripe.block.chunks) n_data += ref.role.is_data() ? 1 : 0;
  flushed_data_chunks = flushed_data_chunks > UINT64_MAX - n_data ? UINT64_MAX : flushed_data_chunks + n_data;
  if (!stripe.block.encoding.is_replicated()) {
    std::vector<BlobHash> members;
    for (const auto& ref : stripe.block.chunks) members.push_back(ref.hash);
    register_stripe(std::move(members), stripe.block.encoding.k);
  }
  TreeNode leaf(TreeNode::ErasureLeaf{{std::move(stripe.block)}});
  if (auto v = leaf.validate(); !v) co_return v;
  auto encoded = leaf.encode();
  if (!encoded) co_return base::fail(std::move(encoded.error()));
  const BlobHash leaf_hash = blob_hash(*encoded);
  const uint64_t covered = leaf.covered_bytes();
  std::vector<ClosedNode> out;
  out.push_back(ClosedNode{*encoded, leaf_hash, 0});
  if (auto r = co_await store_chunk_prehashed(leaf_hash, base::Bytes(std::move(*encoded))); !r) co_return r;
  builder.account(covered, n_data);
  if (auto r = builder.lift_into_internal(0, leaf_hash, covered, out); !r) co_return r;
  co_return co_await store_nodes(*this, out, true);
}

Task<BlobResult<BlobRef>> ZuraBlobAdapter::store_stream_tree(BlobByteStreamBox stream, ChunkingStrategy chunking,
                                                             Encoding encoding) {
  const bool fixed = chunking.kind == ChunkingStrategy::Kind::Fixed;
  const bool striped = !encoding.is_replicated();
  if (striped) {
    if (auto v = RsParams::validate(encoding.k, encoding.m); !v) co_return base::fail(std::move(v.error()));
    // No erasure leaf holds more shards, and the codec takes no longer
    // shard: such a store could only fail after writing.
    if (unsigned{encoding.k} + encoding.m > kMaxStripeShards) {
      co_return base::fail(BlobError::backend(fmt::format(
          "store_stream_tree_rs_internal: k + m = {} exceeds the erasure leaf limit of {} shards",
          unsigned{encoding.k} + encoding.m, kMaxStripeShards)));
    }
    if (fixed && chunking.size == 0)
      co_return base::fail(BlobError::backend("store_stream_tree_rs_internal: Fixed chunk size must be > 0"));
    const uint64_t largest = fixed ? chunking.size : chunking.cdc.max;
    if (largest > kMaxStripedChunkBytes) {
      co_return base::fail(BlobError::backend(fmt::format(
          "store_stream_tree_rs_internal: chunks of up to {} bytes exceed the stripe shard limit of {}", largest,
          kMaxStripedChunkBytes)));
    }
  } else if (fixed && chunking.size != BLOB_CHUNK_SIZE_BYTES) {
    co_return base::fail(BlobError::backend(fmt::format(
        "store_stream_tree: ChunkingStrategy::Fixed {{ size: {} }} does not match v0.2-compatible "
        "BLOB_CHUNK_SIZE_BYTES ({}); other fixed sizes break chunk-level dedup with v0.2 blobs",
        chunking.size, BLOB_CHUNK_SIZE_BYTES)));
  } else if (!fixed && !(chunking.cdc == PRODUCTION_CDC_PARAMS)) {
    const auto& c = chunking.cdc;
    const auto& p = PRODUCTION_CDC_PARAMS;
    co_return base::fail(BlobError::backend(fmt::format(
        "store_stream_tree: ChunkingStrategy::Cdc {{ min: {}, avg: {}, max: {} }} does not match the v0.3 "
        "production parameter triple (min={}, avg={}, max={}); arbitrary CDC params break cross-blob dedup on "
        "the cluster",
        c.min, c.avg, c.max, p.min, p.avg, p.max)));
  }
  auto cutter = Cutter::make(chunking);
  if (!cutter) co_return base::fail(std::move(cutter.error()));
  std::optional<RsStriper> striper;
  if (striped) {
    auto enc = RsEncoder::create(encoding.k, encoding.m);
    if (!enc) co_return base::fail(std::move(enc.error()));
    striper.emplace(std::move(*enc));
  }
  TreeBuilder builder;
  uint64_t flushed = 0;
  uint64_t emitted = 0;
  const TreeCall call{*this, builder, striper, flushed, emitted};
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) co_return base::fail(std::move(item->error()));
    for (auto& c : cutter->push((*item)->span())) {
      if (auto r = co_await handle_chunk(call, std::move(c)); !r) co_return base::fail(std::move(r.error()));
    }
  }
  for (auto& c : cutter->finish()) {
    if (auto r = co_await handle_chunk(call, std::move(c)); !r) co_return base::fail(std::move(r.error()));
  }
  if (striper) {
    if (auto last = std::move(*striper).finalize()) {
      if (auto r = co_await flush_stripe(std::move(*last), builder, flushed); !r) co_return base::fail(std::move(r.error()));
    }
    if (flushed == 0) {
      co_return base::fail(
          BlobError::backend("store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads"));
    }
  } else if (emitted == 0) {
    co_return base::fail(BlobError::backend(
        fixed ? "store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads"
              : "store_stream_tree (CDC): empty stream; use BlobRef::Small for zero-byte payloads"));
  }
  co_return co_await finish_tree(*this, std::move(builder), encoding);
}

Task<BlobResult<BlobRef>> ZuraBlobAdapter::store_stream_tree_from_bytes(base::Bytes data, Encoding encoding) {
  std::vector<BlobChunk> items;
  items.emplace_back(std::move(data));
  co_return co_await store_stream_tree(stream_of(std::move(items)), ChunkingStrategy::fixed(BLOB_CHUNK_SIZE_BYTES),
                                       encoding);
}

}  // namespace zav::brimholt
