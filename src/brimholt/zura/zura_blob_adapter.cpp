#include "brimholt/zura/zura_blob_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <map>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/clock.h"
#include "base/sharded_map.h"
#include "brimholt/chunking.h"
#include "pelox/manager.h"
#include "rt/select.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "zura/channel/channel_name.h"

namespace zav::brimholt {

namespace {

using pelox::PeloxFile;

zura::ChannelName chunk_channel(const BlobHash& hash) {
  // Prefix and hex digits always make a valid name.
  return zura::ChannelName::create(std::string(CHUNK_CHANNEL_PREFIX) + hex32(hash)).value();
}

BlobError chunk_not_found(const BlobHash& hash) { return BlobError::not_found("zura://" + hex32(hash)); }

template <class T>
Task<std::vector<T>> all_of(std::vector<Task<T>> tasks) {
  co_return co_await rt::join_all(std::move(tasks));
}

// Where a piece of `n` bytes starting at `c` meets [start, end): its local
// [s, e), or none when it does not overlap.
struct Overlap {
  uint64_t s = 0, e = 0;
};
std::optional<Overlap> overlap(uint64_t c, uint64_t n, uint64_t start, uint64_t end) {
  const uint64_t cn = c > UINT64_MAX - n ? UINT64_MAX : c + n;
  if (!(start < cn && c < end)) return std::nullopt;
  return Overlap{start < c ? 0 : start - c, std::min(n, end - c)};
}

void append_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Byte-bounded LRU of tree node bodies.
struct NodeCache {
  uint64_t budget = 0;
  uint64_t bytes = 0;
  uint64_t hits = 0, misses = 0;
  std::list<std::pair<BlobHash, base::Bytes>> order;  // front: most recent
  absl::flat_hash_map<BlobHash, std::list<std::pair<BlobHash, base::Bytes>>::iterator> index;

  std::optional<base::Bytes> lookup(const BlobHash& h) {
    auto it = index.find(h);
    if (it == index.end()) {
      misses = sat_add(misses, 1);
      return std::nullopt;
    }
    order.splice(order.begin(), order, it->second);
    hits = sat_add(hits, 1);
    return it->second->second;
  }
  void insert(const BlobHash& h, base::Bytes body) {
    if (budget == 0 || body.size() > budget) return;
    if (auto it = index.find(h); it != index.end()) {
      bytes -= std::min<uint64_t>(bytes, it->second->second.size());
      order.erase(it->second);
      index.erase(it);
    }
    bytes = sat_add(bytes, body.size());
    order.emplace_front(h, std::move(body));
    index[h] = order.begin();
    while (bytes > budget && !order.empty()) {
      auto& last = order.back();
      bytes -= std::min<uint64_t>(bytes, last.second.size());
      index.erase(last.first);
      order.pop_back();
    }
  }
};

struct StripeRecord {
  std::vector<BlobHash> members;
  uint8_t k = 0;
};

}  // namespace

struct ZuraBlobAdapter::State {
  std::string id;
  std::shared_ptr<pelox::Pelox> pelox;
  ZuraBlobAdapterOptions opts;
  pelox::PeloxFileConfig file_config;

  mutable std::mutex files_mu;
  std::list<std::pair<BlobHash, PeloxFile>> lru;  // under files_mu; front: most recent
  absl::flat_hash_map<BlobHash, std::list<std::pair<BlobHash, PeloxFile>>::iterator> lru_index;  // under files_mu

  base::ShardedMap<BlobHash, std::shared_ptr<rt::AsyncMutex>> chunk_locks;
  std::shared_ptr<BlobRefcountTable> refcounts = BlobRefcountTable::create();
  std::shared_ptr<BlobMetrics> metrics = std::make_shared<BlobMetrics>();

  std::mutex enc_mu;
  std::map<std::pair<uint8_t, uint8_t>, std::shared_ptr<const RsEncoder>> encoders;  // under enc_mu

  mutable std::mutex stripe_mu;
  absl::flat_hash_map<BlobHash, std::vector<StripeRecord>> by_member;  // under stripe_mu
  absl::flat_hash_set<BlobHash> registered;                            // under stripe_mu
  uint64_t stripes_registered = 0;                                     // under stripe_mu

  std::mutex repair_mu;
  absl::flat_hash_map<BlobHash, base::MonoTime> repair_attempts;  // under repair_mu

  mutable std::mutex node_cache_mu;
  std::optional<NodeCache> node_cache;  // under node_cache_mu

  void register_stripe(std::vector<BlobHash> members, uint8_t k) {
    if (k == 0 || members.empty()) return;
    std::vector<uint8_t> buf;
    buf.reserve(members.size() * 32 + 1);
    for (const auto& h : members) append_bytes(buf, h);
    buf.push_back(k);
    const BlobHash id = blob_hash(buf);
    std::lock_guard lk(stripe_mu);
    if (!registered.insert(id).second) return;
    for (const auto& h : members) by_member[h].push_back(StripeRecord{members, k});
    stripes_registered = sat_add(stripes_registered, 1);
  }

  void bump_heat(const std::vector<BlobHash>& visited) {
    if (!opts.heat || visited.empty()) return;
    std::lock_guard lk(opts.heat->mu);
    const auto now = base::mono_now();
    for (const auto& h : visited) opts.heat->registry.entry_mut(h, opts.heat->half_life, now).bump(now);
  }

  // A chunk's log once its operation is done: persistent logs outside the
  // open-file cache go back to the manager, unless still in use elsewhere
  // (whose own settle then hands them back).
  void settle(const BlobHash& hash) {
    if (!opts.persistent) return;
    {
      std::lock_guard lk(files_mu);
      if (lru_index.contains(hash)) return;
    }
    (void)pelox->release_file(chunk_channel(hash));
  }

  void cache_insert(const BlobHash& hash, const PeloxFile& file) {
    std::optional<std::pair<BlobHash, PeloxFile>> evicted;
    std::optional<PeloxFile> replaced;
    {
      std::lock_guard lk(files_mu);
      if (auto it = lru_index.find(hash); it != lru_index.end()) {
        replaced = std::move(it->second->second);
        it->second->second = file;
        lru.splice(lru.begin(), lru, it->second);
      } else {
        lru.emplace_front(hash, file);
        lru_index[hash] = lru.begin();
        if (lru.size() > CHUNK_FILE_CACHE_CAPACITY) {
          evicted.emplace(std::move(lru.back()));
          lru_index.erase(evicted->first);
          lru.pop_back();
        }
      }
    }
    if (evicted) {
      const BlobHash h = evicted->first;
      evicted.reset();
      settle(h);
    }
  }

  std::optional<PeloxFile> cache_lookup(const BlobHash& hash) {
    std::lock_guard lk(files_mu);
    auto it = lru_index.find(hash);
    if (it == lru_index.end()) return std::nullopt;
    lru.splice(lru.begin(), lru, it->second);
    return it->second->second;
  }
};

namespace {

using State = ZuraBlobAdapter::State;

// The chunk's log: from the cache, else opened (created when `create`) or
// found through the manager. None when it does not exist and may not be
// created.
Task<BlobResult<std::optional<PeloxFile>>> open_chunk_file_cached(State& st, BlobHash hash, bool create) {
  if (auto hit = st.cache_lookup(hash)) co_return std::move(hit);
  auto name = chunk_channel(hash);
  base::Result<std::optional<PeloxFile>, pelox::PeloxError> opened = std::optional<PeloxFile>();
  if (create) {
    auto r = co_await st.pelox->open_file(std::move(name), st.file_config);
    if (r) opened = std::optional<PeloxFile>(std::move(*r));
    else opened = base::fail(std::move(r.error()));
  } else {
    opened = co_await st.pelox->open_existing(std::move(name), st.file_config);
  }
  if (!opened) co_return base::fail(BlobError::backend("zura blob: open chunk file: " + opened.error().to_string()));
  if (*opened) st.cache_insert(hash, **opened);
  co_return std::move(*opened);
}

std::vector<pelox::PeloxEvent> all_records(const PeloxFile& f) { return f.read_range(0, f.next_seq()); }

// The first record that hashes to `hash`.
std::optional<base::Bytes> first_good(const std::vector<pelox::PeloxEvent>& events, const BlobHash& hash) {
  for (const auto& e : events) {
    if (blob_hash(e.payload.span()) == hash) return e.payload;
  }
  return std::nullopt;
}

Task<BlobResult<base::Bytes>> fetch_chunk_in(State& st, BlobHash hash) {
  auto f = co_await open_chunk_file_cached(st, hash, false);
  if (!f) co_return base::fail(std::move(f.error()));
  if (!*f || (*f)->len() == 0) co_return base::fail(chunk_not_found(hash));
  const auto events = all_records(**f);
  if (events.empty()) co_return base::fail(chunk_not_found(hash));
  if (auto good = first_good(events, hash)) co_return std::move(*good);
  co_return base::fail(BlobError::hash_mismatch(hash, blob_hash(events.front().payload.span())));
}

// The check-then-append of one chunk, under its lock. `verified`: the bytes
// are known good, and a stored copy counts only when it hashes right.
Task<BlobResult<bool>> store_locked(State& st, const BlobHash& hash, const base::Bytes& bytes, bool verified) {
  auto f = co_await open_chunk_file_cached(st, hash, true);
  if (!f) co_return base::fail(std::move(f.error()));
  const PeloxFile& file = **f;
  const uint64_t now_ms = base::wall_now_ms();
  bool append = file.len() == 0;
  if (!append) {
    if (verified) {
      append = !first_good(all_records(file), hash).has_value();
    } else {
      const auto first = file.read_range(0, file.next_seq() == 0 ? 0 : 1);
      const uint64_t stored = first.empty() ? UINT64_MAX : first.front().payload.size();
      if (stored != bytes.size()) co_return base::fail(BlobError::hash_mismatch(hash, BlobHash{}));
    }
  }
  if (append) {
    if (auto r = file.append(bytes.span()); !r) {
      co_return base::fail(BlobError::backend("zura blob: append chunk: " + r.error().to_string()));
    }
  }
  st.refcounts->store_observed(hash, bytes.size(), now_ms);
  co_return true;
}

Task<BlobResult<bool>> store_with_lock(State& st, BlobHash hash, base::Bytes bytes, bool verified) {
  auto mu = st.chunk_locks.get_or_insert_with(hash, [] { return std::make_shared<rt::AsyncMutex>(); });
  BlobResult<bool> result = false;
  {
    auto guard = co_await mu->lock();
    result = co_await store_locked(st, hash, bytes, verified);
  }
  mu.reset();
  st.chunk_locks.compute(hash, [](std::optional<std::shared_ptr<rt::AsyncMutex>>& v) {
    if (v && v->use_count() == 1) v.reset();
  });
  st.settle(hash);
  co_return result;
}

}  // namespace

ZuraBlobAdapter::ZuraBlobAdapter(std::unique_ptr<State> state) : st_(std::move(state)) {}
ZuraBlobAdapter::~ZuraBlobAdapter() = default;

std::shared_ptr<ZuraBlobAdapter> ZuraBlobAdapter::create(std::shared_ptr<pelox::Pelox> pelox, std::string adapter_id,
                                                         ZuraBlobAdapterOptions options) {
  auto st = std::make_unique<State>();
  st->id = std::move(adapter_id);
  st->pelox = std::move(pelox);
  st->file_config.persistent = options.persistent;
  st->file_config.replication = options.chunk_replication;
  st->file_config.heap_initial_capacity = options.chunk_initial_capacity.value_or(0);
  if (options.tree_node_cache_bytes) {
    st->node_cache.emplace();
    st->node_cache->budget = *options.tree_node_cache_bytes;
  }
  st->opts = std::move(options);
  return std::make_shared<ZuraBlobAdapter>(std::move(st));
}

std::string_view ZuraBlobAdapter::adapter_id() const { return st_->id; }
const std::shared_ptr<BlobMetrics>& ZuraBlobAdapter::metrics() const { return st_->metrics; }
const std::shared_ptr<BlobRefcountTable>& ZuraBlobAdapter::refcounts() const { return st_->refcounts; }
const std::shared_ptr<pelox::Pelox>& ZuraBlobAdapter::pelox() const { return st_->pelox; }
bool ZuraBlobAdapter::persistent() const { return st_->opts.persistent; }

size_t ZuraBlobAdapter::open_file_cache_len() const {
  std::lock_guard lk(st_->files_mu);
  return st_->lru.size();
}

std::optional<TreeNodeCacheStats> ZuraBlobAdapter::tree_node_cache_stats() const {
  std::lock_guard lk(st_->node_cache_mu);
  if (!st_->node_cache) return std::nullopt;
  const auto& c = *st_->node_cache;
  return TreeNodeCacheStats{c.hits, c.misses, c.bytes, c.index.size()};
}

void ZuraBlobAdapter::register_stripe(std::vector<BlobHash> members, uint8_t k) {
  st_->register_stripe(std::move(members), k);
}

uint64_t ZuraBlobAdapter::stripes_registered() const {
  std::lock_guard lk(st_->stripe_mu);
  return st_->stripes_registered;
}

Task<BlobHash> ZuraBlobAdapter::blake3_hash_offload_bytes(base::Bytes bytes) {
  if (bytes.size() < HASH_OFFLOAD_THRESHOLD_BYTES) co_return blob_hash(bytes.span());
  auto ex = co_await rt::this_task::executor;
  auto job = rt::spawn_blocking(ex, [bytes] { return blob_hash(bytes.span()); });
  auto joined = co_await job.join();
  if (joined) co_return *joined;
  co_return blob_hash(bytes.span());
}

// ---- chunk layer ----

Task<BlobResult<bool>> ZuraBlobAdapter::chunk_exists(BlobHash hash) {
  BlobResult<bool> r = false;
  {
    auto f = co_await open_chunk_file_cached(*st_, hash, false);
    if (!f) r = base::fail(std::move(f.error()));
    else r = *f && (*f)->len() != 0;
  }
  st_->settle(hash);
  co_return r;
}

Task<BlobResult<base::Bytes>> ZuraBlobAdapter::fetch_chunk(BlobHash hash) {
  auto r = co_await fetch_chunk_in(*st_, hash);
  st_->settle(hash);
  co_return r;
}

Task<BlobResult<void>> ZuraBlobAdapter::store_chunk_prehashed(BlobHash hash, base::Bytes bytes) {
  auto r = co_await store_with_lock(*st_, hash, std::move(bytes), false);
  if (!r) co_return base::fail(std::move(r.error()));
  co_return BlobResult<void>{};
}

Task<BlobResult<bool>> ZuraBlobAdapter::store_chunk_verified(BlobHash hash, base::Bytes bytes) {
  if (blob_hash(bytes.span()) != hash) co_return false;
  co_return co_await store_with_lock(*st_, hash, std::move(bytes), true);
}

// ---- store and exists ----

Task<BlobResult<void>> ZuraBlobAdapter::store(const BlobRef& ref, base::Bytes data) {
  if (ref.as_tree()) {
    co_return base::fail(BlobError::backend(
        "zura blob: store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs"));
  }
  if (const auto* s = ref.as_small()) {
    if (s->size != data.size()) {
      co_return base::fail(BlobError::backend(
          fmt::format("zura blob: Small size mismatch: declared {}, actual {}", s->size, data.size())));
    }
    const BlobHash got = co_await blake3_hash_offload_bytes(data);
    if (got != s->hash) co_return base::fail(BlobError::hash_mismatch(s->hash, got));
    auto r = co_await store_chunk_prehashed(got, data);
    if (!r) co_return r;
  } else {
    const auto& m = *ref.as_manifest();
    if (!m.encoding.is_replicated()) {
      co_return base::fail(BlobError::backend(fmt::format(
          "zura blob: encoding {} is reserved for v0.3 and not supported by the v0.2 store path", m.encoding.debug_text())));
    }
    if (m.total_size != data.size()) {
      co_return base::fail(BlobError::backend(
          fmt::format("zura blob: Manifest total_size mismatch: declared {}, actual {}", m.total_size, data.size())));
    }
    auto cut = chunk_payload(data.span());
    if (!cut) co_return base::fail(std::move(cut.error()));
    const auto* chunked = std::get_if<ChunkedPayload::Chunked>(&cut->value);
    if (!chunked) {
      co_return base::fail(BlobError::backend(
          "zura blob: Manifest with payload ≤ chunk threshold; caller should have produced BlobRef::Small"));
    }
    if (chunked->chunks.size() != m.chunks.size()) {
      co_return base::fail(BlobError::backend(fmt::format("zura blob: Manifest chunk count mismatch: declared {}, actual {}",
                                                          m.chunks.size(), chunked->chunks.size())));
    }
    for (size_t i = 0; i < m.chunks.size(); ++i) {
      if (chunked->chunks[i].hash != m.chunks[i].hash)
        co_return base::fail(BlobError::backend(fmt::format("zura blob: chunk {} hash mismatch", i)));
      if (chunked->chunks[i].size != m.chunks[i].size)
        co_return base::fail(BlobError::backend(fmt::format("zura blob: chunk {} size mismatch", i)));
    }
    std::optional<BlobError> first_error;
    uint64_t off = 0;
    for (size_t i = 0; i < m.chunks.size(); i += kChunkOpsInFlight) {
      std::vector<Task<BlobResult<void>>> batch;
      for (size_t j = i; j < std::min(m.chunks.size(), i + kChunkOpsInFlight); ++j) {
        batch.push_back(store_chunk_prehashed(m.chunks[j].hash, data.slice(off, m.chunks[j].size)));
        off += m.chunks[j].size;
      }
      for (auto& r : co_await all_of(std::move(batch))) {
        if (!r && !first_error) first_error = std::move(r.error());
      }
    }
    if (first_error) co_return base::fail(std::move(*first_error));
  }
  st_->metrics->add(BlobMetric::BlobsStored, 1);
  st_->metrics->add(BlobMetric::BytesStored, data.size());
  co_return BlobResult<void>{};
}

Task<BlobResult<bool>> ZuraBlobAdapter::exists(const BlobRef& ref) {
  if (const auto* s = ref.as_small()) co_return co_await chunk_exists(s->hash);
  if (const auto* t = ref.as_tree()) co_return co_await chunk_exists(t->root_hash);
  for (const auto& c : ref.as_manifest()->chunks) {
    auto r = co_await chunk_exists(c.hash);
    if (!r || !*r) co_return r;
  }
  co_return true;
}

// ---- fetch ----

Task<BlobResult<base::Bytes>> ZuraBlobAdapter::fetch(const BlobRef& ref) {
  if (ref.as_tree()) {
    co_return base::fail(
        BlobError::backend("zura blob: fetch(BlobRef::Tree) is not supported; use fetch_range for Tree blobs"));
  }
  std::vector<BlobHash> visited;
  base::Bytes result;
  if (const auto* s = ref.as_small()) {
    auto r = co_await fetch_chunk(s->hash);
    if (!r) co_return r;
    result = std::move(*r);
    visited.push_back(s->hash);
  } else {
    const auto& m = *ref.as_manifest();
    if (m.total_size > kBulkFetchCapBytes) {
      co_return base::fail(BlobError::backend(
          fmt::format("zura blob: Manifest total_size {} exceeds bulk-fetch cap {}; use fetch_range or per-chunk "
                      "fetch_chunk for large payloads",
                      m.total_size, kBulkFetchCapBytes)));
    }
    std::vector<uint8_t> out;
    out.reserve(m.total_size);
    for (size_t i = 0; i < m.chunks.size(); i += kChunkOpsInFlight) {
      std::vector<Task<BlobResult<base::Bytes>>> batch;
      const size_t n = std::min(m.chunks.size(), i + kChunkOpsInFlight);
      for (size_t j = i; j < n; ++j) batch.push_back(fetch_chunk(m.chunks[j].hash));
      auto got = co_await all_of(std::move(batch));
      for (size_t j = i; j < n; ++j) {
        auto& r = got[j - i];
        if (!r) co_return base::fail(std::move(r.error()));
        if (r->size() != m.chunks[j].size) {
          co_return base::fail(BlobError::backend(fmt::format("zura blob: chunk {} fetched size {} != declared {}",
                                                              hex32(m.chunks[j].hash), r->size(), m.chunks[j].size)));
        }
        append_bytes(out, r->span());
        visited.push_back(m.chunks[j].hash);
      }
    }
    result = base::Bytes(std::move(out));
  }
  st_->metrics->add(BlobMetric::BlobsFetched, 1);
  st_->bump_heat(visited);
  co_return result;
}

Task<BlobResult<BlobByteStreamBox>> ZuraBlobAdapter::fetch_stream(const BlobRef& ref) {
  auto r = ref.as_tree() ? co_await fetch_range(ref, 0, ref.content_size()) : co_await fetch(ref);
  if (!r) co_return base::fail(std::move(r.error()));
  std::vector<BlobChunk> items;
  items.emplace_back(std::move(*r));
  co_return stream_of(std::move(items));
}

namespace {

struct Walk {
  State& st;
  ZuraBlobAdapter& adapter;
  std::vector<BlobHash>& visited;
};

BlobError too_short(const BlobHash& h, uint64_t s, uint64_t e, uint64_t len) {
  return BlobError::chunk_too_short(h, s, e, len);
}

// The stripe walks append straight to the caller's buffer: a degraded read
// is bound by copying, and a second gather would double it.
Task<BlobResult<void>> walk_stripe_data_only(Walk w, const StripeBlock& stripe, uint64_t stripe_start, uint64_t start,
                                             uint64_t end, std::vector<uint8_t>& out) {
  uint64_t c = stripe_start;
  for (const auto& ch : stripe.chunks) {
    if (!ch.role.is_data()) continue;
    const uint64_t at = c;
    c += ch.size;
    auto o = overlap(at, ch.size, start, end);
    if (!o) continue;
    auto got = co_await w.adapter.fetch_chunk(ch.hash);
    if (!got) co_return base::fail(std::move(got.error()));
    if (got->size() < ch.size || o->e < o->s || o->e > got->size())
      co_return base::fail(too_short(ch.hash, o->s, o->e, got->size()));
    append_bytes(out, got->span().subspan(o->s, o->e - o->s));
    w.visited.push_back(ch.hash);
  }
  co_return BlobResult<void>{};
}

// The stripe's shards, positions in stripe order, padded to the longest
// chunk; absent where the fetch failed. Fills `missing` with the absent data
// positions.
struct Shards {
  std::vector<std::optional<base::Bytes>> slots;
  std::vector<size_t> missing;
  size_t present = 0;
};

base::Bytes padded(base::Bytes b, size_t len) {
  if (b.size() >= len) return b;
  std::vector<uint8_t> v(len, 0);
  std::copy(b.begin(), b.end(), v.begin());
  return base::Bytes(std::move(v));
}

Task<BlobResult<void>> walk_stripe_with_reconstruction(Walk w, const StripeBlock& stripe, uint64_t stripe_start,
                                                       uint64_t start, uint64_t end, std::vector<uint8_t>& out) {
  const uint8_t k = stripe.encoding.k, m = stripe.encoding.m;
  const size_t n = stripe.chunks.size();
  if (size_t{k} + m != n) {
    co_return base::fail(BlobError::backend(fmt::format(
        "erasure: stripe shape mismatch — expected {} shards (k={} + m={}), got {}", k + m, k, m, n)));
  }
  uint64_t shard_len = 0;
  for (const auto& ch : stripe.chunks) shard_len = std::max<uint64_t>(shard_len, ch.size);
  if (shard_len == 0) co_return base::fail(BlobError::backend("erasure: stripe has zero-length parity shards; unrecoverable"));
  Shards sh;
  sh.slots.resize(n);
  for (size_t i = 0; i < n; ++i) {
    auto got = co_await w.adapter.fetch_chunk(stripe.chunks[i].hash);
    if (got) {
      sh.slots[i] = padded(std::move(*got), shard_len);
      w.visited.push_back(stripe.chunks[i].hash);
      ++sh.present;
    } else if (i < k) {
      sh.missing.push_back(i);
    }
  }
  if (sh.present < k) {
    co_return base::fail(BlobError::backend(
        fmt::format("erasure: stripe unrecoverable — {} chunks survive, need {} (k); lost {} of {}", sh.present, k,
                    n - sh.present, n)));
  }
  auto enc = w.adapter.get_or_build_rs_encoder(k, m);
  if (!enc) co_return base::fail(std::move(enc.error()));
  if (auto r = (*enc)->reconstruct_data(sh.slots); !r) co_return base::fail(std::move(r.error()));
  if (w.st.opts.auto_repair && !sh.missing.empty() && w.adapter.auto_repair_cooldown_elapsed(stripe.chunks)) {
    for (size_t i : sh.missing) {
      const auto& ch = stripe.chunks[i];
      if (!sh.slots[i] || sh.slots[i]->size() < ch.size) continue;
      // A rebuilt copy that does not hash right is never written.
      (void)co_await w.adapter.store_chunk_verified(ch.hash, sh.slots[i]->slice(0, ch.size));
    }
  }
  uint64_t c = stripe_start;
  for (size_t i = 0; i < k; ++i) {
    const auto& ch = stripe.chunks[i];
    const uint64_t at = c;
    c += ch.size;
    auto o = overlap(at, ch.size, start, end);
    if (!o) continue;
    if (!sh.slots[i])
      co_return base::fail(BlobError::backend(
          fmt::format("erasure: data shard {} still missing post-reconstruct (internal bug)", i)));
    if (o->e < o->s || o->e > sh.slots[i]->size())
      co_return base::fail(too_short(ch.hash, o->s, o->e, sh.slots[i]->size()));
    append_bytes(out, sh.slots[i]->span().subspan(o->s, o->e - o->s));
  }
  co_return BlobResult<void>{};
}

Task<BlobResult<void>> walk_stripe_range(Walk w, const StripeBlock& stripe, uint64_t stripe_start, uint64_t start,
                                         uint64_t end, std::vector<uint8_t>& out) {
  const size_t mark = w.visited.size();
  const size_t out_mark = out.size();
  auto plain = co_await walk_stripe_data_only(w, stripe, stripe_start, start, end, out);
  if (plain || stripe.encoding.is_replicated()) co_return plain;
  const auto kind = plain.error().kind;
  if (kind != BlobErrorKind::HashMismatch && kind != BlobErrorKind::NotFound && kind != BlobErrorKind::ChunkTooShort)
    co_return plain;
  w.visited.resize(mark);
  out.resize(out_mark);
  co_return co_await walk_stripe_with_reconstruction(w, stripe, stripe_start, start, end, out);
}

Task<BlobResult<base::Bytes>> node_body(Walk w, BlobHash hash) {
  {
    std::lock_guard lk(w.st.node_cache_mu);
    if (w.st.node_cache) {
      if (auto hit = w.st.node_cache->lookup(hash)) co_return std::move(*hit);
    }
  }
  auto got = co_await w.adapter.fetch_chunk(hash);
  if (!got) co_return got;
  std::lock_guard lk(w.st.node_cache_mu);
  if (w.st.node_cache) w.st.node_cache->insert(hash, *got);
  co_return got;
}

BlobResult<void> check_depth(const TreeNode& node, uint8_t residual) {
  if (node.as_internal() && residual == 0) {
    return base::fail(BlobError::decode(
        "tree walk: internal node at residual_depth=0 — actual tree deeper than BlobRef::Tree.depth claims"));
  }
  if (node.as_leaf() && residual != 1) {
    return base::fail(BlobError::decode(fmt::format(
        "tree walk: Leaf at residual_depth={} — actual tree depth disagrees with BlobRef::Tree.depth", residual)));
  }
  if (node.as_erasure_leaf() && residual != 1) {
    return base::fail(BlobError::decode(fmt::format(
        "tree walk: ErasureLeaf at residual_depth={} — actual tree depth disagrees with BlobRef::Tree.depth", residual)));
  }
  return {};
}

Task<BlobResult<void>> walk_tree_range(Walk w, BlobHash node_hash, uint64_t node_size, uint8_t residual,
                                       uint64_t start, uint64_t end, std::vector<uint8_t>& out) {
  if (start >= end) co_return BlobResult<void>{};
  if (end > node_size) {
    co_return base::fail(
        BlobError::backend(fmt::format("tree walk: range.end {} exceeds subtree_size {}", end, node_size)));
  }
  auto body = co_await node_body(w, node_hash);
  if (!body) co_return base::fail(std::move(body.error()));
  w.visited.push_back(node_hash);
  auto node = TreeNode::decode(body->span());
  if (!node) co_return base::fail(std::move(node.error()));
  if (node->covered_bytes() != node_size) {
    co_return base::fail(BlobError::decode(fmt::format("tree walk: node covers {} bytes but parent advertised {}",
                                                       node->covered_bytes(), node_size)));
  }
  if (auto r = check_depth(*node, residual); !r) co_return r;
  if (const auto* in = node->as_internal()) {
    uint64_t c = 0;
    for (const auto& child : in->children) {
      const uint64_t at = c;
      c = sat_add(c, child.subtree_size);
      auto o = overlap(at, child.subtree_size, start, end);
      if (!o) continue;
      auto r = co_await walk_tree_range(w, child.hash, child.subtree_size, static_cast<uint8_t>(residual - 1), o->s,
                                        o->e, out);
      if (!r) co_return r;
    }
  } else if (const auto* leaf = node->as_leaf()) {
    uint64_t c = 0;
    for (const auto& ch : leaf->chunks) {
      const uint64_t at = c;
      c += ch.size;
      auto o = overlap(at, ch.size, start, end);
      if (!o) continue;
      auto got = co_await w.adapter.fetch_chunk(ch.hash);
      if (!got) co_return base::fail(std::move(got.error()));
      if (got->size() != ch.size || o->e < o->s || o->e > got->size())
        co_return base::fail(too_short(ch.hash, o->s, o->e, got->size()));
      append_bytes(out, got->span().subspan(o->s, o->e - o->s));
      w.visited.push_back(ch.hash);
    }
  } else {
    const auto& el = *node->as_erasure_leaf();
    for (const auto& stripe : el.stripes) {
      if (stripe.encoding.is_replicated()) continue;
      std::vector<BlobHash> members;
      members.reserve(stripe.chunks.size());
      for (const auto& ch : stripe.chunks) members.push_back(ch.hash);
      w.st.register_stripe(std::move(members), stripe.encoding.k);
    }
    uint64_t c = 0;
    for (const auto& stripe : el.stripes) {
      uint64_t len = 0;
      for (const auto& ch : stripe.chunks)
        if (ch.role.is_data()) len += ch.size;
      const uint64_t at = c;
      c += len;
      if (!overlap(at, len, start, end)) continue;
      auto r = co_await walk_stripe_range(w, stripe, at, start, end, out);
      if (!r) co_return r;
    }
  }
  co_return BlobResult<void>{};
}

}  // namespace

Task<BlobResult<base::Bytes>> ZuraBlobAdapter::fetch_range(const BlobRef& ref, uint64_t start, uint64_t end) {
  if (start > end)
    co_return base::fail(BlobError::backend(fmt::format("zura blob: range.start ({}) > range.end ({})", start, end)));
  if (start == end) co_return base::Bytes();
  if (end - start > kRangeCapBytes) {
    co_return base::fail(BlobError::backend(fmt::format(
        "zura blob: range length {} exceeds per-call cap {} (page through smaller slices for streaming reads)",
        end - start, kRangeCapBytes)));
  }
  std::vector<BlobHash> visited;
  base::Bytes result;
  if (const auto* t = ref.as_tree()) {
    if (end > t->total_size) {
      co_return base::fail(
          BlobError::backend(fmt::format("zura blob: range.end {} exceeds Tree total_size {}", end, t->total_size)));
    }
    std::vector<uint8_t> out;
    out.reserve(end - start);
    auto r = co_await walk_tree_range(Walk{*st_, *this, visited}, t->root_hash, t->total_size, t->depth, start, end, out);
    if (!r) co_return base::fail(std::move(r.error()));
    result = base::Bytes(std::move(out));
  } else if (const auto* m = ref.as_manifest()) {
    auto reqs = byte_range_to_chunks(ref, start, end);
    if (!reqs) co_return base::fail(std::move(reqs.error()));
    std::vector<uint8_t> out;
    out.reserve(end - start);
    for (size_t i = 0; i < reqs->size(); i += kChunkOpsInFlight) {
      const size_t n = std::min(reqs->size(), i + kChunkOpsInFlight);
      std::vector<Task<BlobResult<base::Bytes>>> batch;
      for (size_t j = i; j < n; ++j) batch.push_back(fetch_chunk(m->chunks[(*reqs)[j].chunk_index].hash));
      auto got = co_await all_of(std::move(batch));
      for (size_t j = i; j < n; ++j) {
        const auto& q = (*reqs)[j];
        const BlobHash& h = m->chunks[q.chunk_index].hash;
        auto& r = got[j - i];
        if (!r) co_return base::fail(std::move(r.error()));
        if (r->size() < q.end_in_chunk) co_return base::fail(too_short(h, q.start_in_chunk, q.end_in_chunk, r->size()));
        append_bytes(out, r->span().subspan(q.start_in_chunk, q.end_in_chunk - q.start_in_chunk));
        visited.push_back(h);
      }
    }
    result = base::Bytes(std::move(out));
  } else {
    const auto& s = *ref.as_small();
    if (end > s.size)
      co_return base::fail(BlobError::backend(fmt::format("zura blob: range.end {} exceeds Small size {}", end, s.size)));
    auto r = co_await fetch_chunk(s.hash);
    if (!r) co_return r;
    if (r->size() < end) co_return base::fail(too_short(s.hash, start, end, r->size()));
    result = r->slice(start, end - start);
    visited.push_back(s.hash);
  }
  st_->bump_heat(visited);
  co_return result;
}

// ---- erasure ----

BlobResult<std::shared_ptr<const RsEncoder>> ZuraBlobAdapter::get_or_build_rs_encoder(uint8_t k, uint8_t m) {
  {
    std::lock_guard lk(st_->enc_mu);
    if (auto it = st_->encoders.find({k, m}); it != st_->encoders.end()) return it->second;
  }
  auto built = RsEncoder::create(k, m);
  if (!built) return base::fail(std::move(built.error()));
  std::lock_guard lk(st_->enc_mu);
  return st_->encoders.try_emplace({k, m}, std::move(*built)).first->second;
}

bool ZuraBlobAdapter::auto_repair_cooldown_elapsed(std::span<const ChunkRefV3> stripe) {
  std::vector<uint8_t> buf;
  buf.reserve(stripe.size() * 32);
  for (const auto& c : stripe) append_bytes(buf, c.hash);
  const BlobHash key = blob_hash(buf);
  const auto now = base::mono_now();
  std::lock_guard lk(st_->repair_mu);
  auto [it, fresh] = st_->repair_attempts.try_emplace(key, now);
  if (fresh) return true;
  if (now < it->second || now - it->second < std::chrono::seconds(kAutoRepairCooldown.secs())) return false;
  it->second = now;
  return true;
}

namespace {

// One stripe of a repair: counts into `rep`; a failed write-back store ends
// the whole repair.
Task<BlobResult<void>> repair_stripe(ZuraBlobAdapter& a, const StripeBlock& stripe, RepairReport& rep) {
  rep.stripes_walked = sat_add(rep.stripes_walked, 1);
  if (stripe.encoding.is_replicated()) {
    rep.replicated_stripes_skipped = sat_add(rep.replicated_stripes_skipped, 1);
    co_return BlobResult<void>{};
  }
  const uint8_t k = stripe.encoding.k, m = stripe.encoding.m;
  auto unrecoverable = [&rep] { rep.stripes_unrecoverable = sat_add(rep.stripes_unrecoverable, 1); };
  if (stripe.chunks.size() != size_t{k} + m) {
    unrecoverable();
    co_return BlobResult<void>{};
  }
  std::vector<std::optional<base::Bytes>> slots(stripe.chunks.size());
  std::vector<size_t> missing;
  size_t present = 0;
  for (size_t i = 0; i < stripe.chunks.size(); ++i) {
    auto got = co_await a.fetch_chunk(stripe.chunks[i].hash);
    if (got) {
      slots[i] = std::move(*got);
      ++present;
    } else if (i < k) {
      missing.push_back(i);
    }
  }
  if (missing.empty()) {
    rep.stripes_already_healthy = sat_add(rep.stripes_already_healthy, 1);
    co_return BlobResult<void>{};
  }
  uint64_t shard_len = 0;
  for (size_t i = k; i < stripe.chunks.size(); ++i) shard_len = std::max<uint64_t>(shard_len, stripe.chunks[i].size);
  if (present < k || shard_len == 0) {
    unrecoverable();
    co_return BlobResult<void>{};
  }
  for (auto& s : slots)
    if (s) s = padded(std::move(*s), shard_len);
  auto enc = a.get_or_build_rs_encoder(k, m);
  if (!enc || !(*enc)->reconstruct_data(slots)) {
    unrecoverable();
    co_return BlobResult<void>{};
  }
  uint64_t restored = 0;
  for (size_t i : missing) {
    const auto& ch = stripe.chunks[i];
    if (!slots[i] || slots[i]->size() < ch.size) {
      unrecoverable();
      co_return BlobResult<void>{};
    }
    auto stored = co_await a.store_chunk_verified(ch.hash, slots[i]->slice(0, ch.size));
    if (!stored) co_return base::fail(std::move(stored.error()));
    // Only a copy that is now stored and hashes right counts as restored.
    if (!*stored) {
      unrecoverable();
      co_return BlobResult<void>{};
    }
    ++restored;
  }
  rep.stripes_repaired = sat_add(rep.stripes_repaired, 1);
  rep.chunks_restored = sat_add(rep.chunks_restored, restored);
  co_return BlobResult<void>{};
}

}  // namespace

Task<BlobResult<RepairReport>> ZuraBlobAdapter::repair_blob(const BlobRef& ref) {
  RepairReport rep;
  const auto* t = ref.as_tree();
  if (!t) co_return rep;
  // Depth-first, each node at most once, no deeper than the reference
  // claims: a crafted graph of shared children costs one visit per node.
  std::vector<std::pair<BlobHash, uint8_t>> stack{{t->root_hash, t->depth}};
  absl::flat_hash_set<BlobHash> seen{t->root_hash};
  while (!stack.empty()) {
    const auto [hash, residual] = stack.back();
    stack.pop_back();
    auto body = co_await fetch_chunk(hash);
    if (!body) co_return base::fail(std::move(body.error()));
    auto node = TreeNode::decode(body->span());
    if (!node) co_return base::fail(std::move(node.error()));
    if (auto r = check_depth(*node, residual); !r) co_return base::fail(std::move(r.error()));
    if (const auto* in = node->as_internal()) {
      for (const auto& c : in->children) {
        if (seen.insert(c.hash).second) stack.emplace_back(c.hash, static_cast<uint8_t>(residual - 1));
      }
    } else if (node->as_leaf()) {
      rep.replicated_leaves_skipped = sat_add(rep.replicated_leaves_skipped, 1);
    } else {
      for (const auto& stripe : node->as_erasure_leaf()->stripes) {
        if (auto r = co_await repair_stripe(*this, stripe, rep); !r) co_return base::fail(std::move(r.error()));
      }
    }
  }
  co_return rep;
}

}  // namespace zav::brimholt
