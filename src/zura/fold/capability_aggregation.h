// Aggregation queries over the capability fold: labelled counts
// (`aggregate`) and per-bucket capacity (`capacity_ranking`), with their
// JSON forms. A tagged JSON object names its variant in "kind" (anywhere in
// the object; other members ignored); an array [kind, fields...] is also
// accepted. Both operations scan under the fold's state read lock alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "zura/capability/taxonomy_axis.h"
#include "zura/fold/capability_fold.h"

namespace zav::zura {

struct TagMatcher {
  enum class Kind : uint8_t { Exact, Prefix, Axis, AxisKey, Regex, VersionRange };
  Kind kind = Kind::Exact;
  std::string value;  // Exact, Prefix; AxisKey's key; Regex's pattern; VersionRange's axis_key
  TaxonomyAxis axis = TaxonomyAxis::Hardware;
  std::optional<std::string> min;
  std::optional<std::string> max;

  [[nodiscard]] static base::Result<TagMatcher, base::JsonError> from_json(std::string_view text);
};

struct GroupBy {
  enum class Kind : uint8_t { Class, State, Region, Publisher, TagStem, TagValue };
  Kind kind = Kind::Class;
  std::string prefix;  // TagStem
  TaxonomyAxis axis = TaxonomyAxis::Hardware;  // TagValue
  std::string key;                             // TagValue

  // Unique labels; ascending for the two tag variants.
  [[nodiscard]] std::vector<std::string> bucket_keys(const CapabilityMembership& m, uint64_t publisher) const;
  [[nodiscard]] static base::Result<GroupBy, base::JsonError> from_json(std::string_view text);
};

struct Aggregation {
  enum class Kind : uint8_t { Count, DistinctPublishers, DistinctValues, SumNumericTag, MinNumericTag, MaxNumericTag };
  Kind kind = Kind::Count;
  TaxonomyAxis axis = TaxonomyAxis::Hardware;  // DistinctValues
  std::string key;                             // DistinctValues
  std::string axis_key;                        // the numeric kinds

  [[nodiscard]] static base::Result<Aggregation, base::JsonError> from_json(std::string_view text);
};

struct CapacityQuery {
  std::optional<TagMatcher> matcher;
  GroupBy group_by;
  std::optional<uint32_t> max_rtt_ms;
  std::optional<std::string> sum_axis_key;
  uint64_t limit = 0;

  [[nodiscard]] static base::Result<CapacityQuery, base::JsonError> from_json(std::string_view text);
};

struct CapacityRow {
  std::string bucket;
  uint64_t idle = 0;
  uint64_t busy = 0;
  uint64_t reserved = 0;
  uint64_t available = 0;
  std::optional<uint64_t> summed_capacity;
  friend bool operator==(const CapacityRow&, const CapacityRow&) = default;
};

struct TagMatcherError {
  std::string pattern;
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const TagMatcherError&, const TagMatcherError&) = default;
};

// Strict Semantic Versioning 2.0.0; build metadata breaks ties last, compared
// like pre-release identifiers (none before some).
struct StrictSemver {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
  [[nodiscard]] static std::optional<StrictSemver> parse(std::string_view text);
  friend std::strong_ordering operator<=>(const StrictSemver& a, const StrictSemver& b);
  friend bool operator==(const StrictSemver& a, const StrictSemver& b) { return (a <=> b) == 0; }
};

// Borrows the matcher's strings; lives no longer than it.
class CompiledMatcher {
 public:
  [[nodiscard]] static base::Result<CompiledMatcher, TagMatcherError> compile(const TagMatcher& m);
  [[nodiscard]] bool matches_any(const std::vector<std::string>& tags) const;

 private:
  enum class Kind : uint8_t { Exact, Prefix, Axis, AxisKey, VersionRange, Nothing };
  [[nodiscard]] bool matches(std::string_view tag) const;
  Kind kind_ = Kind::Nothing;
  std::string_view text_;
  TaxonomyAxis axis_ = TaxonomyAxis::Hardware;
  std::optional<StrictSemver> lo_, hi_;
};

[[nodiscard]] std::optional<std::pair<TaxonomyAxis, std::string>> split_axis_key(std::string_view text);
[[nodiscard]] std::optional<std::string> axis_value_for(std::string_view tag, TaxonomyAxis axis, std::string_view key);

[[nodiscard]] base::Result<std::vector<std::pair<std::string, uint64_t>>, TagMatcherError> aggregate(
    const CapabilityFold& fold, const std::optional<TagMatcher>& matcher, const GroupBy& group_by,
    const Aggregation& aggregation);

using RttLookup = std::function<std::optional<uint32_t>(uint64_t)>;
[[nodiscard]] base::Result<std::vector<CapacityRow>, TagMatcherError> capacity_ranking(const CapabilityFold& fold,
                                                                                       const CapacityQuery& query,
                                                                                       const RttLookup& rtt);

}  // namespace zav::zura
