#include "ulbrin/row_view.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text_float.h"
#include "zura/capability/predicate_context.h"

namespace zav::ulbrin {
namespace {

using base::json::Value;
using zura::Predicate;

constexpr auto kRowAxis = zura::TaxonomyAxis::Brimholt;

void render_scalar(const Value& v, std::string& out) {
  if (const std::string* s = v.as_string()) {
    out = *s;
  } else if (const bool* b = v.as_bool()) {
    out = *b ? "true" : "false";
  } else if (const uint64_t* u = v.as_u64()) {
    out = std::to_string(*u);
  } else if (const int64_t* i = v.as_i64()) {
    out = std::to_string(*i);
  } else if (const double* d = v.as_f64()) {
    out.clear();
    base::append_float_json(out, *d);
  }
}

bool is_scalar(const Value& v) {
  return v.as_string() || v.as_bool() || v.is_number();
}

// Walks a payload's leaves, handing (name, value) to the sink for every name
// it wants; the full view wants them all, a filter only the names its
// predicate can look at.
template <class Sink>
void flatten_into(std::string& prefix, const Value& v, Sink& sink, std::string& scratch) {
  if (const base::json::Object* o = v.as_object()) {
    for (const auto& [key, child] : *o) {
      const size_t keep = prefix.size();
      if (keep > 0) prefix.push_back('.');
      prefix += key;
      if (!child.as_object() || sink.descends(prefix)) flatten_into(prefix, child, sink, scratch);
      prefix.resize(keep);
    }
    return;
  }
  if (prefix.empty() || !is_scalar(v) || !sink.wants(prefix)) return;
  render_scalar(v, scratch);
  sink.push(prefix, scratch);
}

struct FullView {
  RowView& view;
  bool wants(std::string_view) const { return true; }
  bool descends(std::string_view) const { return true; }
  void push(std::string_view name, std::string_view value) const { push_field(view, name, value); }
};

// The names a predicate's leaves can match in a row view: tag keys on the
// row axis and metadata keys. Fields under other names cannot change its
// result, so a filter leaves them out of the view.
class WantedNames {
 public:
  explicit WantedNames(const Predicate& p) { collect(p); }

  bool wants(std::string_view name) const {
    for (std::string_view n : names_) {
      if (n == name) return true;
    }
    return false;
  }
  // Whether some wanted name lies below the object named `prefix` (an
  // object under the empty name names its members by their keys alone).
  bool descends(std::string_view prefix) const {
    if (prefix.empty()) return true;
    for (std::string_view n : names_) {
      if (n.size() > prefix.size() && n.starts_with(prefix) && n[prefix.size()] == '.') return true;
    }
    return false;
  }
  bool empty() const { return names_.empty(); }

 private:
  void collect(const Predicate& p) {
    std::visit(
        [&](const auto& n) {
          using T = std::remove_cvref_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Predicate::And> || std::is_same_v<T, Predicate::Or>) {
            for (const Predicate& c : n.children) collect(c);
          } else if constexpr (std::is_same_v<T, Predicate::Not>) {
            collect(*n.child);
          } else if constexpr (requires { n.key.axis; }) {
            if (n.key.axis == kRowAxis) add(n.key.key);
          } else {
            add(n.key);
          }
        },
        p.node());
  }
  void add(std::string_view name) {
    if (!wants(name)) names_.push_back(name);
  }

  std::vector<std::string_view> names_;  // borrowed from the predicate
};

// The view a filter builds for one row after another, reusing its tags and
// metadata nodes so that judging a row allocates only for long texts.
class ReusableView {
 public:
  void reset() {
    used_ = 0;
    while (!metadata_.empty()) spare_.push_back(metadata_.extract(metadata_.begin()));
  }
  void push(std::string_view name, std::string_view value) {
    zura::Tag tag = zura::Tag::axis_value(kRowAxis, std::string(name), std::string(value));
    if (used_ < tags_.size()) {
      tags_[used_] = std::move(tag);
    } else {
      tags_.push_back(std::move(tag));
    }
    ++used_;
    if (auto it = metadata_.find(name); it != metadata_.end()) {
      it->second.assign(value);
    } else if (!spare_.empty()) {
      auto node = std::move(spare_.back());
      spare_.pop_back();
      node.key().assign(name);
      node.mapped().assign(value);
      metadata_.insert(std::move(node));
    } else {
      metadata_.emplace(std::string(name), std::string(value));
    }
  }
  zura::PredicateContext context() const { return zura::PredicateContext(std::span(tags_.data(), used_), metadata_); }

 private:
  std::vector<zura::Tag> tags_;
  size_t used_ = 0;
  zura::Metadata metadata_;
  std::vector<zura::Metadata::node_type> spare_;
};

struct FilterView {
  const WantedNames& wanted;
  ReusableView& view;
  bool wants(std::string_view name) const { return wanted.wants(name); }
  bool descends(std::string_view prefix) const { return wanted.descends(prefix); }
  void push(std::string_view name, std::string_view value) const { view.push(name, value); }
};

std::string origin_text(uint64_t origin) { return fmt::format("{:016x}", origin); }

template <class Sink>
void build_view(const ResultRow& row, Sink& sink, bool payload_fields) {
  std::string scratch;
  if (sink.wants("origin")) sink.push("origin", scratch = origin_text(row.origin));
  if (sink.wants("seq")) sink.push("seq", scratch = std::to_string(row.seq.value));
  if (!payload_fields) return;
  if (auto v = parse_payload(row)) {
    std::string prefix;
    flatten_into(prefix, *v, sink, scratch);
  }
}

// Negations at the root are peeled and counted; And and Or evaluate their
// operands cheapest first, stopping at the first that decides.
bool evaluate(const Predicate& p, const zura::PredicateContext& ctx) {
  const Predicate* at = &p;
  bool invert = false;
  while (const auto* n = at->get_if<Predicate::Not>()) {
    at = n->child.get();
    invert = !invert;
  }
  bool result;
  if (const auto* a = at->get_if<Predicate::And>()) {
    result = Predicate::eval_in_cost_order(a->children, ctx, false);
  } else if (const auto* o = at->get_if<Predicate::Or>()) {
    result = Predicate::eval_in_cost_order(o->children, ctx, true);
  } else {
    result = at->evaluate_leaf(ctx);
  }
  return result != invert;
}

}  // namespace

std::optional<Value> parse_payload(const ResultRow& row) {
  auto v = base::json::parse(row.payload_text());
  if (!v) return std::nullopt;
  return std::move(*v);
}

void push_field(RowView& view, std::string_view name, std::string_view value) {
  view.tags.push_back(zura::Tag::axis_value(kRowAxis, std::string(name), std::string(value)));
  view.metadata.insert_or_assign(std::string(name), std::string(value));
}

void flatten_json(std::string_view prefix, const Value& value, RowView& view) {
  FullView sink{view};
  std::string p(prefix), scratch;
  flatten_into(p, value, sink, scratch);
}

RowView synthetic_row_view(const ResultRow& row) {
  RowView view;
  FullView sink{view};
  build_view(row, sink, true);
  return view;
}

const Value* walk_path(const Value& root, std::string_view path) {
  const Value* at = &root;
  while (true) {
    const size_t dot = path.find('.');
    at = at->find(path.substr(0, dot));
    if (!at || dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

std::optional<std::string> extract_string_projection(const ResultRow& row, std::string_view path) {
  if (path == "seq") return std::to_string(row.seq.value);
  if (path == "origin") return origin_text(row.origin);
  auto v = parse_payload(row);
  if (!v) return std::nullopt;
  const Value* at = walk_path(*v, path);
  if (!at) return std::nullopt;
  return base::json::to_string(*at);
}

base::Result<std::vector<ResultRow>, ZuraError> execute_filter(std::vector<ResultRow> rows,
                                                               const zura::PredicateWire& predicate) {
  auto rebuilt = zura::PredicateWire(predicate).into_predicate();
  if (!rebuilt) {
    return base::fail(ZuraError::planner("Filter predicate rebuild failed: " + rebuilt.error().to_string()));
  }
  const WantedNames wanted(*rebuilt);
  std::vector<ResultRow> kept;
  ReusableView view;
  FilterView sink{wanted, view};
  for (ResultRow& row : rows) {
    view.reset();
    build_view(row, sink, !wanted.empty());
    if (evaluate(*rebuilt, view.context())) kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace zav::ulbrin
