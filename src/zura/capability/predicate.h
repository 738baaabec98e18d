// Predicate: a boolean expression over a candidate's tags and metadata.
//
// Seventeen kinds: fourteen leaves (tag leaves address a TagKey, metadata
// leaves a metadata key) and the composites And, Or and Not. Every kind has
// a fixed static cost; a composite costs the saturating sum of its operands
// (0 when empty), Not its operand's cost.
//
// Three evaluations always agree, since leaves have no side effects:
//   evaluate             planned: And/Or operands cheapest first (equal costs
//                        in list order), stopping at the first deciding one
//   evaluate_unplanned   operands left to right, same short-circuit
//   evaluate_with_trace  planned order, plus one trace per evaluated clause
//                        (predicate_trace.h)
// Evaluation recurses through the top few levels only and walks anything
// deeper without recursion, so a tree of any depth is evaluated in bounded
// stack; destruction does not recurse either. Copying, comparing and
// printing recurse once per level (trees rebuilt from the wire are at most
// kMaxPredicateDepth levels deep).
//
// A value type, copied deeply; not thread-safe (share it only as an
// immutable value).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/variant_traits.h"
#include "base/box.h"
#include "zura/capability/tag_key.h"

namespace zav::zura {

class PredicateContext;
struct ClauseTrace;
struct PredicateWire;
struct WhereHeader;
struct PredicateRpcEncodeError;

class Predicate {
 public:
  enum class Kind : uint8_t {
    Exists, Equals, NumericAtLeast, NumericAtMost, NumericInRange, SemverAtLeast, SemverAtMost,
    SemverCompatible, StringPrefix, StringMatches, MetadataExists, MetadataEquals,
    MetadataMatches, MetadataNumericAtLeast, And, Or, Not,
  };
  static constexpr size_t kKindCount = 17;

  struct Exists { TagKey key; friend bool operator==(const Exists&, const Exists&) = default; };
  struct Equals {
    TagKey key;
    std::string value;
    friend bool operator==(const Equals&, const Equals&) = default;
  };
  struct NumericAtLeast {
    TagKey key;
    double threshold = 0;
    friend bool operator==(const NumericAtLeast&, const NumericAtLeast&) = default;
  };
  struct NumericAtMost {
    TagKey key;
    double threshold = 0;
    friend bool operator==(const NumericAtMost&, const NumericAtMost&) = default;
  };
  struct NumericInRange {
    TagKey key;
    double min = 0;
    double max = 0;
    friend bool operator==(const NumericInRange&, const NumericInRange&) = default;
  };
  struct SemverAtLeast {
    TagKey key;
    std::string version;
    friend bool operator==(const SemverAtLeast&, const SemverAtLeast&) = default;
  };
  struct SemverAtMost {
    TagKey key;
    std::string version;
    friend bool operator==(const SemverAtMost&, const SemverAtMost&) = default;
  };
  struct SemverCompatible {
    TagKey key;
    std::string version;
    friend bool operator==(const SemverCompatible&, const SemverCompatible&) = default;
  };
  struct StringPrefix {
    TagKey key;
    std::string prefix;
    friend bool operator==(const StringPrefix&, const StringPrefix&) = default;
  };
  struct StringMatches {
    TagKey key;
    std::string pattern;
    friend bool operator==(const StringMatches&, const StringMatches&) = default;
  };
  struct MetadataExists {
    std::string key;
    friend bool operator==(const MetadataExists&, const MetadataExists&) = default;
  };
  struct MetadataEquals {
    std::string key;
    std::string value;
    friend bool operator==(const MetadataEquals&, const MetadataEquals&) = default;
  };
  struct MetadataMatches {
    std::string key;
    std::string pattern;
    friend bool operator==(const MetadataMatches&, const MetadataMatches&) = default;
  };
  struct MetadataNumericAtLeast {
    std::string key;
    double threshold = 0;
    friend bool operator==(const MetadataNumericAtLeast&, const MetadataNumericAtLeast&) = default;
  };
  struct And {
    std::vector<Predicate> children;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    std::vector<Predicate> children;
    friend bool operator==(const Or&, const Or&) = default;
  };
  struct Not {
    base::Box<Predicate> child;
    friend bool operator==(const Not&, const Not&) = default;
  };

  using Node = std::variant<Exists, Equals, NumericAtLeast, NumericAtMost, NumericInRange,
                            SemverAtLeast, SemverAtMost, SemverCompatible, StringPrefix,
                            StringMatches, MetadataExists, MetadataEquals, MetadataMatches,
                            MetadataNumericAtLeast, And, Or, Not>;

  // From any one node kind: Predicate(Predicate::Exists{key}).
  template <class T>
    requires base::kIsAlternative<std::remove_cvref_t<T>, Node>
  Predicate(T&& node) : node_(std::forward<T>(node)) {}  // NOLINT: implicit by design

  Predicate(const Predicate&) = default;
  Predicate(Predicate&&) noexcept = default;
  Predicate& operator=(const Predicate&) = default;
  Predicate& operator=(Predicate&&) noexcept = default;
  ~Predicate();

  [[nodiscard]] static Predicate all(std::vector<Predicate> children) { return And{std::move(children)}; }
  [[nodiscard]] static Predicate any(std::vector<Predicate> children) { return Or{std::move(children)}; }
  [[nodiscard]] static Predicate negate(Predicate child) { return Not{std::move(child)}; }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(node_.index()); }
  [[nodiscard]] bool is_leaf() const noexcept { return node_.index() < 14; }
  [[nodiscard]] const Node& node() const noexcept { return node_; }
  [[nodiscard]] Node& node() noexcept { return node_; }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&node_);
  }

  // The cost of one leaf kind (And, Or and Not give 0 here).
  [[nodiscard]] static uint32_t leaf_cost(Kind kind) noexcept;
  [[nodiscard]] uint32_t static_cost() const noexcept;

  [[nodiscard]] bool evaluate(const PredicateContext& ctx) const;
  [[nodiscard]] bool evaluate_unplanned(const PredicateContext& ctx) const;
  // The result and its trace (whose `result` is the same).
  [[nodiscard]] std::pair<bool, ClauseTrace> evaluate_with_trace(const PredicateContext& ctx) const;
  // A leaf only; a composite is a caller's bug and evaluates false.
  [[nodiscard]] bool evaluate_leaf(const PredicateContext& ctx) const;
  // The operands of an And (short_value false) or an Or (true).
  [[nodiscard]] static bool eval_in_cost_order(const std::vector<Predicate>& children,
                                               const PredicateContext& ctx, bool short_value);

  // The flat wire form (predicate_wire.h) and the "zav-where" header
  // (where_header.h).
  [[nodiscard]] PredicateWire to_wire() const;
  [[nodiscard]] base::Result<WhereHeader, PredicateRpcEncodeError> to_where_header() const;

  // The structural debug text: `And([Exists { key: TagKey { axis: Hardware,
  // key: "gpu" } }, Not(MetadataExists { key: "busy" })])`.
  [[nodiscard]] std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const Predicate&, const Predicate&) = default;

 private:
  Node node_;
};

// Names of the kinds as the debug text writes them.
inline constexpr std::string_view kPredicateKindNames[Predicate::kKindCount] = {
    "Exists", "Equals", "NumericAtLeast", "NumericAtMost", "NumericInRange", "SemverAtLeast",
    "SemverAtMost", "SemverCompatible", "StringPrefix", "StringMatches", "MetadataExists",
    "MetadataEquals", "MetadataMatches", "MetadataNumericAtLeast", "And", "Or", "Not"};

}  // namespace zav::zura
