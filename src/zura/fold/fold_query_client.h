// FoldQueryClient: the client side of the "fold.query" service, which
// aggregator nodes answer with per-fold summaries (bucketed counts of one
// fold kind). "Latest" answers are cached briefly per (target, kind).
//
// Safe for concurrent use. Copies share one cache, guarded by one
// reader/writer lock that is never held across a call; each copy has its
// own ttl and deadline, read when a call starts. Two concurrent misses for
// one key both go to the network and the later store wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/compact_reader.h"
#include "base/duration.h"
#include "base/error.h"
#include "rt/asio.h"
#include "zura/fold/unary_caller.h"

namespace zav::zura {

inline constexpr std::string_view kFoldQueryService = "fold.query";

struct SummaryBucket {
  std::string name;
  uint64_t count = 0;
  friend bool operator==(const SummaryBucket&, const SummaryBucket&) = default;
};

struct SummaryAnnouncement {
  uint32_t source_subnet = 0;  // the mesh subnet id
  uint16_t fold_kind = 0;
  uint64_t generation = 0;
  std::vector<SummaryBucket> buckets;
  friend bool operator==(const SummaryAnnouncement&, const SummaryAnnouncement&) = default;
};

enum class FoldQueryMode : uint8_t { QueryLatest = 0, SummarizeNow = 1 };

struct FoldQueryRequest {
  uint16_t kind = 0;
  FoldQueryMode mode = FoldQueryMode::QueryLatest;
};

// The service's own error answer.
struct FoldQueryRemoteError {
  enum class Kind : uint8_t { UnknownKind = 0, ServerDecode = 1 };
  Kind kind{};
  uint16_t fold_kind = 0;  // UnknownKind
  std::string message;     // ServerDecode
  friend bool operator==(const FoldQueryRemoteError&, const FoldQueryRemoteError&) = default;
};

using FoldQueryResponse = std::variant<std::vector<SummaryAnnouncement>, FoldQueryRemoteError>;

[[nodiscard]] std::vector<uint8_t> encode_fold_query_request(const FoldQueryRequest& request);
// Bytes after a complete response are ignored.
[[nodiscard]] base::Result<FoldQueryResponse, base::CompactError> decode_fold_query_response(
    std::span<const uint8_t> body);

enum class FoldQueryClientErrorKind : uint8_t { Transport, Codec, Remote };

struct FoldQueryClientError {
  FoldQueryClientErrorKind kind{};
  RpcError transport;           // Transport
  std::string codec;            // Codec: the decoder's text
  FoldQueryRemoteError remote;  // Remote

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const FoldQueryClientError&, const FoldQueryClientError&) = default;
};

class FoldQueryClient {
 public:
  using Summaries = std::vector<SummaryAnnouncement>;
  using Outcome = base::Result<Summaries, FoldQueryClientError>;

  static constexpr base::Duration kDefaultTtl = base::Duration::from_secs(5);
  static constexpr base::Duration kDefaultDeadline = base::Duration::from_secs(3);

  explicit FoldQueryClient(std::shared_ptr<UnaryCaller> mesh);
  FoldQueryClient(const FoldQueryClient& other);
  FoldQueryClient& operator=(const FoldQueryClient& other);
  ~FoldQueryClient();

  // Served from the cache while the answer is younger than the ttl; a
  // successful network answer is stored. The task holds what it needs, so
  // the client may go away before it completes.
  [[nodiscard]] rt::Task<Outcome> query_latest(uint64_t target, uint16_t kind) const;
  // Always a network call; never reads or writes the cache.
  [[nodiscard]] rt::Task<Outcome> query_summarize_now(uint64_t target, uint16_t kind) const;

  void invalidate_cache();
  void invalidate_target(uint64_t target);

  // A zero ttl disables the cache. The cache survives either change.
  void set_ttl(base::Duration ttl) { ttl_ns_.store(ttl.as_nanos_saturating(), std::memory_order_relaxed); }
  void set_deadline(base::Duration d) { deadline_ns_.store(d.as_nanos_saturating(), std::memory_order_relaxed); }
  [[nodiscard]] base::Duration ttl() const;
  [[nodiscard]] base::Duration deadline() const;

  // Entries stored, expired ones included.
  [[nodiscard]] std::size_t cache_size() const;

  struct Cache;

 private:
  std::shared_ptr<UnaryCaller> mesh_;
  std::shared_ptr<Cache> cache_;
  std::atomic<uint64_t> ttl_ns_;
  std::atomic<uint64_t> deadline_ns_;
};

}  // namespace zav::zura
