#include "zura/rpc/stream_call_handles.h"

#include <chrono>

#include "rt/time.h"
#include "zura/rpc/control_publish.h"
#include "zura/rpc/credit_wait.h"
#include "zura/rpc/detail/stream_call.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

namespace {

uint32_t clamp_u32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

RpcError misuse(std::string_view text) { return RpcError::codec(CodecDirection::Encode, std::string(text)); }

rt::Task<base::Result<void, RpcError>> publish_frame(const StreamCallTarget& target, base::Bytes frame,
                                                     uint64_t deadline_ns) {
  // A frame that has its credit leaves without a wait.
  if (auto now = target.node->publish_to_peer_now(target.provider, *target.request_channel, frame)) {
    if (!*now) co_return base::fail(RpcError::transport_error(std::move(now->error())));
    co_return base::Result<void, RpcError>{};
  }
  auto sent = co_await publish_to_peer_awaiting_credit(target.node, target.provider, *target.request_channel,
                                                       std::move(frame), credit_wait_limit(deadline_ns));
  if (!sent) co_return base::fail(RpcError::transport_error(std::move(sent.error())));
  co_return base::Result<void, RpcError>{};
}

// Publishes the call's REQUEST. The headers stay with the handle until the
// publication succeeded, so that a retry after a failure still carries
// them (trace context, request window).
rt::Task<base::Result<void, RpcError>> publish_initial_request(const StreamCallTarget& target,
                                                               const std::string& service, RpcHeaders& headers,
                                                               uint64_t deadline_ns, uint16_t flags,
                                                               base::Bytes body) {
  RpcRequestPayload request{service, std::move(headers), std::move(body), deadline_ns, flags};
  auto frame = build_request_frame(target.caller_origin, target.call_id, target.request_channel->hash(), request);
  headers = std::move(request.headers);
  if (!frame) co_return base::fail(std::move(frame.error()));
  auto sent = co_await publish_frame(target, std::move(*frame), deadline_ns);
  if (sent) headers.clear();
  co_return sent;
}

// Takes one credit for good; fails once the window is closed (no credit
// can come any more).
rt::Task<base::Result<void, RpcError>> take_credit(std::shared_ptr<rt::Semaphore> credits) {
  if (!credits) co_return base::Result<void, RpcError>{};
  auto permit = co_await credits->acquire(1);
  if (!permit)
    co_return base::fail(RpcError::transport_error(bus::AdapterError::connection(std::string(kCreditEndedText))));
  permit->forget();
  co_return base::Result<void, RpcError>{};
}

RpcRequestChunkPayload chunk_payload(uint64_t call_id, uint16_t flags, base::Bytes body) {
  RpcRequestChunkPayload c;
  c.call_id = call_id;
  c.flags = flags;
  c.body = std::move(body);
  return c;
}

}  // namespace

rt::Task<base::Result<void, RpcError>> publish_request_chunk(StreamCallTarget target, RpcRequestChunkPayload chunk,
                                                             uint64_t deadline_ns) {
  auto frame = build_request_chunk_frame(target.caller_origin, target.call_id, target.request_channel->hash(), chunk);
  if (!frame) co_return base::fail(std::move(frame.error()));
  auto sent = co_await publish_frame(target, std::move(*frame), deadline_ns);
  co_return sent;
}

// --- client-streaming ---

ClientStreamCallRaw::ClientStreamCallRaw(StreamCallSetup setup, ResponseReceiver terminal)
    : call_(std::move(setup)), terminal_(std::move(terminal)), started_(base::process_clock().monotonic()) {}

rt::Task<base::Result<void, RpcError>> ClientStreamCallRaw::send(base::Bytes chunk) {
  if (released_ || state_ == UploadState::Finished || state_ == UploadState::Completed)
    co_return base::fail(misuse("send() called after finish()"));
  auto credit = co_await take_credit(call_.credits);
  if (!credit) co_return credit;
  if (call_.observer) call_.observer->add_request_bytes(clamp_u32(chunk.size()));
  if (state_ == UploadState::NotStarted) {
    auto sent = co_await publish_initial_request(call_.target, call_.service, call_.headers, call_.deadline_ns,
                                                 call_.flags, std::move(chunk));
    if (!sent) co_return sent;
    state_ = UploadState::Streaming;
    co_return sent;
  }
  auto sent = co_await publish_request_chunk(call_.target, chunk_payload(call_.target.call_id, 0, std::move(chunk)),
                                             call_.deadline_ns);
  co_return sent;
}

rt::Task<base::Result<base::Bytes, RpcError>> ClientStreamCallRaw::finish() {
  using Out = base::Result<base::Bytes, RpcError>;
  if (released_ || state_ == UploadState::Finished || state_ == UploadState::Completed)
    co_return base::fail(misuse("finish() called twice"));
  Out out = co_await [](ClientStreamCallRaw* self) -> rt::Task<Out> {
    auto& call = self->call_;
    base::Result<void, RpcError> ended;
    if (self->state_ == UploadState::NotStarted) {
      ended = co_await publish_initial_request(call.target, call.service, call.headers, call.deadline_ns,
                                               call.flags | REQUEST_END, base::Bytes());
    } else {
      ended = co_await publish_request_chunk(call.target, chunk_payload(call.target.call_id, REQUEST_END, {}),
                                             call.deadline_ns);
    }
    if (!ended) co_return base::fail(std::move(ended.error()));
    self->state_ = UploadState::Finished;

    if (!self->terminal_)
      co_return base::fail(
          RpcError::transport_error(bus::AdapterError::connection("terminal receiver already consumed")));
    ResponseReceiver terminal = std::move(*self->terminal_);
    self->terminal_.reset();

    base::Result<RpcResponsePayload, rt::RecvError> got = base::fail(rt::RecvError{rt::RecvErrorKind::closed});
    if (call.deadline_ns == 0) {
      got = co_await terminal.recv();
    } else {
      const uint64_t remaining = detail::remaining_until(call.deadline_ns);
      auto timed = co_await rt::timeout(base::Duration::from_nanos(remaining), terminal.recv());
      if (!timed) {
        if (call.observer) call.observer->set_terminal(StreamingObserverState::Terminal::TimedOut);
        const auto elapsed = base::process_clock().monotonic() - self->started_;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        co_return base::fail(RpcError::timeout(ms < 0 ? 0 : static_cast<uint64_t>(ms)));
      }
      got = std::move(*timed);
    }
    if (!got) {
      constexpr std::string_view kDropped = "terminal sender dropped before response arrived";
      if (call.observer) call.observer->latch_error(std::string(kDropped));
      co_return base::fail(RpcError::transport_error(bus::AdapterError::connection(std::string(kDropped))));
    }
    self->state_ = UploadState::Completed;
    if (call.observer) call.observer->add_response_bytes(clamp_u32(got->body.size()));
    if (got->status.is_ok()) {
      if (call.observer) call.observer->set_terminal(StreamingObserverState::Terminal::Completed);
      co_return std::move(got->body);
    }
    if (call.deadline_ns != 0 && detail::remaining_until(call.deadline_ns) == 0) {
      // The server ends the call at the same deadline as our timer: past
      // the deadline, its end is the deadline, however it was noticed first.
      if (call.observer) call.observer->set_terminal(StreamingObserverState::Terminal::TimedOut);
      const auto elapsed = base::process_clock().monotonic() - self->started_;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      co_return base::fail(RpcError::timeout(ms < 0 ? 0 : static_cast<uint64_t>(ms)));
    }
    RpcError failure = stream_failure(*got);
    if (call.observer) call.observer->latch_error(failure.to_string());
    co_return base::fail(std::move(failure));
  }(this);
  // The upload has ended one way or another: the handle is done.
  release();
  co_return out;
}

void ClientStreamCallRaw::release() {
  if (released_) return;
  released_ = true;
  call_.grant_intake.abort();
  if (call_.observer) call_.observer->fire();
  if (state_ != UploadState::Completed) {
    if (call_.pending) call_.pending->remove(call_.ticket);
    // The server knows of the call only once its REQUEST went out.
    if (state_ != UploadState::NotStarted && call_.target.request_channel)
      (void)spawn_cancel_publish(call_.target.node, call_.target.provider,
                                 std::make_shared<const std::string>(call_.target.request_channel->name().to_string()),
                                 call_.target.caller_origin, call_.target.call_id);
  }
  call_.cancel_stop.reset();  // ends the cancel watcher
}

// --- duplex ---

DuplexInner::~DuplexInner() {
  if (pending_) pending_->remove(ticket_);
  if (observer_) observer_->fire();
  if (request_published_.load(std::memory_order_acquire) && !completed_.load(std::memory_order_acquire) &&
      target_.request_channel)
    (void)spawn_cancel_publish(target_.node, target_.provider,
                               std::make_shared<const std::string>(target_.request_channel->name().to_string()),
                               target_.caller_origin, target_.call_id);
  cancel_stop_.reset();
}

DuplexSink::DuplexSink(std::shared_ptr<DuplexInner> inner, StreamCallSetup& setup)
    : service_(std::move(setup.service)),
      headers_(std::move(setup.headers)),
      inner_(std::move(inner)),
      deadline_ns_(setup.deadline_ns),
      credits_(std::move(setup.credits)),
      grant_intake_(std::move(setup.grant_intake)),
      flags_(setup.flags) {}

DuplexSink DuplexSink::ended(std::shared_ptr<DuplexInner> inner) {
  DuplexSink s;
  s.inner_ = std::move(inner);
  s.state_ = UploadState::Completed;
  return s;
}

rt::Task<base::Result<void, RpcError>> DuplexSink::send(base::Bytes chunk) {
  if (!inner_ || state_ == UploadState::Finished || state_ == UploadState::Completed)
    co_return base::fail(misuse("send() called after finish_sending()"));
  auto credit = co_await take_credit(credits_);
  if (!credit) co_return credit;
  if (auto* observer = inner_->observer()) observer->add_request_bytes(clamp_u32(chunk.size()));
  if (state_ == UploadState::NotStarted) {
    auto sent =
        co_await publish_initial_request(inner_->target(), service_, headers_, deadline_ns_, flags_, std::move(chunk));
    if (!sent) co_return sent;
    state_ = UploadState::Streaming;
    inner_->set_request_published();
    co_return sent;
  }
  auto sent =
      co_await publish_request_chunk(inner_->target(), chunk_payload(inner_->target().call_id, 0, std::move(chunk)),
                                     deadline_ns_);
  co_return sent;
}

rt::Task<base::Result<void, RpcError>> DuplexSink::finish_sending() {
  if (!inner_ || state_ == UploadState::Finished || state_ == UploadState::Completed)
    co_return base::fail(misuse("finish_sending() called twice"));
  base::Result<void, RpcError> ended;
  if (state_ == UploadState::NotStarted) {
    ended = co_await publish_initial_request(inner_->target(), service_, headers_, deadline_ns_, flags_ | REQUEST_END,
                                             base::Bytes());
    if (ended) inner_->set_request_published();
  } else {
    ended = co_await publish_request_chunk(inner_->target(), chunk_payload(inner_->target().call_id, REQUEST_END, {}),
                                           deadline_ns_);
  }
  if (!ended) co_return ended;
  state_ = UploadState::Finished;
  release();
  co_return ended;
}

void DuplexSink::release() {
  grant_intake_.abort();
  credits_.reset();
  inner_.reset();
}

rt::Task<std::optional<base::Result<base::Bytes, RpcError>>> DuplexStream::next() {
  using Out = std::optional<base::Result<base::Bytes, RpcError>>;
  if (done_ || !items_) co_return Out();
  auto item = co_await items_->recv();
  if (!item) {
    // The entry went away without a terminal item (cancelled by its token,
    // say): the stream just ends.
    done_ = true;
    co_return Out();
  }
  auto* observer = inner_ ? inner_->observer() : nullptr;
  switch (item->kind) {
    case StreamItem::Kind::Data:
      if (budget_) budget_->give_back();
      if (observer) observer->add_response_bytes(clamp_u32(item->data.size()));
      co_return Out(std::move(item->data));
    case StreamItem::Kind::End:
      done_ = true;
      if (inner_) inner_->set_completed();
      if (observer) observer->set_terminal(StreamingObserverState::Terminal::Completed);
      co_return Out();
    case StreamItem::Kind::Error: {
      done_ = true;
      if (inner_) inner_->set_completed();
      RpcError failure = stream_failure(item->response);
      if (observer) observer->latch_error(failure.to_string());
      co_return Out(base::fail(std::move(failure)));
    }
    case StreamItem::Kind::Overflow: {
      // Not completed: releasing the call CANCELs it.
      done_ = true;
      RpcError failure =
          RpcError::transport_error(bus::AdapterError::connection(std::string(kResponseQueueOverflowText)));
      if (observer) observer->latch_error(failure.to_string());
      co_return Out(base::fail(std::move(failure)));
    }
  }
  co_return Out();
}

DuplexCallRaw::DuplexCallRaw(StreamCallSetup setup, rt::mpsc::Receiver<StreamItem> items)
    : DuplexCallRaw(std::make_shared<DuplexInner>(setup.target, setup.pending, setup.ticket, setup.observer,
                                                  std::move(setup.cancel_stop)),
                    setup, std::move(items)) {}

DuplexCallRaw::DuplexCallRaw(std::shared_ptr<DuplexInner> inner, StreamCallSetup& setup,
                             rt::mpsc::Receiver<StreamItem> items)
    : sink_(inner, setup), stream_(inner, std::move(items), setup.response_budget) {}

rt::Task<base::Result<void, RpcError>> DuplexCallRaw::finish_sending() {
  // The placeholder keeps the call alive for the receiving half and
  // refuses every later send and end.
  DuplexSink taken = std::move(sink_);
  sink_ = DuplexSink::ended(taken.inner_);
  auto ended = co_await taken.finish_sending();
  co_return ended;
}

}  // namespace zav::zura
