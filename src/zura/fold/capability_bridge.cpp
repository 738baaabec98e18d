#include "zura/fold/capability_bridge.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/hex.h"
#include "zura/capability/capability_views.h"
#include "zura/capability/sections.h"

namespace zav::zura {

namespace {

constexpr std::string_view kRegionPrefix = "scope:region:";
constexpr std::string_view kSubnetPrefix = "subnet:";
constexpr std::string_view kGroupPrefix = "group:";
constexpr uint32_t kOwnershipRetractedCode = 5;

uint64_t derived_node_id(const std::array<uint8_t, 32>& key) {
  return EntityId(std::span<const uint8_t, 32>(key)).node_id();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> exact_hex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

std::string ProjectionError::to_string() const {
  return fmt::format("announcement node_id {} does not match its entity node_id {}", announced, derived);
}

std::optional<ProjectedOwner> verify_announced_owner_cert(const CapabilityAnnouncement& ann, bool signature_verified,
                                                          const org::OrgRevocationState* revocation) {
  if (!ann.owner_cert || !signature_verified) return std::nullopt;
  const auto& cert = *ann.owner_cert;
  if (cert.member != ann.entity_id) return std::nullopt;
  if (ann.node_id != ann.entity_id.node_id()) return std::nullopt;
  const uint64_t now = base::wall_now_ns() / 1'000'000'000;
  if (!(cert.not_before < cert.not_after) || cert.not_after - cert.not_before > kMaxCertWindowSecs)
    return std::nullopt;
  if (!cert.org_id.verify(cert.signing_input(), cert.signature)) return std::nullopt;
  if (!(cert.not_before <= now && now < cert.not_after)) return std::nullopt;
  if (revocation && cert.member_generation < revocation->floor_for(cert.org_id, cert.member)) return std::nullopt;
  return ProjectedOwner{cert.member.bytes(), cert.org_id.bytes, cert.member_generation};
}

std::optional<HardwareSummary> hardware_summary_of(const CapabilitySet& set) {
  CapabilityViews views(set);
  const auto& hw = views.hardware();
  if (!hw.gpu && hw.memory_gb == 0) return std::nullopt;
  HardwareSummary s;
  size_t count = hw.additional_gpus.size() + (hw.gpu ? 1 : 0);
  s.gpu_count = static_cast<uint8_t>(std::min<size_t>(count, 255));
  if (s.gpu_count > 0) {
    uint32_t vram = hw.gpu ? hw.gpu->vram_gb : 0;
    for (const auto& g : hw.additional_gpus) vram = vram > UINT32_MAX - g.vram_gb ? UINT32_MAX : vram + g.vram_gb;
    s.total_vram_gb = vram;
  }
  if (hw.gpu) s.gpu_vendor = std::string(gpu_vendor_name(hw.gpu->vendor));
  if (hw.memory_gb != 0) s.memory_gb = hw.memory_gb;
  return s;
}

namespace {

CapabilityEnvelope envelope_of(const CapabilityAnnouncement& ann, std::optional<ProjectedOwner> owner) {
  CapabilityEnvelope env;
  env.kind = fold_wire::kCapabilityKind;
  env.node_id = ann.node_id;
  env.generation = ann.version == 0 ? 1 : ann.version;
  env.timestamp_us = ann.timestamp_ns / 1000;
  env.ttl_secs = ann.ttl_secs;
  env.signature.assign(fold_wire::kSignatureSize, 0);
  auto& m = env.payload;
  m.member_id = 0;
  // Sorted, so an unchanged set gives an equal list and costs no re-index.
  m.tags = ann.capabilities.sorted_tag_texts();
  m.hardware = hardware_summary_of(ann.capabilities);
  m.state = NodeState::Idle;
  for (const auto& t : m.tags) {
    if (t.starts_with(kRegionPrefix)) {
      m.region = t.substr(kRegionPrefix.size());
      break;
    }
  }
  m.reflex_addr = ann.reflex_addr;
  m.allowed_nodes = ann.allowed_nodes;
  m.allowed_subnets = ann.allowed_subnets;
  m.allowed_groups = ann.allowed_groups;
  m.metadata = std::map<std::string, std::string>(ann.capabilities.metadata.begin(), ann.capabilities.metadata.end());
  m.owner = owner;
  return env;
}

}  // namespace

base::Result<CapabilityEnvelope, ProjectionError> translate_announcement(const CapabilityAnnouncement& ann,
                                                                         std::optional<ProjectedOwner> owner) {
  const uint64_t derived = ann.entity_id.node_id();
  if (ann.node_id != derived) return base::fail(ProjectionError{ProjectionErrorKind::NodeIdMismatch, ann.node_id, derived});
  return envelope_of(ann, owner);
}

CapabilityEnvelope synthetic_announcement_envelope(const CapabilityAnnouncement& ann) {
  return envelope_of(ann, std::nullopt);
}

void recheck_projected_owner_floor(CapabilityFold& fold, const org::OrgRevocationState* revocation,
                                   const EntityId& entity, const ProjectedOwner& owner) {
  if (!revocation) return;
  const org::OrgId org{owner.org};
  const uint32_t floor = revocation->floor_for(org, entity);
  if (owner.generation >= floor) return;
  retract_floored_ownership(fold, org, entity, floor);
}

size_t retract_floored_ownership(CapabilityFold& fold, const org::OrgId& org, const EntityId& member,
                                 uint32_t floor) {
  const uint64_t node = derived_node_id(member.bytes());
  {
    auto r = fold.read_state();
    if (!r->by_publisher.contains(node)) return 0;
  }
  size_t count = 0;
  {
    auto w = fold.write_state();
    auto& s = w.state();
    auto it = s.by_publisher.find(node);
    if (it == s.by_publisher.end()) return 0;
    const std::vector<CapabilityKey> keys(it->second.begin(), it->second.end());
    for (const auto& k : keys) {
      auto e = s.entries.find(k);
      if (e == s.entries.end()) continue;
      auto& owner = e->second.payload.owner;
      if (owner && owner->org == org.bytes && owner->generation < floor) {
        owner.reset();
        ++count;
      }
    }
  }
  if (count == 0) return 0;
  fold.emit_audit(AuditEvent{kOwnershipRetractedCode, "ownership-retracted", fmt::format("node:{:#x}", node),
                             fmt::format("ownership retracted under org {} at floor {} ({} entries)",
                                         org.to_string(), floor, count)});
  fold.signal_changed();
  return count;
}

base::Result<ApplyOutcome, ProjectionError> project_announcement(CapabilityFold& fold, const CapabilityAnnouncement& ann,
                                                                 bool signature_verified,
                                                                 const org::OrgRevocationStore* store) {
  auto snap = store ? store->snapshot() : nullptr;
  auto owner = verify_announced_owner_cert(ann, signature_verified, snap.get());
  auto env = translate_announcement(ann, owner);
  if (!env) return base::fail(env.error());
  auto applied = fold.apply(std::move(*env));
  // Generation 0 cannot occur: version 0 becomes generation 1.
  const ApplyOutcome outcome = applied.value_or(ApplyOutcome::Unchanged);
  if (owner) {
    auto fresh = store ? store->snapshot() : nullptr;
    recheck_projected_owner_floor(fold, fresh.get(), ann.entity_id, *owner);
  }
  return outcome;
}

std::optional<CapabilitySet> synthesize_capability_set_in_state(const FoldState<CapabilityFoldKind>& state,
                                                                uint64_t node_id) {
  auto it = state.by_publisher.find(node_id);
  if (it == state.by_publisher.end()) return std::nullopt;
  CapabilitySet set;
  for (const auto& k : it->second) {
    auto e = state.entries.find(k);
    if (e == state.entries.end()) continue;
    for (const auto& text : e->second.payload.tags) {
      if (auto tag = Tag::parse(text)) set.tags.insert(std::move(*tag));
    }
    for (const auto& [key, value] : e->second.payload.metadata) set.metadata.insert_or_assign(key, value);
  }
  return set;
}

std::optional<CapabilitySet> synthesize_capability_set_if_known(const CapabilityFold& fold, uint64_t node_id) {
  auto r = fold.read_state();
  return synthesize_capability_set_in_state(r.state(), node_id);
}

std::shared_ptr<const CapabilitySet> CapabilitySetCache::get_or_synthesize(const CapabilityFold& fold,
                                                                           uint64_t node_id) {
  const uint64_t stamp = fold.change_counter();
  {
    std::lock_guard lk(mu_);
    if (Stamped* hit = lru_.get(node_id); hit && hit->stamp == stamp) return hit->set;
  }
  auto set = std::make_shared<const CapabilitySet>(synthesize_capability_set_if_known(fold, node_id).value_or(CapabilitySet{}));
  std::optional<std::pair<uint64_t, Stamped>> evicted;
  {
    std::lock_guard lk(mu_);
    evicted = lru_.put(node_id, Stamped{set, stamp});
  }
  return set;  // `evicted` is released here, outside the lock
}

size_t CapabilitySetCache::len() const {
  std::lock_guard lk(mu_);
  return lru_.len();
}

fold::CapabilityFilter translate_filter(const CapabilityFilter& f) {
  fold::CapabilityFilter q;
  q.tags_all = f.require_tags;
  if (!f.require_models.empty()) {
    std::vector<std::string> g;
    for (const auto& id : f.require_models) g.push_back("model:" + id);
    q.tag_groups_all.push_back(std::move(g));
  }
  if (!f.require_tools.empty()) {
    std::vector<std::string> g;
    for (const auto& id : f.require_tools) g.push_back("tool:" + id);
    q.tag_groups_all.push_back(std::move(g));
  }
  if (f.require_gpu) q.tag_groups_all.push_back({"gpu:present"});
  if (f.gpu_vendor) q.tag_groups_all.push_back({"gpu:vendor:" + std::string(gpu_vendor_name(*f.gpu_vendor))});
  return q;
}

std::vector<uint64_t> find_nodes_matching(const CapabilityFold& fold, const CapabilityFilter& f) {
  std::vector<uint64_t> out;
  const bool empty = f.require_tags.empty() && f.require_models.empty() && f.require_tools.empty() &&
                     f.require_modalities.empty() && !f.require_gpu && !f.gpu_vendor && !f.min_memory_gb &&
                     !f.min_vram_gb && !f.min_context_length;
  if (empty) {
    auto r = fold.read_state();
    for (const auto& [node, keys] : r->by_publisher) out.push_back(node);
  } else {
    const auto q = translate_filter(f);
    fold.count_query();
    auto r = fold.read_both();
    const auto& entries = r.state().entries;
    auto c = resolve_candidate_keys(entries, r.index(), q);
    for (const auto& k : c.keys()) {
      auto e = entries.find(k);
      if (e == entries.end()) continue;
      const auto& hw = e->second.payload.hardware;
      if (f.min_memory_gb && (hw ? hw->memory_gb.value_or(0) : 0) < *f.min_memory_gb) continue;
      if (f.min_vram_gb && (hw ? hw->total_vram_gb.value_or(0) : 0) < *f.min_vram_gb) continue;
      out.push_back(k.second);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_local_capability(const CapabilityFold& fold, uint64_t node_id, std::string_view tag) {
  auto r = fold.read_state();
  auto it = r->by_publisher.find(node_id);
  if (it == r->by_publisher.end()) return false;
  for (const auto& k : it->second) {
    auto e = r->entries.find(k);
    if (e == r->entries.end()) continue;
    const auto& tags = e->second.payload.tags;
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return true;
  }
  return false;
}

std::vector<bool> may_execute_batch(const CapabilityFold& fold, const std::vector<uint64_t>& targets,
                                    std::string_view service_tag, uint64_t caller) {
  std::vector<bool> out;
  out.reserve(targets.size());
  auto r = fold.read_state();
  const auto& s = r.state();
  // Caller axes, once per batch.
  std::vector<behavior::SubnetId> subnets;
  std::vector<GroupId> groups;
  if (auto it = s.by_publisher.find(caller); it != s.by_publisher.end()) {
    for (const auto& k : it->second) {
      auto e = s.entries.find(k);
      if (e == s.entries.end()) continue;
      for (const auto& t : e->second.payload.tags) {
        if (t.starts_with(kSubnetPrefix)) {
          if (auto b = exact_hex<16>(std::string_view(t).substr(kSubnetPrefix.size()))) {
            behavior::SubnetId id;
            id.bytes = *b;
            if (std::find(subnets.begin(), subnets.end(), id) == subnets.end()) subnets.push_back(id);
          }
        } else if (t.starts_with(kGroupPrefix)) {
          if (auto b = exact_hex<32>(std::string_view(t).substr(kGroupPrefix.size()))) {
            GroupId id;
            id.bytes = *b;
            if (std::find(groups.begin(), groups.end(), id) == groups.end()) groups.push_back(id);
          }
        }
      }
    }
  }
  std::optional<behavior::SubnetId> subnet;
  if (subnets.size() == 1) subnet = subnets[0];
  std::stable_sort(groups.begin(), groups.end(), [](const GroupId& a, const GroupId& b) { return a.bytes < b.bytes; });

  for (uint64_t target : targets) {
    auto it = s.by_publisher.find(target);
    if (it == s.by_publisher.end()) {
      out.push_back(false);
      continue;
    }
    bool has_service = false;
    std::vector<uint64_t> nodes;
    std::vector<behavior::SubnetId> allowed_subnets;
    std::vector<GroupId> allowed_groups;
    for (const auto& k : it->second) {
      auto e = s.entries.find(k);
      if (e == s.entries.end()) continue;
      const auto& m = e->second.payload;
      if (std::find(m.tags.begin(), m.tags.end(), service_tag) != m.tags.end()) has_service = true;
      nodes.insert(nodes.end(), m.allowed_nodes.begin(), m.allowed_nodes.end());
      allowed_subnets.insert(allowed_subnets.end(), m.allowed_subnets.begin(), m.allowed_subnets.end());
      allowed_groups.insert(allowed_groups.end(), m.allowed_groups.begin(), m.allowed_groups.end());
    }
    bool ok = false;
    if (!has_service) {
      ok = false;
    } else if (nodes.empty() && allowed_subnets.empty() && allowed_groups.empty()) {
      ok = true;
    } else if (std::find(nodes.begin(), nodes.end(), caller) != nodes.end()) {
      ok = true;
    } else if (subnet && std::find(allowed_subnets.begin(), allowed_subnets.end(), *subnet) != allowed_subnets.end()) {
      ok = true;
    } else {
      for (const auto& g : groups) {
        if (std::find(allowed_groups.begin(), allowed_groups.end(), g) != allowed_groups.end()) {
          ok = true;
          break;
        }
      }
    }
    out.push_back(ok);
  }
  return out;
}

}  // namespace zav::zura
