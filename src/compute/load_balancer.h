// LoadBalancer: picks one of a set of interchangeable endpoints (the
// members of a daemon group, by entity id) for each request, with one of
// eleven strategies, a consistent-hash ring of virtual nodes, health and
// load weighting, tag filtering, zone preference and an in-flight cap.
//
// Safe for concurrent use. Selection reads a published endpoint list and a
// published sorted ring without taking the mutation lock; additions and
// removals are serialised by it and republish both. A selection raises the
// endpoint's in-flight count and hands back a ticket whose release lowers
// it again, so a member that finished its work is eligible again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/sharded_map.h"
#include "base/slot.h"

namespace zav::compute {

using EndpointId = std::array<uint8_t, 32>;

enum class LoadBalanceStrategy : uint8_t {
  RoundRobin = 0,
  WeightedRoundRobin = 1,
  LeastConnections = 2,
  WeightedLeastConnections = 3,
  Random = 4,
  WeightedRandom = 5,
  ConsistentHash = 6,
  LeastLatency = 7,
  LeastLoad = 8,
  PowerOfTwoChoices = 9,
  Adaptive = 10,
};

// "round-robin", "least-connections", "random", "consistent-hash",
// "least-load"; nothing for any other text.
[[nodiscard]] std::optional<LoadBalanceStrategy> strategy_from_name(std::string_view name);

struct LoadMetrics {
  double load_primary = 0;
  double load_secondary = 0;
  double latency = 0;
  double load_tertiary = 0;
  uint32_t queue_depth = 0;
  [[nodiscard]] double score() const noexcept;
};

enum class EndpointHealth : uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2, Unknown = 3 };

struct Endpoint {
  std::vector<std::string> tags;
  std::optional<std::string> zone;
  EndpointId id{};
  LoadMetrics metrics;
  uint32_t weight = 100;
  bool available = true;
  EndpointHealth health = EndpointHealth::Healthy;
};

struct EndpointState {
  std::vector<std::string> tags;
  std::optional<std::string> zone;
  EndpointId id{};
  uint32_t weight = 0;
  bool available = true;
  std::atomic<uint8_t> health{0};
  base::Slot<const LoadMetrics> metrics;
  std::atomic<uint32_t> active{0};
  std::atomic<uint64_t> requests_total{0};
  std::atomic<bool> removed{false};

  [[nodiscard]] EndpointHealth current_health() const noexcept {
    return static_cast<EndpointHealth>(health.load(std::memory_order_acquire));
  }
  [[nodiscard]] double effective_weight() const noexcept;
};

struct RequestContext {
  std::vector<std::string> required_tags;
  std::optional<std::string> zone;
  std::optional<std::string> request_id;
  std::optional<std::string> session_id;
  std::optional<std::string> routing_key;
  [[nodiscard]] const std::optional<std::string>& key() const noexcept;
};

// One selection's hold on its endpoint's in-flight count; released on
// destruction. Movable, not copyable.
class SelectionTicket {
 public:
  SelectionTicket() = default;
  explicit SelectionTicket(std::shared_ptr<EndpointState> state) : state_(std::move(state)) {}
  SelectionTicket(SelectionTicket&& o) noexcept = default;
  SelectionTicket& operator=(SelectionTicket&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~SelectionTicket() { release(); }
  [[nodiscard]] const EndpointId& id() const noexcept { return state_->id; }
  void release() noexcept {
    if (state_) state_->active.fetch_sub(1, std::memory_order_acq_rel);
    state_.reset();
  }

 private:
  std::shared_ptr<EndpointState> state_;
};

struct LoadBalancerConfig {
  uint32_t max_active_per_endpoint = 10'000;
  bool zone_affinity = true;
  bool zone_fallback = true;
  uint32_t virtual_nodes = 150;
  LoadBalanceStrategy strategy = LoadBalanceStrategy::RoundRobin;
};

class LoadBalancer {
 public:
  explicit LoadBalancer(LoadBalanceStrategy strategy) : LoadBalancer(LoadBalancerConfig{.strategy = strategy}) {}
  explicit LoadBalancer(LoadBalancerConfig config);

  void add_endpoint(const Endpoint& endpoint);
  void remove_endpoint(const EndpointId& id);
  void update_health(const EndpointId& id, EndpointHealth health);

  [[nodiscard]] std::optional<SelectionTicket> select_endpoint(const RequestContext& ctx);

  [[nodiscard]] std::shared_ptr<EndpointState> endpoint(const EndpointId& id) const {
    return endpoints_.get(id).value_or(nullptr);
  }
  // Ring positions in ascending order, as selection sees them.
  [[nodiscard]] std::vector<std::pair<uint64_t, EndpointId>> ring() const;
  [[nodiscard]] uint64_t requests() const noexcept { return requests_.load(); }
  [[nodiscard]] uint64_t failed_selections() const noexcept { return failed_selections_.load(); }

 private:
  using List = std::vector<std::shared_ptr<EndpointState>>;
  using Ring = std::vector<std::pair<uint64_t, EndpointId>>;

  void rebuild_endpoint_list();
  void publish_ring();
  [[nodiscard]] size_t choose(const std::vector<EndpointState*>& c, uint64_t counter, uint32_t attempt,
                              const RequestContext& ctx, LoadBalanceStrategy strategy);
  [[nodiscard]] size_t choose_consistent_hash(const std::vector<EndpointState*>& c, const RequestContext& ctx);

  LoadBalancerConfig config_;
  base::ShardedMap<EndpointId, std::shared_ptr<EndpointState>> endpoints_;
  base::Slot<const List> endpoint_list_;
  std::mutex mutation_lock_;
  absl::flat_hash_map<uint64_t, EndpointId> ring_map_;  // under mutation_lock_
  base::Slot<const Ring> sorted_ring_;
  std::atomic<uint64_t> rr_counter_{0};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> failed_selections_{0};
};

// FNV-1a 64 of the bytes.
[[nodiscard]] uint64_t fnv1a_64(std::string_view bytes) noexcept;
// The ring text of virtual node `i`: the 32 bytes in decimal "[1, 2, ...]-i".
[[nodiscard]] std::string ring_label(const EndpointId& id, uint32_t i);

}  // namespace zav::compute
