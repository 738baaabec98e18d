#include "ulbrin/plan_codec.h"

#include <algorithm>

namespace zav::ulbrin {
namespace {

using base::CompactError;
using base::CompactErrorKind;
using base::compact::Reader;
using base::compact::Writer;
using zura::Predicate;
using zura::PredicateNodeWire;

template <class T>
using R = base::Result<T, CompactError>;

std::unexpected<CompactError> bad(CompactErrorKind k = CompactErrorKind::InvalidValue) {
  return std::unexpected<CompactError>(CompactError{k});
}

#define ZAV_TRY(var, expr)                          \
  auto var = (expr);                                \
  if (!var) return std::unexpected(var.error())

// ---- writing ----

void write_key_mode(Writer& w, const JoinKeyMode& m) {
  w.enum_index(static_cast<uint32_t>(m.kind));
  if (m.kind == JoinKeyMode::Kind::Field) w.str(m.path);
}

void write_group_by(Writer& w, const std::optional<JoinKeyMode>& g) { w.option(g, write_key_mode); }

void write_tag_key(Writer& w, const zura::TagKey& k) {
  w.enum_index(static_cast<uint32_t>(k.axis));
  w.str(k.key);
}

struct PredicateNodeWriter {
  Writer& w;
  void operator()(const Predicate::Exists& n) const { write_tag_key(w, n.key); }
  void operator()(const Predicate::Equals& n) const {
    write_tag_key(w, n.key);
    w.str(n.value);
  }
  void operator()(const Predicate::NumericAtLeast& n) const {
    write_tag_key(w, n.key);
    w.f64(n.threshold);
  }
  void operator()(const Predicate::NumericAtMost& n) const {
    write_tag_key(w, n.key);
    w.f64(n.threshold);
  }
  void operator()(const Predicate::NumericInRange& n) const {
    write_tag_key(w, n.key);
    w.f64(n.min);
    w.f64(n.max);
  }
  void operator()(const Predicate::SemverAtLeast& n) const {
    write_tag_key(w, n.key);
    w.str(n.version);
  }
  void operator()(const Predicate::SemverAtMost& n) const {
    write_tag_key(w, n.key);
    w.str(n.version);
  }
  void operator()(const Predicate::SemverCompatible& n) const {
    write_tag_key(w, n.key);
    w.str(n.version);
  }
  void operator()(const Predicate::StringPrefix& n) const {
    write_tag_key(w, n.key);
    w.str(n.prefix);
  }
  void operator()(const Predicate::StringMatches& n) const {
    write_tag_key(w, n.key);
    w.str(n.pattern);
  }
  void operator()(const Predicate::MetadataExists& n) const { w.str(n.key); }
  void operator()(const Predicate::MetadataEquals& n) const {
    w.str(n.key);
    w.str(n.value);
  }
  void operator()(const Predicate::MetadataMatches& n) const {
    w.str(n.key);
    w.str(n.pattern);
  }
  void operator()(const Predicate::MetadataNumericAtLeast& n) const {
    w.str(n.key);
    w.f64(n.threshold);
  }
  void operator()(const PredicateNodeWire::And& n) const { w.seq(n.children, &Writer::u32); }
  void operator()(const PredicateNodeWire::Or& n) const { w.seq(n.children, &Writer::u32); }
  void operator()(const PredicateNodeWire::Not& n) const { w.u32(n.child); }
};

struct OperatorWriter {
  Writer& w;
  void operator()(const AtRead& o) const {
    w.u64(o.origin);
    w.u64(o.seq.value);
  }
  void operator()(const BetweenRead& o) const {
    w.u64(o.origin);
    w.u64(o.start.value);
    w.u64(o.end.value);
  }
  void operator()(const LatestRead& o) const { w.u64(o.origin); }
  void operator()(const Filter& o) const {
    encode_node(w, *o.input);
    encode_predicate_wire(w, o.predicate);
  }
  void operator()(const LineageEmit& o) const {
    w.u64(o.origin);
    w.enum_index(static_cast<uint32_t>(o.direction));
    w.seq(o.entries, [](Writer& w, const LineageEntry& e) {
      w.u64(e.origin);
      w.u32(e.depth);
      w.option(e.tip_seq, [](Writer& w, SeqNum s) { w.u64(s.value); });
    });
  }
  void operator()(const AggregateCount& o) const {
    encode_node(w, *o.input);
    write_group_by(w, o.group_by);
  }
  void operator()(const AggregateNumeric& o) const {
    encode_node(w, *o.input);
    write_group_by(w, o.group_by);
    w.str(o.field_path);
    w.enum_index(static_cast<uint32_t>(o.kind));
  }
  void operator()(const AggregateReduction& o) const {
    encode_node(w, *o.input);
    write_group_by(w, o.group_by);
    w.str(o.field_path);
    w.enum_index(static_cast<uint32_t>(o.kind.kind));
    if (o.kind.kind == NumericReductionKind::Kind::Percentile) w.f64(o.kind.p);
  }
  void operator()(const AggregateDistinct& o) const {
    encode_node(w, *o.input);
    write_group_by(w, o.group_by);
    w.str(o.field_path);
  }
  void operator()(const Window& o) const {
    encode_node(w, *o.input);
    w.enum_index(0);  // TumblingSeq
    w.u64(o.spec.size);
  }
  void operator()(const HashJoin& o) const {
    encode_node(w, *o.left);
    encode_node(w, *o.right);
    write_key_mode(w, o.key_mode);
    w.enum_index(static_cast<uint32_t>(o.kind));
    w.enum_index(static_cast<uint32_t>(o.strategy));
    w.duration(o.watermark);
  }
  void operator()(const NotYetImplemented& o) const {
    w.str(o.detail);
    w.option(o.input, [](Writer& w, const NodeBox& n) { encode_node(w, *n); });
  }
};

void write_cost(Writer& w, const CostEstimate& c) {
  w.u64(c.bandwidth_bytes);
  w.u64(c.latency_ms);
}

// ---- reading ----

R<uint32_t> index_below(Reader& r, uint32_t n) {
  ZAV_TRY(i, r.enum_index());
  if (*i >= n) return bad();
  return *i;
}

R<JoinKeyMode> read_key_mode(Reader& r) {
  ZAV_TRY(i, index_below(r, 4));
  JoinKeyMode m{static_cast<JoinKeyMode::Kind>(*i), {}};
  if (m.kind == JoinKeyMode::Kind::Field) {
    ZAV_TRY(path, r.str());
    m.path = std::move(*path);
  }
  return m;
}

R<zura::TagKey> read_tag_key(Reader& r) {
  ZAV_TRY(axis, index_below(r, 4));
  ZAV_TRY(key, r.str());
  return zura::TagKey{static_cast<zura::TaxonomyAxis>(*axis), std::move(*key)};
}

// Leaves that hold a tag key and one more field, or a metadata key and one.
template <class Leaf, class Second>
R<PredicateNodeWire> keyed_leaf(Reader& r, Second second) {
  Leaf leaf;
  if constexpr (requires { leaf.key.axis; }) {
    ZAV_TRY(k, read_tag_key(r));
    leaf.key = std::move(*k);
  } else {
    ZAV_TRY(k, r.str());
    leaf.key = std::move(*k);
  }
  if constexpr (!std::is_same_v<Second, std::nullptr_t>) {
    auto v = second(r, leaf);
    if (!v) return std::unexpected(v.error());
  }
  return PredicateNodeWire{std::move(leaf)};
}

template <auto Member>
auto text_field() {
  return [](Reader& r, auto& leaf) -> R<void> {
    ZAV_TRY(s, r.str());
    leaf.*Member = std::move(*s);
    return {};
  };
}
template <auto Member>
auto float_field() {
  return [](Reader& r, auto& leaf) -> R<void> {
    ZAV_TRY(f, r.f64());
    leaf.*Member = *f;
    return {};
  };
}

R<std::vector<uint32_t>> read_children(Reader& r) { return r.seq(&Reader::u32); }

R<PredicateNodeWire> read_predicate_node(Reader& r) {
  using P = Predicate;
  using W = PredicateNodeWire;
  ZAV_TRY(name, r.str_view());
  const auto* names = std::begin(zura::kPredicateWireKindNames);
  const auto* at = std::find(names, std::end(zura::kPredicateWireKindNames), *name);
  if (at == std::end(zura::kPredicateWireKindNames)) return bad();
  switch (static_cast<P::Kind>(at - names)) {
    case P::Kind::Exists: return keyed_leaf<P::Exists>(r, nullptr);
    case P::Kind::Equals: return keyed_leaf<P::Equals>(r, text_field<&P::Equals::value>());
    case P::Kind::NumericAtLeast:
      return keyed_leaf<P::NumericAtLeast>(r, float_field<&P::NumericAtLeast::threshold>());
    case P::Kind::NumericAtMost:
      return keyed_leaf<P::NumericAtMost>(r, float_field<&P::NumericAtMost::threshold>());
    case P::Kind::NumericInRange:
      return keyed_leaf<P::NumericInRange>(r, [](Reader& r, P::NumericInRange& leaf) -> R<void> {
        ZAV_TRY(lo, r.f64());
        ZAV_TRY(hi, r.f64());
        leaf.min = *lo;
        leaf.max = *hi;
        return {};
      });
    case P::Kind::SemverAtLeast:
      return keyed_leaf<P::SemverAtLeast>(r, text_field<&P::SemverAtLeast::version>());
    case P::Kind::SemverAtMost:
      return keyed_leaf<P::SemverAtMost>(r, text_field<&P::SemverAtMost::version>());
    case P::Kind::SemverCompatible:
      return keyed_leaf<P::SemverCompatible>(r, text_field<&P::SemverCompatible::version>());
    case P::Kind::StringPrefix:
      return keyed_leaf<P::StringPrefix>(r, text_field<&P::StringPrefix::prefix>());
    case P::Kind::StringMatches:
      return keyed_leaf<P::StringMatches>(r, text_field<&P::StringMatches::pattern>());
    case P::Kind::MetadataExists: return keyed_leaf<P::MetadataExists>(r, nullptr);
    case P::Kind::MetadataEquals:
      return keyed_leaf<P::MetadataEquals>(r, text_field<&P::MetadataEquals::value>());
    case P::Kind::MetadataMatches:
      return keyed_leaf<P::MetadataMatches>(r, text_field<&P::MetadataMatches::pattern>());
    case P::Kind::MetadataNumericAtLeast:
      return keyed_leaf<P::MetadataNumericAtLeast>(r, float_field<&P::MetadataNumericAtLeast::threshold>());
    case P::Kind::And: {
      ZAV_TRY(kids, read_children(r));
      return W{W::And{std::move(*kids)}};
    }
    case P::Kind::Or: {
      ZAV_TRY(kids, read_children(r));
      return W{W::Or{std::move(*kids)}};
    }
    case P::Kind::Not: {
      ZAV_TRY(child, r.u32());
      return W{W::Not{*child}};
    }
  }
  return bad();
}

R<zura::PredicateWire> read_predicate_wire(Reader& r) {
  ZAV_TRY(nodes, r.seq(read_predicate_node));
  ZAV_TRY(root, r.u32());
  return zura::PredicateWire{std::move(*nodes), *root};
}

R<std::optional<JoinKeyMode>> read_group_by(Reader& r) { return r.option(read_key_mode); }

R<CostEstimate> read_cost(Reader& r) {
  ZAV_TRY(bw, r.u64());
  ZAV_TRY(lat, r.u64());
  return CostEstimate{*bw, *lat};
}

R<LineageEntry> read_lineage_entry(Reader& r) {
  ZAV_TRY(origin, r.u64());
  ZAV_TRY(depth, r.u32());
  ZAV_TRY(tip, r.option(&Reader::u64));
  LineageEntry e{*origin, *depth, std::nullopt};
  if (*tip) e.tip_seq = SeqNum(**tip);
  return e;
}

R<OperatorNode> read_node(Reader& r, uint32_t depth);

R<NodeBox> read_child(Reader& r, uint32_t depth) {
  ZAV_TRY(n, read_node(r, depth + 1));
  return NodeBox(std::move(*n));
}

R<OperatorPlan> read_operator(Reader& r, uint32_t depth) {
  ZAV_TRY(index, index_below(r, std::variant_size_v<OperatorPlan>));
  switch (*index) {
    case 0: {
      ZAV_TRY(origin, r.u64());
      ZAV_TRY(seq, r.u64());
      return AtRead{*origin, SeqNum(*seq)};
    }
    case 1: {
      ZAV_TRY(origin, r.u64());
      ZAV_TRY(start, r.u64());
      ZAV_TRY(end, r.u64());
      return BetweenRead{*origin, SeqNum(*start), SeqNum(*end)};
    }
    case 2: {
      ZAV_TRY(origin, r.u64());
      return LatestRead{*origin};
    }
    case 3: {
      ZAV_TRY(input, read_child(r, depth));
      ZAV_TRY(wire, read_predicate_wire(r));
      return Filter{std::move(*input), std::move(*wire)};
    }
    case 4: {
      ZAV_TRY(origin, r.u64());
      ZAV_TRY(dir, index_below(r, 2));
      ZAV_TRY(entries, r.seq(read_lineage_entry));
      return LineageEmit{*origin, static_cast<LineageDirection>(*dir), std::move(*entries)};
    }
    case 5: {
      ZAV_TRY(input, read_child(r, depth));
      ZAV_TRY(group, read_group_by(r));
      return AggregateCount{std::move(*input), std::move(*group)};
    }
    case 6: {
      ZAV_TRY(input, read_child(r, depth));
      ZAV_TRY(group, read_group_by(r));
      ZAV_TRY(path, r.str());
      ZAV_TRY(kind, index_below(r, 2));
      return AggregateNumeric{std::move(*input), std::move(*group), std::move(*path),
                              static_cast<NumericAggregateKind>(*kind)};
    }
    case 7: {
      ZAV_TRY(input, read_child(r, depth));
      ZAV_TRY(group, read_group_by(r));
      ZAV_TRY(path, r.str());
      ZAV_TRY(kind, index_below(r, 3));
      NumericReductionKind k{static_cast<NumericReductionKind::Kind>(*kind), 0};
      if (k.kind == NumericReductionKind::Kind::Percentile) {
        ZAV_TRY(p, r.f64());
        k.p = *p;
      }
      return AggregateReduction{std::move(*input), std::move(*group), std::move(*path), k};
    }
    case 8: {
      ZAV_TRY(input, read_child(r, depth));
      ZAV_TRY(group, read_group_by(r));
      ZAV_TRY(path, r.str());
      return AggregateDistinct{std::move(*input), std::move(*group), std::move(*path)};
    }
    case 9: {
      ZAV_TRY(input, read_child(r, depth));
      ZAV_TRY(spec, index_below(r, 1));
      ZAV_TRY(size, r.u64());
      return Window{std::move(*input), WindowSpec{*size}};
    }
    case 10: {
      ZAV_TRY(left, read_child(r, depth));
      ZAV_TRY(right, read_child(r, depth));
      ZAV_TRY(key, read_key_mode(r));
      ZAV_TRY(kind, index_below(r, 4));
      ZAV_TRY(strategy, index_below(r, 2));
      ZAV_TRY(watermark, r.duration());
      return HashJoin{std::move(*left), std::move(*right), std::move(*key),
                      static_cast<JoinKind>(*kind), static_cast<JoinStrategy>(*strategy), *watermark};
    }
    default: {
      ZAV_TRY(detail, r.str());
      ZAV_TRY(present, r.u8());
      if (*present > 1) return bad(CompactErrorKind::BadOption);
      NotYetImplemented out{std::move(*detail), std::nullopt};
      if (*present == 1) {
        ZAV_TRY(input, read_child(r, depth));
        out.input.emplace(std::move(*input));
      }
      return out;
    }
  }
}

R<OperatorNode> read_node(Reader& r, uint32_t depth) {
  if (depth > kMaxDecodedPlanDepth) return bad();
  ZAV_TRY(op, read_operator(r, depth));
  ZAV_TRY(targets, r.seq(&Reader::u64));
  ZAV_TRY(cost, read_cost(r));
  OperatorNode node;
  node.op = std::move(*op);
  node.target_nodes = std::move(*targets);
  node.cost = *cost;
  return node;
}

#undef ZAV_TRY

}  // namespace

void encode_predicate_wire(Writer& w, const zura::PredicateWire& wire) {
  w.usize(wire.nodes.size());
  for (const PredicateNodeWire& n : wire.nodes) {
    w.str(zura::kPredicateWireKindNames[n.node.index()]);
    std::visit(PredicateNodeWriter{w}, n.node);
  }
  w.u32(wire.root_idx);
}

void encode_node(Writer& w, const OperatorNode& node) {
  w.enum_index(static_cast<uint32_t>(node.op.index()));
  std::visit(OperatorWriter{w}, node.op);
  w.seq(node.target_nodes, &Writer::u64);
  write_cost(w, node.cost);
}

void encode_plan(Writer& w, const ExecutionPlan& plan) {
  encode_node(w, plan.root);
  write_cost(w, plan.cost);
}

std::vector<uint8_t> encode_plan(const ExecutionPlan& plan) {
  std::vector<uint8_t> out;
  Writer w(out);
  encode_plan(w, plan);
  return out;
}

base::Result<ExecutionPlan, CompactError> decode_plan(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto root = read_node(r, 1);
  if (!root) return std::unexpected(root.error());
  auto cost = read_cost(r);
  if (!cost) return std::unexpected(cost.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return ExecutionPlan{std::move(*root), *cost};
}

}  // namespace zav::ulbrin
