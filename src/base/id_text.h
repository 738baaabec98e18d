// Ids written as two unsigned decimals around a separator ("17:3"), built
// in place: one string, sized once, no temporaries. Ids of up to 15
// characters stay in the string's inline buffer and allocate nothing.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace zav::base {

[[nodiscard]] inline std::string decimal_pair(uint64_t a, uint64_t b, char sep = ':') {
  char buf[2 * 20 + 1];
  char* end = std::to_chars(buf, buf + 20, a).ptr;
  *end++ = sep;
  end = std::to_chars(end, end + 20, b).ptr;
  return std::string(buf, end);
}

}  // namespace zav::base
