#include "ffi/text.h"

#include "base/compact_reader.h"

namespace zav::ffi {

bool is_utf8(std::string_view s) noexcept {
  return base::compact::detail::valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace zav::ffi
