#include "mirvan/error.h"

#include <fmt/format.h>

#include <utility>

#include "base/text_debug.h"

namespace zav::mirvan {

MirvanAdapterError MirvanAdapterError::from_pelox(pelox::PeloxError e) {
  MirvanAdapterError out;
  out.kind = MirvanAdapterErrorKind::Pelox;
  out.pelox = std::move(e);
  return out;
}

MirvanAdapterError MirvanAdapterError::closed() { return MirvanAdapterError{}; }

MirvanAdapterError MirvanAdapterError::fold_stopped_before(uint64_t seq, std::optional<uint64_t> folded_through) {
  MirvanAdapterError out;
  out.kind = MirvanAdapterErrorKind::FoldStoppedBefore;
  out.seq = seq;
  out.folded_through = folded_through;
  return out;
}

std::string MirvanAdapterError::to_string() const {
  switch (kind) {
    case MirvanAdapterErrorKind::Pelox:
      return "pelox: " + pelox.to_string();
    case MirvanAdapterErrorKind::Closed:
      return "adapter closed";
    case MirvanAdapterErrorKind::FoldStoppedBefore:
      return fmt::format("fold stopped before seq {}; folded through {}", seq,
                         folded_through ? base::debug_some(std::to_string(*folded_through))
                                        : std::string(base::kDebugNone));
  }
  return "adapter closed";
}

std::string WaitForTokenError::to_string() const {
  switch (kind) {
    case WaitForTokenErrorKind::Timeout:
      return "read-your-writes wait timed out";
    case WaitForTokenErrorKind::WrongOrigin:
      return fmt::format("token origin {:016x} != adapter origin {:016x}", token_origin, adapter_origin);
    case WaitForTokenErrorKind::Saturated:
      return "read-your-writes wait-queue saturated; retry later";
    case WaitForTokenErrorKind::Stopped:
      if (!applied_through) return "fold task stopped before applying any event";
      return fmt::format("fold task stopped before reaching token seq (applied through {})", *applied_through);
  }
  return "read-your-writes wait timed out";
}

}  // namespace zav::mirvan
