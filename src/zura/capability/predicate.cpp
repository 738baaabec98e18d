#include "zura/capability/predicate.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "absl/container/inlined_vector.h"
#include "zura/capability/predicate_context.h"

namespace zav::zura {
namespace {

using P = Predicate;
using K = Predicate::Kind;
constexpr uint32_t kMaxCost = std::numeric_limits<uint32_t>::max();

constexpr uint32_t kLeafCosts[14] = {20, 21, 30, 30, 30, 60, 60, 60, 40, 50, 10, 11, 45, 25};

// A Not chain stripped: the first other node and whether the count was odd.
struct Stripped {
  const Predicate* node;
  bool odd;
};

Stripped strip_not(const Predicate* p) {
  bool odd = false;
  while (const auto* n = p->get_if<P::Not>()) {
    p = n->child.get();
    odd = !odd;
  }
  return {p, odd};
}

// One And or Or under evaluation. Its visiting order (planned only) is the
// range [base, base + size) of the shared order list, so frames stay small
// and a whole evaluation of a modest tree needs no heap.
struct Frame {
  const std::vector<Predicate>* children;
  uint32_t base = 0;
  uint32_t next = 0;
  bool short_value = false;
  bool invert = false;
};

struct Eval {
  absl::InlinedVector<Frame, 16> frames;
  // Cost in the high half, operand position in the low half: ordering these
  // numbers orders by (cost, position), a total order.
  absl::InlinedVector<uint64_t, 64> order;
};

// A subtree's cost; shallow subtrees are summed directly, deeper ones by
// the iterative static_cost, so the recursion here stays within kShallow.
constexpr int kShallow = 8;
uint64_t cost_of(const Predicate& p, int depth = 0);

uint64_t composite_cost(const Predicate& q, int depth) {
  if (depth == kShallow) return q.static_cost();
  const auto* a = q.get_if<P::And>();
  uint64_t sum = 0;
  for (const Predicate& k : a ? a->children : q.get_if<P::Or>()->children) {
    sum += cost_of(k, depth + 1);
    if (sum >= kMaxCost) return kMaxCost;
  }
  return sum;
}

inline uint64_t cost_of(const Predicate& p, int depth) {
  const Predicate* q = strip_not(&p).node;
  if (q->is_leaf()) return kLeafCosts[q->node().index()];
  return composite_cost(*q, depth);
}

constexpr size_t kInlineOrder = 32;

// Orders the operands of `kids`: afterwards the low half of keys[j] is the
// position of the j-th operand to visit. A key is cost << 32 | position, so
// ordering the keys orders by (cost, position), a total order.
void order_by_cost(const std::vector<Predicate>& kids, uint64_t* keys) {
  const size_t n = kids.size();
  for (size_t i = 0; i < n; ++i) keys[i] = cost_of(kids[i]) << 32 | i;
  if (n <= kInlineOrder) {
    for (size_t i = 1; i < n; ++i) {
      uint64_t x = keys[i];
      size_t j = i;
      for (; j > 0 && keys[j - 1] > x; --j) keys[j] = keys[j - 1];
      keys[j] = x;
    }
  } else {
    std::sort(keys, keys + n);
  }
}

void plan(Eval& e, const std::vector<Predicate>& kids, uint32_t base) {
  const size_t n = kids.size();
  e.order.resize(base + n);
  uint64_t* first = e.order.data() + base;
  if (n == 1) {  // nothing to order, so no cost to compute
    first[0] = 0;
    return;
  }
  order_by_cost(kids, first);
}

template <bool Planned>
void push_frame(Eval& e, const std::vector<Predicate>& children, bool short_value, bool invert) {
  Frame f;
  f.children = &children;
  f.base = static_cast<uint32_t>(e.order.size());
  f.short_value = short_value;
  f.invert = invert;
  if constexpr (Planned) plan(e, children, f.base);
  e.frames.push_back(f);
}

template <bool Planned>
void push_composite(Eval& e, const Predicate& q, bool invert) {
  if (const auto* a = q.get_if<P::And>()) {
    push_frame<Planned>(e, a->children, false, invert);
  } else {
    push_frame<Planned>(e, q.get_if<P::Or>()->children, true, invert);
  }
}

// Runs the frames to the end and gives the bottom frame's value.
template <bool Planned>
bool run(Eval& e, const PredicateContext& ctx) {
  for (;;) {
    bool result;
    {
      Frame& f = e.frames.back();
      if (f.next == f.children->size()) {
        result = !f.short_value;
      } else {
        uint32_t i = Planned ? static_cast<uint32_t>(e.order[f.base + f.next]) : f.next;
        ++f.next;
        auto [c, odd] = strip_not(&(*f.children)[i]);
        if (!c->is_leaf()) {
          push_composite<Planned>(e, *c, odd);
          continue;
        }
        if ((c->evaluate_leaf(ctx) != odd) != f.short_value) continue;
        result = f.short_value;
      }
    }
    // The top frame is decided; hand its value up as far as it decides.
    for (;;) {
      const Frame& top = e.frames.back();
      bool r = result != top.invert;
      if constexpr (Planned) e.order.resize(top.base);
      e.frames.pop_back();
      if (e.frames.empty()) return r;
      if (r != e.frames.back().short_value) break;
      result = e.frames.back().short_value;
    }
  }
}

// The top levels of a tree are evaluated by plain recursion, each level
// keeping its order on the stack; a composite kRecurse levels down is handed
// to the walker above, which needs no recursion at all, so the stack stays
// bounded whatever the depth.
constexpr int kRecurse = 8;

template <bool Planned>
bool eval_node(const Predicate& p, const PredicateContext& ctx, int depth);

template <bool Planned>
bool eval_list(const std::vector<Predicate>& kids, const PredicateContext& ctx, bool short_value,
               int depth) {
  const size_t n = kids.size();
  if constexpr (Planned) {
    if (n > 1) {
      uint64_t inline_keys[kInlineOrder];
      std::unique_ptr<uint64_t[]> heap_keys;
      uint64_t* keys = inline_keys;
      if (n > kInlineOrder) {
        heap_keys = std::make_unique_for_overwrite<uint64_t[]>(n);
        keys = heap_keys.get();
      }
      order_by_cost(kids, keys);
      for (size_t j = 0; j < n; ++j) {
        if (eval_node<true>(kids[static_cast<uint32_t>(keys[j])], ctx, depth) == short_value)
          return short_value;
      }
      return !short_value;
    }
  }
  for (const Predicate& k : kids) {
    if (eval_node<Planned>(k, ctx, depth) == short_value) return short_value;
  }
  return !short_value;
}

template <bool Planned>
bool eval_node(const Predicate& p, const PredicateContext& ctx, int depth) {
  auto [q, odd] = strip_not(&p);
  if (q->is_leaf()) return q->evaluate_leaf(ctx) != odd;
  if (depth == kRecurse) {
    Eval e;
    push_composite<Planned>(e, *q, odd);
    return run<Planned>(e, ctx);
  }
  const auto* a = q->get_if<P::And>();
  const bool r = a ? eval_list<Planned>(a->children, ctx, false, depth + 1)
                   : eval_list<Planned>(q->get_if<P::Or>()->children, ctx, true, depth + 1);
  return r != odd;
}

// Moves the composite operands of `p` into `out` and drops the rest, so that
// destroying `p` recurses no further.
void take_children(Predicate& p, std::vector<Predicate>& out) {
  auto steal = [&](std::vector<Predicate>& kids) {
    for (Predicate& k : kids) {
      if (!k.is_leaf()) out.push_back(std::move(k));
    }
    kids.clear();
  };
  if (auto* a = std::get_if<P::And>(&p.node())) {
    steal(a->children);
  } else if (auto* o = std::get_if<P::Or>(&p.node())) {
    steal(o->children);
  } else if (auto* n = std::get_if<P::Not>(&p.node())) {
    if (auto child = n->child.release(); child && !child->is_leaf()) out.push_back(std::move(*child));
  }
}

}  // namespace

Predicate::~Predicate() {
  if (is_leaf()) return;
  std::vector<Predicate> pending;
  take_children(*this, pending);
  while (!pending.empty()) {
    Predicate p = std::move(pending.back());
    pending.pop_back();
    take_children(p, pending);
  }
}

uint32_t Predicate::leaf_cost(Kind kind) noexcept {
  auto i = static_cast<size_t>(kind);
  return i < 14 ? kLeafCosts[i] : 0;
}

uint32_t Predicate::static_cost() const noexcept {
  if (is_leaf()) return kLeafCosts[node_.index()];
  // A saturating sum of non-negative terms is the capped sum of the leaves.
  uint64_t sum = 0;
  absl::InlinedVector<const Predicate*, 16> stack;
  auto visit = [&](const Predicate* p) {
    while (const auto* n = p->get_if<Not>()) p = n->child.get();
    if (p->is_leaf()) {
      sum += kLeafCosts[p->node_.index()];
    } else {
      stack.push_back(p);
    }
  };
  visit(this);
  while (!stack.empty()) {
    const Predicate* p = stack.back();
    stack.pop_back();
    const auto* a = p->get_if<And>();
    for (const Predicate& k : a ? a->children : p->get_if<Or>()->children) visit(&k);
    if (sum >= kMaxCost) return kMaxCost;
  }
  return static_cast<uint32_t>(sum);
}

bool Predicate::evaluate(const PredicateContext& ctx) const { return eval_node<true>(*this, ctx, 0); }

bool Predicate::evaluate_unplanned(const PredicateContext& ctx) const {
  return eval_node<false>(*this, ctx, 0);
}

bool Predicate::eval_in_cost_order(const std::vector<Predicate>& children,
                                   const PredicateContext& ctx, bool short_value) {
  return eval_list<true>(children, ctx, short_value, 1);
}

}  // namespace zav::zura
