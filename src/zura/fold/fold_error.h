// Errors and outcomes of applying an envelope to a fold.
#pragma once

#include <cstdint>
#include <string>

namespace zav::zura {

enum class ApplyOutcome : uint8_t { Inserted = 0, Replaced = 1, Unchanged = 2 };

enum class FoldErrorKind : uint8_t {
  InvalidGeneration,  // "invalid generation 0 from publisher {}"
  RestoreNonEmpty,    // "restore refused: fold is non-empty (len={})"
};

struct FoldError {
  FoldErrorKind kind = FoldErrorKind::InvalidGeneration;
  // The publisher node id, or the entry count.
  uint64_t value = 0;

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const FoldError&, const FoldError&) = default;
};

}  // namespace zav::zura
