#include "pelox/replication_budget.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace zav::pelox {

namespace {

constexpr double kFullBucketSlack = 2.220446049250313e-16;  // 2^-52

// now - then, or zero when the clock reads earlier.
std::chrono::nanoseconds elapsed_since(base::MonoTime then, base::MonoTime now) {
  return now > then ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - then) : std::chrono::nanoseconds(0);
}

double budget_fraction_of(float f) {
  if (!(f > 0.0f) || !std::isfinite(f)) return kMinBudgetFraction;
  return std::min(static_cast<double>(f), 1.0);
}

uint64_t capacity_as_integer(double c) {
  if (!(c > 0)) return 0;
  if (c >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(c);
}

}  // namespace

BandwidthBudget::BandwidthBudget(float budget_fraction, base::MonoTime now)
    : last_background_grant_(now),
      tokens_(budget_fraction_of(budget_fraction) * kFullBandwidthBytesPerSec),
      rate_(tokens_),
      capacity_(tokens_),
      last_refill_(now) {}

void BandwidthBudget::refill(base::MonoTime now) {
  const auto elapsed = elapsed_since(last_refill_, now);
  if (elapsed.count() == 0) return;
  const double secs = static_cast<double>(elapsed.count() / 1'000'000'000) +
                      static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  tokens_ = std::fmin(tokens_ + secs * rate_, capacity_);
  last_refill_ = now;
}

bool BandwidthBudget::try_consume_with_class(uint64_t bytes, TrafficClass cls, base::MonoTime now,
                                             float background_fraction) {
  if (bytes == 0) return true;
  refill(now);
  const double b = static_cast<double>(bytes);
  switch (cls) {
    case TrafficClass::Foreground:
      if (tokens_ >= b) {
        tokens_ -= b;
        return true;
      }
      if (bytes > capacity_as_integer(capacity_) && tokens_ >= capacity_ - kFullBucketSlack) {
        tokens_ = 0;
        return true;
      }
      return false;
    case TrafficClass::Background: {
      const double reserve = std::max(1.0 - static_cast<double>(background_fraction), 0.0) * capacity_;
      if (tokens_ >= b && tokens_ - b >= reserve) {
        tokens_ -= b;
        last_background_grant_ = now;
        return true;
      }
      if (last_background_grant_) {
        if (now < *last_background_grant_) return false;
        if (elapsed_since(*last_background_grant_, now) <= overdraw_interval_.to_chrono()) return false;
      }
      if (b > 0.1 * capacity_) return false;
      tokens_ = std::max(tokens_ - b, 0.0);
      last_background_grant_ = now;
      return true;
    }
    case TrafficClass::Priority:
      if (b > 0.5 * capacity_) return false;
      tokens_ = std::max(tokens_ - b, 0.0);
      priority_borrowed_ += b;
      return true;
  }
  return false;
}

void BandwidthBudget::refund(uint64_t bytes) {
  if (bytes == 0) return;
  double x = static_cast<double>(bytes);
  if (priority_borrowed_ > 0) {
    const double y = std::min(x, priority_borrowed_);
    priority_borrowed_ -= y;
    x -= y;
  }
  if (x > 0) tokens_ = std::fmin(std::floor(std::max(tokens_, 0.0)) + x, capacity_);
}

void CatchupBackoff::record_empty(uint64_t leader, base::MonoTime now) {
  auto [it, fresh] = entries_.try_emplace(leader);
  Entry& e = it->second;
  if (fresh) {
    e.consecutive_empty = 1;
    return;
  }
  if (e.consecutive_empty < std::numeric_limits<uint32_t>::max()) ++e.consecutive_empty;
  if (e.consecutive_empty < 4) return;
  const uint32_t exp = std::min<uint32_t>(e.consecutive_empty - 4, 20);
  const uint64_t secs = std::min<uint64_t>(uint64_t{1} << exp, 30);
  e.next_allowed = base::deadline_after(now, base::Duration::from_secs(secs));
}

bool CatchupBackoff::is_held(uint64_t leader, base::MonoTime now) const {
  const Entry* e = entry(leader);
  return e && e->next_allowed && now < *e->next_allowed;
}

void CatchupBackoff::prune(base::MonoTime now) {
  absl::erase_if(entries_, [&](const auto& kv) {
    const auto& next = kv.second.next_allowed;
    return next && elapsed_since(*next, now) >= std::chrono::seconds(60);
  });
}

const CatchupBackoff::Entry* CatchupBackoff::entry(uint64_t leader) const {
  auto it = entries_.find(leader);
  return it == entries_.end() ? nullptr : &it->second;
}

void OutstandingRequests::insert(uint64_t peer, uint64_t request_id, base::MonoTime sent) {
  const Key key{peer, request_id};
  if (auto it = index_.find(key); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  } else if (index_.size() >= kOutstandingCapacity) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Item{key, sent});
  index_.emplace(key, order_.begin());
}

bool OutstandingRequests::take(uint64_t peer, uint64_t request_id, base::MonoTime now) {
  auto it = index_.find(Key{peer, request_id});
  if (it == index_.end()) return false;
  const base::MonoTime sent = it->second->sent;
  order_.erase(it->second);
  index_.erase(it);
  if (now < sent) return true;
  return elapsed_since(sent, now) < std::chrono::seconds(kOutstandingMaxAgeSecs);
}

void OutstandingRequests::remove_peer(uint64_t peer) {
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->key.first == peer) {
      index_.erase(it->key);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zav::pelox
