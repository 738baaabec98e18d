// PredicateWire: the flat form of a predicate tree, a list of nodes in which
// And, Or and Not name their operands by position, plus the root's position.
//
// `Predicate::to_wire` writes the post-order of the tree (operands before
// their parent, the root last) without recursion. `into_predicate` rebuilds
// a tree and refuses, besides the structural faults, any input whose tree
// would be larger or deeper than the list itself suggests: every operand
// position must lie strictly below its parent's, be named by one parent
// only, and no path from the root may pass kMaxPredicateDepth nodes. So the
// rebuilt tree has at most as many nodes as the list and is built in
// bounded time and stack.
//
// JSON (predicate_wire_json.cpp):
//   {"nodes":[{"kind":"exists","key":{"axis":"software","key":"os"}},
//             {"kind":"numeric_at_least","key":{"axis":"hardware","key":"vram_gb"},"threshold":7.5},
//             {"kind":"and","children":[0,1]}],"root_idx":2}
// Floats are written in the JSON writer's shortest round-trip form: the
// fewest digits that read back to the same double, ".0" on whole values and
// an exponent outside [1e-5, 1e16) (2.0, 7.5, 0.00001, 1e16, 1.5e-7). A
// non-finite float has no JSON form, so writing one is an error.
//
// Value types; not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "zura/capability/predicate.h"

namespace zav::base::json {
class Reader;
}  // namespace zav::base::json

namespace zav::zura {

// The deepest tree a wire list may describe, in levels (the root is level 1).
inline constexpr uint32_t kMaxPredicateDepth = 256;

inline constexpr std::string_view kPredicateWireKindNames[Predicate::kKindCount] = {
    "exists", "equals", "numeric_at_least", "numeric_at_most", "numeric_in_range",
    "semver_at_least", "semver_at_most", "semver_compatible", "string_prefix",
    "string_matches", "metadata_exists", "metadata_equals", "metadata_matches",
    "metadata_numeric_at_least", "and", "or", "not"};

struct PredicateNodeWire {
  struct And {
    std::vector<uint32_t> children;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    std::vector<uint32_t> children;
    friend bool operator==(const Or&, const Or&) = default;
  };
  struct Not {
    uint32_t child = 0;
    friend bool operator==(const Not&, const Not&) = default;
  };
  // The leaves are Predicate's own, in the same order.
  using Node = std::variant<Predicate::Exists, Predicate::Equals, Predicate::NumericAtLeast,
                            Predicate::NumericAtMost, Predicate::NumericInRange,
                            Predicate::SemverAtLeast, Predicate::SemverAtMost,
                            Predicate::SemverCompatible, Predicate::StringPrefix,
                            Predicate::StringMatches, Predicate::MetadataExists,
                            Predicate::MetadataEquals, Predicate::MetadataMatches,
                            Predicate::MetadataNumericAtLeast, And, Or, Not>;
  Node node;

  [[nodiscard]] Predicate::Kind kind() const noexcept {
    return static_cast<Predicate::Kind>(node.index());
  }
  // Leaves as Predicate prints them; `And { children: [1, 2] }`, `Not { child: 3 }`.
  void append_debug(std::string& out) const;
  friend bool operator==(const PredicateNodeWire&, const PredicateNodeWire&) = default;
};

enum class PredicateWireErrorKind : uint8_t {
  Empty,             // "Empty"
  RootOutOfBounds,   // "RootOutOfBounds { root_idx: 5, len: 3 }"
  ChildOutOfBounds,  // "ChildOutOfBounds { child: 5, len: 3 }"
  CycleDetected,     // "CycleDetected { parent: 2, child: 4 }"
  SharedChild,       // "SharedChild { parent: 3, child: 0 }": a second parent names the position
  TooDeep,           // "TooDeep { node: 7, max_depth: 256 }": the node lies below the deepest level
};

struct PredicateWireError {
  PredicateWireErrorKind kind = PredicateWireErrorKind::Empty;
  uint32_t root_idx = 0;  // RootOutOfBounds
  uint32_t parent = 0;    // CycleDetected, SharedChild
  uint32_t child = 0;     // ChildOutOfBounds, CycleDetected, SharedChild; TooDeep: the node
  size_t len = 0;         // RootOutOfBounds, ChildOutOfBounds

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const PredicateWireError&, const PredicateWireError&) = default;
};

// Writing JSON met a float JSON cannot hold (NaN or an infinity).
struct PredicateWireWriteError {
  uint32_t node = 0;  // its position in `nodes`
  double value = 0;
  // "predicate node 1 holds the non-finite number inf, which JSON cannot carry"
  [[nodiscard]] std::string to_string() const;
};

struct PredicateWire {
  std::vector<PredicateNodeWire> nodes;
  uint32_t root_idx = 0;

  // Consumes the wire; on failure nothing is returned but the error.
  [[nodiscard]] base::Result<Predicate, PredicateWireError> into_predicate() &&;

  [[nodiscard]] base::Result<std::string, PredicateWireWriteError> to_json() const;
  // Appends; on failure `out` is left as it was.
  [[nodiscard]] base::Result<void, PredicateWireWriteError> write_json(std::string& out) const;
  // The object, or [nodes, root_idx]; only whitespace may follow.
  [[nodiscard]] static base::Result<PredicateWire, base::JsonError> from_json(std::string_view text);
  [[nodiscard]] static base::Result<PredicateWire, base::JsonError> read_json(base::json::Reader& r);

  // `PredicateWire { nodes: [...], root_idx: 2 }`.
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const PredicateWire&, const PredicateWire&) = default;
};

// The subtree rooted at `position`, with the checks of into_predicate.
[[nodiscard]] base::Result<Predicate, PredicateWireError> rebuild_predicate(
    std::span<const PredicateNodeWire> nodes, uint32_t position);

}  // namespace zav::zura
