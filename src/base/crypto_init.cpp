#include "base/crypto_init.h"

#include <sodium.h>

#include "base/error.h"

namespace zav::base::detail {

bool init_crypto_library() noexcept {
  // 0: initialised now, 1: already initialised (by another user in the process).
  if (sodium_init() < 0) fatal("crypto library initialisation failed (sodium_init)");
  return true;
}

}  // namespace zav::base::detail
