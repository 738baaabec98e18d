// Validation of a capability set against the built-in schema of the tag
// vocabulary the section writers use. Never fails and never changes the set:
// every problem becomes an entry of the report; an empty report means clean.
//
// Errors are values that break the schema (TypeMismatch, IndexMalformed);
// warnings are allowed but suspicious (UnknownKey, LegacyTag for opaque
// tags, MetadataReservedKey, MetadataOversize past 4096 bytes of keys and
// values). Both lists keep the order problems were found in: tags in the
// set's iteration order, then reserved keys in key order, then the size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zura/capability/taxonomy_axis.h"

namespace zav::zura {

struct CapabilitySet;
class Tag;

enum class ValueKind : uint8_t { Presence, Number, String, Enumeration, Bool, Csv };
inline constexpr std::array<std::string_view, 6> kValueKindNames{"presence", "number", "string",
                                                                 "enumeration", "bool", "csv"};

inline constexpr size_t kMetadataSoftCapBytes = 4096;
inline constexpr std::string_view kNoValue = "<no value>";

struct SchemaError {
  enum class Kind : uint8_t { TypeMismatch, IndexMalformed };
  Kind kind = Kind::TypeMismatch;
  TaxonomyAxis axis = TaxonomyAxis::Hardware;
  std::string key;       // TypeMismatch: the entry applied ("gpu", "context_length", "runtime.")
  ValueKind expected = ValueKind::Presence;  // TypeMismatch
  std::string actual;    // TypeMismatch: the value, or "<no value>"
  std::string prefix;    // IndexMalformed: "model." or "tool."
  std::string index;     // IndexMalformed: as written
  std::string tag;       // IndexMalformed: the whole tag text
  friend bool operator==(const SchemaError&, const SchemaError&) = default;
};

struct ValidationWarning {
  enum class Kind : uint8_t { UnknownKey, MetadataOversize, LegacyTag, MetadataReservedKey };
  Kind kind = Kind::UnknownKey;
  TaxonomyAxis axis = TaxonomyAxis::Hardware;  // UnknownKey
  std::string key;                             // UnknownKey (the tag's full key), MetadataReservedKey
  uint64_t soft_cap_bytes = 0;                 // MetadataOversize
  uint64_t actual_bytes = 0;                   // MetadataOversize
  std::string tag;                             // LegacyTag
  friend bool operator==(const ValidationWarning&, const ValidationWarning&) = default;
};

// A value type; not thread-safe.
struct ValidationReport {
  std::vector<SchemaError> errors;
  std::vector<ValidationWarning> warnings;

  [[nodiscard]] bool empty() const { return errors.empty() && warnings.empty(); }
  // {"errors":[{"kind":"type_mismatch","axis":"hardware","key":"gpu",
  // "expected":"presence","actual":"1"}],"warnings":[...]}: each item's
  // "kind" and then its fields in declaration order.
  [[nodiscard]] std::string to_json() const;
};

// One schema entry: its name and kind.
struct SchemaEntry {
  std::string_view name;
  ValueKind kind;
};

// Appends a TypeMismatch when the tag's value is not accepted by `entry`.
void check_value(const SchemaEntry& entry, std::optional<std::string_view> value,
                 TaxonomyAxis axis, ValidationReport& report);

[[nodiscard]] ValidationReport validate_capabilities_against(const CapabilitySet& set);

}  // namespace zav::zura
