#include "zura/node/traversal.h"

namespace zav::zura {

size_t RendezvousBudgets::tracked() const {
  std::lock_guard lk(mu_);
  return tracked_;
}

}  // namespace zav::zura
