#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace zav::base {

std::string wrap(std::string_view prefix, std::string_view inner) {
  std::string out;
  out.reserve(prefix.size() + 2 + inner.size());
  out.append(prefix).append(": ").append(inner);
  return out;
}

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "FATAL: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zav::base
