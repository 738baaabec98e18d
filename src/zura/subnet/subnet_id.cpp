#include "zura/subnet/subnet_id.h"

#include <fmt/format.h>

namespace zav::zura {

std::string SubnetError::debug_string() const {
  struct V {
    std::string operator()(const SubnetLevelOutOfRange& e) const {
      return fmt::format("LevelOutOfRange {{ got: {} }}", e.got);
    }
    std::string operator()(const SubnetLevelValueReserved&) const { return "LevelValueReserved"; }
    std::string operator()(const SubnetTooManyLevels& e) const {
      return fmt::format("TooManyLevels {{ got: {}, max: {} }}", e.got, e.max);
    }
    std::string operator()(const SubnetParseFailed& e) const {
      return fmt::format("ParseFailed {{ input: {:?}, reason: {:?} }}", e.input, e.reason);
    }
  };
  return std::visit(V{}, v);
}

base::Result<SubnetId, SubnetError> SubnetId::from_levels(std::span<const uint8_t> levels) {
  if (levels.size() > kMaxLevels)
    return base::fail(SubnetError{SubnetTooManyLevels{levels.size(), kMaxLevels}});
  uint32_t raw = 0;
  for (size_t i = 0; i < levels.size(); ++i) raw |= uint32_t{levels[i]} << (8 * (3 - i));
  return SubnetId(raw);
}

SubnetId SubnetId::common_ancestor(SubnetId a, SubnetId b) noexcept {
  const unsigned m = std::min(a.depth(), b.depth());
  if (m == 0 || a.level(1) != b.level(1)) return global();
  unsigned equal = 1;
  while (equal < m && a.level(equal + 1) == b.level(equal + 1)) ++equal;
  return SubnetId(a.raw_ & mask_of_depth(equal));
}

std::string SubnetId::to_string() const {
  if (is_global()) return "global";
  std::string out;
  for (unsigned i = 1, d = depth(); i <= d; ++i) {
    if (i > 1) out.push_back('.');
    out += fmt::format("{}", level(i));
  }
  return out;
}

std::string SubnetId::debug_string() const { return fmt::format("SubnetId({})", raw_); }

}  // namespace zav::zura
