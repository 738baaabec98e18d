#include "base/siphash.h"

namespace zav::base {

template class SipHasher<1, 3>;

}  // namespace zav::base
