#include "brimholt/encoding.h"

#include <fmt/format.h>

namespace zav::brimholt {

std::string Encoding::debug_text() const {
  if (is_replicated()) return "Replicated";
  return fmt::format("ReedSolomon {{ k: {}, m: {} }}", k, m);
}

}  // namespace zav::brimholt
