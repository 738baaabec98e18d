// The caller's handles on calls that stream their request:
// `ClientStreamCallRaw` (many request chunks, one response) and
// `DuplexCallRaw`, a `DuplexSink` (sending half) and a `DuplexStream`
// (receiving half) sharing one `DuplexInner`.
//
// The node's call methods prepare a call (pending entry, cancel watcher,
// optional request credits) and hand over its `StreamCallSetup`; nothing
// is published before the first send or the end of the upload. The first
// chunk travels in the REQUEST, later ones as REQUEST_CHUNK frames, and the
// end of the upload as a REQUEST_CHUNK with REQUEST_END (or, when nothing
// was sent, a REQUEST with REQUEST_END). With request credits every send
// takes one credit for good; once the call can receive no more credits (it
// ended), a send waiting for one fails.
//
// Releasing an unfinished call publishes CANCEL: a client-streaming call
// whose upload started and whose response was not taken; a duplex call
// once both halves are gone, when its REQUEST went out and its stream did
// not deliver the terminal item.
//
// A sending handle is used by one task at a time and must outlive the
// operation it awaits; an abandoned send keeps the credit it took. The two
// halves of a duplex call may live in different tasks. Handles may be
// released on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "rt/asio.h"
#include "rt/mpsc.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "zura/channel/channel_id.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/rpc_error.h"
#include "zura/rpc/rpc_node_port.h"
#include "zura/rpc/rpc_observer.h"
#include "zura/rpc/rpc_payload.h"
#include "zura/rpc/stream_cancel.h"

namespace zav::zura {

enum class UploadState : uint8_t { NotStarted = 0, Streaming = 1, Finished = 2, Completed = 3 };

// Where a call's frames go and who it is. Immutable.
struct StreamCallTarget {
  std::shared_ptr<RpcNodePort> node;
  std::shared_ptr<const ChannelId> request_channel;  // "{service}.requests"; its hash is the route
  uint64_t provider = 0;                             // the server's node id
  uint64_t caller_origin = 0;                        // this node's origin hash
  uint64_t call_id = 0;
};

// Everything a call method prepared for a handle.
struct StreamCallSetup {
  StreamCallTarget target;
  std::shared_ptr<RpcClientPending> pending;
  PendingTicket ticket;
  std::string service;
  RpcHeaders headers;  // sent with the REQUEST
  uint64_t deadline_ns = 0;
  uint16_t flags = 0;  // the request flags, without REQUEST_END
  std::shared_ptr<StreamingObserverState> observer;
  // Request credits, and the task feeding grants into them; both absent
  // without a request window.
  std::shared_ptr<rt::Semaphore> credits;
  rt::TaskHandle<void> grant_intake;
  std::optional<StreamCancelStop> cancel_stop;
  // The bound on a duplex call's unread response items; null: unbounded.
  std::shared_ptr<StreamQueueBudget> response_budget;
};

// Fails with "call ended before request credit arrived" (Transport,
// Connection) when the call can receive no more credits.
inline constexpr std::string_view kCreditEndedText = "call ended before request credit arrived";

// Builds and publishes one REQUEST_CHUNK to the provider on the request
// channel. A chunk beyond the wire bounds or one packet event fails as a
// Codec (Encode) error and nothing is sent; a failed send is Transport.
// A send refused for stream credit waits for it until the call's
// wall-clock deadline (0: none) or the credit wait limit.
[[nodiscard]] rt::Task<base::Result<void, RpcError>> publish_request_chunk(StreamCallTarget target,
                                                                           RpcRequestChunkPayload chunk,
                                                                           uint64_t deadline_ns = 0);

class ClientStreamCallRaw {
 public:
  ClientStreamCallRaw(StreamCallSetup setup, ResponseReceiver terminal);
  ~ClientStreamCallRaw() { release(); }
  // The moved-from handle is released without side effects.
  ClientStreamCallRaw(ClientStreamCallRaw&& o) noexcept
      : call_(std::move(o.call_)),
        terminal_(std::move(o.terminal_)),
        started_(o.started_),
        state_(o.state_),
        released_(o.released_) {
    o.released_ = true;
  }
  ClientStreamCallRaw(const ClientStreamCallRaw&) = delete;
  ClientStreamCallRaw& operator=(const ClientStreamCallRaw&) = delete;
  ClientStreamCallRaw& operator=(ClientStreamCallRaw&&) = delete;

  // Sends one request chunk. "send() called after finish()" (Codec, Encode)
  // once the upload has ended; a failed publication leaves the upload as
  // it was.
  [[nodiscard]] rt::Task<base::Result<void, RpcError>> send(base::Bytes chunk);
  // Ends the upload and waits for the one response (its body), up to the
  // call's deadline; then releases the call. "finish() called twice" once
  // the upload has ended.
  [[nodiscard]] rt::Task<base::Result<base::Bytes, RpcError>> finish();

  [[nodiscard]] UploadState upload_state() const { return state_; }
  [[nodiscard]] uint64_t call_id() const { return call_.target.call_id; }
  // Whether sends wait for request credit.
  [[nodiscard]] bool flow_controlled() const { return call_.credits != nullptr; }

 private:
  void release();

  StreamCallSetup call_;
  std::optional<ResponseReceiver> terminal_;
  base::MonoTime started_;
  UploadState state_ = UploadState::NotStarted;
  bool released_ = false;
};

// The state both halves of a duplex call share; released with the second
// half. Safe for concurrent use.
class DuplexInner {
 public:
  DuplexInner(StreamCallTarget target, std::shared_ptr<RpcClientPending> pending, PendingTicket ticket,
              std::shared_ptr<StreamingObserverState> observer, std::optional<StreamCancelStop> cancel_stop)
      : target_(std::move(target)),
        pending_(std::move(pending)),
        ticket_(ticket),
        observer_(std::move(observer)),
        cancel_stop_(std::move(cancel_stop)) {}
  ~DuplexInner();
  DuplexInner(const DuplexInner&) = delete;
  DuplexInner& operator=(const DuplexInner&) = delete;

  [[nodiscard]] const StreamCallTarget& target() const { return target_; }
  [[nodiscard]] StreamingObserverState* observer() const { return observer_.get(); }
  void set_request_published() { request_published_.store(true, std::memory_order_release); }
  void set_completed() { completed_.store(true, std::memory_order_release); }

 private:
  StreamCallTarget target_;
  std::shared_ptr<RpcClientPending> pending_;
  PendingTicket ticket_;
  std::shared_ptr<StreamingObserverState> observer_;
  std::optional<StreamCancelStop> cancel_stop_;
  std::atomic<bool> request_published_{false};
  std::atomic<bool> completed_{false};
};

// The sending half. Releasing it neither ends the upload nor cancels the
// call.
class DuplexSink {
 public:
  friend class DuplexCallRaw;

  DuplexSink(std::shared_ptr<DuplexInner> inner, StreamCallSetup& setup);
  // A placeholder of the call whose upload another sink ended.
  static DuplexSink ended(std::shared_ptr<DuplexInner> inner);
  DuplexSink(DuplexSink&&) noexcept = default;
  DuplexSink& operator=(DuplexSink&&) noexcept = default;

  // "send() called after finish_sending()" (Codec, Encode) once the upload
  // has ended.
  [[nodiscard]] rt::Task<base::Result<void, RpcError>> send(base::Bytes chunk);
  // Ends the upload, then releases the sink; the receiving half goes on.
  // "finish_sending() called twice" once the upload has ended.
  [[nodiscard]] rt::Task<base::Result<void, RpcError>> finish_sending();

  [[nodiscard]] UploadState upload_state() const { return state_; }
  [[nodiscard]] uint64_t call_id() const { return inner_ ? inner_->target().call_id : 0; }
  // Whether sends wait for request credit; false once the upload ended.
  [[nodiscard]] bool flow_controlled() const { return credits_ != nullptr; }

 private:
  DuplexSink() = default;
  void release();

  std::string service_;
  RpcHeaders headers_;
  std::shared_ptr<DuplexInner> inner_;
  uint64_t deadline_ns_ = 0;
  std::shared_ptr<rt::Semaphore> credits_;
  rt::TaskHandle<void> grant_intake_;
  uint16_t flags_ = 0;
  UploadState state_ = UploadState::NotStarted;
};

// The receiving half. Releasing it discards what arrives later.
class DuplexStream {
 public:
  DuplexStream(std::shared_ptr<DuplexInner> inner, rt::mpsc::Receiver<StreamItem> items,
               std::shared_ptr<StreamQueueBudget> budget = nullptr)
      : inner_(std::move(inner)), items_(std::move(items)), budget_(std::move(budget)) {}
  DuplexStream(DuplexStream&&) noexcept = default;
  DuplexStream& operator=(DuplexStream&&) noexcept = default;

  // The next chunk body, a terminal `RpcError::ServerStatus`, or nullopt at
  // the end (also when the call's entry went away without an end); after
  // the reader fell the budget's capacity behind, Transport "response
  // queue overflow" (the call then CANCELs when released). Waits while
  // nothing is ready; cancelling the wait throws and loses nothing. The
  // stream must outlive the wait.
  [[nodiscard]] rt::Task<std::optional<base::Result<base::Bytes, RpcError>>> next();
  [[nodiscard]] uint64_t call_id() const { return inner_ ? inner_->target().call_id : 0; }

 private:
  std::shared_ptr<DuplexInner> inner_;
  std::optional<rt::mpsc::Receiver<StreamItem>> items_;
  std::shared_ptr<StreamQueueBudget> budget_;
  bool done_ = false;
};

// A duplex call whose halves may be taken apart.
class DuplexCallRaw {
 public:
  // `setup` and the receiver of the call's response items.
  DuplexCallRaw(StreamCallSetup setup, rt::mpsc::Receiver<StreamItem> items);

  [[nodiscard]] rt::Task<base::Result<void, RpcError>> send(base::Bytes chunk) { return sink_.send(std::move(chunk)); }
  // Ends the upload; the handle stays usable for receiving, and its later
  // sends fail as after `finish_sending`.
  [[nodiscard]] rt::Task<base::Result<void, RpcError>> finish_sending();
  [[nodiscard]] rt::Task<std::optional<base::Result<base::Bytes, RpcError>>> next() { return stream_.next(); }

  [[nodiscard]] uint64_t call_id() const { return stream_.call_id(); }
  [[nodiscard]] bool flow_controlled() const { return sink_.flow_controlled(); }
  [[nodiscard]] DuplexSink& sink() { return sink_; }
  [[nodiscard]] DuplexStream& stream() { return stream_; }
  // Takes the halves apart.
  [[nodiscard]] std::pair<DuplexSink, DuplexStream> split() && { return {std::move(sink_), std::move(stream_)}; }

 private:
  DuplexCallRaw(std::shared_ptr<DuplexInner> inner, StreamCallSetup& setup, rt::mpsc::Receiver<StreamItem> items);

  DuplexSink sink_;
  DuplexStream stream_;
};

}  // namespace zav::zura
