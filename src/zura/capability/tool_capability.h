// ToolCapability: one tool a node serves, and its decoding from tags.
//
// A tool at list position i is written as software tags
// software.tool.<i>.<field>=<value> (fields tool_id, name, version, requires,
// estimated_time_ms, stateless) and its schemas as metadata entries
// "tool::" + tool_id + "::input_schema" / "::output_schema".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zura/capability/tag.h"

namespace zav::zura {

inline constexpr std::string_view kDefaultToolVersion = "1.0.0";

// A value type; not thread-safe.
struct ToolCapability {
  std::string tool_id;
  std::string name;
  std::string version;
  std::vector<std::string> requires_;  // "requires" is a C++ keyword
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  uint32_t estimated_time_ms = 0;
  bool stateless = true;

  friend bool operator==(const ToolCapability&, const ToolCapability&) = default;
};

// The metadata keys of a tool's schemas.
[[nodiscard]] std::string tool_input_schema_key(std::string_view tool_id);
[[nodiscard]] std::string tool_output_schema_key(std::string_view tool_id);

// Decodes tool tags in the order given, one tool per index in ascending
// index order; unset fields take their defaults (version "1.0.0", stateless
// true). Schemas are not read here (CapabilityViews::tools adds them).
[[nodiscard]] std::vector<ToolCapability> tools_from_tags(std::span<const Tag> tags);

}  // namespace zav::zura
