#include "bus/consumer/filter.h"


#include "base/decimal.h"
#include "base/json_reader.h"

namespace zav::bus {
namespace {

namespace json = base::json;
using base::JsonError;

// The filter document as read, with the members of every object in their
// order and repeated keys kept, so that the forms can insist on unique keys.
struct Node {
  enum class Kind : uint8_t { Scalar, Array, Object } kind = Kind::Scalar;
  json::Value scalar;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  // The destructor is defined below the class, where the member pairs can
  // be completed (clang instantiates it where the class ends).
  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  json::Value to_value() const {
    switch (kind) {
      case Kind::Scalar:
        return scalar;
      case Kind::Array: {
        json::Array a;
        a.reserve(items.size());
        for (const auto& i : items) a.push_back(i.to_value());
        return json::Value(std::move(a));
      }
      case Kind::Object: {
        std::vector<json::Object::Member> m;
        m.reserve(members.size());
        for (const auto& [k, v] : members) m.emplace_back(k, v.to_value());
        return json::Value(json::Object::from_members(std::move(m)));
      }
    }
    return {};
  }
};

Node::~Node() = default;

// Nesting is bounded by the reader's limit, so the recursion is too.
base::Result<void, JsonError> read_node(json::Reader& r, Node& out) {
  int c = r.peek();
  if (c == '{') {
    out.kind = Node::Kind::Object;
    if (auto ok = r.begin_object("a map"); !ok) return ok;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return base::fail(std::move(more.error()));
      if (!*more) return {};
      if (auto ok = r.colon(); !ok) return ok;
      out.members.emplace_back(std::move(key), Node{});
      if (auto ok = read_node(r, out.members.back().second); !ok) return ok;
    }
  }
  if (c == '[') {
    out.kind = Node::Kind::Array;
    if (auto ok = r.begin_array("a sequence"); !ok) return ok;
    for (;;) {
      auto more = r.next_element();
      if (!more) return base::fail(std::move(more.error()));
      if (!*more) return {};
      out.items.emplace_back();
      if (auto ok = read_node(r, out.items.back()); !ok) return ok;
    }
  }
  out.kind = Node::Kind::Scalar;
  return r.read_value(out.scalar);
}

// The member named `key` when it occurs exactly once.
const Node* unique_member(const Node& n, std::string_view key) {
  const Node* found = nullptr;
  for (const auto& [k, v] : n.members) {
    if (k != key) continue;
    if (found) return nullptr;
    found = &v;
  }
  return found;
}

bool is_string(const Node* n) { return n && n->kind == Node::Kind::Scalar && n->scalar.as_string(); }

std::optional<Filter> read_filter(const Node& n);

// Every element must read as a filter.
std::optional<FilterList> read_list(const Node* list) {
  if (!list || list->kind != Node::Kind::Array) return std::nullopt;
  FilterList out;
  out.reserve(list->items.size());
  for (const auto& c : list->items) {
    auto f = read_filter(c);
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  return out;
}

std::optional<EqCondition> read_condition(const Node* c) {
  if (!c) return std::nullopt;
  if (c->kind == Node::Kind::Array) {
    if (c->items.size() != 2 || !is_string(&c->items[0])) return std::nullopt;
    return EqCondition{*c->items[0].scalar.as_string(), c->items[1].to_value()};
  }
  if (c->kind != Node::Kind::Object) return std::nullopt;
  const Node* path = unique_member(*c, "path");
  const Node* value = unique_member(*c, "value");
  if (!is_string(path) || !value) return std::nullopt;
  return EqCondition{*path->scalar.as_string(), value->to_value()};
}

// The forms in order; the first that reads the node wins. A node is read
// only by the one form of its parent that names its key, so each node is
// visited once.
std::optional<Filter> read_filter(const Node& n) {
  if (n.kind != Node::Kind::Object) return std::nullopt;
  if (auto l = read_list(unique_member(n, "$and"))) return Filter(Filter::And{std::move(*l)});
  if (auto l = read_list(unique_member(n, "$or"))) return Filter(Filter::Or{std::move(*l)});
  if (const Node* c = unique_member(n, "$not")) {
    if (auto f = read_filter(*c)) return Filter(Filter::Not{std::make_shared<const Filter>(std::move(*f))});
  }
  if (auto cond = read_condition(unique_member(n, "$eq"))) return Filter(Filter::EqWrapped{std::move(*cond)});
  const Node* path = unique_member(n, "path");
  const Node* value = unique_member(n, "value");
  if (is_string(path) && value) return Filter(Filter::Eq{*path->scalar.as_string(), value->to_value()});
  return std::nullopt;
}

base::Result<Filter, JsonError> from_node(const Node& root) {
  auto f = read_filter(root);
  if (!f) return base::fail(JsonError{base::JsonErrorKind::Data, std::string(kFilterNoVariant)});
  return std::move(*f);
}

bool matches_eq(const CompiledFilter::Equality& eq, const json::Value& event) {
  const json::Value* cur = &event;
  for (const auto& seg : eq.path) {
    if (const auto* o = cur->as_object()) {
      cur = o->find(seg.key);
      if (!cur) return false;
    } else if (const auto* a = cur->as_array()) {
      if (!seg.index || *seg.index >= a->size()) return false;
      cur = &(*a)[static_cast<size_t>(*seg.index)];
    } else {
      return false;
    }
  }
  return *cur == eq.value;
}

}  // namespace

base::Result<Filter, JsonError> Filter::read(json::Reader& reader) {
  Node root;
  if (auto ok = read_node(reader, root); !ok) return base::fail(std::move(ok.error()));
  return from_node(root);
}

base::Result<Filter, JsonError> Filter::deserialize(std::string_view text) {
  json::Reader reader(text);
  Node root;
  if (auto ok = read_node(reader, root); !ok) return base::fail(std::move(ok.error()));
  // The forms are matched before the rest of the text is looked at.
  auto f = from_node(root);
  if (!f) return f;
  if (auto ok = reader.finish(); !ok) return base::fail(std::move(ok.error()));
  return f;
}

CompiledSegment CompiledSegment::from_str(std::string_view piece) {
  CompiledSegment s{std::string(piece), std::nullopt};
  s.index = base::parse_decimal<uint64_t>(piece);
  return s;
}

std::vector<CompiledSegment> compile_path(std::string_view path) {
  std::vector<CompiledSegment> out;
  if (path.empty()) return out;
  for (;;) {
    size_t dot = path.find('.');
    out.push_back(CompiledSegment::from_str(path.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return out;
}

CompiledFilter CompiledFilter::compile(const Filter& filter) {
  auto list = [](const FilterList& children) {
    std::vector<CompiledFilter> out;
    out.reserve(children.size());
    for (const auto& c : children) out.push_back(compile(c));
    return out;
  };
  return std::visit(
      [&](const auto& f) -> CompiledFilter {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Filter::And>) {
          return CompiledFilter(AllOf{list(f.children)});
        } else if constexpr (std::is_same_v<F, Filter::Or>) {
          return CompiledFilter(AnyOf{list(f.children)});
        } else if constexpr (std::is_same_v<F, Filter::Not>) {
          return CompiledFilter(Negation{std::make_unique<CompiledFilter>(compile(*f.child))});
        } else if constexpr (std::is_same_v<F, Filter::EqWrapped>) {
          return CompiledFilter(Equality{compile_path(f.condition.path), f.condition.value});
        } else {
          return CompiledFilter(Equality{compile_path(f.path), f.value});
        }
      },
      filter.form());
}

bool CompiledFilter::matches(const json::Value& event) const {
  return std::visit(
      [&](const auto& f) -> bool {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, AllOf>) {
          if (f.children.empty()) return false;
          for (const auto& c : f.children)
            if (!c.matches(event)) return false;
          return true;
        } else if constexpr (std::is_same_v<F, AnyOf>) {
          for (const auto& c : f.children)
            if (c.matches(event)) return true;
          return false;
        } else if constexpr (std::is_same_v<F, Negation>) {
          return !f.child->matches(event);
        } else {
          return matches_eq(f, event);
        }
      },
      form_);
}

bool event_matches_filter(std::string_view raw, const CompiledFilter& filter) {
  auto v = json::parse(raw);
  return v && filter.matches(*v);
}

}  // namespace zav::bus
