#include "zura/node/tool_listing.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "base/json_writer.h"
#include "zura/capability/tag.h"
#include "zura/capability/tool_capability.h"
#include "zura/fold/capability_aggregation.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/discovery_change_signal.h"

namespace zav::zura {

namespace {

void write_opt(base::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void write_list(base::json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key);
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

base::json::Value opt_value(const std::optional<std::string>& v) {
  return v ? base::json::Value(*v) : base::json::Value(nullptr);
}

base::json::Value list_value(const std::vector<std::string>& v) {
  base::json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return base::json::Value(std::move(a));
}

// Decodes one UTF-8 code point at `s[i]`; its length, or 0 when malformed.
size_t utf8_at(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    const size_t n = utf8_at(s, 0, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    char32_t cp = 0;
    const size_t n = utf8_at(s, start, cp);
    if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> split_tool_tags(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = text.find(',');
    auto piece = trim_unicode_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string> meta(const std::map<std::string, std::string>& m, const std::string& tool_id,
                                std::string_view field) {
  std::string key = "tool::" + tool_id + "::";
  key.append(field);
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

ToolDescriptor descriptor_of(ToolCapability tool, const std::map<std::string, std::string>& m) {
  ToolDescriptor d;
  d.tool_id = std::move(tool.tool_id);
  d.name = std::move(tool.name);
  d.version = std::move(tool.version);
  d.requires_ = std::move(tool.requires_);
  d.estimated_time_ms = tool.estimated_time_ms;
  d.stateless = tool.stateless;
  d.input_schema = tool.input_schema ? std::move(tool.input_schema) : meta(m, d.tool_id, "input_schema");
  d.output_schema = tool.output_schema ? std::move(tool.output_schema) : meta(m, d.tool_id, "output_schema");
  d.description = meta(m, d.tool_id, "description");
  d.streaming = meta(m, d.tool_id, "streaming") == std::optional<std::string>("1");
  if (auto tags = meta(m, d.tool_id, "tags")) d.tags = split_tool_tags(*tags);
  d.pricing_terms = meta(m, d.tool_id, "pricing_terms");
  return d;
}

}  // namespace

void ToolDescriptor::write_json(base::json::Writer& w) const {
  w.begin_object();
  w.key("tool_id");
  w.string(tool_id);
  w.key("name");
  w.string(name);
  w.key("version");
  w.string(version);
  write_opt(w, "description", description);
  write_opt(w, "input_schema", input_schema);
  write_opt(w, "output_schema", output_schema);
  write_list(w, "requires", requires_);
  w.key("estimated_time_ms");
  w.u64(estimated_time_ms);
  w.key("stateless");
  w.boolean(stateless);
  w.key("streaming");
  w.boolean(streaming);
  write_list(w, "tags", tags);
  if (pricing_terms) {
    w.key("pricing_terms");
    w.string(*pricing_terms);
  }
  w.key("node_count");
  w.u64(node_count);
  w.end_object();
}

std::string ToolDescriptor::to_json() const {
  std::string out;
  base::json::Writer w(out);
  write_json(w);
  return out;
}

base::json::Value ToolDescriptor::to_value() const {
  base::json::Object o;
  o.insert_or_assign("tool_id", tool_id);
  o.insert_or_assign("name", name);
  o.insert_or_assign("version", version);
  o.insert_or_assign("description", opt_value(description));
  o.insert_or_assign("input_schema", opt_value(input_schema));
  o.insert_or_assign("output_schema", opt_value(output_schema));
  o.insert_or_assign("requires", list_value(requires_));
  o.insert_or_assign("estimated_time_ms", estimated_time_ms);
  o.insert_or_assign("stateless", stateless);
  o.insert_or_assign("streaming", streaming);
  o.insert_or_assign("tags", list_value(tags));
  if (pricing_terms) o.insert_or_assign("pricing_terms", *pricing_terms);
  o.insert_or_assign("node_count", node_count);
  return base::json::Value(std::move(o));
}

std::string tools_to_json(const std::vector<ToolDescriptor>& tools) {
  std::string out;
  base::json::Writer w(out);
  w.begin_array();
  for (const auto& t : tools) t.write_json(w);
  w.end_array();
  return out;
}

std::shared_ptr<ToolMetadataRegistry> ToolMetadataRegistry::with_change_signal(
    std::shared_ptr<CapabilityChangeSignal> signal) {
  return std::shared_ptr<ToolMetadataRegistry>(new ToolMetadataRegistry(std::move(signal)));
}

void ToolMetadataRegistry::insert(std::string key, ToolDescriptor tool) {
  {
    std::lock_guard lk(mu_);
    tools_.insert_or_assign(std::move(key), std::move(tool));
    cached_.reset();
  }
  if (signal_) signal_->bump();
}

bool ToolMetadataRegistry::remove(std::string_view key) {
  {
    std::lock_guard lk(mu_);
    auto it = tools_.find(std::string(key));
    if (it == tools_.end()) return false;
    tools_.erase(it);
    cached_.reset();
  }
  if (signal_) signal_->bump();
  return true;
}

size_t ToolMetadataRegistry::len() const {
  std::lock_guard lk(mu_);
  return tools_.size();
}

ToolMetadataRegistry::Snapshot ToolMetadataRegistry::snapshot() const {
  std::lock_guard lk(mu_);
  if (!cached_) {
    auto list = std::make_shared<std::vector<ToolDescriptor>>();
    list->reserve(tools_.size());
    for (const auto& [key, tool] : tools_) list->push_back(tool);
    cached_ = std::move(list);
  }
  return cached_;
}

base::Result<std::vector<ToolDescriptor>, ToolListError> list_tools(const Fold<CapabilityFoldKind>& fold,
                                                                    const TagMatcher* matcher) {
  std::optional<CompiledMatcher> compiled;
  if (matcher) {
    auto c = CompiledMatcher::compile(*matcher);
    if (!c) {
      return base::fail(ToolListError{"ZuraNode::list_tools given a matcher this binary can't evaluate: " +
                                      c.error().to_string()});
    }
    compiled.emplace(std::move(*c));
  }

  struct Group {
    ToolDescriptor descriptor;
    absl::flat_hash_set<uint64_t> publishers;
  };
  absl::flat_hash_map<std::pair<std::string, std::string>, Group> groups;
  {
    auto read = fold.read_state();
    for (const auto& [key, entry] : read->entries) {
      const auto& m = entry.payload;
      if (compiled && !compiled->matches_any(m.tags)) continue;
      std::vector<Tag> parsed;
      parsed.reserve(m.tags.size());
      for (const auto& text : m.tags) {
        if (auto t = Tag::parse(text)) parsed.push_back(std::move(*t));
      }
      for (auto& tool : tools_from_tags(parsed)) {
        ToolDescriptor d = descriptor_of(std::move(tool), m.metadata);
        auto& g = groups[{d.tool_id, d.version}];
        g.descriptor = std::move(d);
        g.publishers.insert(key.second);
      }
    }
  }

  std::vector<ToolDescriptor> rows;
  rows.reserve(groups.size());
  for (auto& [key, g] : groups) {
    g.descriptor.node_count = static_cast<uint32_t>(g.publishers.size());
    rows.push_back(std::move(g.descriptor));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ToolDescriptor& a, const ToolDescriptor& b) {
    if (a.tool_id != b.tool_id) return a.tool_id < b.tool_id;
    return a.version < b.version;
  });
  return rows;
}

std::string ToolListChange::to_json() const {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(kind == Kind::Added ? "added" : kind == Kind::Removed ? "removed" : "node_count_changed");
  w.key("descriptor");
  w.value(descriptor.to_value());
  if (kind == Kind::NodeCountChanged) {
    w.key("prev_node_count");
    w.u64(prev_node_count);
  }
  w.end_object();
  return out;
}

}  // namespace zav::zura
