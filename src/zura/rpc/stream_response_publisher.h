// The response publisher of a server-streaming, client-streaming or duplex
// service: frames each response as a RESPONSE from this node and sends it
// to the caller's reply channel, to the call's reply destination when one
// was recorded (taken out of the cache with the call's terminal response).
//
// A streaming (server-streaming, duplex) publisher completes once the frame
// was handed to the transport; a client-streaming one returns at once and
// sends from a task of its own. A frame refused for stream credit waits
// for it (see credit_wait.h). Delivery failures are absorbed, and
// `publish_chunk` reports them to the forwarder of a stream. A response
// too large for a frame becomes status 6 (with the end marker on a stream).
// Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "rt/asio.h"
#include "zura/rpc/response_routing.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_node_port.h"

namespace zav::zura {

class StreamResponsePublisher final : public RpcResponsePublisher {
 public:
  enum class Mode : uint8_t { Stream, ClientStream };

  // A client-streaming publisher's sends run on `executor`.
  StreamResponsePublisher(std::shared_ptr<RpcNodePort> node, std::string service,
                          std::shared_ptr<ReplyDestinationCache> destinations, Mode mode, rt::Executor executor);

  [[nodiscard]] rt::Task<void> publish(RpcCallKey call, RpcResponsePayload response) override;
  // A client-streaming publisher reports true once the send is spawned.
  [[nodiscard]] rt::Task<bool> publish_chunk(RpcCallKey call, RpcResponsePayload response) override;
  // A chunk of a stream whose caller's session has the credit, sent from
  // the calling thread; never for a client-streaming publisher.
  [[nodiscard]] std::optional<bool> try_publish_chunk_now(RpcCallKey call, const RpcResponsePayload& response) override;

 private:
  std::shared_ptr<RpcNodePort> node_;
  std::shared_ptr<const std::string> service_;
  std::shared_ptr<ReplyDestinationCache> destinations_;
  Mode mode_;
  rt::Executor executor_;
  // The callers' reply channels, by origin: built once per caller rather
  // than once per chunk.
  std::shared_ptr<ReplyChannelCache> channels_ = std::make_shared<ReplyChannelCache>();

  [[nodiscard]] std::optional<CachedReplyChannel> channel_for(uint64_t origin) const;
};

}  // namespace zav::zura
