#include "zura/fold/fold_query_client.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "base/clock.h"
#include "base/compact_writer.h"
#include "zura/fold/detail/service_call.h"

namespace zav::zura {

namespace {

using base::CompactError;
using base::CompactErrorKind;
using base::compact::Reader;
template <class T>
using R = base::Result<T, CompactError>;

R<SummaryBucket> read_bucket(Reader& r) {
  SummaryBucket b;
  auto name = r.str();
  if (!name) return base::fail(name.error());
  b.name = std::move(*name);
  auto count = r.u64();
  if (!count) return base::fail(count.error());
  b.count = *count;
  return b;
}

R<SummaryAnnouncement> read_summary(Reader& r) {
  SummaryAnnouncement s;
  auto subnet = r.u32();
  if (!subnet) return base::fail(subnet.error());
  auto kind = r.u16();
  if (!kind) return base::fail(kind.error());
  auto generation = r.u64();
  if (!generation) return base::fail(generation.error());
  auto buckets = r.seq(read_bucket);
  if (!buckets) return base::fail(buckets.error());
  s.source_subnet = *subnet;
  s.fold_kind = *kind;
  s.generation = *generation;
  s.buckets = std::move(*buckets);
  return s;
}

}  // namespace

std::vector<uint8_t> encode_fold_query_request(const FoldQueryRequest& request) {
  std::vector<uint8_t> out;
  base::compact::Writer w(out);
  w.u16(request.kind);
  w.u8(static_cast<uint8_t>(request.mode));
  return out;
}

base::Result<FoldQueryResponse, CompactError> decode_fold_query_response(std::span<const uint8_t> body) {
  Reader r(body);
  auto outcome = r.enum_index();
  if (!outcome) return base::fail(outcome.error());
  if (*outcome == 0) {
    auto summaries = r.seq(read_summary);
    if (!summaries) return base::fail(summaries.error());
    return FoldQueryResponse(std::move(*summaries));
  }
  if (*outcome != 1) return base::fail(CompactError{CompactErrorKind::InvalidValue});
  auto tag = r.enum_index();
  if (!tag) return base::fail(tag.error());
  FoldQueryRemoteError e;
  if (*tag == 0) {
    auto kind = r.u16();
    if (!kind) return base::fail(kind.error());
    e.kind = FoldQueryRemoteError::Kind::UnknownKind;
    e.fold_kind = *kind;
  } else if (*tag == 1) {
    auto text = r.str();
    if (!text) return base::fail(text.error());
    e.kind = FoldQueryRemoteError::Kind::ServerDecode;
    e.message = std::move(*text);
  } else {
    return base::fail(CompactError{CompactErrorKind::InvalidValue});
  }
  return FoldQueryResponse(std::move(e));
}

std::string FoldQueryClientError::to_string() const {
  switch (kind) {
    case FoldQueryClientErrorKind::Transport:
      return "transport: " + transport.to_string();
    case FoldQueryClientErrorKind::Codec:
      return "codec: " + codec;
    case FoldQueryClientErrorKind::Remote:
      if (remote.kind == FoldQueryRemoteError::Kind::UnknownKind)
        return "remote: unknown fold kind " + std::to_string(remote.fold_kind);
      return "remote: server decode failure: " + remote.message;
  }
  return "fold query error";
}

// ---- the cache ----

namespace {

struct CacheKey {
  std::string service;
  uint64_t target = 0;
  uint16_t kind = 0;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const CacheKey& k) {
    return H::combine(std::move(h), k.service, k.target, k.kind);
  }
};

struct CacheEntry {
  FoldQueryClient::Summaries summaries;
  base::MonoTime stored{};
};

// Zero when the clock reads earlier than the stamp.
std::chrono::nanoseconds age_of(const CacheEntry& e, base::MonoTime now) {
  return now > e.stored ? now - e.stored : std::chrono::nanoseconds(0);
}

}  // namespace

struct FoldQueryClient::Cache {
  mutable std::shared_mutex mu;
  absl::flat_hash_map<CacheKey, CacheEntry> map;
};

namespace {

rt::Task<FoldQueryClient::Outcome> issue_call(std::shared_ptr<UnaryCaller> mesh, uint64_t target,
                                              FoldQueryRequest request, base::Duration deadline) {
  auto r = co_await detail::call_service<FoldQueryClientError, FoldQueryResponse>(
      std::move(mesh), target, std::string(kFoldQueryService), encode_fold_query_request(request), deadline,
      decode_fold_query_response, [](FoldQueryResponse& r) { return std::get_if<FoldQueryRemoteError>(&r); });
  if (!r) co_return base::fail(std::move(r.error()));
  co_return std::move(std::get<FoldQueryClient::Summaries>(*r));
}

rt::Task<FoldQueryClient::Outcome> query_latest_task(std::shared_ptr<UnaryCaller> mesh,
                                                     std::shared_ptr<FoldQueryClient::Cache> cache,
                                                     base::Duration ttl, base::Duration deadline,
                                                     uint64_t target, uint16_t kind) {
  CacheKey key{std::string(kFoldQueryService), target, kind};
  const bool caching = ttl != base::Duration::zero();
  const auto ttl_ns = ttl.to_chrono();
  if (caching) {
    std::shared_lock lock(cache->mu);
    auto it = cache->map.find(key);
    if (it != cache->map.end() && age_of(it->second, base::mono_now()) < ttl_ns) {
      co_return it->second.summaries;
    }
  }
  auto out = co_await issue_call(mesh, target, {kind, FoldQueryMode::QueryLatest}, deadline);
  if (!out || !caching) co_return out;
  {
    std::unique_lock lock(cache->mu);
    const base::MonoTime now = base::mono_now();
    absl::erase_if(cache->map, [&](const auto& kv) { return age_of(kv.second, now) >= ttl_ns; });
    cache->map.insert_or_assign(std::move(key), CacheEntry{*out, now});
  }
  co_return out;
}

}  // namespace

FoldQueryClient::FoldQueryClient(std::shared_ptr<UnaryCaller> mesh)
    : mesh_(std::move(mesh)),
      cache_(std::make_shared<Cache>()),
      ttl_ns_(kDefaultTtl.as_nanos_saturating()),
      deadline_ns_(kDefaultDeadline.as_nanos_saturating()) {}

FoldQueryClient::FoldQueryClient(const FoldQueryClient& o)
    : mesh_(o.mesh_), cache_(o.cache_), ttl_ns_(o.ttl_ns_.load()), deadline_ns_(o.deadline_ns_.load()) {}

FoldQueryClient& FoldQueryClient::operator=(const FoldQueryClient& o) {
  mesh_ = o.mesh_;
  cache_ = o.cache_;
  ttl_ns_.store(o.ttl_ns_.load());
  deadline_ns_.store(o.deadline_ns_.load());
  return *this;
}

FoldQueryClient::~FoldQueryClient() = default;

base::Duration FoldQueryClient::ttl() const {
  return base::Duration::from_nanos(ttl_ns_.load(std::memory_order_relaxed));
}
base::Duration FoldQueryClient::deadline() const {
  return base::Duration::from_nanos(deadline_ns_.load(std::memory_order_relaxed));
}

rt::Task<FoldQueryClient::Outcome> FoldQueryClient::query_latest(uint64_t target, uint16_t kind) const {
  return query_latest_task(mesh_, cache_, ttl(), deadline(), target, kind);
}

rt::Task<FoldQueryClient::Outcome> FoldQueryClient::query_summarize_now(uint64_t target,
                                                                        uint16_t kind) const {
  return issue_call(mesh_, target, {kind, FoldQueryMode::SummarizeNow}, deadline());
}

void FoldQueryClient::invalidate_cache() {
  std::unique_lock lock(cache_->mu);
  cache_->map.clear();
}

void FoldQueryClient::invalidate_target(uint64_t target) {
  std::unique_lock lock(cache_->mu);
  absl::erase_if(cache_->map, [&](const auto& kv) { return kv.first.target == target; });
}

std::size_t FoldQueryClient::cache_size() const {
  std::shared_lock lock(cache_->mu);
  return cache_->map.size();
}

}  // namespace zav::zura
