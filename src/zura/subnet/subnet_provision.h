// Local subnet provisioning: the trusted authorities, the named exports a
// node may serve and its declared protected boundaries, as JSON records and
// as the core records they convert to. Every conversion and check returns
// the first SubnetProvisionError it meets and changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "zura/subnet/subnet_error.h"
#include "zura/subnet/subnet_id.h"
#include "zura/subnet/subnet_key.h"

namespace zav::zura {

// One trusted authority. A plain value.
struct SubnetAuthorityConfig {
  std::vector<SubnetKey> roots;  // configuration order
  SubnetKey authority{};
  uint64_t maximum_grant_lifetime_secs = 0;
  friend bool operator==(const SubnetAuthorityConfig&, const SubnetAuthorityConfig&) = default;
};

enum class SubnetExportAccess : uint8_t { SameOrg = 0, Granted = 1 };

struct SubnetExportBinding {
  SubnetKey authority{};
  SubnetId subnet;
  uint32_t topology_epoch = 0;
  friend bool operator==(const SubnetExportBinding&, const SubnetExportBinding&) = default;
};

struct NamedSubnetExport {
  std::string name;
  SubnetExportBinding binding;
  SubnetExportAccess access = SubnetExportAccess::SameOrg;
  friend bool operator==(const NamedSubnetExport&, const NamedSubnetExport&) = default;
};

struct SubnetBoundaryDeclaration {
  SubnetKey authority{};
  uint32_t topology_epoch = 0;
  std::vector<SubnetId> boundaries;  // as listed
  friend bool operator==(const SubnetBoundaryDeclaration&, const SubnetBoundaryDeclaration&) = default;
};

// Every authority's key is distinct; each has roots, no root twice, and a
// non-zero grant lifetime. An empty list is valid.
[[nodiscard]] base::Result<void, SubnetProvisionError> validate_subnet_authorities(
    std::span<const SubnetAuthorityConfig> authorities);

// Export names to (access, binding), ordered byte-wise. Immutable once
// built; safe for concurrent use.
class NamedSubnetExports {
 public:
  using Entry = std::pair<SubnetExportAccess, SubnetExportBinding>;

  // Names must be non-empty and distinct.
  [[nodiscard]] static base::Result<NamedSubnetExports, SubnetProvisionError> try_new(
      std::vector<NamedSubnetExport> exports);
  // Exact byte-wise match, else unknown_export_name.
  [[nodiscard]] base::Result<Entry, SubnetProvisionError> get(std::string_view name) const;
  [[nodiscard]] const std::map<std::string, Entry, std::less<>>& entries() const noexcept {
    return map_;
  }

 private:
  std::map<std::string, Entry, std::less<>> map_;
};

// ---- JSON records: every key required, extra keys skipped, object or
// array form ----

struct SubnetAuthorityConfigDto {
  std::string authority_hex;
  std::vector<std::string> root_hexes;
  uint64_t maximum_grant_lifetime_secs = 0;

  // Keys are decoded in order (authority, then roots); the lifetime is
  // copied unchecked.
  [[nodiscard]] base::Result<SubnetAuthorityConfig, SubnetProvisionError> to_core() const;

  static constexpr auto json_record() {
    using D = SubnetAuthorityConfigDto;
    return base::json::record<D>(
        "struct SubnetAuthorityConfigDto", base::json::field("authority_hex", &D::authority_hex),
        base::json::field("root_hexes", &D::root_hexes),
        base::json::field("maximum_grant_lifetime_secs", &D::maximum_grant_lifetime_secs));
  }
};

struct SubnetPathDto {
  std::vector<uint8_t> levels;
  static constexpr auto json_record() {
    return base::json::record<SubnetPathDto>("struct SubnetPathDto",
                                             base::json::field("levels", &SubnetPathDto::levels));
  }
};

struct SubnetRefDto {
  std::string authority_hex;
  SubnetPathDto path;
  static constexpr auto json_record() {
    return base::json::record<SubnetRefDto>(
        "struct SubnetRefDto", base::json::field("authority_hex", &SubnetRefDto::authority_hex),
        base::json::field("path", &SubnetRefDto::path));
  }
};

struct SubnetExportBindingDto {
  SubnetRefDto subnet;
  uint32_t topology_epoch = 0;
  static constexpr auto json_record() {
    using D = SubnetExportBindingDto;
    return base::json::record<D>("struct SubnetExportBindingDto",
                                 base::json::field("subnet", &D::subnet),
                                 base::json::field("topology_epoch", &D::topology_epoch));
  }
};

struct SubnetNamedExportDto {
  std::string name;
  std::string access;  // "same_org", "sameOrg" or "granted"
  SubnetExportBindingDto binding;

  // Access first, then the binding's key, then its path; the name is
  // checked later, by NamedSubnetExports::try_new.
  [[nodiscard]] base::Result<NamedSubnetExport, SubnetProvisionError> to_core() const;

  static constexpr auto json_record() {
    using D = SubnetNamedExportDto;
    return base::json::record<D>("struct SubnetNamedExportDto", base::json::field("name", &D::name),
                                 base::json::field("access", &D::access),
                                 base::json::field("binding", &D::binding));
  }
};

struct SubnetBoundaryDeclarationDto {
  std::string authority_hex;
  uint32_t topology_epoch = 0;
  std::vector<std::vector<uint8_t>> boundaries;

  [[nodiscard]] base::Result<SubnetBoundaryDeclaration, SubnetProvisionError> to_core() const;

  static constexpr auto json_record() {
    using D = SubnetBoundaryDeclarationDto;
    return base::json::record<D>("struct SubnetBoundaryDeclarationDto",
                                 base::json::field("authority_hex", &D::authority_hex),
                                 base::json::field("topology_epoch", &D::topology_epoch),
                                 base::json::field("boundaries", &D::boundaries));
  }
};

// Exactly 64 hex digits of either case, else invalid_id_hex.
[[nodiscard]] base::Result<SubnetKey, SubnetProvisionError> decode_subnet_key_hex(
    std::string_view text);
// At most four levels, else path_too_deep.
[[nodiscard]] base::Result<SubnetId, SubnetProvisionError> subnet_from_path(
    std::span<const uint8_t> levels);
// For fronts that read levels as wider integers: a level above 255 is
// invalid_path_level, checked before the depth.
[[nodiscard]] base::Result<SubnetId, SubnetProvisionError> subnet_from_wide_path(
    std::span<const uint64_t> levels);

}  // namespace zav::zura
