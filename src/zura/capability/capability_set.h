// CapabilitySet: a node's self-description, a set of tags plus a metadata map.
//
// Typed facts (hardware, software, limits, models, tools) are stored only as
// tags: the section writers encode them and CapabilityViews decodes them.
// The builders take the set by value and return it
// (`CapabilitySet{}.add_tag("gpu").with_metadata("k", "v")`); the set_*
// writers change it in place. None of them fails or reports anything.
//
// Two written forms:
//   compact  0x01, tag count, tag texts (set iteration order), metadata
//            count, key/value texts in key order; counts and lengths are
//            LEB128 varints. Only a set of at most one tag and no metadata
//            has a single encoding.
//   JSON     {"tags":[...],"metadata":{...}}, compact, tags sorted by their
//            text byte-wise, metadata in key order; always both members.
//
// A plain value: copies are deep. Not thread-safe to change; shared between
// threads as an immutable value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "base/json_error.h"
#include "zura/capability/metadata.h"
#include "zura/capability/tag.h"

namespace zav::base::json {
class Reader;
class Writer;
}  // namespace zav::base::json

namespace zav::zura {

struct HardwareCapabilities;
struct SoftwareCapabilities;
struct ResourceLimits;
struct ModelCapability;
struct ToolCapability;

using TagSet = absl::flat_hash_set<Tag>;

inline constexpr uint8_t kCapabilitySetCompactVersion = 0x01;
inline constexpr std::string_view kSubnetLocalScopeTag = "scope:subnet-local";

struct CapabilitySet {
  TagSet tags;
  Metadata metadata;

  // Parses with Tag::parse_user; a refused text leaves the set unchanged.
  [[nodiscard]] CapabilitySet add_tag(std::string_view text) &&;
  // Removes the tag plainly equal to the parsed text (separator included);
  // a refused text leaves the set unchanged.
  [[nodiscard]] CapabilitySet remove_tag(std::string_view text) &&;
  // Inserts or replaces one entry.
  [[nodiscard]] CapabilitySet with_metadata(std::string key, std::string value) &&;
  // Inserts "scope:subnet-local", which user tags may not carry.
  [[nodiscard]] CapabilitySet with_subnet_local_scope() &&;

  // Section writers: each first removes the tags its section owns, then
  // writes the record's facts (zero numbers and empty texts write nothing).
  void set_hardware(HardwareCapabilities hardware);
  void set_software(SoftwareCapabilities software);
  void set_limits(ResourceLimits limits);
  // Replaces the tool tags and the schema entries of tools no longer listed.
  void set_tools(std::vector<ToolCapability> tools);
  [[nodiscard]] CapabilitySet with_hardware(HardwareCapabilities hardware) &&;
  [[nodiscard]] CapabilitySet with_software(SoftwareCapabilities software) &&;
  [[nodiscard]] CapabilitySet with_limits(ResourceLimits limits) &&;
  // Decode the current models (tools) through a fresh view, append, and
  // rewrite the section renumbered densely from 0.
  [[nodiscard]] CapabilitySet add_model(ModelCapability model) &&;
  [[nodiscard]] CapabilitySet add_tool(ToolCapability tool) &&;
  [[nodiscard]] CapabilitySet add_tools(std::vector<ToolCapability> tools) &&;

  // A software tag with a value whose key is `prefix`, any text without '.',
  // '.', `field`, and whose value is exactly `value` (separator ignored).
  [[nodiscard]] bool has_indexed_software_value(std::string_view prefix, std::string_view field,
                                                std::string_view value) const;

  [[nodiscard]] std::vector<uint8_t> to_bytes_compact() const;
  void write_json(base::json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  // The tag texts sorted byte-wise: the JSON form's order.
  [[nodiscard]] std::vector<std::string> sorted_tag_texts() const;

  // By the first byte: 0x01 compact, '{' JSON (then only whitespace);
  // anything else, or any fault inside the form, is no set.
  [[nodiscard]] static std::optional<CapabilitySet> from_bytes(std::span<const uint8_t> bytes);
  // The JSON object (or the array [tags, metadata]); "tags" and "metadata"
  // optional, other members skipped, a repeated member refused.
  [[nodiscard]] static base::Result<CapabilitySet, base::JsonError> read_json(base::json::Reader& r);
  [[nodiscard]] static base::Result<CapabilitySet, base::JsonError> from_json(std::string_view text);
  // A JSON array of tag texts, each parsed with Tag::parse.
  [[nodiscard]] static base::Result<TagSet, base::JsonError> read_tag_set(base::json::Reader& r);
  [[nodiscard]] static base::Result<TagSet, base::JsonError> tag_set_from_json(std::string_view text);

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

}  // namespace zav::zura
