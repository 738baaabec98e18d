// The JSON text of the predicate wire form.
#include <cmath>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "zura/capability/predicate_wire.h"

namespace zav::zura {
namespace {

namespace json = base::json;
using base::JsonError;
using P = Predicate;
using W = PredicateNodeWire;
using R = base::Result<void, JsonError>;
constexpr uint64_t kU32Max = 0xFFFF'FFFF;

// ---- writing ----

struct NodeWriter {
  json::Writer& w;
  uint32_t position;
  std::optional<PredicateWireWriteError> fault;

  void key(const TagKey& k) {
    w.key("key");
    k.write_json(w);
  }
  void str(std::string_view name, const std::string& v) {
    w.key(name);
    w.string(v);
  }
  void num(std::string_view name, double v) {
    if (!std::isfinite(v) && !fault) fault = PredicateWireWriteError{position, v};
    w.key(name);
    w.f64(v);
  }
  void operator()(const P::Exists& n) { key(n.key); }
  void operator()(const P::Equals& n) { key(n.key), str("value", n.value); }
  void operator()(const P::NumericAtLeast& n) { key(n.key), num("threshold", n.threshold); }
  void operator()(const P::NumericAtMost& n) { key(n.key), num("threshold", n.threshold); }
  void operator()(const P::NumericInRange& n) { key(n.key), num("min", n.min), num("max", n.max); }
  void operator()(const P::SemverAtLeast& n) { key(n.key), str("version", n.version); }
  void operator()(const P::SemverAtMost& n) { key(n.key), str("version", n.version); }
  void operator()(const P::SemverCompatible& n) { key(n.key), str("version", n.version); }
  void operator()(const P::StringPrefix& n) { key(n.key), str("prefix", n.prefix); }
  void operator()(const P::StringMatches& n) { key(n.key), str("pattern", n.pattern); }
  void operator()(const P::MetadataExists& n) { str("key", n.key); }
  void operator()(const P::MetadataEquals& n) { str("key", n.key), str("value", n.value); }
  void operator()(const P::MetadataMatches& n) { str("key", n.key), str("pattern", n.pattern); }
  void operator()(const P::MetadataNumericAtLeast& n) { str("key", n.key), num("threshold", n.threshold); }
  void list(const std::vector<uint32_t>& kids) {
    w.key("children");
    w.begin_array();
    for (uint32_t c : kids) w.u64(c);
    w.end_array();
  }
  void operator()(const W::And& n) { list(n.children); }
  void operator()(const W::Or& n) { list(n.children); }
  void operator()(const W::Not& n) {
    w.key("child");
    w.u64(n.child);
  }
};

// ---- reading ----

constexpr std::string_view kExpectNode = "internally tagged enum PredicateNodeWire";

R read_string_into(json::Reader& r, std::string& out) { return r.read_string(out); }

R read_u32(json::Reader& r, uint32_t& out) {
  auto v = r.read_unsigned(kU32Max, "u32");
  if (!v) return base::fail(std::move(v.error()));
  out = static_cast<uint32_t>(*v);
  return {};
}

R read_f64(json::Reader& r, double& out) {
  auto v = r.read_number("f64");
  if (!v) return base::fail(std::move(v.error()));
  out = *v;
  return {};
}

// An axis: its name; in this buffered document also its number 0 to 3, or
// a one-member object {"<name>": null}.
R read_axis(json::Reader& r, TaxonomyAxis& out) {
  int c = r.peek();
  if (c == '"') {
    auto i = json::read_variant(r, kTaxonomyAxisNames.data(), kTaxonomyAxisNames.size());
    if (!i) return base::fail(std::move(i.error()));
    out = static_cast<TaxonomyAxis>(*i);
    return {};
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto v = r.read_unsigned(3, "variant index 0 <= i < 4");
    if (!v) return base::fail(std::move(v.error()));
    out = static_cast<TaxonomyAxis>(*v);
    return {};
  }
  if (c == '{') {
    if (auto ok = r.begin_object("enum TaxonomyAxis"); !ok) return ok;
    std::string name;
    auto more = r.next_key(name);
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) return base::fail(r.data_error(json::invalid_value("empty map", "enum TaxonomyAxis")));
    auto axis = axis_from_name(name);
    if (!axis)
      return base::fail(
          r.data_error(json::unknown_variant(name, kTaxonomyAxisNames.data(), kTaxonomyAxisNames.size())));
    if (auto ok = r.colon(); !ok) return ok;
    auto null = r.take_null();
    if (!null) return base::fail(std::move(null.error()));
    if (!*null) return base::fail(r.invalid_type("unit variant"));
    more = r.next_key(name);
    if (!more) return base::fail(std::move(more.error()));
    if (*more) return base::fail(r.data_error(json::invalid_value("map with more than one member",
                                                                  "enum TaxonomyAxis")));
    out = *axis;
    return {};
  }
  if (c < 0) return base::fail(r.peek_error(json::kEofValue));
  return base::fail(r.invalid_type("enum TaxonomyAxis"));
}

constexpr std::string_view kTagKeyFields[] = {"axis", "key"};
constexpr json::Presence kTwoRequired[] = {json::Presence::Required, json::Presence::Required};
constexpr json::RecordShape kTagKeyShape{"struct TagKey", kTagKeyFields, kTwoRequired, 2,
                                         json::Unknown::Skip, true};

R read_tag_key(json::Reader& r, TagKey& out) {
  return json::read_record(
      r, kTagKeyShape, &out,
      [](void* ctx, size_t i, json::Reader& r) -> R {
        auto& k = *static_cast<TagKey*>(ctx);
        return i == 0 ? read_axis(r, k.axis) : r.read_string(k.key);
      },
      nullptr);
}

R read_children(json::Reader& r, std::vector<uint32_t>& out) {
  if (auto ok = r.begin_array("a sequence"); !ok) return ok;
  for (;;) {
    auto more = r.next_element();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) return {};
    if (auto ok = read_u32(r, out.emplace_back()); !ok) return ok;
  }
}

// Field names after "kind", per kind.
struct KindShape {
  std::string_view names[4];
  size_t count;  // "kind" included
};
constexpr KindShape kKindShapes[Predicate::kKindCount] = {
    {{"kind", "key"}, 2},
    {{"kind", "key", "value"}, 3},
    {{"kind", "key", "threshold"}, 3},
    {{"kind", "key", "threshold"}, 3},
    {{"kind", "key", "min", "max"}, 4},
    {{"kind", "key", "version"}, 3},
    {{"kind", "key", "version"}, 3},
    {{"kind", "key", "version"}, 3},
    {{"kind", "key", "prefix"}, 3},
    {{"kind", "key", "pattern"}, 3},
    {{"kind", "key"}, 2},
    {{"kind", "key", "value"}, 3},
    {{"kind", "key", "pattern"}, 3},
    {{"kind", "key", "threshold"}, 3},
    {{"kind", "children"}, 2},
    {{"kind", "children"}, 2},
    {{"kind", "child"}, 2},
};
constexpr json::Presence kAllRequired[4] = {json::Presence::Required, json::Presence::Required,
                                            json::Presence::Required, json::Presence::Required};

// Reads field `i` (1-based after "kind") into the alternative held by `n`.
struct FieldReader {
  json::Reader& r;
  size_t i;
  R operator()(P::Exists& n) { return read_tag_key(r, n.key); }
  R operator()(P::Equals& n) { return i == 1 ? read_tag_key(r, n.key) : read_string_into(r, n.value); }
  R operator()(P::NumericAtLeast& n) { return i == 1 ? read_tag_key(r, n.key) : read_f64(r, n.threshold); }
  R operator()(P::NumericAtMost& n) { return i == 1 ? read_tag_key(r, n.key) : read_f64(r, n.threshold); }
  R operator()(P::NumericInRange& n) {
    return i == 1 ? read_tag_key(r, n.key) : read_f64(r, i == 2 ? n.min : n.max);
  }
  R operator()(P::SemverAtLeast& n) { return i == 1 ? read_tag_key(r, n.key) : read_string_into(r, n.version); }
  R operator()(P::SemverAtMost& n) { return i == 1 ? read_tag_key(r, n.key) : read_string_into(r, n.version); }
  R operator()(P::SemverCompatible& n) { return i == 1 ? read_tag_key(r, n.key) : read_string_into(r, n.version); }
  R operator()(P::StringPrefix& n) { return i == 1 ? read_tag_key(r, n.key) : read_string_into(r, n.prefix); }
  R operator()(P::StringMatches& n) { return i == 1 ? read_tag_key(r, n.key) : read_string_into(r, n.pattern); }
  R operator()(P::MetadataExists& n) { return read_string_into(r, n.key); }
  R operator()(P::MetadataEquals& n) { return read_string_into(r, i == 1 ? n.key : n.value); }
  R operator()(P::MetadataMatches& n) { return read_string_into(r, i == 1 ? n.key : n.pattern); }
  R operator()(P::MetadataNumericAtLeast& n) { return i == 1 ? read_string_into(r, n.key) : read_f64(r, n.threshold); }
  R operator()(W::And& n) { return read_children(r, n.children); }
  R operator()(W::Or& n) { return read_children(r, n.children); }
  R operator()(W::Not& n) { return read_u32(r, n.child); }
};

template <size_t I>
void emplace_kind(W::Node& node, size_t kind) {
  if constexpr (I < Predicate::kKindCount) {
    if (kind == I) {
      node.emplace<I>();
    } else {
      emplace_kind<I + 1>(node, kind);
    }
  }
}

// The kind of the node ahead, read from a copy of the reader so that the
// node itself is then read in one pass with the right field table.
base::Result<size_t, JsonError> peek_kind(const json::Reader& at) {
  json::Reader r = at;
  auto shape = r.begin_record(kExpectNode);
  if (!shape) return base::fail(std::move(shape.error()));
  auto read_kind = [&]() -> base::Result<size_t, JsonError> {
    if (r.peek() != '"') return base::fail(r.invalid_type("a string"));
    return json::read_variant(r, kPredicateWireKindNames, Predicate::kKindCount);
  };
  if (*shape == json::Reader::Shape::Array) {
    auto more = r.next_element();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) return base::fail(r.data_error(json::invalid_length(0, "tag")));
    return read_kind();
  }
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) return base::fail(r.data_error(json::missing_field("kind")));
    if (auto ok = r.colon(); !ok) return base::fail(std::move(ok.error()));
    if (key == "kind") return read_kind();
    if (auto ok = r.skip_value(); !ok) return base::fail(std::move(ok.error()));
  }
}

R read_node(json::Reader& r, W& out) {
  int c = r.peek();
  if (c < 0) return base::fail(r.peek_error(json::kEofValue));
  if (c != '{' && c != '[') return base::fail(r.invalid_type(kExpectNode));
  auto kind = peek_kind(r);
  if (!kind) return base::fail(std::move(kind.error()));
  emplace_kind<0>(out.node, *kind);
  const KindShape& ks = kKindShapes[*kind];
  const json::RecordShape shape{kExpectNode, ks.names, kAllRequired, ks.count, json::Unknown::Skip, true};
  return json::read_record(
      r, shape, &out.node,
      [](void* ctx, size_t i, json::Reader& r) -> R {
        if (i == 0) return r.skip_value();  // "kind", already known
        return std::visit(FieldReader{r, i}, *static_cast<W::Node*>(ctx));
      },
      nullptr);
}

R read_nodes(json::Reader& r, std::vector<W>& out) {
  if (auto ok = r.begin_array("a sequence"); !ok) return ok;
  for (;;) {
    auto more = r.next_element();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) return {};
    if (auto ok = read_node(r, out.emplace_back()); !ok) return ok;
  }
}

constexpr std::string_view kWireFields[] = {"nodes", "root_idx"};
constexpr json::RecordShape kWireShape{"struct PredicateWire", kWireFields, kTwoRequired, 2,
                                       json::Unknown::Skip, true};

}  // namespace

base::Result<void, PredicateWireWriteError> PredicateWire::write_json(std::string& out) const {
  const size_t mark = out.size();
  json::Writer w(out);
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    w.begin_object();
    w.key("kind");
    w.string(kPredicateWireKindNames[nodes[i].node.index()]);
    NodeWriter nw{w, static_cast<uint32_t>(i), std::nullopt};
    std::visit(nw, nodes[i].node);
    if (nw.fault) {
      out.resize(mark);
      return base::fail(*nw.fault);
    }
    w.end_object();
  }
  w.end_array();
  w.key("root_idx");
  w.u64(root_idx);
  w.end_object();
  return {};
}

base::Result<std::string, PredicateWireWriteError> PredicateWire::to_json() const {
  std::string out;
  if (auto ok = write_json(out); !ok) return base::fail(ok.error());
  return out;
}

base::Result<PredicateWire, JsonError> PredicateWire::read_json(json::Reader& r) {
  PredicateWire wire;
  auto ok = json::read_record(
      r, kWireShape, &wire,
      [](void* ctx, size_t i, json::Reader& r) -> R {
        auto& w = *static_cast<PredicateWire*>(ctx);
        if (i == 0) {
          w.nodes.clear();
          return read_nodes(r, w.nodes);
        }
        return read_u32(r, w.root_idx);
      },
      nullptr);
  if (!ok) return base::fail(std::move(ok.error()));
  return wire;
}

base::Result<PredicateWire, JsonError> PredicateWire::from_json(std::string_view text) {
  json::Reader r(text);
  auto wire = read_json(r);
  if (!wire) return wire;
  if (auto ok = r.finish(); !ok) return base::fail(std::move(ok.error()));
  return wire;
}

}  // namespace zav::zura
