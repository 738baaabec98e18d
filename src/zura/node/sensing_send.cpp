#include "zura/node/sensing_send.h"

#include "base/clock.h"
#include "rt/task.h"
#include "zura/node/routing.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/session.h"
#include "zura/transport/thread_local_pool.h"

namespace zav::zura {

namespace {

std::optional<PeerSendPath> resolve(const ZuraNode& node, uint64_t destination) {
  const NodeSessions& sessions = *node.sessions;
  std::optional<base::SocketAddr> addr;
  sessions.peers.read(destination, [&](const PeerInfo& p) { addr = p.addr; });
  if (!addr && node.routing && node.routing->router) addr = node.routing->router->routing_table()->lookup(destination);
  if (!addr || sessions.partitioned_addrs.contains(*addr)) return std::nullopt;
  // A peer of our own is sealed for directly, whatever relay carries it.
  if (auto own = peer_send_path(sessions, destination); own && own->addr == *addr) {
    if (destination == node.node_id) return std::nullopt;
    return own;
  }
  auto via = node_for_addr(sessions, *addr);
  if (!via || *via == node.node_id) return std::nullopt;
  return peer_send_path(sessions, *via);
}

class NodePort final : public sensing::SensingNodePort {
 public:
  explicit NodePort(std::weak_ptr<ZuraNode> node) : node_(std::move(node)) {}
  bool spawn_sensing_frame_send(uint64_t destination, uint16_t subprotocol, std::vector<uint8_t> frame,
                                uint64_t stream_id) override {
    auto node = node_.lock();
    if (!node) return false;
    return zura::spawn_sensing_frame_send(*node, destination, subprotocol, base::Bytes(std::move(frame)), stream_id);
  }
  using sensing::SensingNodePort::spawn_sensing_frame_send;

 private:
  std::weak_ptr<ZuraNode> node_;
};

}  // namespace

bool spawn_sensing_frame_send(const ZuraNode& node, uint64_t destination, uint16_t subprotocol, base::Bytes frame,
                              uint64_t stream_id) {
  auto path = resolve(node, destination);
  if (!path) return false;
  ZavSession& session = *path->session;
  auto stream = session.get_or_create_stream_for_packet(stream_id, false);
  const uint64_t now = base::current_timestamp();
  stream->last_activity_ns.store(now, std::memory_order_relaxed);
  session.last_seen_ns.store(now, std::memory_order_relaxed);
  const uint64_t seq = stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
  base::Bytes packet;
  {
    auto builder = ThreadLocalPool::get(session.builder_pool());
    const base::Bytes events[1] = {std::move(frame)};
    packet = builder.build_subprotocol(stream_id, seq, events, kSubprotocolFrameFlags, subprotocol);
  }
  rt::spawn(node.executor(), send_sealed_unchecked(NodeSender::of(node), std::move(*path), std::move(packet))).detach();
  return true;
}

std::shared_ptr<sensing::SensingNodePort> sensing_node_port(const std::shared_ptr<ZuraNode>& node) {
  return std::make_shared<NodePort>(node);
}

}  // namespace zav::zura
