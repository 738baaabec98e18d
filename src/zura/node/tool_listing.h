// Tools on the mesh: `ToolDescriptor`, the node's registry of its own
// tools (`ToolMetadataRegistry`), the listing of every tool the capability
// fold knows (`list_tools`) and the changes a tool watch reports
// (`ToolListChange`; the watch itself is in tool_watch.h).
//
// A tool travels in an announcement as indexed software tags
// (software.tool.<i>.<field>) for its core facts and as metadata entries
// "tool::<id>::<field>" for the rest; the listing reads both back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "base/json_value.h"

namespace zav::base::json {
class Writer;
}

namespace zav::zura {

template <class K>
class Fold;
struct CapabilityFoldKind;
struct TagMatcher;
class CapabilityChangeSignal;

// One tool. A plain value.
struct ToolDescriptor {
  std::string tool_id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  std::vector<std::string> requires_;  // "requires" is a C++ keyword
  uint32_t estimated_time_ms = 0;
  bool stateless = true;
  bool streaming = false;
  std::vector<std::string> tags;
  std::optional<std::string> pricing_terms;
  uint32_t node_count = 0;

  // Fields in declaration order; absent texts as null, except
  // pricing_terms, whose key is left out.
  void write_json(base::json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  // The same object in memory (its keys then sort).
  [[nodiscard]] base::json::Value to_value() const;

  friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

// A JSON array of the descriptors, in list order.
[[nodiscard]] std::string tools_to_json(const std::vector<ToolDescriptor>& tools);

// The node's own tools, by a caller-chosen key. Every change discards the
// cached snapshot and bumps the node's capability change signal, so the
// announce-on-change loop re-announces. Safe for concurrent use.
class ToolMetadataRegistry {
 public:
  using Snapshot = std::shared_ptr<const std::vector<ToolDescriptor>>;

  [[nodiscard]] static std::shared_ptr<ToolMetadataRegistry> with_change_signal(
      std::shared_ptr<CapabilityChangeSignal> signal);

  // Inserts or replaces the tool under `key`.
  void insert(std::string key, ToolDescriptor tool);
  bool remove(std::string_view key);
  [[nodiscard]] size_t len() const;
  [[nodiscard]] bool empty() const { return len() == 0; }
  // Every registered tool; the same list until the next change.
  [[nodiscard]] Snapshot snapshot() const;

 private:
  explicit ToolMetadataRegistry(std::shared_ptr<CapabilityChangeSignal> signal) : signal_(std::move(signal)) {}
  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, ToolDescriptor> tools_;  // under mu_
  mutable Snapshot cached_;                                 // under mu_
  std::shared_ptr<CapabilityChangeSignal> signal_;
};

struct ToolListError {
  std::string message;
  [[nodiscard]] const std::string& to_string() const { return message; }
  friend bool operator==(const ToolListError&, const ToolListError&) = default;
};

// One row per (tool_id, version) among the fold's entries (those whose raw
// tags satisfy `matcher`, when given), with node_count the number of
// distinct publishers; sorted by tool_id, then version, bytewise. Holds the
// fold's read lock for one walk. A Regex matcher is refused before the fold
// is read.
[[nodiscard]] base::Result<std::vector<ToolDescriptor>, ToolListError> list_tools(
    const Fold<CapabilityFoldKind>& fold, const TagMatcher* matcher);

// One change of the tool list.
struct ToolListChange {
  enum class Kind : uint8_t { Added, Removed, NodeCountChanged };
  Kind kind = Kind::Added;
  ToolDescriptor descriptor;  // the new row; for Removed the previous one
  uint32_t prev_node_count = 0;  // NodeCountChanged only

  // {"type": "added"|"removed"|"node_count_changed", "descriptor": ...,
  //  "prev_node_count": n (count changes only)}.
  [[nodiscard]] std::string to_json() const;
};

}  // namespace zav::zura
