#include "zura/capability/predicate_trace.h"

#include <algorithm>
#include <optional>

#include "base/text_float.h"
#include "base/text_quote.h"
#include "zura/capability/predicate.h"
#include "zura/capability/predicate_context.h"

namespace zav::zura {
namespace {

using P = Predicate;
using K = Predicate::Kind;

void key_op_value(std::string& out, std::string_view name, const TagKey& key, std::string_view op,
                  std::string_view value) {
  out += name;
  out += '(';
  key.append_to(out);
  out += op;
  out += value;
  out += ')';
}

std::string num(double v) { return base::float_display(v); }

std::string quote(std::string_view s) {
  std::string out;
  base::append_quoted(out, s);
  return out;
}

std::string meta(std::string_view name, std::string_view key, std::string_view op,
                 std::string_view value) {
  std::string out(name);
  out += '(';
  out += key;
  out += op;
  out += value;
  out += ')';
  return out;
}

const std::vector<Predicate>* children_of(const Predicate& p) {
  if (const auto* a = p.get_if<P::And>()) return &a->children;
  if (const auto* o = p.get_if<P::Or>()) return &o->children;
  return nullptr;
}

// One composite under traced evaluation.
struct TraceFrame {
  const Predicate* node;
  std::vector<uint32_t> order;  // operand positions in visiting order
  uint32_t next = 0;
  bool short_value = false;  // And false, Or true; unused for Not
  ClauseTrace trace;
};

}  // namespace

ClauseTrace::~ClauseTrace() {
  if (children.empty()) return;
  std::vector<ClauseTrace> pending = std::move(children);
  while (!pending.empty()) {
    ClauseTrace t = std::move(pending.back());
    pending.pop_back();
    for (ClauseTrace& c : t.children) pending.push_back(std::move(c));
    t.children.clear();
  }
}

std::string clause_label(const Predicate& p) {
  std::string out;
  const auto& n = p.node();
  switch (p.kind()) {
    case K::Exists: key_op_value(out, "Exists", std::get<P::Exists>(n).key, "", ""); break;
    case K::Equals: {
      const auto& x = std::get<P::Equals>(n);
      key_op_value(out, "Equals", x.key, "=", x.value);
      break;
    }
    case K::NumericAtLeast: {
      const auto& x = std::get<P::NumericAtLeast>(n);
      key_op_value(out, "NumericAtLeast", x.key, " >= ", num(x.threshold));
      break;
    }
    case K::NumericAtMost: {
      const auto& x = std::get<P::NumericAtMost>(n);
      key_op_value(out, "NumericAtMost", x.key, " <= ", num(x.threshold));
      break;
    }
    case K::NumericInRange: {
      const auto& x = std::get<P::NumericInRange>(n);
      key_op_value(out, "NumericInRange", x.key, " in ", "[" + num(x.min) + ", " + num(x.max) + "]");
      break;
    }
    case K::SemverAtLeast: {
      const auto& x = std::get<P::SemverAtLeast>(n);
      key_op_value(out, "SemverAtLeast", x.key, " >= ", x.version);
      break;
    }
    case K::SemverAtMost: {
      const auto& x = std::get<P::SemverAtMost>(n);
      key_op_value(out, "SemverAtMost", x.key, " <= ", x.version);
      break;
    }
    case K::SemverCompatible: {
      const auto& x = std::get<P::SemverCompatible>(n);
      key_op_value(out, "SemverCompatible", x.key, " ~= ", x.version);
      break;
    }
    case K::StringPrefix: {
      const auto& x = std::get<P::StringPrefix>(n);
      key_op_value(out, "StringPrefix", x.key, " starts with ", quote(x.prefix));
      break;
    }
    case K::StringMatches: {
      const auto& x = std::get<P::StringMatches>(n);
      key_op_value(out, "StringMatches", x.key, " contains ", quote(x.pattern));
      break;
    }
    case K::MetadataExists: return meta("MetadataExists", std::get<P::MetadataExists>(n).key, "", "");
    case K::MetadataEquals: {
      const auto& x = std::get<P::MetadataEquals>(n);
      return meta("MetadataEquals", x.key, "=", x.value);
    }
    case K::MetadataMatches: {
      const auto& x = std::get<P::MetadataMatches>(n);
      return meta("MetadataMatches", x.key, " contains ", quote(x.pattern));
    }
    case K::MetadataNumericAtLeast: {
      const auto& x = std::get<P::MetadataNumericAtLeast>(n);
      return meta("MetadataNumericAtLeast", x.key, " >= ", num(x.threshold));
    }
    case K::And: return "And(" + std::to_string(std::get<P::And>(n).children.size()) + " clauses)";
    case K::Or: return "Or(" + std::to_string(std::get<P::Or>(n).children.size()) + " clauses)";
    case K::Not: return "Not";
  }
  return out;
}

std::pair<bool, ClauseTrace> Predicate::evaluate_with_trace(const PredicateContext& ctx) const {
  std::vector<TraceFrame> stack;
  // Starts a clause: a leaf or an empty And/Or is decided at once.
  auto start = [&](const Predicate& p) -> std::optional<ClauseTrace> {
    if (p.is_leaf()) return ClauseTrace(clause_label(p), p.evaluate_leaf(ctx));
    const auto* kids = children_of(p);
    if (kids && kids->empty()) return ClauseTrace(clause_label(p), p.kind() == Kind::And);
    TraceFrame& f = stack.emplace_back();
    f.node = &p;
    f.trace.label = clause_label(p);
    if (kids) {
      f.short_value = p.kind() == Kind::Or;
      f.order.resize(kids->size());
      for (uint32_t i = 0; i < f.order.size(); ++i) f.order[i] = i;
      if (kids->size() == 1) return std::nullopt;
      std::vector<uint32_t> cost(kids->size());
      for (size_t i = 0; i < kids->size(); ++i) cost[i] = (*kids)[i].static_cost();
      std::stable_sort(f.order.begin(), f.order.end(),
                       [&](uint32_t a, uint32_t b) { return cost[a] < cost[b]; });
    } else {
      f.order = {0};
    }
    return std::nullopt;
  };

  std::optional<ClauseTrace> done = start(*this);
  for (;;) {
    if (done) {
      if (stack.empty()) {
        bool r = done->result;
        return {r, std::move(*done)};
      }
      TraceFrame& f = stack.back();
      bool r = done->result;
      f.trace.children.push_back(std::move(*done));
      done.reset();
      bool finished = true;
      if (f.node->kind() == Kind::Not) {
        f.trace.result = !r;
      } else if (r == f.short_value) {
        f.trace.result = f.short_value;
      } else if (f.next == f.order.size()) {
        f.trace.result = !f.short_value;
      } else {
        finished = false;
      }
      if (finished) {
        done = std::move(f.trace);
        stack.pop_back();
        continue;
      }
    }
    TraceFrame& f = stack.back();
    uint32_t i = f.order[f.next++];
    const Predicate* child = f.node->kind() == Kind::Not
                                 ? f.node->get_if<Not>()->child.get()
                                 : &(*children_of(*f.node))[i];
    done = start(*child);
  }
}

void accumulate_trace(const ClauseTrace& trace, ClauseStatsMap& stats) {
  std::vector<const ClauseTrace*> stack{&trace};
  while (!stack.empty()) {
    const ClauseTrace* t = stack.back();
    stack.pop_back();
    auto it = stats.find(t->label);
    if (it == stats.end()) it = stats.emplace(t->label, ClauseStats{t->label, 0, 0}).first;
    ++it->second.evaluated;
    if (t->result) ++it->second.matched;
    for (auto c = t->children.rbegin(); c != t->children.rend(); ++c) stack.push_back(&*c);
  }
}

void PredicateDebugReport::add_candidate(const Predicate& p, const PredicateContext& ctx) {
  ++total_candidates;
  auto [result, trace] = p.evaluate_with_trace(ctx);
  if (result) ++matched;
  accumulate_trace(trace, clause_stats);
}

}  // namespace zav::zura
