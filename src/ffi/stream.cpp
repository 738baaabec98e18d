#include "ffi/stream.h"

#include <optional>
#include <utility>

#include "base/duration.h"
#include "ffi/out.h"
#include "ffi/runtime.h"
#include "rt/time.h"

namespace zav::ffi {
namespace {

// What the locked part hands back: a code, or an item still to render.
struct Taken {
  int32_t code = kStreamEnded;
  std::move_only_function<std::string()> render;
};

rt::Task<Taken> take_next(Stream& s, uint32_t timeout_ms) {
  auto guard = co_await s.mu.lock();
  if (!s.source) co_return Taken{};
  StreamStep step;
  if (timeout_ms == 0) {
    step = co_await s.source->next();
  } else {
    auto r = co_await rt::timeout(base::Duration::from_millis(timeout_ms), s.source->next());
    if (!r) co_return Taken{kStreamTimedOut, {}};
    step = std::move(*r);
  }
  switch (step.kind) {
    case StreamStep::Kind::Item:
      co_return Taken{kStreamItem, std::move(step.render)};
    case StreamStep::Kind::Ended:
      s.source.reset();
      co_return Taken{};
    case StreamStep::Kind::Failed:
      s.source.reset();
      co_return Taken{step.failure, {}};
  }
  co_return Taken{};
}

}  // namespace

int32_t stream_next(StreamHandle* h, uint32_t timeout_ms, char** out_json, size_t* out_len) {
  if (h == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
  *out_json = nullptr;
  *out_len = 0;
  return with_handle(h, fail_of<int32_t>(HandleKind::StateStream), [&](Stream& s) -> int32_t {
    auto taken = block_on(Family::State, family_runtime(Family::State), take_next(s, timeout_ms));
    if (!taken) return kStreamEnded;
    if (taken->code != kStreamItem) return taken->code;
    // The rendered texts are escaped JSON, which never holds a NUL: an item
    // taken is always delivered.
    return write_string_out(taken->render(), out_json, out_len);
  });
}

void stream_free(StreamHandle* h) noexcept {
  if (h != nullptr) (void)h->release();
}

}  // namespace zav::ffi
