#include "compute/load_balancer.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <compare>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "absl/container/flat_hash_set.h"
#include "base/byte_io.h"
#include "base/error.h"

namespace zav::compute {

namespace {

uint64_t random_u64_or_die() {
  uint8_t buf[8];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::fatal(fmt::format("behavior::loadbalance::random_usize getrandom failure ({}); aborting to avoid panic "
                              "across the FFI boundary",
                              std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  return base::load_le<uint64_t>(buf);
}

double health_factor(EndpointHealth h) noexcept {
  switch (h) {
    case EndpointHealth::Healthy: return 1.0;
    case EndpointHealth::Degraded: return 0.5;
    case EndpointHealth::Unhealthy: return 0.0;
    case EndpointHealth::Unknown: return 0.25;
  }
  return 0.0;
}

template <class Key>
size_t argmin(const std::vector<EndpointState*>& c, Key key) {
  size_t best = 0;
  auto best_key = key(*c[0]);
  for (size_t i = 1; i < c.size(); ++i) {
    auto k = key(*c[i]);
    if (std::strong_order(k, best_key) < 0) {
      best = i;
      best_key = k;
    }
  }
  return best;
}

double metrics_score(const EndpointState& e) {
  auto m = e.metrics.load();
  return m ? m->score() : 0.0;
}

size_t smooth_weighted(const std::vector<EndpointState*>& c, uint64_t counter) {
  double total = 0;
  double smallest = 0;
  for (auto* e : c) {
    const double w = e->available ? e->effective_weight() : 0.0;
    total += w;
    if (w > 0 && (smallest == 0 || w < smallest)) smallest = w;
  }
  if (total <= 0) return counter % c.size();
  const double steps_f = std::ceil(total / smallest);
  const uint64_t steps = steps_f >= 18446744073709551615.0 ? UINT64_MAX : std::max<uint64_t>(1, uint64_t(steps_f));
  const double target = static_cast<double>(counter % steps) / static_cast<double>(steps) * total;
  double running = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    running += c[i]->available ? c[i]->effective_weight() : 0.0;
    if (running > target) return i;
  }
  return 0;
}

}  // namespace

std::optional<LoadBalanceStrategy> strategy_from_name(std::string_view name) {
  if (name == "round-robin") return LoadBalanceStrategy::RoundRobin;
  if (name == "least-connections") return LoadBalanceStrategy::LeastConnections;
  if (name == "random") return LoadBalanceStrategy::Random;
  if (name == "consistent-hash") return LoadBalanceStrategy::ConsistentHash;
  if (name == "least-load") return LoadBalanceStrategy::LeastLoad;
  return std::nullopt;
}

double LoadMetrics::score() const noexcept {
  return 0.3 * load_primary + 0.2 * load_secondary + 0.2 * std::min(queue_depth / 10000.0, 1.0) +
         0.15 * std::min(latency / 1000.0, 1.0) + 0.15 * load_tertiary;
}

double EndpointState::effective_weight() const noexcept { return weight * health_factor(current_health()); }

const std::optional<std::string>& RequestContext::key() const noexcept {
  if (routing_key) return routing_key;
  if (session_id) return session_id;
  return request_id;
}

uint64_t fnv1a_64(std::string_view bytes) noexcept {
  uint64_t h = 0xcbf29ce484222325;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3;
  }
  return h;
}

std::string ring_label(const EndpointId& id, uint32_t i) {
  return fmt::format("[{}]-{}", fmt::join(id, ", "), i);
}

LoadBalancer::LoadBalancer(LoadBalancerConfig config)
    : config_(config), endpoint_list_(std::make_shared<const List>()), sorted_ring_(std::make_shared<const Ring>()) {}

void LoadBalancer::rebuild_endpoint_list() {
  auto list = std::make_shared<List>();
  endpoints_.for_each([&](const EndpointId&, const std::shared_ptr<EndpointState>& s) { list->push_back(s); });
  endpoint_list_.store(std::move(list));
}

// The sorted copy of the ring is made once per change, so a selection only
// searches it.
void LoadBalancer::publish_ring() {
  auto ring = std::make_shared<Ring>(ring_map_.begin(), ring_map_.end());
  std::sort(ring->begin(), ring->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  sorted_ring_.store(std::move(ring));
}

void LoadBalancer::add_endpoint(const Endpoint& ep) {
  std::lock_guard lk(mutation_lock_);
  auto state = std::make_shared<EndpointState>();
  state->tags = ep.tags;
  state->zone = ep.zone;
  state->id = ep.id;
  state->weight = ep.weight;
  state->available = ep.available;
  state->health.store(static_cast<uint8_t>(ep.health));
  state->metrics.store(std::make_shared<const LoadMetrics>(ep.metrics));
  const bool replaced = endpoints_.insert_or_assign(ep.id, state).has_value();
  absl::flat_hash_set<uint64_t> placed;
  for (uint32_t i = 0; i < config_.virtual_nodes; ++i) {
    uint64_t pos = fnv1a_64(ring_label(ep.id, i));
    for (;;) {
      auto it = ring_map_.find(pos);
      if (it == ring_map_.end() || (it->second == ep.id && !placed.contains(pos))) break;
      ++pos;
    }
    ring_map_[pos] = ep.id;
    placed.insert(pos);
  }
  if (replaced) {
    absl::erase_if(ring_map_, [&](const auto& kv) { return kv.second == ep.id && !placed.contains(kv.first); });
  }
  rebuild_endpoint_list();
  publish_ring();
}

void LoadBalancer::remove_endpoint(const EndpointId& id) {
  std::lock_guard lk(mutation_lock_);
  absl::erase_if(ring_map_, [&](const auto& kv) { return kv.second == id; });
  if (auto old = endpoints_.remove(id)) (*old)->removed.store(true);
  rebuild_endpoint_list();
  publish_ring();
}

void LoadBalancer::update_health(const EndpointId& id, EndpointHealth health) {
  if (auto s = endpoint(id)) s->health.store(static_cast<uint8_t>(health), std::memory_order_release);
}

std::vector<std::pair<uint64_t, EndpointId>> LoadBalancer::ring() const { return *sorted_ring_.load(); }

size_t LoadBalancer::choose_consistent_hash(const std::vector<EndpointState*>& c, const RequestContext& ctx) {
  const auto& key = ctx.key();
  auto fallback = [&] { return rr_counter_.fetch_add(1) % c.size(); };
  if (!key) return fallback();
  const uint64_t h = fnv1a_64(*key);
  auto ring = sorted_ring_.load();
  if (ring->empty()) return fallback();
  auto start = std::lower_bound(ring->begin(), ring->end(), h, [](const auto& e, uint64_t v) { return e.first < v; });
  size_t at = start == ring->end() ? 0 : static_cast<size_t>(start - ring->begin());
  for (size_t step = 0; step < ring->size(); ++step) {
    const auto& id = (*ring)[(at + step) % ring->size()].second;
    for (size_t i = 0; i < c.size(); ++i) {
      if (c[i]->id == id) return i;
    }
  }
  return fallback();
}

size_t LoadBalancer::choose(const std::vector<EndpointState*>& c, uint64_t counter, uint32_t attempt,
                            const RequestContext& ctx, LoadBalanceStrategy strategy) {
  const size_t n = c.size();
  switch (strategy) {
    case LoadBalanceStrategy::RoundRobin: return (counter + attempt) % n;
    case LoadBalanceStrategy::WeightedRoundRobin: return smooth_weighted(c, counter + attempt);
    case LoadBalanceStrategy::LeastConnections:
      return argmin(c, [](const EndpointState& e) { return e.active.load(std::memory_order_relaxed); });
    case LoadBalanceStrategy::WeightedLeastConnections:
      if (n == 1) return 0;
      return argmin(c, [](const EndpointState& e) {
        const double w = e.available ? std::max(e.effective_weight(), 0.000001) : 0.000001;
        return e.active.load(std::memory_order_relaxed) / w;
      });
    case LoadBalanceStrategy::Random: return random_u64_or_die() % n;
    case LoadBalanceStrategy::WeightedRandom: {
      double total = 0;
      for (auto* e : c) total += e->available ? e->effective_weight() : 0.0;
      const uint64_t r = random_u64_or_die();
      if (total <= 0) return r % n;
      const double t = static_cast<double>(r >> 11) * 0x1.0p-53 * total;
      double running = 0;
      for (size_t i = 0; i < n; ++i) {
        running += c[i]->available ? c[i]->effective_weight() : 0.0;
        if (running >= t) return i;
      }
      return 0;
    }
    case LoadBalanceStrategy::ConsistentHash: return choose_consistent_hash(c, ctx);
    case LoadBalanceStrategy::LeastLatency:
      return argmin(c, [](const EndpointState& e) {
        auto m = e.metrics.load();
        return m ? m->latency : 0.0;
      });
    case LoadBalanceStrategy::LeastLoad: return argmin(c, metrics_score);
    case LoadBalanceStrategy::PowerOfTwoChoices: {
      if (n == 1) {
        rr_counter_.fetch_add(1);
        return 0;
      }
      const size_t i = random_u64_or_die() % n;
      size_t j = random_u64_or_die() % n;
      if (j == i) j = (i + 1) % n;
      return c[j]->active.load(std::memory_order_relaxed) < c[i]->active.load(std::memory_order_relaxed) ? j : i;
    }
    case LoadBalanceStrategy::Adaptive: {
      double sum = 0;
      for (auto* e : c) sum += metrics_score(*e);
      if (sum / static_cast<double>(n) > 0.7) return choose(c, counter, attempt, ctx, LoadBalanceStrategy::LeastConnections);
      if (ctx.routing_key || ctx.session_id) return choose_consistent_hash(c, ctx);
      return smooth_weighted(c, rr_counter_.fetch_add(1));
    }
  }
  return 0;
}

std::optional<SelectionTicket> LoadBalancer::select_endpoint(const RequestContext& ctx) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t counter = rr_counter_.fetch_add(1, std::memory_order_relaxed);
  std::vector<EndpointState*> preferred, general;
  for (uint32_t attempt = 0; attempt < 4; ++attempt) {
    auto list = endpoint_list_.load();
    preferred.clear();
    general.clear();
    for (const auto& e : *list) {
      if (e->removed.load(std::memory_order_acquire) || !e->available) continue;
      const auto h = e->current_health();
      if (h != EndpointHealth::Healthy && h != EndpointHealth::Degraded) continue;
      if (e->active.load(std::memory_order_acquire) >= config_.max_active_per_endpoint) continue;
      const bool tagged = std::all_of(ctx.required_tags.begin(), ctx.required_tags.end(), [&](const std::string& t) {
        return std::find(e->tags.begin(), e->tags.end(), t) != e->tags.end();
      });
      if (!tagged) continue;
      if (config_.zone_affinity && ctx.zone && e->zone && *e->zone == *ctx.zone) {
        preferred.push_back(e.get());
      } else {
        general.push_back(e.get());
      }
    }
    const std::vector<EndpointState*>* candidates = &preferred;
    if (preferred.empty()) {
      if (config_.zone_affinity && ctx.zone && !config_.zone_fallback) return std::nullopt;
      if (general.empty()) return std::nullopt;
      candidates = &general;
    }
    const size_t pick = choose(*candidates, counter, attempt, ctx, config_.strategy);
    auto chosen = endpoint((*candidates)[pick]->id);
    if (!chosen) continue;
    uint32_t active = chosen->active.load(std::memory_order_acquire);
    bool acquired = false;
    while (active < config_.max_active_per_endpoint) {
      if (chosen->active.compare_exchange_weak(active, active + 1, std::memory_order_acq_rel)) {
        acquired = true;
        break;
      }
    }
    if (!acquired) continue;
    chosen->requests_total.fetch_add(1, std::memory_order_relaxed);
    return SelectionTicket(std::move(chosen));
  }
  failed_selections_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace zav::compute
