#include "zura/fold/detail/org_standin.h"

namespace zav::zura {

uint32_t OrgRevocationState::floor_for(const OrgId& org, const MemberKey& member) const {
  return recorded_floor(org, member).value_or(0);
}

std::optional<uint32_t> OrgRevocationState::recorded_floor(const OrgId& org, const MemberKey& member) const {
  auto it = floors_.find({org, member});
  if (it == floors_.end()) return std::nullopt;
  return it->second;
}

void OrgRevocationStore::raise_floor(const OrgId& org, const MemberKey& member, uint32_t floor) {
  std::vector<FloorsRaised> callbacks;
  {
    std::lock_guard lk(mu_);
    auto cur = current_.load();
    if (cur->floor_for(org, member) >= floor && cur->recorded_floor(org, member)) return;
    auto floors = cur->floors();
    floors[{org, member}] = floor;
    current_.store(std::make_shared<const OrgRevocationState>(std::move(floors)));
    callbacks = callbacks_;
  }
  for (const auto& cb : callbacks) cb(org, member, floor);
}

void OrgRevocationStore::subscribe_floors_raised(FloorsRaised callback) {
  std::lock_guard lk(mu_);
  callbacks_.push_back(std::move(callback));
}

}  // namespace zav::zura
