// The Redis stream dedup set and the shard group.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/redis/stream_dedup.h"
#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/handle.h"
#include "ffi/shard_group.h"
#include "ffi/text.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

struct DedupSet {
  std::mutex mu;
  bus::RedisStreamDedup set;  // under mu
};

using Dedup = Guarded<DedupSet>;

Dedup* as_guarded(ZavRedisDedup* h) { return guarded<Dedup>(h); }

template <class R, class F>
R on_set(ZavRedisDedup* h, R on_failure, F&& body) {
  return with_handle(as_guarded(h), Fail<R>{on_failure, on_failure}, [&](DedupSet& d) -> R {
    std::lock_guard lk(d.mu);
    return body(d.set);
  });
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;

extern "C" {

ZAV_EXPORT ZavRedisDedup* zav_redis_dedup_new(uint64_t capacity) {
  return catch_all_fatal("zav_redis_dedup_new", [&] {
    size_t cap = capacity == 0 ? 4096 : static_cast<size_t>(std::min<uint64_t>(capacity, SIZE_MAX));
    auto d = std::unique_ptr<DedupSet>(new DedupSet{{}, zav::bus::RedisStreamDedup::with_capacity(cap)});
    return opaque<ZavRedisDedup>(Dedup::make(std::move(d)));
  });
}

ZAV_EXPORT int32_t zav_redis_dedup_is_duplicate(ZavRedisDedup* h, const char* id) {
  return catch_all_fatal("zav_redis_dedup_is_duplicate", [&]() -> int32_t {
    if (h == nullptr || id == nullptr) return code(DedupCode::NullOrReleased);
    auto text = c_text(id);
    if (!text) return code(DedupCode::NotUtf8);
    return on_set(h, code(DedupCode::NullOrReleased), [&](zav::bus::RedisStreamDedup& s) {
      return code(s.is_duplicate(*text) ? DedupCode::Seen : DedupCode::New);
    });
  });
}

ZAV_EXPORT uint64_t zav_redis_dedup_len(ZavRedisDedup* h) {
  return catch_all_fatal("zav_redis_dedup_len", [&] {
    return on_set(h, uint64_t{0}, [](zav::bus::RedisStreamDedup& s) { return uint64_t{s.len()}; });
  });
}

ZAV_EXPORT uint64_t zav_redis_dedup_capacity(ZavRedisDedup* h) {
  return catch_all_fatal("zav_redis_dedup_capacity", [&] {
    return on_set(h, uint64_t{0}, [](zav::bus::RedisStreamDedup& s) { return uint64_t{s.capacity()}; });
  });
}

ZAV_EXPORT int32_t zav_redis_dedup_is_empty(ZavRedisDedup* h) {
  return catch_all_fatal("zav_redis_dedup_is_empty", [&] {
    return on_set(h, code(DedupCode::NullOrReleased),
                  [](zav::bus::RedisStreamDedup& s) { return int32_t{s.is_empty() ? 1 : 0}; });
  });
}

ZAV_EXPORT void zav_redis_dedup_clear(ZavRedisDedup* h) {
  catch_all_fatal("zav_redis_dedup_clear", [&] {
    with_handle(as_guarded(h), Fail<void>{}, [](DedupSet& d) {
      std::lock_guard lk(d.mu);
      d.set.clear();
    });
  });
}

ZAV_EXPORT void zav_redis_dedup_free(ZavRedisDedup* h) {
  if (h != nullptr) (void)as_guarded(h)->release();
}

ZAV_EXPORT int32_t zav_shard_group_new(const uint64_t* shards, size_t count, uint64_t reduce,
                                       ZavShardGroup** out) {
  return catch_all_fatal("zav_shard_group_new", [&]() -> int32_t {
    if (out == nullptr || (shards == nullptr && count > 0)) return -1;
    auto g = std::make_unique<ShardGroupData>();
    if (count > 0) g->shards.assign(shards, shards + count);
    g->reduce = reduce;
    *out = opaque<ZavShardGroup>(ShardGroupHandle::make(std::move(g)));
    return 0;
  });
}

ZAV_EXPORT void zav_shard_group_free(ZavShardGroup* g) {
  if (g != nullptr) (void)guarded<ShardGroupHandle>(g)->release();
}

}  // extern "C"
