// The placement-control metadata keys: reported by schema validation and
// removed from received announcements before local use.
#pragma once

#include <string_view>

namespace zav::zura {

inline constexpr std::string_view kReservedMetadataKeys[] = {"owner", "intent", "priority",
                                                             "colocate-with", "colocate-with-strict"};

}  // namespace zav::zura
