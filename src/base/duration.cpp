#include "base/duration.h"

#include <cmath>

namespace zav::base {

Duration Duration::from_secs_f64(double s) {
  if (!(s > 0) || std::isnan(s)) return zero();
  if (s >= 18446744073709551615.0) return never();
  double whole = std::floor(s);
  auto nanos = static_cast<uint32_t>(std::llround((s - whole) * 1e9));
  return {static_cast<uint64_t>(whole), nanos};
}

}  // namespace zav::base
