// Tool descriptions in tags: the writer (set_tools, add_tool) and the reader.
#include <map>

#include "absl/container/flat_hash_set.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/capability_views.h"
#include "base/decimal.h"
#include "zura/capability/tag_codec.h"
#include "zura/capability/tool_capability.h"

namespace zav::zura {
namespace {

constexpr std::string_view kToolKeyPrefix = "tool.";
constexpr std::string_view kToolMetaPrefix = "tool::";

struct ToolFields {
  std::optional<std::string> tool_id, name, version;
  std::vector<std::string> requires_;
  std::optional<uint32_t> estimated_time_ms;
  std::optional<bool> stateless;
};

std::vector<std::string> split_commas(std::string_view v) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = v.find(',');
    out.emplace_back(v.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

std::string join_commas(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

std::string tool_input_schema_key(std::string_view tool_id) {
  std::string k(kToolMetaPrefix);
  k += tool_id;
  k += "::input_schema";
  return k;
}

std::string tool_output_schema_key(std::string_view tool_id) {
  std::string k(kToolMetaPrefix);
  k += tool_id;
  k += "::output_schema";
  return k;
}

std::vector<ToolCapability> tools_from_tags(std::span<const Tag> tags) {
  std::map<uint32_t, ToolFields> by_index;
  for (const Tag& t : tags) {
    if (!t.is_axis() || t.axis() != TaxonomyAxis::Software) continue;
    std::string_view key = t.key();
    if (!key.starts_with(kToolKeyPrefix)) continue;
    key.remove_prefix(kToolKeyPrefix.size());
    size_t dot = key.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    auto index = base::parse_decimal<uint32_t>(key.substr(0, dot));
    if (!index) continue;
    std::string_view field = key.substr(dot + 1);
    std::string_view value = t.value();
    ToolFields& f = by_index[*index];
    if (field == "name") {
      f.name.emplace(value);
    } else if (field == "tool_id") {
      f.tool_id.emplace(value);
    } else if (field == "version") {
      f.version.emplace(value);
    } else if (field == "requires") {
      if (!value.empty()) f.requires_ = split_commas(value);
    } else if (field == "stateless") {
      f.stateless = value == "true";
    } else if (field == "estimated_time_ms") {
      f.estimated_time_ms = base::parse_decimal<uint32_t>(value);
    }
  }
  std::vector<ToolCapability> out;
  out.reserve(by_index.size());
  for (auto& [index, f] : by_index) {
    ToolCapability tool;
    tool.tool_id = std::move(f.tool_id).value_or("");
    tool.name = std::move(f.name).value_or("");
    tool.version = std::move(f.version).value_or(std::string(kDefaultToolVersion));
    tool.requires_ = std::move(f.requires_);
    tool.estimated_time_ms = f.estimated_time_ms.value_or(0);
    tool.stateless = f.stateless.value_or(true);
    out.push_back(std::move(tool));
  }
  return out;
}

void CapabilitySet::set_tools(std::vector<ToolCapability> tools) {
  absl::erase_if(tags, [](const Tag& t) {
    return t.is_axis() && t.axis() == TaxonomyAxis::Software && t.key().starts_with(kToolKeyPrefix);
  });
  absl::flat_hash_set<std::string_view> ids;
  for (const ToolCapability& tool : tools) ids.insert(tool.tool_id);
  for (auto it = metadata.begin(); it != metadata.end();) {
    std::string_view key = it->first;
    bool drop = false;
    if (key.starts_with(kToolMetaPrefix)) {
      std::string_view rest = key.substr(kToolMetaPrefix.size());
      size_t end = rest.find("::");
      drop = end != std::string_view::npos && !ids.contains(rest.substr(0, end));
    }
    it = drop ? metadata.erase(it) : std::next(it);
  }

  std::vector<Tag> fresh;
  fresh.reserve(tools.size() * 6);
  for (size_t i = 0; i < tools.size(); ++i) {
    const ToolCapability& tool = tools[i];
    std::string prefix = std::string(kToolKeyPrefix) + std::to_string(i);
    auto add = [&](std::string_view field, std::string value) {
      fresh.push_back(tag_codec::software_value(prefix + "." + std::string(field), std::move(value)));
    };
    if (!tool.tool_id.empty()) add("tool_id", tool.tool_id);
    if (!tool.name.empty()) add("name", tool.name);
    if (!tool.version.empty()) add("version", tool.version);
    if (!tool.requires_.empty()) add("requires", join_commas(tool.requires_));
    if (tool.estimated_time_ms != 0) add("estimated_time_ms", std::to_string(tool.estimated_time_ms));
    add("stateless", tool.stateless ? "true" : "false");
  }
  for (Tag& t : fresh) tags.insert(std::move(t));

  for (ToolCapability& tool : tools) {
    if (tool.input_schema)
      metadata.insert_or_assign(tool_input_schema_key(tool.tool_id), std::move(*tool.input_schema));
    if (tool.output_schema)
      metadata.insert_or_assign(tool_output_schema_key(tool.tool_id), std::move(*tool.output_schema));
  }
}

CapabilitySet CapabilitySet::add_tool(ToolCapability tool) && {
  std::vector<ToolCapability> one;
  one.push_back(std::move(tool));
  return std::move(*this).add_tools(std::move(one));
}

CapabilitySet CapabilitySet::add_tools(std::vector<ToolCapability> more) && {
  std::vector<ToolCapability> all;
  {
    CapabilityViews views(*this);
    all = views.tools();
  }
  for (ToolCapability& t : more) all.push_back(std::move(t));
  set_tools(std::move(all));
  return std::move(*this);
}

}  // namespace zav::zura
