// Poll filters: a small expression language in JSON over event bodies.
//
//   {"$and": [f, ...]}  {"$or": [f, ...]}  {"$not": f}
//   {"$eq": {"path": p, "value": v}} or {"$eq": [p, v]}
//   {"path": p, "value": v}
//
// Reading tries the forms in that order and takes the first that fits; keys
// a form does not name are ignored, a key it names must occur exactly once.
// A path is cut at every "."; a piece that reads as an unsigned decimal
// ("7", "007", "+7") also indexes arrays. Values compare strictly: same kind,
// and numbers of the same form (u64, negative i64, f64) and value.
//
// Filter and CompiledFilter are immutable after construction and safe to
// evaluate from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "base/json_value.h"

namespace zav::base::json {
class Reader;
}

namespace zav::bus {

inline constexpr std::string_view kFilterNoVariant = "data did not match any variant of untagged enum Filter";

struct EqCondition {
  std::string path;
  base::json::Value value;
};

class Filter;
using FilterList = std::vector<Filter>;

class Filter {
 public:
  struct And { FilterList children; };
  struct Or { FilterList children; };
  struct Not { std::shared_ptr<const Filter> child; };
  struct EqWrapped { EqCondition condition; };
  struct Eq { std::string path; base::json::Value value; };
  using Form = std::variant<And, Or, Not, EqWrapped, Eq>;

  explicit Filter(Form f) : form_(std::move(f)) {}
  [[nodiscard]] const Form& form() const { return form_; }

  // A whole document: white space around the value, nothing after it. Errors:
  // the JSON reader's "<what> at line L column C", or kFilterNoVariant.
  [[nodiscard]] static base::Result<Filter, base::JsonError> deserialize(std::string_view text);
  // One value from a reader positioned at it (a member of a larger document).
  [[nodiscard]] static base::Result<Filter, base::JsonError> read(base::json::Reader& reader);

 private:
  Form form_;
};

struct CompiledSegment {
  std::string key;
  std::optional<uint64_t> index;

  [[nodiscard]] static CompiledSegment from_str(std::string_view piece);
};

[[nodiscard]] std::vector<CompiledSegment> compile_path(std::string_view path);

class CompiledFilter {
 public:
  struct AllOf { std::vector<CompiledFilter> children; };
  struct AnyOf { std::vector<CompiledFilter> children; };
  struct Negation { std::unique_ptr<CompiledFilter> child; };
  struct Equality {
    std::vector<CompiledSegment> path;
    base::json::Value value;
  };
  using Form = std::variant<AllOf, AnyOf, Negation, Equality>;

  explicit CompiledFilter(Form f) : form_(std::move(f)) {}
  [[nodiscard]] static CompiledFilter compile(const Filter& filter);

  [[nodiscard]] bool matches(const base::json::Value& event) const;
  [[nodiscard]] const Form& form() const { return form_; }

 private:
  Form form_;
};

// Parses the bytes as one JSON value (nesting limited as for filters) and
// matches it; bytes that are not such a value never match.
[[nodiscard]] bool event_matches_filter(std::string_view raw, const CompiledFilter& filter);

}  // namespace zav::bus
