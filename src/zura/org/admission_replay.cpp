#include "zura/org/admission_replay.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <vector>

namespace zav::zura::org {

size_t AdmissionReplayGuard::OrgHash::operator()(const OrgId& o) const noexcept {
  size_t h;
  std::memcpy(&h, o.bytes.data(), sizeof h);
  return h;
}

base::Result<std::unique_ptr<AdmissionReplayGuard>, ReplayConfigError> AdmissionReplayGuard::create(
    const AdmissionReplayConfig& c) {
  using K = ReplayConfigErrorKind;
  auto err = [](K k, std::string m) { return base::fail(ReplayConfigError{k, std::move(m)}); };
  if (c.max_entries == 0) return err(K::ZeroMaxEntries, "replay max_entries must be > 0");
  if (c.max_entries_per_caller == 0) return err(K::ZeroPerCaller, "replay max_entries_per_caller must be > 0");
  if (c.max_entries_per_caller >= c.max_entries)
    return err(K::PerCallerNotBelowMax, fmt::format("replay max_entries_per_caller ({}) must be < max_entries ({})",
                                                    c.max_entries_per_caller, c.max_entries));
  if (c.max_entries_per_external_org == 0)
    return err(K::ZeroPerExternalOrg, "replay max_entries_per_external_org must be > 0");
  if (c.owner_reserved_entries >= c.max_entries)
    return err(K::ReserveNotBelowMax,
               fmt::format("replay owner_reserved_entries ({}) must be < max_entries ({}); a reserve at or above "
                           "the global cap leaves external callers nothing",
                           c.owner_reserved_entries, c.max_entries));
  const uint64_t pool = c.max_entries - c.owner_reserved_entries;
  if (c.max_entries_per_external_org > pool)
    return err(K::PerExternalOrgAbovePool,
               fmt::format("replay max_entries_per_external_org ({}) must be <= the external pool ({} = "
                           "max_entries - owner_reserved_entries)",
                           c.max_entries_per_external_org, pool));
  return std::unique_ptr<AdmissionReplayGuard>(new AdmissionReplayGuard(c));
}

void AdmissionReplayGuard::count(const Entry& e) {
  ++total_;
  ++per_org_[e.org];
  if (e.external) ++external_total_;
}

void AdmissionReplayGuard::release(const Entry& e) {
  --total_;
  if (auto it = per_org_.find(e.org); it != per_org_.end() && --it->second == 0) per_org_.erase(it);
  if (e.external) --external_total_;
}

void AdmissionReplayGuard::reclaim_all(MonoInstant now) {
  std::vector<Entry> removed;
  for (auto caller = entries_.begin(); caller != entries_.end();) {
    auto& calls = caller->second;
    for (auto it = calls.begin(); it != calls.end();) {
      if (it->second.deadline <= now) {
        removed.push_back(it->second);
        it = calls.erase(it);
      } else {
        ++it;
      }
    }
    caller = calls.empty() ? entries_.erase(caller) : std::next(caller);
  }
  for (const auto& e : removed) release(e);
}

ReplayOutcome AdmissionReplayGuard::admit(const EntityId& caller, const OrgId& org, const OrgId& provider_org,
                                          uint64_t call_id, const Bytes32& replay_key, MonoInstant deadline,
                                          MonoInstant now) {
  const Entry fresh{replay_key, org, deadline, org != provider_org};
  std::lock_guard lock(mutex_);
  auto caller_it = entries_.find(caller);
  if (caller_it != entries_.end()) {
    auto& calls = caller_it->second;
    if (auto it = calls.find(call_id); it != calls.end()) {
      Entry& old = it->second;
      if (old.deadline > now) return old.replay_key == replay_key ? ReplayOutcome::Replay : ReplayOutcome::CallIdCollision;
      // The expired entry may have been counted for another org or pool:
      // release it and count the new one, so the pool counts stay exact.
      release(old);
      old = fresh;
      count(old);
      return ReplayOutcome::Admitted;
    }
    if (calls.size() >= config_.max_entries_per_caller) {
      std::vector<Entry> removed;
      for (auto it = calls.begin(); it != calls.end();) {
        if (it->second.deadline <= now) {
          removed.push_back(it->second);
          it = calls.erase(it);
        } else {
          ++it;
        }
      }
      for (const auto& e : removed) release(e);
      if (calls.size() >= config_.max_entries_per_caller) {
        refused_per_caller_.fetch_add(1, std::memory_order_relaxed);
        return ReplayOutcome::PerCallerReplayCapacity;
      }
    }
  }
  if (fresh.external) {
    auto org_count = [&] {
      auto it = per_org_.find(org);
      return it == per_org_.end() ? uint64_t{0} : it->second;
    };
    if (org_count() >= config_.max_entries_per_external_org) {
      reclaim_all(now);
      if (org_count() >= config_.max_entries_per_external_org) {
        refused_per_org_.fetch_add(1, std::memory_order_relaxed);
        return ReplayOutcome::PerOrganizationReplayCapacity;
      }
    }
    const uint64_t pool = config_.max_entries - config_.owner_reserved_entries;
    if (external_total_ >= pool) {
      reclaim_all(now);
      if (external_total_ >= pool) {
        refused_external_pool_.fetch_add(1, std::memory_order_relaxed);
        return ReplayOutcome::ExternalPoolReplayCapacity;
      }
    }
  }
  if (total_ >= config_.max_entries) {
    reclaim_all(now);
    if (total_ >= config_.max_entries) {
      refused_capacity_.fetch_add(1, std::memory_order_relaxed);
      return ReplayOutcome::ReplayCapacity;
    }
  }
  // Reclamation may have removed this caller's map; look it up afresh.
  entries_[caller].emplace(call_id, fresh);
  count(fresh);
  return ReplayOutcome::Admitted;
}

ReplayCounts AdmissionReplayGuard::counts() const {
  ReplayCounts c;
  std::lock_guard lock(mutex_);
  c.total = total_;
  c.external_total = external_total_;
  c.callers = entries_.size();
  for (const auto& [org, n] : per_org_) c.per_org[org] = n;
  c.refused_capacity = refused_capacity_.load(std::memory_order_relaxed);
  c.refused_per_caller = refused_per_caller_.load(std::memory_order_relaxed);
  c.refused_per_org = refused_per_org_.load(std::memory_order_relaxed);
  c.refused_external_pool = refused_external_pool_.load(std::memory_order_relaxed);
  return c;
}

base::Result<std::unique_ptr<AdmissionFailureLimiter>, FailureLimiterError> AdmissionFailureLimiter::try_new(
    uint64_t max_peers, uint32_t capacity, uint32_t refill_per_sec) {
  if (capacity == 0 || refill_per_sec == 0)
    return base::fail(FailureLimiterError{FailureLimiterErrorKind::ZeroRate,
                                          "admission failure limiter capacity and refill must be > 0"});
  if (max_peers == 0)
    return base::fail(
        FailureLimiterError{FailureLimiterErrorKind::ZeroMaxPeers, "admission failure limiter max_peers must be > 0"});
  return std::unique_ptr<AdmissionFailureLimiter>(new AdmissionFailureLimiter(max_peers, capacity, refill_per_sec));
}

void AdmissionFailureLimiter::refill(Bucket& b, MonoInstant now) const {
  if (now < b.last_refill) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - b.last_refill).count();
  if (secs < 1) return;
  const auto elapsed = static_cast<uint64_t>(secs);
  const uint64_t add = elapsed > std::numeric_limits<uint64_t>::max() / refill_per_sec_
                           ? std::numeric_limits<uint64_t>::max()
                           : elapsed * refill_per_sec_;
  const uint64_t room = capacity_ - std::min<uint64_t>(b.tokens, capacity_);
  b.tokens = static_cast<uint32_t>(std::min<uint64_t>(capacity_, b.tokens + std::min(add, room)));
  b.last_refill = now;
}

bool AdmissionFailureLimiter::may_attempt(uint64_t peer, MonoInstant now) {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(peer);
  if (it == buckets_.end()) return true;
  refill(it->second, now);
  it->second.last_seen = now;
  if (it->second.tokens == 0) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void AdmissionFailureLimiter::on_failure(uint64_t peer, MonoInstant now) {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(peer);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_peers_) {
      auto oldest = buckets_.begin();
      for (auto b = buckets_.begin(); b != buckets_.end(); ++b)
        if (b->second.last_seen < oldest->second.last_seen) oldest = b;
      buckets_.erase(oldest);
    }
    it = buckets_.emplace(peer, Bucket{capacity_, now, now}).first;
  }
  refill(it->second, now);
  if (it->second.tokens > 0) --it->second.tokens;
  it->second.last_seen = now;
}

size_t AdmissionFailureLimiter::tracked_peers() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace zav::zura::org
