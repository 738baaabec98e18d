// InterestTable: the bookkeeping of one hop of an interest tree. Per
// provider key it keeps the downstream rows registered there, collapses
// them into one upstream registration at the tightest live interval,
// remembers the provider's refusal floor and bounds the rows one
// downstream may hold over all keys. It never reads a clock and never
// sends: operations take `now` and return the upstream actions.
//
// `LocalLeader` is the row of the node's own leader and `Peer` a remote
// downstream node; `TableRegisterError` is the refusal of a registration;
// `register_row` is the table's register (a C++ keyword).
//
// Not thread-safe: the node's table and the relay's live behind their
// owner's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "zura/sensing/interest.h"

namespace zav::zura::sensing {

using base::MonoTime;

struct DownstreamId {
  enum class Kind : uint8_t { LocalConsumerA = 0, LocalConsumerB = 1, LocalLeader = 2, Peer = 3 };
  Kind kind = Kind::LocalLeader;
  uint64_t node = 0;  // Peer only

  [[nodiscard]] static DownstreamId local_consumer_a() { return {Kind::LocalConsumerA, 0}; }
  [[nodiscard]] static DownstreamId local_consumer_b() { return {Kind::LocalConsumerB, 0}; }
  [[nodiscard]] static DownstreamId local_leader() { return {Kind::LocalLeader, 0}; }
  [[nodiscard]] static DownstreamId peer(uint64_t node) { return {Kind::Peer, node}; }
  [[nodiscard]] bool is_local_consumer() const { return kind == Kind::LocalConsumerA || kind == Kind::LocalConsumerB; }

  friend bool operator==(const DownstreamId& a, const DownstreamId& b) {
    return a.kind == b.kind && (a.kind != Kind::Peer || a.node == b.node);
  }
  template <typename H>
  friend H AbslHashValue(H h, const DownstreamId& d) {
    return H::combine(std::move(h), d.kind, d.kind == Kind::Peer ? d.node : 0);
  }
};

struct DownstreamEntry {
  AudienceScopeCommitment scope{};
  Duration interval;
  Duration lease;
  MonoTime deadline{};  // live while deadline > now
  [[nodiscard]] bool live(MonoTime now) const { return deadline > now; }
};

struct InterestEntry {
  std::optional<Duration> provider_floor;
  std::optional<Duration> advertised;
  absl::flat_hash_map<DownstreamId, DownstreamEntry> downstreams;
  uint8_t status = 0;
};

struct UpstreamAction {
  enum class Kind : uint8_t { Unchanged, RegisterUpstream, DeregisterUpstream };
  Kind kind = Kind::Unchanged;
  Duration interval;  // RegisterUpstream only

  [[nodiscard]] static UpstreamAction unchanged() { return {}; }
  [[nodiscard]] static UpstreamAction register_upstream(Duration d) { return {Kind::RegisterUpstream, d}; }
  [[nodiscard]] static UpstreamAction deregister_upstream() { return {Kind::DeregisterUpstream, {}}; }
  friend bool operator==(const UpstreamAction&, const UpstreamAction&) = default;
};

struct TableRegisterError {
  enum class Kind : uint8_t { IntervalBelowFloor, DownstreamQuotaExceeded };
  Kind kind = Kind::IntervalBelowFloor;
  Duration floor;  // IntervalBelowFloor
  friend bool operator==(const TableRegisterError&, const TableRegisterError&) = default;
};

using KeyActions = std::vector<std::pair<ProviderInterestKey, UpstreamAction>>;

class InterestTable {
 public:
  explicit InterestTable(uint64_t max_rows_per_downstream) : max_rows_(max_rows_per_downstream) {}

  // Deadlines are now + lease, saturating: a lease too long for the clock
  // gives a row that never expires on its own.
  [[nodiscard]] base::Result<UpstreamAction, TableRegisterError> register_row(const ProviderInterestKey& key,
                                                                              DownstreamId downstream,
                                                                              Duration interval, Duration lease,
                                                                              const AudienceScopeCommitment& scope,
                                                                              MonoTime now);
  KeyActions deregister(const Digest256& interest, std::optional<uint64_t> provider, DownstreamId downstream,
                        MonoTime now);
  KeyActions expire(MonoTime now);
  KeyActions remove_downstream(uint64_t node, MonoTime now);
  std::pair<std::vector<DownstreamId>, UpstreamAction> on_refusal(const ProviderInterestKey& key, Duration floor,
                                                                  MonoTime now);
  std::vector<DownstreamId> remove_branch(const ProviderInterestKey& key);
  void invalidate_provider_floors(uint64_t provider);

  [[nodiscard]] std::optional<Duration> aggregate(const ProviderInterestKey& key, MonoTime now) const;
  [[nodiscard]] UpstreamAction peek_action_for(const ProviderInterestKey& key, MonoTime now) const;
  UpstreamAction action_for(const ProviderInterestKey& key, MonoTime now);
  [[nodiscard]] std::vector<DownstreamId> downstreams(const ProviderInterestKey& key, MonoTime now) const;
  [[nodiscard]] const DownstreamEntry* downstream_entry(const ProviderInterestKey& key, DownstreamId d) const;
  [[nodiscard]] std::optional<Duration> local_consumer_interval(const ProviderInterestKey& key, MonoTime now) const;

  [[nodiscard]] InterestEntry* entry(const ProviderInterestKey& key);
  [[nodiscard]] const InterestEntry* entry(const ProviderInterestKey& key) const;
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] uint64_t quota() const { return max_rows_; }
  [[nodiscard]] uint64_t rows_of(DownstreamId d) const;
  [[nodiscard]] std::vector<ProviderInterestKey> keys() const;

 private:
  void release_rows(const std::vector<DownstreamId>& ds);
  // Removes `downstream`'s row under every key `match` accepts.
  template <class Match>
  KeyActions remove_rows_where(Match&& match, DownstreamId downstream, MonoTime now);

  absl::flat_hash_map<ProviderInterestKey, InterestEntry> entries_;
  absl::flat_hash_map<DownstreamId, uint64_t> rows_per_downstream_;
  uint64_t max_rows_;
};

}  // namespace zav::zura::sensing
