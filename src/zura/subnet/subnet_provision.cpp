#include "zura/subnet/subnet_provision.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "base/hex.h"

namespace zav::zura {

using E = SubnetProvisionErrorKind;

base::Result<SubnetKey, SubnetProvisionError> decode_subnet_key_hex(std::string_view text) {
  auto key = base::hex::decode_array<32>(text);
  if (!key) return base::fail(SubnetProvisionError(E::InvalidIdHex));
  return *key;
}

base::Result<SubnetId, SubnetProvisionError> subnet_from_path(std::span<const uint8_t> levels) {
  auto id = SubnetId::from_levels(levels);
  if (!id) return base::fail(SubnetProvisionError(E::PathTooDeep));
  return *id;
}

base::Result<SubnetId, SubnetProvisionError> subnet_from_wide_path(
    std::span<const uint64_t> levels) {
  std::vector<uint8_t> narrow;
  narrow.reserve(levels.size());
  for (uint64_t l : levels) {
    if (l > 255) return base::fail(SubnetProvisionError(E::InvalidPathLevel));
    narrow.push_back(static_cast<uint8_t>(l));
  }
  return subnet_from_path(narrow);
}

base::Result<SubnetAuthorityConfig, SubnetProvisionError> SubnetAuthorityConfigDto::to_core()
    const {
  SubnetAuthorityConfig out;
  auto authority = decode_subnet_key_hex(authority_hex);
  if (!authority) return base::fail(authority.error());
  out.authority = *authority;
  out.roots.reserve(root_hexes.size());
  for (const std::string& h : root_hexes) {
    auto root = decode_subnet_key_hex(h);
    if (!root) return base::fail(root.error());
    out.roots.push_back(*root);
  }
  out.maximum_grant_lifetime_secs = maximum_grant_lifetime_secs;
  return out;
}

base::Result<NamedSubnetExport, SubnetProvisionError> SubnetNamedExportDto::to_core() const {
  NamedSubnetExport out;
  if (access == "same_org" || access == "sameOrg") out.access = SubnetExportAccess::SameOrg;
  else if (access == "granted") out.access = SubnetExportAccess::Granted;
  else return base::fail(SubnetProvisionError(E::InvalidAccess));
  out.name = name;
  auto authority = decode_subnet_key_hex(binding.subnet.authority_hex);
  if (!authority) return base::fail(authority.error());
  auto subnet = subnet_from_path(binding.subnet.path.levels);
  if (!subnet) return base::fail(subnet.error());
  out.binding = SubnetExportBinding{*authority, *subnet, binding.topology_epoch};
  return out;
}

base::Result<SubnetBoundaryDeclaration, SubnetProvisionError>
SubnetBoundaryDeclarationDto::to_core() const {
  SubnetBoundaryDeclaration out;
  auto authority = decode_subnet_key_hex(authority_hex);
  if (!authority) return base::fail(authority.error());
  out.authority = *authority;
  out.topology_epoch = topology_epoch;
  out.boundaries.reserve(boundaries.size());
  for (const auto& levels : boundaries) {
    auto id = subnet_from_path(levels);
    if (!id) return base::fail(id.error());
    out.boundaries.push_back(*id);
  }
  return out;
}

base::Result<void, SubnetProvisionError> validate_subnet_authorities(
    std::span<const SubnetAuthorityConfig> authorities) {
  absl::flat_hash_set<SubnetKey> seen;
  for (const SubnetAuthorityConfig& a : authorities) {
    if (!seen.insert(a.authority).second) return base::fail(SubnetProvisionError(E::DuplicateAuthority));
    if (a.roots.empty()) return base::fail(SubnetProvisionError(E::EmptyAuthorityRoots));
    absl::flat_hash_set<SubnetKey> roots;
    for (const SubnetKey& r : a.roots)
      if (!roots.insert(r).second) return base::fail(SubnetProvisionError(E::DuplicateAuthorityRoot));
    if (a.maximum_grant_lifetime_secs == 0)
      return base::fail(SubnetProvisionError(E::ZeroGrantLifetime));
  }
  return {};
}

base::Result<NamedSubnetExports, SubnetProvisionError> NamedSubnetExports::try_new(
    std::vector<NamedSubnetExport> exports) {
  NamedSubnetExports out;
  for (NamedSubnetExport& e : exports) {
    if (e.name.empty()) return base::fail(SubnetProvisionError(E::EmptyExportName));
    if (out.map_.contains(e.name)) return base::fail(SubnetProvisionError(E::DuplicateExportName));
    out.map_.emplace(std::move(e.name), Entry{e.access, e.binding});
  }
  return out;
}

base::Result<NamedSubnetExports::Entry, SubnetProvisionError> NamedSubnetExports::get(
    std::string_view name) const {
  auto it = map_.find(name);
  if (it == map_.end()) return base::fail(SubnetProvisionError(E::UnknownExportName));
  return it->second;
}

}  // namespace zav::zura
