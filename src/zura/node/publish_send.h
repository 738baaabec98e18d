// One publication delivery split in two: preparing it (path, stream,
// credit, seal, framing), which never waits, and marking it sent once its
// datagram is on the network. A fan-out prepares many and hands all their
// datagrams to the socket in one batch; a single delivery sends its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/socket_addr.h"
#include "bus/adapter_error.h"
#include "zura/node/publish.h"
#include "zura/transport/session.h"

namespace zav::zura {

struct PublishContext;

// A sealed delivery whose datagram has not left yet. While it lives unsent
// it holds its stream credit; dropping it gives the credit back (the
// sequence number stays spent). Move-only; confined to one task.
struct PreparedDelivery {
  std::shared_ptr<ZavSession> session;
  base::SocketAddr destination;
  base::Bytes datagram;
  TxCredit credit;
};

// Opens the publication stream to `node` if needed, takes credit for the
// payloads and seals them in one packet framed for the peer's path. Fails
// with NoSession, or with "publish: stream {:#x} backpressured" / "closed".
[[nodiscard]] base::Result<PreparedDelivery, TryPublishError> prepare_delivery(
    const PublishContext& ctx, uint64_t node, uint64_t channel_hash, uint64_t stream_id,
    std::span<const base::Bytes> payloads, Reliability reliability);

// The datagram is on the network: the credit stays spent and the peer
// counts as seen.
void delivery_sent(PreparedDelivery& d);

// The error of a delivery whose datagram the socket refused.
[[nodiscard]] bus::AdapterError delivery_send_error(const std::error_code& ec);

// A delivery's error as a publication reports it.
[[nodiscard]] bus::AdapterError publish_error(uint64_t node, TryPublishError e);

}  // namespace zav::zura
