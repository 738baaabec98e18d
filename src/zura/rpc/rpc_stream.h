// The caller's handles on a call in progress: `RpcStream`, the response
// stream of a server-streaming call, and `UnaryCallGuard`, held by a unary
// call while it waits.
//
// Both send nothing themselves: the control frames of a call (CANCEL, and
// STREAM_GRANT for a flow-controlled stream) go through the call's
// `RpcCallControl`, which the node implements with publishers that never
// wait or fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "rt/asio.h"
#include "rt/mpsc.h"
#include "rt/oneshot.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/rpc_error.h"
#include "zura/rpc/rpc_observer.h"

namespace zav::zura {

// Publishes the control frames of one call to its server. Implementations
// return at once, never fail and are safe for concurrent use.
class RpcCallControl {
 public:
  virtual ~RpcCallControl() = default;
  virtual void publish_cancel() = 0;
  virtual void publish_grant(uint32_t credits) = 0;
};

// Confined to one consumer at a time; may be dropped on any thread.
// Dropping it removes the call's entry, publishes CANCEL (a server that
// already finished ignores it), fires the observer once and drops the close
// signal, which tells a waiting watcher that the stream is gone.
class RpcStream {
 public:
  struct Options {
    bool flow_controlled = false;
    uint32_t window = 0;  // the initial response window announced
  };

  RpcStream(std::shared_ptr<RpcClientPending> pending, PendingTicket ticket,
            rt::mpsc::Receiver<StreamItem> items, std::shared_ptr<StreamingObserverState> observer,
            std::shared_ptr<RpcCallControl> control, Options options,
            std::optional<rt::OneshotSender<std::monostate>> close_signal = std::nullopt,
            std::shared_ptr<StreamQueueBudget> budget = nullptr);
  ~RpcStream();
  RpcStream(RpcStream&&) noexcept = default;
  RpcStream& operator=(RpcStream&&) = delete;

  // The next chunk body, a terminal `RpcError::ServerStatus`, or nullopt at
  // the end. A stream whose reader fell `budget`'s capacity behind ends
  // with Transport "response queue overflow" and CANCELs the call at once.
  // Once the deadline has passed it ends with Timeout and CANCELs the
  // call, also while chunks are still arriving. Waits while nothing is
  // ready; cancelling the wait throws and loses nothing. The stream must
  // outlive the wait.
  [[nodiscard]] rt::Task<std::optional<base::Result<base::Bytes, RpcError>>> next();
  [[nodiscard]] bool finished() const { return finished_; }
  // The call's deadline: the server does not end a stream at it, so the
  // reader does.
  void set_deadline(std::optional<base::MonoTime> deadline) { deadline_ = deadline; }
  // Whether the call opened a response window, and what its control frames
  // go through: a caller granting extra credit needs both, also while
  // another task is reading the stream.
  [[nodiscard]] bool flow_controlled() const { return options_.flow_controlled; }
  [[nodiscard]] const std::shared_ptr<RpcCallControl>& control() const { return control_; }

 private:
  [[nodiscard]] RpcError time_out();

  std::shared_ptr<RpcClientPending> pending_;
  PendingTicket ticket_;
  std::optional<rt::mpsc::Receiver<StreamItem>> items_;
  std::shared_ptr<StreamingObserverState> observer_;
  std::shared_ptr<RpcCallControl> control_;
  Options options_;
  std::optional<rt::OneshotSender<std::monostate>> close_signal_;
  std::shared_ptr<StreamQueueBudget> budget_;
  base::MonoTime started_;
  std::optional<base::MonoTime> deadline_;
  uint32_t consumed_ = 0;
  bool finished_ = false;
  bool cancel_sent_ = false;
};

// A response stream's terminal failure as the caller reads it: the body as
// UTF-8, or "<{len} bytes of non-utf8 body>".
[[nodiscard]] RpcError stream_failure(const RpcResponsePayload& response);

// Confined to the call's task. Dropping it removes the call's entry and,
// unless the call completed, publishes CANCEL.
class UnaryCallGuard {
 public:
  UnaryCallGuard(std::shared_ptr<RpcClientPending> pending, PendingTicket ticket,
                 std::shared_ptr<RpcCallControl> control)
      : pending_(std::move(pending)), ticket_(ticket), control_(std::move(control)) {}
  ~UnaryCallGuard();
  UnaryCallGuard(const UnaryCallGuard&) = delete;
  UnaryCallGuard& operator=(const UnaryCallGuard&) = delete;

  void set_completed() { completed_ = true; }

 private:
  std::shared_ptr<RpcClientPending> pending_;
  PendingTicket ticket_;
  std::shared_ptr<RpcCallControl> control_;
  bool completed_ = false;
};

}  // namespace zav::zura
