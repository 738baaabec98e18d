// Errors shared by the channels. A failed send hands the message back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zav::rt {

enum class RecvErrorKind { closed, empty, lagged };

// Texts: "channel closed", "channel empty", "channel lagged by N".
struct RecvError {
  RecvErrorKind kind{};
  // Messages skipped, for kind `lagged`.
  uint64_t skipped = 0;

  std::string to_string() const {
    switch (kind) {
      case RecvErrorKind::closed:
        return "channel closed";
      case RecvErrorKind::empty:
        return "channel empty";
      case RecvErrorKind::lagged:
        return "channel lagged by " + std::to_string(skipped);
    }
    return "channel error";
  }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// The receiving side is gone or closed; `value` is the message not sent.
template <class T>
struct SendError {
  T value;
  std::string to_string() const { return "channel closed"; }
};

enum class TrySendErrorKind { full, closed };

// Texts: "channel full", "channel closed".
template <class T>
struct TrySendError {
  TrySendErrorKind kind{};
  T value;
  std::string to_string() const {
    return kind == TrySendErrorKind::full ? "channel full" : "channel closed";
  }
};

}  // namespace zav::rt
