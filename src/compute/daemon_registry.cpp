#include "compute/daemon_registry.h"

#include <fmt/format.h>

namespace zav::compute {

namespace {

// The name of a host that just left the table, without waiting for a call
// in progress: empty when its mutex is held.
std::string departing_name(HostedDaemon& cell) {
  std::unique_lock lk(cell.mu, std::try_to_lock);
  if (!lk.owns_lock()) return {};
  return std::string(cell.host.daemon().name());
}

}  // namespace

void DaemonRegistry::set_lifecycle_observer(std::shared_ptr<DaemonLifecycleObserver> observer) {
  {
    std::unique_lock lk(observer_mu_);
    observer_.swap(observer);
  }
}

void DaemonRegistry::fire(DaemonLifecycleEvent event) {
  std::shared_lock lk(observer_mu_);
  if (!observer_) return;
  auto observer = observer_;
  observer->observe(std::move(event));
}

base::Result<void, DaemonError> DaemonRegistry::register_daemon(DaemonHost host) {
  const uint64_t origin = host.keypair().origin_hash();
  std::string name(host.daemon().name());
  if (!daemons_.insert(origin, std::make_shared<HostedDaemon>(std::move(host)))) {
    return base::fail(DaemonError::process_failed(fmt::format("daemon {:#x} already registered", origin)));
  }
  fire({DaemonLifecycleEvent::Kind::Registered, origin, std::move(name), base::mono_now()});
  return {};
}

base::Result<void, DaemonError> DaemonRegistry::unregister(uint64_t origin) {
  // Marked while the shard is locked, so a call that takes the host's mutex
  // after the removal sees it gone.
  auto removed = daemons_.compute(origin, [](std::optional<std::shared_ptr<HostedDaemon>>& slot) {
    std::optional<std::shared_ptr<HostedDaemon>> out;
    if (slot) {
      (*slot)->detached.store(true, std::memory_order_release);
      out = std::move(*slot);
      slot.reset();
    }
    return out;
  });
  if (!removed) return base::fail(DaemonError::not_found(origin));
  std::string name = departing_name(**removed);
  fire({DaemonLifecycleEvent::Kind::Unregistered, origin, std::move(name), base::mono_now()});
  return {};
}

void DaemonRegistry::replace(DaemonHost host) {
  const uint64_t origin = host.keypair().origin_hash();
  std::string name(host.daemon().name());
  auto cell = std::make_shared<HostedDaemon>(std::move(host));
  auto old = daemons_.compute(origin, [&](std::optional<std::shared_ptr<HostedDaemon>>& slot) {
    std::optional<std::shared_ptr<HostedDaemon>> out;
    if (slot) {
      (*slot)->detached.store(true, std::memory_order_release);
      out = std::move(*slot);
    }
    slot = std::move(cell);
    return out;
  });
  if (old) {
    std::string old_name = departing_name(**old);
    fire({DaemonLifecycleEvent::Kind::Unregistered, origin, std::move(old_name), base::mono_now()});
    old->reset();
  }
  fire({DaemonLifecycleEvent::Kind::Registered, origin, std::move(name), base::mono_now()});
}

template <class F>
auto DaemonRegistry::with_current_host(uint64_t origin, F&& f)
    -> base::Result<std::invoke_result_t<F, DaemonHost&>, DaemonError> {
  auto cell = daemons_.get(origin);
  if (!cell) return base::fail(DaemonError::not_found(origin));
  std::lock_guard lk((*cell)->mu);
  if ((*cell)->detached.load(std::memory_order_acquire)) return base::fail(DaemonError::stale(origin));
  if constexpr (std::is_void_v<std::invoke_result_t<F, DaemonHost&>>) {
    f((*cell)->host);
    return {};
  } else {
    return f((*cell)->host);
  }
}

base::Result<std::vector<CausalEvent>, DaemonError> DaemonRegistry::deliver(uint64_t origin, const CausalEvent& event) {
  auto r = with_current_host(origin, [&](DaemonHost& host) -> base::Result<std::vector<CausalEvent>, DaemonError> {
    if (is_migrating(origin)) return base::fail(DaemonError::migrating(origin));
    return host.apply(event);
  });
  if (!r) return base::fail(std::move(r.error()));
  return std::move(*r);
}

base::Result<std::vector<CausalEvent>, DaemonError> DaemonRegistry::replay(uint64_t origin, const CausalEvent& event) {
  auto r = with_current_host(origin, [&](DaemonHost& host) { return host.apply(event); });
  if (!r) return base::fail(std::move(r.error()));
  return std::move(*r);
}

base::Result<std::optional<StateSnapshot>, DaemonError> DaemonRegistry::snapshot(uint64_t origin) {
  return with_current_host(origin, [](DaemonHost& host) { return host.build_snapshot(); });
}

std::optional<zura::EntityKeypair> DaemonRegistry::daemon_keypair(uint64_t origin) {
  auto r = with_current_host(origin, [](DaemonHost& host) { return host.keypair(); });
  if (!r) return std::nullopt;
  return std::move(*r);
}

base::Result<CausalLink, DaemonError> DaemonRegistry::head_link(uint64_t origin) {
  return with_current_host(origin, [](DaemonHost& host) { return host.head_link(); });
}

std::vector<std::pair<uint64_t, std::shared_ptr<HostedDaemon>>> DaemonRegistry::list() const {
  std::vector<std::pair<uint64_t, std::shared_ptr<HostedDaemon>>> out;
  daemons_.for_each([&](const uint64_t& origin, const std::shared_ptr<HostedDaemon>& cell) {
    out.emplace_back(origin, cell);
  });
  return out;
}

std::string SchedulerError::to_string() const {
  switch (kind) {
    case SchedulerErrorKind::NoMatchingNodes: return "no nodes match capability requirements";
    case SchedulerErrorKind::IndexUnavailable: return "capability index unavailable";
  }
  return {};
}

}  // namespace zav::compute
