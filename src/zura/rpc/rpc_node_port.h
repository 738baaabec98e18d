// RpcNodePort: what the RPC core needs of the mesh node that serves and
// calls through it. The node implements it; the RPC core holds it by shared
// pointer and never reaches the node any other way.
//
// Implementations are safe for concurrent use. The lookups never wait; the
// sends are tasks that complete once the frame was handed to the transport
// or refused, and a cancelled send throws as every wait of the runtime
// does. A send may be awaited on any runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "bus/adapter_error.h"
#include "rt/asio.h"
#include "zura/channel/channel_id.h"
#include "zura/identity/entity_id.h"
#include "zura/rpc/registered_service.h"

namespace zav::rt {
class Notify;
class Runtime;
}

namespace zav::zura {

// How a send over one peer's direct session ended when it did not fail.
enum class DirectSendOutcome : uint8_t { Delivered, NoSession };

class RpcNodePort {
 public:
  virtual ~RpcNodePort() = default;

  // --- sends ---

  // One frame to one peer over its direct session, on the session stream
  // the channel maps to. Fails with the connection error "publish: no
  // session for subscriber 0x…" when there is no session.
  [[nodiscard]] virtual rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer(
      uint64_t peer, ChannelId channel, base::Bytes frame) = 0;
  // One frame to one peer on the given route (channel hash) and session
  // stream, as the response-window grants travel.
  [[nodiscard]] virtual rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer_on_stream(
      uint64_t peer, uint64_t route, uint64_t stream_id, base::Bytes frame) = 0;
  // One frame over the peer's direct session only, on `stream_id` (opened
  // on first use with the given reliability). NoSession lets the caller
  // fall back; an error is a send failure.
  [[nodiscard]] virtual rt::Task<base::Result<DirectSendOutcome, bus::AdapterError>> try_publish_to_peer(
      uint64_t peer, uint64_t channel_hash, uint64_t stream_id, base::Bytes frame, bool reliable) = 0;
  // As `try_publish_to_peer`, for a thread that must not suspend (the
  // receive path answering inline): nothing when the send would have to
  // wait for stream credit, which the caller then waits for in the task
  // form. A socket that cannot take the datagram at once gets it in the
  // background. Without an override every send takes the task form.
  [[nodiscard]] virtual std::optional<base::Result<DirectSendOutcome, bus::AdapterError>> try_publish_to_peer_now(
      uint64_t peer, uint64_t channel_hash, uint64_t stream_id, const base::Bytes& frame, bool reliable) {
    (void)peer, (void)channel_hash, (void)stream_id, (void)frame, (void)reliable;
    return std::nullopt;
  }
  // As `publish_to_peer`, likewise without suspending: nothing when the
  // send would have to wait for stream credit.
  [[nodiscard]] virtual std::optional<base::Result<void, bus::AdapterError>> publish_to_peer_now(
      uint64_t peer, const ChannelId& channel, const base::Bytes& frame) {
    (void)peer, (void)channel, (void)frame;
    return std::nullopt;
  }
  // One frame to every authorised subscriber of the channel:
  // fire-and-forget delivery, best-effort failure policy, at most 32 sends
  // in flight. Whatever the publish report holds is success; an error is
  // the publish's own failure.
  [[nodiscard]] virtual rt::Task<base::Result<void, bus::AdapterError>> publish(ChannelId channel,
                                                                                base::Bytes frame) = 0;

  // Notified whenever a peer grants stream credit: what a send refused
  // for credit waits on before it tries again. Null: no such signal (the
  // send then backs off alone).
  [[nodiscard]] virtual std::shared_ptr<rt::Notify> credit_granted() const { return nullptr; }

  // --- lookups ---

  // The entity on record for a directly connected peer (peer entity map).
  [[nodiscard]] virtual std::optional<EntityId> peer_entity(uint64_t node_id) const = 0;
  // The node id recorded for an origin hash (origin map).
  [[nodiscard]] virtual std::optional<uint64_t> node_for_origin(uint64_t origin) const = 0;
  // This node's own origin hash: the origin of the frames it answers with.
  [[nodiscard]] virtual uint64_t identity_origin_hash() const = 0;
  // The runtime the node's tasks run on; null once it is gone.
  [[nodiscard]] virtual std::shared_ptr<rt::Runtime> runtime() const = 0;

  // --- caller cancel tokens ---

  // The notification of a caller's cancel token in the node's registry,
  // already fired when the token was cancelled before; token 0 gets one
  // that never fires. Every registration is ended by
  // `release_cancel_token`.
  [[nodiscard]] virtual std::shared_ptr<rt::Notify> register_cancel_notify(uint64_t token) = 0;
  virtual void release_cancel_token(uint64_t token) = 0;

  // --- serve registrations ---

  // Removes the inbound route of `route_key` only while it is still
  // `registration`'s, releasing its handler.
  virtual void unregister_rpc_inbound(uint64_t route_key, RpcRegistration registration) = 0;
  // Removes the local service entry of `name` only while it still belongs
  // to `registration`.
  virtual void remove_local_service(std::string_view name, RpcRegistration registration) = 0;
};

}  // namespace zav::zura
