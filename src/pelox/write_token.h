// WriteToken: the address of one write, (origin hash, log seq), with its
// text form: the origin as 16 lower-case hexadecimal digits, ':', the seq in
// decimal. Immutable value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zav::pelox {

enum class WriteTokenParseError : uint8_t {
  MissingSeparator,  // "expected `<origin_hex>:<seq>`"
  BadOrigin,         // "origin must be 16 lowercase hex chars"
  BadSeq,            // "seq must be a decimal u64"
};

[[nodiscard]] std::string_view to_string(WriteTokenParseError e);

struct WriteToken {
  uint64_t origin_hash = 0;
  uint64_t seq = 0;

  // The part before the first ':' must be exactly 16 lower-case hex digits;
  // the rest a decimal u64 (digits only, no sign).
  [[nodiscard]] static base::Result<WriteToken, WriteTokenParseError> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const WriteToken&, const WriteToken&) = default;
};

}  // namespace zav::pelox
