// The number of C++ exceptions thrown in this process so far.
#pragma once

#include <cstdint>

namespace zav::bench {

[[nodiscard]] uint64_t exceptions_thrown();

}  // namespace zav::bench
