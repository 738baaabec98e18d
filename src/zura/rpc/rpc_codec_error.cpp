#include "zura/rpc/rpc_codec_error.h"

#include <fmt/format.h>

namespace zav::zura {

std::string RpcCodecError::to_string() const {
  switch (kind) {
    case RpcCodecErrorKind::Truncated: return fmt::format("truncated payload at {}", field);
    case RpcCodecErrorKind::TooLong:
      return fmt::format("length {} exceeds limit {} for {}", len, limit, field);
    case RpcCodecErrorKind::InvalidUtf8: return fmt::format("non-utf8 string in {}", field);
  }
  return "rpc codec error";
}

}  // namespace zav::zura
