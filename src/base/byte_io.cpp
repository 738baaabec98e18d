#include "base/byte_io.h"

#include <fmt/format.h>

namespace zav::base {

std::string ByteIoError::to_string() const {
  switch (kind) {
    case ByteIoErrorKind::Truncated:
      return fmt::format("truncated: wanted {} bytes at offset {}, {} left", wanted, offset,
                         available);
    case ByteIoErrorKind::TrailingBytes:
      return fmt::format("trailing bytes: {} after offset {}", available, offset);
    case ByteIoErrorKind::WrongLength:
      return fmt::format("wrong length: expected {} bytes, got {}", wanted, available);
  }
  return "byte record error";
}

}  // namespace zav::base
