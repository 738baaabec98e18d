#include "zura/node/traversal.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace zav::zura {

std::string_view nat_class_text(NatClass c) noexcept {
  switch (c) {
    case NatClass::Open: return "open";
    case NatClass::Cone: return "cone";
    case NatClass::Symmetric: return "symmetric";
    case NatClass::Unknown: break;
  }
  return "unknown";
}

std::string_view nat_class_tag(NatClass c) noexcept {
  switch (c) {
    case NatClass::Open: return "nat:open";
    case NatClass::Cone: return "nat:cone";
    case NatClass::Symmetric: return "nat:symmetric";
    case NatClass::Unknown: break;
  }
  return "nat:unknown";
}

std::optional<NatClass> nat_class_of_tag(std::string_view tag) noexcept {
  for (NatClass c : {NatClass::Open, NatClass::Cone, NatClass::Symmetric, NatClass::Unknown}) {
    if (tag == nat_class_tag(c)) return c;
  }
  return std::nullopt;
}

bool same_host(const base::SocketAddr& a, const base::SocketAddr& b) noexcept {
  return a.family == b.family && a.ip == b.ip;
}

NatClass classify_nat(const base::SocketAddr& bound, std::span<const ReflexObservation> observations,
                      std::span<const base::SocketAddr> local_ips) {
  if (observations.size() < 2) return NatClass::Unknown;
  const bool unspecified = bound.ip == std::array<uint8_t, 16>{};
  const auto is_local = [&](const base::SocketAddr& a) {
    return local_ips.empty() ||
           std::any_of(local_ips.begin(), local_ips.end(), [&](const base::SocketAddr& l) { return same_host(l, a); });
  };
  for (const auto& o : observations) {
    if (o.addr.port != bound.port) continue;
    if (unspecified ? is_local(o.addr) : same_host(o.addr, bound)) return NatClass::Open;
  }
  const uint16_t first = observations.front().addr.port;
  for (const auto& o : observations) {
    if (o.addr.port != first) return NatClass::Symmetric;
  }
  return NatClass::Cone;
}

std::vector<base::SocketAddr> local_interface_ips() {
  std::vector<base::SocketAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<uint8_t, 4> o;
      std::memcpy(o.data(), &in->sin_addr, 4);
      out.push_back(base::SocketAddr::v4(o, 0));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<uint8_t, 16> o;
      std::memcpy(o.data(), &in6->sin6_addr, 16);
      out.push_back(base::SocketAddr::v6(o, 0));
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool RendezvousBudgets::charge(NodeIdMap<BudgetWindow>& map, uint64_t key, base::Duration window, uint32_t limit) {
  if (limit == 0) return true;
  const base::MonoTime now = base::mono_now();
  return map.upsert(
      key, [&] { return BudgetWindow{0, now}; },
      [&](BudgetWindow& w) {
        const auto elapsed = now > w.window_start ? now - w.window_start : base::MonoTime::duration::zero();
        if (elapsed >= window.to_chrono()) w = BudgetWindow{0, now};
        if (w.count >= limit) return false;
        ++w.count;
        return true;
      });
}

TrainSlot& TrainSlot::operator=(TrainSlot&& o) noexcept {
  if (this != &o) {
    release();
    budgets_ = std::move(o.budgets_);
  }
  return *this;
}

void TrainSlot::release() noexcept {
  if (auto b = std::move(budgets_)) b->unsolicited_in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace zav::zura
