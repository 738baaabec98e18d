#include "zura/transport/cancel_registry.h"

#include "rt/notify.h"

namespace zav::zura {

namespace {

bool at_least(base::MonoTime then, base::MonoTime now, base::Duration d) {
  if (now < then) return false;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  return static_cast<uint64_t>(secs) >= d.secs();
}

}  // namespace

CancelRegistry::CancelRegistry() : last_gc_(base::mono_now()) {}

std::shared_ptr<rt::Notify> CancelRegistry::never_firing_notify() {
  static const std::shared_ptr<rt::Notify> never = std::make_shared<rt::Notify>();
  return never;
}

void CancelRegistry::maybe_gc() {
  const base::MonoTime now = base::mono_now();
  if (!at_least(last_gc_, now, kGcInterval)) return;
  last_gc_ = now;
  absl::erase_if(entries_, [&](const auto& kv) {
    const CancelEntry& e = kv.second;
    return !e.notifier && e.cancelled_at && at_least(*e.cancelled_at, now, kTombstoneLife);
  });
}

std::shared_ptr<rt::Notify> CancelRegistry::register_notify(uint64_t token) {
  if (token == 0) return never_firing_notify();
  std::shared_ptr<rt::Notify> n;
  bool cancelled;
  {
    std::lock_guard lock(mu_);
    maybe_gc();
    CancelEntry& e = entries_[token];
    if (!e.notifier) e.notifier = std::make_shared<rt::Notify>();
    ++e.registrations;
    n = e.notifier;
    cancelled = e.cancelled;
    e.cancelled_at.reset();
  }
  if (cancelled) n->notify_one();
  return n;
}

void CancelRegistry::cancel(uint64_t token) {
  if (token == 0) return;
  std::shared_ptr<rt::Notify> n;
  {
    std::lock_guard lock(mu_);
    maybe_gc();
    CancelEntry& e = entries_[token];
    e.cancelled = true;
    if (!e.cancelled_at) e.cancelled_at = base::mono_now();
    n = e.notifier;
  }
  if (n) {
    n->notify_waiters();
    n->notify_one();
  }
}

bool CancelRegistry::is_cancelled(uint64_t token) const {
  if (token == 0) return false;
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  return it != entries_.end() && it->second.cancelled;
}

void CancelRegistry::release(uint64_t token) {
  if (token == 0) return;
  std::shared_ptr<rt::Notify> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(token); it != entries_.end()) {
    if (it->second.registrations > 1) {
      --it->second.registrations;
      return;
    }
    dropped = std::move(it->second.notifier);
    entries_.erase(it);
  }
}

bool CancelRegistry::has_entry(uint64_t token) const {
  std::lock_guard lock(mu_);
  return entries_.contains(token);
}

size_t CancelRegistry::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zav::zura
