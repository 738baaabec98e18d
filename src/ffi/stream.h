// The handle behind a log tail and the task and memory watches: a stream of
// items pulled one at a time with a time-out.
//
// Callers on one handle queue on its lock in arrival order, so each item goes
// to exactly one of them. The slot is emptied the moment the stream ends or
// fails: a stream reports its end (or its failure) once and is then ended for
// good. An item is rendered to text after the lock is let go, so a slow
// rendering holds up no other caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ffi/handle.h"
#include "rt/semaphore.h"
#include "rt/task.h"

namespace zav::ffi {

// One outcome of a stream: an item (with what renders it), the end, or a
// failure carrying the export's code.
struct StreamStep {
  enum class Kind : uint8_t { Item, Ended, Failed };
  Kind kind = Kind::Ended;
  int32_t failure = 0;                   // Failed
  std::move_only_function<std::string()> render;  // Item

  [[nodiscard]] static StreamStep ended() { return {}; }
  [[nodiscard]] static StreamStep failed(int32_t code) { return {Kind::Failed, code, {}}; }
  [[nodiscard]] static StreamStep item(std::move_only_function<std::string()> r) {
    return {Kind::Item, 0, std::move(r)};
  }
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Cancellation (a time-out) must leave the next item in place.
  [[nodiscard]] virtual rt::Task<StreamStep> next() = 0;
};

struct Stream {
  explicit Stream(std::unique_ptr<StreamSource> s) : source(std::move(s)) {}
  rt::AsyncMutex mu;
  std::unique_ptr<StreamSource> source;  // under mu; empty once ended
};

using StreamHandle = Guarded<Stream>;

// Stream outcomes as codes: an item, a time-out, the end.
inline constexpr int32_t kStreamItem = 0;
inline constexpr int32_t kStreamTimedOut = 1;
inline constexpr int32_t kStreamEnded = 2;

// The next item of `h` within `timeout_ms` (0: no limit), as text in
// *out_json / *out_len, which are cleared first. Blocks on the state runtime.
[[nodiscard]] int32_t stream_next(StreamHandle* h, uint32_t timeout_ms, char** out_json, size_t* out_len);

// The release every stream handle shares.
void stream_free(StreamHandle* h) noexcept;

}  // namespace zav::ffi
