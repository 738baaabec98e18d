#include "zura/rpc/rpc_stream.h"

#include <fmt/format.h>

#include <chrono>

#include "base/compact_reader.h"
#include "rt/time.h"

namespace zav::zura {

RpcStream::RpcStream(std::shared_ptr<RpcClientPending> pending, PendingTicket ticket,
                     rt::mpsc::Receiver<StreamItem> items, std::shared_ptr<StreamingObserverState> observer,
                     std::shared_ptr<RpcCallControl> control, Options options,
                     std::optional<rt::OneshotSender<std::monostate>> close_signal,
                     std::shared_ptr<StreamQueueBudget> budget)
    : pending_(std::move(pending)),
      ticket_(ticket),
      items_(std::move(items)),
      observer_(std::move(observer)),
      control_(std::move(control)),
      options_(options),
      close_signal_(std::move(close_signal)),
      budget_(std::move(budget)),
      started_(base::mono_now()) {}

RpcStream::~RpcStream() {
  if (!pending_) return;  // moved from
  pending_->remove(ticket_);
  if (control_ && !cancel_sent_) control_->publish_cancel();
  if (observer_) observer_->fire();
  items_.reset();
  close_signal_.reset();
}

RpcError stream_failure(const RpcResponsePayload& response) {
  const auto& body = response.body;
  std::string message = base::compact::detail::valid_utf8(body.data(), body.size())
                            ? std::string(body.as_string_view())
                            : fmt::format("<{} bytes of non-utf8 body>", body.size());
  return RpcError::server_status(response.status.wire(), std::move(message), response.headers);
}

rt::Task<std::optional<base::Result<base::Bytes, RpcError>>> RpcStream::next() {
  using Out = std::optional<base::Result<base::Bytes, RpcError>>;
  if (finished_ || !items_) co_return Out();
  std::optional<StreamItem> item;
  // An item already queued is taken without a wait to bound.
  if (auto queued = items_->try_recv(); queued) {
    if (deadline_ && base::mono_now() >= *deadline_) co_return Out(base::fail(time_out()));
    item = std::move(*queued);
  } else if (queued.error().kind == rt::RecvErrorKind::closed) {
    item.reset();
  } else if (!deadline_) {
    item = co_await items_->recv();
  } else {
    // Checked before every read: a stream that keeps delivering must not
    // carry its reader past the deadline.
    const base::MonoTime now = base::mono_now();
    if (now >= *deadline_) co_return Out(base::fail(time_out()));
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - now);
    auto timed = co_await rt::timeout(base::Duration::from_nanos(static_cast<uint64_t>(left.count())), items_->recv());
    if (!timed) co_return Out(base::fail(time_out()));
    item = std::move(*timed);
  }
  if (!item) {
    finished_ = true;
    co_return Out();
  }
  switch (item->kind) {
    case StreamItem::Kind::Data: {
      if (budget_) budget_->give_back();
      if (options_.flow_controlled) {
        if (consumed_ != UINT32_MAX) ++consumed_;
        if (consumed_ >= options_.window / 2) {
          if (control_) control_->publish_grant(consumed_);
          consumed_ = 0;
        }
      }
      if (observer_) {
        const size_t n = item->data.size();
        observer_->add_response_bytes(n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n));
      }
      co_return Out(std::move(item->data));
    }
    case StreamItem::Kind::End:
      finished_ = true;
      if (observer_) observer_->set_terminal(StreamingObserverState::Terminal::Completed);
      co_return Out();
    case StreamItem::Kind::Error: {
      // The server ends the call at the same deadline as our timer: an end
      // that comes in once the deadline has passed is the deadline, however
      // it was noticed first. The server's call is over; no CANCEL follows.
      if (deadline_ && base::mono_now() >= *deadline_) {
        cancel_sent_ = true;
        co_return Out(base::fail(time_out()));
      }
      finished_ = true;
      RpcError e = stream_failure(item->response);
      if (observer_) observer_->latch_error(e.to_string());
      co_return Out(base::fail(std::move(e)));
    }
    case StreamItem::Kind::Overflow: {
      finished_ = true;
      // The server would go on sending into a stream nobody keeps.
      if (control_ && !cancel_sent_) control_->publish_cancel();
      cancel_sent_ = true;
      RpcError e = RpcError::transport_error(bus::AdapterError::connection(std::string(kResponseQueueOverflowText)));
      if (observer_) observer_->latch_error(e.to_string());
      co_return Out(base::fail(std::move(e)));
    }
  }
  co_return Out();
}

RpcError RpcStream::time_out() {
  finished_ = true;
  // The server would go on streaming to a reader that left.
  if (control_ && !cancel_sent_) control_->publish_cancel();
  cancel_sent_ = true;
  if (observer_) observer_->set_terminal(StreamingObserverState::Terminal::TimedOut);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::mono_now() - started_).count();
  return RpcError::timeout(ms < 0 ? 0 : static_cast<uint64_t>(ms));
}

UnaryCallGuard::~UnaryCallGuard() {
  pending_->remove(ticket_);
  if (!completed_ && control_) control_->publish_cancel();
}

}  // namespace zav::zura
