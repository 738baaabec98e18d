// The node's served-service registry and its RPC inbound table.
#include <atomic>

#include "zura/node/rpc_node.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

LocalServiceScope scope_of(const AdmissionForm& form) {
  switch (form.kind) {
    case AdmissionForm::Kind::OwnerScoped: return LocalServiceScope::OwnerScoped;
    case AdmissionForm::Kind::Granted: return LocalServiceScope::Granted;
    default: return LocalServiceScope::Public;
  }
}

void CancellableWaits::add(uint64_t token, const std::shared_ptr<CancellableWait>& wait) {
  std::lock_guard lk(mu_);
  waits_[token].push_back(wait);
}

void CancellableWaits::remove(uint64_t token, const CancellableWait* wait) {
  std::lock_guard lk(mu_);
  auto it = waits_.find(token);
  if (it == waits_.end()) return;
  std::erase_if(it->second, [&](const std::weak_ptr<CancellableWait>& w) {
    auto held = w.lock();
    return !held || held.get() == wait;
  });
  if (it->second.empty()) waits_.erase(it);
}

void CancellableWaits::cancel(uint64_t token) {
  std::vector<std::weak_ptr<CancellableWait>> told;
  {
    std::lock_guard lk(mu_);
    auto it = waits_.find(token);
    if (it == waits_.end()) return;
    told = it->second;
  }
  for (auto& w : told) {
    if (auto held = w.lock()) held->cancelled();
  }
}

LocalServiceRegistry::LocalServiceRegistry() : tx_(rt::watch<uint64_t>(0).first) {}

void LocalServiceRegistry::signal_change() {
  {
    std::lock_guard lk(tx_mu_);
    tx_.send(++changes_);
  }
  if (hook_) hook_();
}

uint64_t LocalServiceRegistry::change_count() const {
  std::lock_guard lk(tx_mu_);
  return changes_;
}

void LocalServiceRegistry::insert(std::string name, uint64_t registration_id, LocalServiceScope scope) {
  bool changed = true;
  services_.compute(name, [&](std::optional<LocalServiceEntry>& e) {
    if (e) {
      // Leaving an announced scope for a private one must withdraw the
      // earlier announcement; becoming public withdraws nothing.
      if (scope != LocalServiceScope::Public && scope != e->scope) {
        retraction_epoch_.fetch_add(1, std::memory_order_acq_rel);
      }
      changed = e->scope != scope;
    }
    e = LocalServiceEntry{registration_id, scope};
  });
  if (changed) signal_change();
}

void LocalServiceRegistry::remove_if(std::string_view name, uint64_t registration_id) {
  const std::string key(name);
  auto removed =
      services_.remove_if(key, [&](const LocalServiceEntry& e) { return e.registration_id == registration_id; });
  if (!removed) return;
  retraction_epoch_.fetch_add(1, std::memory_order_acq_rel);
  signal_change();
}

bool LocalServiceRegistry::is_private(std::string_view name) const {
  auto e = services_.get(std::string(name));
  return e && e->scope != LocalServiceScope::Public;
}

std::optional<LocalServiceEntry> LocalServiceRegistry::get(std::string_view name) const {
  return services_.get(std::string(name));
}

std::vector<std::string> LocalServiceRegistry::snapshot(LocalServiceScope scope) const {
  std::vector<std::string> out;
  services_.for_each([&](const std::string& k, const LocalServiceEntry& e) {
    if (e.scope == scope) out.push_back(k);
  });
  return out;
}

std::vector<std::string> LocalServiceRegistry::all_names() const {
  std::vector<std::string> out;
  services_.for_each([&](const std::string& k, const LocalServiceEntry&) { out.push_back(k); });
  return out;
}

namespace {

uint64_t inbound_key(uint64_t channel_hash) { return channel_hash & 0xFFFF; }

}  // namespace

std::optional<uint64_t> ZuraNode::register_rpc_inbound(
    uint64_t channel_hash, std::shared_ptr<const std::function<void(const RpcInboundEvent&)>> callback) {
  std::optional<uint64_t> id;
  rpc->rpc_inbound.compute(inbound_key(channel_hash), [&](std::optional<std::vector<RpcInboundRegistration>>& list) {
    if (!list) list.emplace();
    for (const auto& r : *list) {
      if (r.channel_hash == channel_hash) return;
    }
    id = rpc->registration_counter->fetch_add(1, std::memory_order_acq_rel) + 1;
    list->push_back(RpcInboundRegistration{channel_hash, channel_hash, *id, std::move(callback)});
  });
  return id;
}

std::shared_ptr<const std::function<void(const RpcInboundEvent&)>> ZuraNode::unregister_rpc_inbound(
    uint64_t channel_hash, uint64_t registration_id) {
  std::shared_ptr<const RpcInboundHandler> removed;
  const uint64_t key = inbound_key(channel_hash);
  rpc->rpc_inbound.compute(key, [&](std::optional<std::vector<RpcInboundRegistration>>& list) {
    if (!list) return;
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->channel_hash == channel_hash && it->registration_id == registration_id) {
        removed = std::move(it->handler);
        list->erase(it);
        break;
      }
    }
    // The last registration of a key takes the key with it; the receive
    // path then no longer claims the key's packets for RPC.
    if (list->empty()) list.reset();
  });
  return removed;
}

}  // namespace zav::zura
