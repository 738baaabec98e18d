// The four taxonomy axes of capability tags, with their text names ("hardware",
// used in tag text and JSON) and debug names ("Hardware"). The enumerator
// numbers are also the order of the axes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zav::zura {

enum class TaxonomyAxis : uint8_t { Hardware = 0, Software = 1, Devices = 2, Brimholt = 3 };

inline constexpr std::array<std::string_view, 4> kTaxonomyAxisNames{"hardware", "software",
                                                                    "devices", "brimholt"};
inline constexpr std::array<std::string_view, 4> kTaxonomyAxisDebugNames{"Hardware", "Software",
                                                                         "Devices", "Brimholt"};

[[nodiscard]] constexpr std::string_view axis_name(TaxonomyAxis a) {
  return kTaxonomyAxisNames[static_cast<size_t>(a)];
}
[[nodiscard]] constexpr std::string_view axis_debug_name(TaxonomyAxis a) {
  return kTaxonomyAxisDebugNames[static_cast<size_t>(a)];
}
// Exact, case-sensitive match of a text name.
[[nodiscard]] constexpr std::optional<TaxonomyAxis> axis_from_name(std::string_view name) {
  for (size_t i = 0; i < kTaxonomyAxisNames.size(); ++i) {
    if (kTaxonomyAxisNames[i] == name) return static_cast<TaxonomyAxis>(i);
  }
  return std::nullopt;
}

}  // namespace zav::zura
