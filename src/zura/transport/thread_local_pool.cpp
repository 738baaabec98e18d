#include "zura/transport/thread_local_pool.h"

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <vector>

#include "base/error.h"
#include "base/secure.h"

namespace zav::zura {

namespace {

std::atomic<uint64_t> NEXT_POOL_ID{0};

struct LocalEntry {
  std::weak_ptr<int> alive;
  std::vector<std::unique_ptr<PacketBuilder>> builders;
};

using LocalMap = absl::flat_hash_map<uint64_t, LocalEntry>;

thread_local LocalMap LOCAL_BUILDERS;
thread_local uint32_t LOCAL_REAP_COUNTER = 0;

void maybe_reap(LocalMap& map) {
  if ((++LOCAL_REAP_COUNTER & ThreadLocalPool::kReapMask) != 0) return;
  absl::erase_if(map, [](const auto& kv) { return kv.second.alive.expired(); });
}

LocalEntry& entry_for(LocalMap& map, uint64_t pool_id, const std::shared_ptr<int>& alive) {
  auto [it, inserted] = map.try_emplace(pool_id);
  if (inserted) it->second.alive = alive;
  return it->second;
}

}  // namespace

ThreadLocalPool::ThreadLocalPool(std::span<const uint8_t, 32> key, uint64_t session_id,
                                 size_t size)
    : shared_(size),
      pool_id_(NEXT_POOL_ID.fetch_add(1, std::memory_order_relaxed)),
      session_id_(session_id),
      capacity_(size),
      alive_(std::make_shared<int>(0)),
      counter_(new_shared_counter()) {
  std::memcpy(key_.data(), key.data(), key_.size());
  for (size_t i = 0; i < size; ++i) {
    // The queue holds exactly `size`, so none of these is handed back.
    (void)shared_.try_push(PacketBuilder::with_shared_counter(key_, session_id_, 0, counter_));
  }
}

std::shared_ptr<ThreadLocalPool> ThreadLocalPool::create(std::span<const uint8_t, 32> tx_key,
                                                         uint64_t session_id, size_t size) {
  if (size == 0) base::fatal("capacity must be non-zero");
  return std::shared_ptr<ThreadLocalPool>(new ThreadLocalPool(tx_key, session_id, size));
}

ThreadLocalPool::~ThreadLocalPool() { base::secure_zero(key_); }

void ThreadLocalPool::prepare(PacketBuilder& b) const {
  if (b.session_id() != session_id_) b.rebind(key_, session_id_, counter_);
  b.set_origin_hash(origin_hash_);
}

ThreadLocalPooledBuilder ThreadLocalPool::get(const std::shared_ptr<ThreadLocalPool>& pool) {
  LocalMap& map = LOCAL_BUILDERS;
  maybe_reap(map);
  LocalEntry& e = entry_for(map, pool->pool_id_, pool->alive_);
  std::unique_ptr<PacketBuilder> b;
  if (e.builders.empty()) {
    size_t n = std::min(pool->shared_.approx_size(), kRefillBatch);
    for (size_t i = 0; i < n; ++i) {
      auto got = pool->shared_.try_pop();
      if (!got) break;
      e.builders.push_back(std::move(*got));
    }
  }
  if (!e.builders.empty()) {
    b = std::move(e.builders.back());
    e.builders.pop_back();
  } else {
    b = PacketBuilder::with_shared_counter(pool->key_, pool->session_id_, pool->origin_hash_,
                                           pool->counter_);
  }
  pool->prepare(*b);
  return ThreadLocalPooledBuilder(pool, std::move(b));
}

void ThreadLocalPool::give_back(std::unique_ptr<PacketBuilder> b) {
  prepare(*b);
  LocalMap& map = LOCAL_BUILDERS;
  maybe_reap(map);
  LocalEntry& e = entry_for(map, pool_id_, alive_);
  if (e.builders.size() < kThreadCacheCap) {
    e.builders.push_back(std::move(b));
    return;
  }
  // A full queue hands the builder back, and it is destroyed here.
  (void)shared_.try_push(std::move(b));
}

size_t ThreadLocalPool::thread_cached() const {
  auto it = LOCAL_BUILDERS.find(pool_id_);
  return it == LOCAL_BUILDERS.end() ? 0 : it->second.builders.size();
}

size_t ThreadLocalPool::thread_pool_entries() { return LOCAL_BUILDERS.size(); }

ThreadLocalPooledBuilder& ThreadLocalPooledBuilder::operator=(
    ThreadLocalPooledBuilder&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    builder_ = std::move(o.builder_);
  }
  return *this;
}

ThreadLocalPooledBuilder::~ThreadLocalPooledBuilder() { give_back(); }

void ThreadLocalPooledBuilder::give_back() noexcept {
  if (!builder_) return;
  pool_->give_back(std::move(builder_));
  pool_.reset();
}

PacketBuilder& ThreadLocalPooledBuilder::builder() {
  if (!builder_) base::fatal("BUG: PooledBuilder used after drop");
  return *builder_;
}

base::Bytes ThreadLocalPooledBuilder::build(uint64_t stream_id, uint64_t sequence,
                                            std::span<const base::Bytes> events, uint8_t flags) {
  return builder().build(stream_id, sequence, events, flags);
}

base::Bytes ThreadLocalPooledBuilder::build_subprotocol(uint64_t stream_id, uint64_t sequence,
                                                        std::span<const base::Bytes> events,
                                                        uint8_t flags, uint16_t subprotocol_id) {
  return builder().build_subprotocol(stream_id, sequence, events, flags, subprotocol_id);
}

}  // namespace zav::zura
