// The LRU list lives in one growable slot array linked by indices; removed
// slots go on a free stack and are reused before the array grows, so steady
// operation allocates only for the values themselves.
#include "ulbrin/result_cache.h"

#include <limits>
#include <mutex>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"

namespace zav::ulbrin {
namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

uint64_t add_sat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t sub_sat(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

struct LruResultCache::Inner {
  struct Node {
    uint32_t prev = kNone;  // towards head
    uint32_t next = kNone;  // towards tail
    CachedResult value;
    CacheKey key;
    uint64_t bytes = 0;
  };

  mutable std::mutex mu;
  uint32_t head = kNone;
  uint32_t tail = kNone;
  std::vector<Node> nodes;
  std::vector<uint32_t> free;
  absl::flat_hash_map<CacheKey, uint32_t> index;
  uint64_t total_bytes = 0;
  uint64_t max_entries;
  uint64_t max_bytes;

  Inner(uint64_t entries, uint64_t bytes) : max_entries(entries), max_bytes(bytes) {}

  void unlink(uint32_t i) {
    Node& n = nodes[i];
    if (n.prev != kNone) {
      nodes[n.prev].next = n.next;
    } else {
      head = n.next;
    }
    if (n.next != kNone) {
      nodes[n.next].prev = n.prev;
    } else {
      tail = n.prev;
    }
    n.prev = n.next = kNone;
  }

  void link_front(uint32_t i) {
    Node& n = nodes[i];
    n.prev = kNone;
    n.next = head;
    if (head != kNone) nodes[head].prev = i;
    head = i;
    if (tail == kNone) tail = i;
  }

  void to_front(uint32_t i) {
    if (head == i) return;
    unlink(i);
    link_front(i);
  }

  void remove(uint32_t i) {
    unlink(i);
    Node& n = nodes[i];
    index.erase(n.key);
    total_bytes = sub_sat(total_bytes, n.bytes);
    n.value = CachedResult{};
    n.bytes = 0;
    free.push_back(i);
  }

  void evict() {
    while (tail != kNone && (index.size() > max_entries || total_bytes > max_bytes)) remove(tail);
  }

  uint32_t slot_of(const CacheKey& key) const {
    auto it = index.find(key);
    if (it == index.end()) return kNone;
    if (it->second >= nodes.size()) base::fatal("result cache: index names a slot that does not exist");
    return it->second;
  }
};

LruResultCache::LruResultCache(uint64_t max_entries, uint64_t max_bytes)
    : inner_(std::make_unique<Inner>(max_entries, max_bytes)) {}

LruResultCache::~LruResultCache() = default;

std::optional<CachedResult> LruResultCache::get(const CacheKey& key) {
  Inner& in = *inner_;
  std::lock_guard lock(in.mu);
  const uint32_t i = in.slot_of(key);
  if (i == kNone) return std::nullopt;
  const CachedResult& v = in.nodes[i].value;
  if (const auto& ttl = v.policy.ttl()) {
    const base::MonoTime now = base::mono_now();
    const auto elapsed = now > v.inserted_at ? now - v.inserted_at : base::MonoTime::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (base::Duration::from_nanos(static_cast<uint64_t>(ns)) >= *ttl) {
      in.remove(i);
      return std::nullopt;
    }
  }
  in.to_front(i);
  return in.nodes[i].value;
}

void LruResultCache::insert(const CacheKey& key, CachedResult value) {
  Inner& in = *inner_;
  std::lock_guard lock(in.mu);
  if (value.size_bytes > in.max_bytes) return;
  const uint64_t bytes = value.size_bytes;
  if (const uint32_t i = in.slot_of(key); i != kNone) {
    Inner::Node& n = in.nodes[i];
    in.total_bytes = sub_sat(in.total_bytes, n.bytes);
    n.value = std::move(value);
    n.bytes = bytes;
    in.total_bytes = add_sat(in.total_bytes, bytes);
    in.to_front(i);
    in.evict();
    return;
  }
  uint32_t i;
  if (!in.free.empty()) {
    i = in.free.back();
    in.free.pop_back();
  } else {
    i = static_cast<uint32_t>(in.nodes.size());
    in.nodes.emplace_back();
  }
  Inner::Node& n = in.nodes[i];
  n.value = std::move(value);
  n.key = key;
  n.bytes = bytes;
  in.link_front(i);
  in.index.emplace(key, i);
  in.total_bytes = add_sat(in.total_bytes, bytes);
  in.evict();
}

void LruResultCache::invalidate_all() {
  Inner& in = *inner_;
  std::lock_guard lock(in.mu);
  in.index.clear();
  in.nodes.clear();
  in.free.clear();
  in.head = in.tail = kNone;
  in.total_bytes = 0;
}

uint64_t LruResultCache::len() const {
  std::lock_guard lock(inner_->mu);
  return inner_->index.size();
}

uint64_t LruResultCache::total_bytes() const {
  std::lock_guard lock(inner_->mu);
  return inner_->total_bytes;
}

}  // namespace zav::ulbrin
