// RpcCancellationToken: one served call's cancellation state, shared by the
// server's table of calls in flight, the handler and the handler's tasks.
// Every copy observes the same state; the identity of that state tells two
// calls apart even when they share a call key.
//
// Safe for concurrent use.
#pragma once

#include <memory>

#include "rt/asio.h"

namespace zav::zura {

class RpcCancellationToken {
 public:
  RpcCancellationToken();

  // Sets the flag, then wakes every waiting task. Idempotent.
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const;
  // Completes once the token is cancelled, at once if it already is. The
  // wait registers before it reads the flag, so a cancel in between is not
  // missed. Cancelling the awaiting task ends the wait by throwing, as
  // every wait of the runtime does. The token must outlive the wait.
  [[nodiscard]] rt::Task<void> cancelled() const;

  // Whether the two are copies of one token.
  [[nodiscard]] bool same_as(const RpcCancellationToken& other) const { return st_ == other.st_; }

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zav::zura
