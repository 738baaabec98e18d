#include "mirvan/change_stream.h"

namespace zav::mirvan {

rt::Task<std::optional<uint64_t>> ChangeStream::next() {
  for (;;) {
    auto r = co_await rx_.recv();
    if (r) co_return *r;
    if (r.error().kind == rt::RecvErrorKind::closed) co_return std::nullopt;
  }
}

base::Result<uint64_t, rt::RecvErrorKind> ChangeStream::try_next() {
  for (;;) {
    auto r = rx_.try_recv();
    if (r) return *r;
    if (r.error().kind != rt::RecvErrorKind::lagged) return base::fail(r.error().kind);
  }
}

}  // namespace zav::mirvan
