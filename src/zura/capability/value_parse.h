// The two value grammars of predicate leaves.
//
// Floats: an optional sign, then either decimal digits with an optional
// fraction and an optional exponent (integer or fraction digits may be
// missing, not both), or inf, infinity or nan in any letter case. No
// whitespace, grouping or hexadecimal. Values beyond the double range read
// as infinity or zero, as correctly rounded decimal conversion gives.
//
// Versions: cut at the first '-' or '+'; at most three '.'-separated parts,
// each trimmed of white space and then an unsigned 64-bit decimal; missing
// minor and patch parts are 0.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zav::zura {

[[nodiscard]] std::optional<double> parse_capability_float(std::string_view text);

struct SemverTriple {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  friend auto operator<=>(const SemverTriple&, const SemverTriple&) = default;
};

[[nodiscard]] std::optional<SemverTriple> parse_semver(std::string_view text);

}  // namespace zav::zura
