// How a served service's answers travel back to its callers.
//
// A RESPONSE goes straight to the peer that delivered the authenticated
// REQUEST (its reply destination, remembered per call while the request
// is checked), else, for a public service only, to the node the caller's
// origin is known under, else to every subscriber of the caller's reply
// channel "{service}.replies.{origin as 16 hex digits}". Under the
// direct-only rule of a non-public service it goes to its destination or
// nowhere.
//
// A unary service hands its responses (and its admission denials) to one
// response pump through a queue of 1024 jobs; the pump sends them one at a
// time in queue order, a response refused for stream credit waiting for it
// (up to `kRpcCreditWaitLimit`) before the next. A handler's response waits, for a bounded time, for
// room in that queue; an admission denial never waits and is discarded
// when the queue is full.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "bus/adapter_error.h"
#include "rt/asio.h"
#include "rt/mpsc.h"
#include "zura/rpc/bounded_lru.h"
#include "zura/rpc/credit_wait.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/org_admission.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_node_port.h"

namespace zav::zura {

// The session stream of a direct reply: the reply channel's hash with this
// bit set.
inline constexpr uint64_t kDirectReplyStreamBit = uint64_t{1} << 48;

// (sender node id, caller origin, call id) -> the node to answer directly.
using ReplyDestinationCache = BoundedLru<RpcCallKey, uint64_t>;

// A validated reply channel. Value type.
struct CachedReplyChannel {
  std::shared_ptr<const std::string> name;
  uint64_t hash = 0;
  uint64_t stream_id = 0;  // hash | kDirectReplyStreamBit
};

// Caller origin -> its reply channel, for a unary service.
using ReplyChannelCache = BoundedLru<uint64_t, CachedReplyChannel>;

// "{service}.replies.{origin as 16 lower-case hex digits}".
[[nodiscard]] std::string reply_channel_name(std::string_view service, uint64_t origin);
// The reply channel of `origin`; nothing when the name is not a valid
// channel name.
[[nodiscard]] std::optional<CachedReplyChannel> make_reply_channel(std::string_view service, uint64_t origin);

// One RESPONSE waiting for the pump. `frame` is the 24-byte header and the
// payload, without the route. Value type.
struct RpcResponseJob {
  std::optional<uint64_t> direct_destination;
  std::shared_ptr<const std::string> reply_channel;
  base::Bytes frame;
  uint64_t reply_origin = 0;
  uint64_t call_id = 0;
  uint64_t channel_hash = 0;
  uint64_t stream_id = 0;
};

inline constexpr size_t kResponseJobQueueCapacity = 1024;
using ResponseJobSender = rt::mpsc::Sender<RpcResponseJob>;
using ResponseJobReceiver = rt::mpsc::Receiver<RpcResponseJob>;
[[nodiscard]] std::pair<ResponseJobSender, ResponseJobReceiver> make_response_job_queue();

// Records the event's sender as the reply destination of its call, only
// for a REQUEST delivered by the node that originated it (a known peer
// whose entity's origin hash is the event's sender origin). Never waits.
void cache_authenticated_response_destination(const RpcNodePort& node, ReplyDestinationCache& cache,
                                              const RpcInboundEvent& event);

// Sends one RESPONSE (`frame` without its route; the channel hash is
// spliced in as the route). Completes once the frame was handed to the
// transport, refused, or left unsent under the direct-only rule; only a
// failed send or publish is an error. A direct send refused for stream
// credit is tried again for up to `credit_limit` first.
[[nodiscard]] rt::Task<base::Result<void, bus::AdapterError>> publish_response_to_caller(
    std::optional<uint64_t> direct_destination, std::shared_ptr<RpcNodePort> node,
    std::shared_ptr<const std::string> reply_channel, base::Bytes frame, uint64_t reply_origin,
    uint64_t channel_hash, uint64_t stream_id, bool direct_only,
    base::Duration credit_limit = kRpcCreditWaitLimit);

// The response pump of a unary service: sends the queued jobs one at a
// time, counting in `undelivered` (when given) each that could not be
// sent, until the queue closes (its last sender is gone). Must be
// spawned; aborting it drops what is still queued.
[[nodiscard]] rt::Task<void> run_response_pump(std::shared_ptr<RpcNodePort> node, ResponseJobReceiver jobs,
                                               bool direct_only,
                                               std::shared_ptr<std::atomic<uint64_t>> undelivered = nullptr);

// The response publisher of a unary service. Per response it takes the
// call's reply destination out of the destination cache, finds (or builds
// and caches) the caller's reply channel, frames the response (one too
// large for a frame becomes status 6) and queues the job, waiting up to
// `room_wait` for room. A response whose reply channel is invalid, or that
// found no room in time, is dropped and counted, as is one its pump
// could not send.
class UnaryResponsePublisher final : public RpcResponsePublisher {
 public:
  static constexpr base::Duration kDefaultRoomWait = base::Duration::from_secs(30);

  UnaryResponsePublisher(std::shared_ptr<RpcNodePort> node, std::string service,
                         std::shared_ptr<ReplyDestinationCache> destinations,
                         std::shared_ptr<ReplyChannelCache> channels, ResponseJobSender jobs,
                         base::Duration room_wait = kDefaultRoomWait);

  [[nodiscard]] rt::Task<void> publish(RpcCallKey call, RpcResponsePayload response) override;
  [[nodiscard]] uint64_t dropped() const { return dropped_->load(std::memory_order_relaxed); }
  // The drop counter, for the pump to count the answers it could not send.
  [[nodiscard]] std::shared_ptr<std::atomic<uint64_t>> dropped_counter() const { return dropped_; }

 private:
  std::shared_ptr<RpcNodePort> node_;
  std::shared_ptr<const std::string> service_;
  std::shared_ptr<ReplyDestinationCache> destinations_;
  std::shared_ptr<ReplyChannelCache> channels_;
  ResponseJobSender jobs_;
  base::Duration room_wait_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
};

// The reply origin of a refusal: the origin hash of the sender's entity
// when the node knows it, else `fallback_origin`.
[[nodiscard]] uint64_t refusal_reply_origin(const RpcNodePort& node, uint64_t sender_node_id,
                                            uint64_t fallback_origin);

// Queues a status-9 RESPONSE with the one-byte coarse reason for the
// service's pump, without waiting: discarded when the queue is full or
// closed or the reply channel is invalid. True when queued.
bool emit_admission_denial(const RpcNodePort& node, const ResponseJobSender& jobs, std::string_view service,
                           uint64_t fallback_origin, uint64_t call_id, uint64_t sender_node_id,
                           CoarseAdmissionReason reason);

// Sends a status-8 RESPONSE to the sender only (direct-only rule).
// Completes once it was handed to the transport or dropped.
[[nodiscard]] rt::Task<void> emit_capability_denial(std::shared_ptr<RpcNodePort> node, std::string service,
                                                    uint64_t fallback_origin, uint64_t call_id,
                                                    uint64_t sender_node_id);

}  // namespace zav::zura
