#include "zura/fold/fold_error.h"

#include <fmt/format.h>

namespace zav::zura {

std::string FoldError::to_string() const {
  switch (kind) {
    case FoldErrorKind::InvalidGeneration:
      return fmt::format("invalid generation 0 from publisher {}", value);
    case FoldErrorKind::RestoreNonEmpty:
      return fmt::format("restore refused: fold is non-empty (len={})", value);
  }
  return {};
}

}  // namespace zav::zura
