// Flattening a predicate into its wire list and rebuilding it.
#include "zura/capability/predicate_wire.h"

#include <fmt/format.h>

#include "base/text_float.h"

namespace zav::zura {
namespace {

using P = Predicate;
using W = PredicateNodeWire;
using E = PredicateWireError;
using K = PredicateWireErrorKind;

// The rebuild state: which positions an operand has already claimed.
template <bool Move>
struct Rebuild {
  using Nodes = std::conditional_t<Move, std::span<W>, std::span<const W>>;
  Nodes nodes;
  std::vector<bool> claimed;

  base::Result<Predicate, E> at(uint32_t p, uint32_t depth) {
    const size_t len = nodes.size();
    if (p >= len) return base::fail(E{K::ChildOutOfBounds, 0, 0, p, len});
    if (depth > kMaxPredicateDepth) return base::fail(E{K::TooDeep, 0, 0, p, 0});
    auto& node = nodes[p].node;
    if (node.index() < 14) {
      return std::visit(
          [](auto& leaf) -> base::Result<Predicate, E> {
            using T = std::remove_cvref_t<decltype(leaf)>;
            if constexpr (std::is_constructible_v<P::Node, T>) {
              if constexpr (Move) {
                return Predicate(std::move(leaf));
              } else {
                return Predicate(leaf);
              }
            } else {
              return base::fail(E{});  // unreachable: composites are handled below
            }
          },
          node);
    }
    if (const auto* n = std::get_if<W::Not>(&node)) {
      uint32_t c = n->child;
      if (c >= p) return base::fail(E{K::CycleDetected, 0, p, c, 0});
      auto child = operand(p, c, depth);
      if (!child) return child;
      return P::negate(std::move(*child));
    }
    const bool is_and = node.index() == static_cast<size_t>(P::Kind::And);
    const auto& kids = is_and ? std::get<W::And>(node).children : std::get<W::Or>(node).children;
    for (uint32_t c : kids) {
      if (c >= p) return base::fail(E{K::CycleDetected, 0, p, c, 0});
    }
    std::vector<Predicate> out;
    out.reserve(kids.size());
    for (uint32_t c : kids) {
      auto child = operand(p, c, depth);
      if (!child) return child;
      out.push_back(std::move(*child));
    }
    return is_and ? P::all(std::move(out)) : P::any(std::move(out));
  }

  // Operand `c` of the node at `p`; a second claim would copy a subtree.
  base::Result<Predicate, E> operand(uint32_t p, uint32_t c, uint32_t depth) {
    if (claimed[c]) return base::fail(E{K::SharedChild, 0, p, c, 0});
    claimed[c] = true;
    return at(c, depth + 1);
  }
};

template <bool Move, class Nodes>
base::Result<Predicate, E> rebuild(Nodes nodes, uint32_t position) {
  Rebuild<Move> r{nodes, std::vector<bool>(nodes.size())};
  if (position < nodes.size()) r.claimed[position] = true;
  return r.at(position, 1);
}

}  // namespace

std::string PredicateWireError::to_string() const {
  switch (kind) {
    case K::Empty: return "Empty";
    case K::RootOutOfBounds: return fmt::format("RootOutOfBounds {{ root_idx: {}, len: {} }}", root_idx, len);
    case K::ChildOutOfBounds: return fmt::format("ChildOutOfBounds {{ child: {}, len: {} }}", child, len);
    case K::CycleDetected: return fmt::format("CycleDetected {{ parent: {}, child: {} }}", parent, child);
    case K::SharedChild: return fmt::format("SharedChild {{ parent: {}, child: {} }}", parent, child);
    case K::TooDeep:
      return fmt::format("TooDeep {{ node: {}, max_depth: {} }}", child, kMaxPredicateDepth);
  }
  return {};
}

std::string PredicateWireWriteError::to_string() const {
  return fmt::format("predicate node {} holds the non-finite number {}, which JSON cannot carry",
                     node, base::float_display(value));
}

PredicateWire Predicate::to_wire() const {
  struct Work {
    enum Op : uint8_t { Visit, FinishAnd, FinishOr, FinishNot } op;
    const Predicate* node = nullptr;
    size_t n = 0;
  };
  PredicateWire wire;
  std::vector<Work> work{{Work::Visit, this, 0}};
  std::vector<uint32_t> index;
  auto pos = [&] { return static_cast<uint32_t>(wire.nodes.size()); };
  while (!work.empty()) {
    Work w = work.back();
    work.pop_back();
    switch (w.op) {
      case Work::Visit: {
        const Predicate& p = *w.node;
        if (p.is_leaf()) {
          index.push_back(pos());
          wire.nodes.push_back(std::visit(
              [](const auto& leaf) -> W {
                using T = std::remove_cvref_t<decltype(leaf)>;
                if constexpr (std::is_constructible_v<W::Node, T>) {
                  return W{leaf};
                } else {
                  return W{};
                }
              },
              p.node()));
        } else if (const auto* n = p.get_if<Not>()) {
          work.push_back({Work::FinishNot, nullptr, 1});
          work.push_back({Work::Visit, n->child.get(), 0});
        } else {
          const bool is_and = p.kind() == Kind::And;
          const auto& kids = is_and ? p.get_if<And>()->children : p.get_if<Or>()->children;
          work.push_back({is_and ? Work::FinishAnd : Work::FinishOr, nullptr, kids.size()});
          for (size_t i = kids.size(); i-- > 0;) work.push_back({Work::Visit, &kids[i], 0});
        }
        break;
      }
      case Work::FinishAnd:
      case Work::FinishOr: {
        std::vector<uint32_t> kids(index.end() - static_cast<ptrdiff_t>(w.n), index.end());
        index.resize(index.size() - w.n);
        index.push_back(pos());
        if (w.op == Work::FinishAnd) {
          wire.nodes.push_back(W{W::And{std::move(kids)}});
        } else {
          wire.nodes.push_back(W{W::Or{std::move(kids)}});
        }
        break;
      }
      case Work::FinishNot: {
        uint32_t child = index.back();
        index.back() = pos();
        wire.nodes.push_back(W{W::Not{child}});
        break;
      }
    }
  }
  wire.root_idx = index.back();
  return wire;
}

base::Result<Predicate, PredicateWireError> PredicateWire::into_predicate() && {
  PredicateWire wire = std::move(*this);  // released whatever the outcome
  if (wire.nodes.empty()) return base::fail(E{});
  if (wire.root_idx >= wire.nodes.size())
    return base::fail(E{K::RootOutOfBounds, wire.root_idx, 0, 0, wire.nodes.size()});
  return rebuild<true>(std::span<W>(wire.nodes), wire.root_idx);
}

base::Result<Predicate, PredicateWireError> rebuild_predicate(std::span<const PredicateNodeWire> nodes,
                                                              uint32_t position) {
  return rebuild<false>(nodes, position);
}

void PredicateNodeWire::append_debug(std::string& out) const {
  auto list = [&](std::string_view name, const std::vector<uint32_t>& kids) {
    out += name;
    out += " { children: [";
    for (size_t i = 0; i < kids.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(kids[i]);
    }
    out += "] }";
  };
  if (const auto* a = std::get_if<And>(&node)) return list("And", a->children);
  if (const auto* o = std::get_if<Or>(&node)) return list("Or", o->children);
  if (const auto* n = std::get_if<Not>(&node)) {
    out += "Not { child: " + std::to_string(n->child) + " }";
    return;
  }
  std::visit(
      [&](const auto& leaf) {
        using T = std::remove_cvref_t<decltype(leaf)>;
        if constexpr (std::is_constructible_v<P::Node, T>) Predicate(leaf).append_debug(out);
      },
      node);
}

std::string PredicateWire::debug_string() const {
  std::string out = "PredicateWire { nodes: [";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ", ";
    nodes[i].append_debug(out);
  }
  out += "], root_idx: " + std::to_string(root_idx) + " }";
  return out;
}

}  // namespace zav::zura
