// AsyncZavZura: construction, lifecycle, identity, peering and the inbound
// event surface; streams, channels and discovery are added from
// async_zura_streams.cpp, async_zura_channels.cpp and
// async_zura_discovery.cpp.
//
// The members are registered in a fixed order.
#include "async_zura.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async_zura_channels.h"
#include "async_zura_discovery.h"
#include "async_zura_streams.h"
#include "awaitable_method.h"
#include "base/hex.h"
#include "bridge.h"
#include "convert.h"
#include "exceptions.h"
#include "zura.h"
#include "zura/identity/entity_keypair.h"
#include "zura/node/channels.h"
#include "zura/node/lifecycle.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/zav_socket.h"
#include "zura_discovery.h"

namespace zav::python {

using zura::ZuraNode;

namespace {

constexpr const char* kAsyncZavZuraDoc =
    "AsyncZavZura(zura)\n"
    "--\n"
    "\n"
    "Async sibling of `ZavZura`. Shares the same node as the source\n"
    "`ZavZura`: handshakes, channels, capabilities and streams are\n"
    "interoperable across both shapes. Network methods return Python\n"
    "awaitables; sync helpers (getters, `find_nodes`, etc.) stay sync.\n"
    "\n"
    "Keep the source `ZavZura` alive while this object is used: the node's\n"
    "socket runs on its runtime, and once it is released the network\n"
    "methods fail.\n"
    "\n"
    "Sync equivalent: :class:`ZavZura`.";

constexpr const char* kStartDoc =
    "start($self)\n--\n\n"
    "Start the receive loop and heartbeats. Sync \xe2\x80\x94 it only spawns tasks,\n"
    "no network round-trip. Like the sync `ZavZura.start`, it also enables\n"
    "the shared-handle lifecycle loops (periodic re-announce and the opt-in\n"
    "background direct-path upgrade). The loops run on the shared runtime.";

constexpr const char* kConnectDoc =
    "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\n"
    "Initiate a handshake to `peer_addr`. Returns an\n"
    "awaitable that resolves to ``None`` on success.";

constexpr const char* kAcceptDoc =
    "accept($self, peer_node_id)\n--\n\n"
    "Accept an incoming connection. Returns an awaitable\n"
    "resolving to the peer's observed `ip:port` as a string.";

constexpr const char* kShutdownDoc =
    "shutdown($self)\n--\n\n"
    "Shutdown the underlying mesh node. Idempotent. Returns\n"
    "an awaitable.";

std::unique_ptr<PyAsyncZavZura> make_async_zura(py::handle zura) {
  const PyZavZura& source = to_instance<PyZavZura>(zura, "ZavZura", "zura");
  auto guard = source.borrow();
  if (!source.has_node()) throw std::runtime_error("ZavZura has been shut down");
  return std::make_unique<PyAsyncZavZura>(source.node());
}

void start(const PyAsyncZavZura& self) {
  std::shared_ptr<rt::Runtime> runtime = shared_runtime();
  if (!runtime) throw std::runtime_error("async bridge not initialized");
  ZuraNode::start_arc_on(self.node(), runtime);
}

py::object connect(const PyAsyncZavZura& self, py::handle peer_addr, py::handle peer_public_key,
                   py::handle peer_node_id) {
  PeerHandshake peer = connect_args(peer_addr, peer_public_key, peer_node_id);
  std::shared_ptr<ZuraNode> node = self.node();
  auto op = node->connect(peer.addr, peer.public_key, peer.node_id);
  return method_awaitable(std::move(node), std::move(op), [](uint64_t id) -> py::object { return py::int_(id); },
                          error_named("connect"));
}

py::object accept(const PyAsyncZavZura& self, py::handle peer_node_id) {
  uint64_t id = to_u64(peer_node_id, "peer_node_id");
  std::shared_ptr<ZuraNode> node = self.node();
  auto op = node->accept(id);
  return method_awaitable(
      std::move(node), std::move(op),
      [](std::pair<base::SocketAddr, uint64_t> accepted) -> py::object { return py::str(accepted.first.to_string()); },
      error_named("accept"));
}

py::object push_to(const PyAsyncZavZura& self, py::handle peer_addr, py::handle json) {
  std::string_view addr_text = to_str(peer_addr, "peer_addr");
  std::string_view text = to_str(json, "json");
  base::SocketAddr addr = parse_address(addr_text);
  std::shared_ptr<ZuraNode> node = self.node();
  auto op = node->send_to_peer(addr, one_event_batch(text));
  return method_awaitable(std::move(node), std::move(op), [] { return py::object(py::bool_(true)); },
                          error_named("send"));
}

py::object poll(const PyAsyncZavZura& self, py::handle limit_arg) {
  uint64_t limit = to_u64(limit_arg, "limit");
  std::shared_ptr<ZuraNode> node = self.node();
  auto op = poll_sweep(node, self.next_poll_turn(), limit);
  return method_awaitable(
      std::move(node), std::move(op),
      [](std::vector<bus::StoredEvent> events) -> py::object { return to_event_list(events); }, error_named("poll"));
}

py::object shutdown(const PyAsyncZavZura& self) {
  std::shared_ptr<ZuraNode> node = self.node();
  auto op = node->shutdown();
  return method_awaitable(std::move(node), std::move(op), [] { return py::none(); }, error_named("shutdown"));
}

}  // namespace

PyAsyncZavZura::~PyAsyncZavZura() { release_unlocked(node_); }

void add_async_zura_classes(Registrar& r) {
  r.add_class<PyAsyncZavZura>("AsyncZavZura", [](auto& c) {
    c.attr("__doc__") = kAsyncZavZuraDoc;

    // ---- identity and peers ----
    c.def_property_readonly("public_key", [](const PyAsyncZavZura& self) {
      return base::hex::encode(self.node()->noise_static.public_key);
    });
    c.def_property_readonly("entity_id", [](const PyAsyncZavZura& self) {
      const auto& id = self.node()->keypair->entity_id().bytes();
      return py::bytes(reinterpret_cast<const char*>(id.data()), id.size());
    });
    c.def_property_readonly("node_id", [](const PyAsyncZavZura& self) { return self.node()->node_id; });
    c.def(
        "peer_count", [](const PyAsyncZavZura& self) { return self.node()->sessions->peers.size(); },
        "peer_count($self)\n--\n\n");
    add_async_discovered_nodes(c);

    // ---- lifecycle and peering ----
    c.def("start", &start, kStartDoc);
    c.def("connect", &connect, py::arg("peer_addr"), py::arg("peer_public_key"), py::arg("peer_node_id"),
          kConnectDoc);
    c.def("accept", &accept, py::arg("peer_node_id"), kAcceptDoc);

    // ---- inbound events ----
    c.def("push_to", &push_to, py::arg("peer_addr"), py::arg("json"),
          "push_to($self, peer_addr, json)\n--\n\nSend raw JSON to a direct peer.");
    c.def("poll", &poll, py::arg("limit"), "poll($self, limit)\n--\n\nPoll for received events.");

    add_async_channel_methods(c);
    add_async_announce_method(c);
    add_async_stream_methods(c);
    add_async_find_methods(c);

    c.def("shutdown", &shutdown, kShutdownDoc);
    c.def(py::init(&make_async_zura), py::arg("zura"));
    c.def(
        "__repr__",
        [](const PyAsyncZavZura& self) {
          const auto& node = self.node();
          return fmt::format("AsyncZavZura(addr={}, peers={}, nodes={})", node->socket->local_addr().to_string(),
                             node->sessions->peers.size(), discovered_node_count(*node));
        },
        "__repr__($self)\n--\n\n");
  });
  add_async_zav_stream_class(r);
}

void add_async_zura_testing(py::module_& testing) {
  auto node_of = [](py::handle mesh) -> const ZuraNode& {
    return *to_instance<PyAsyncZavZura>(mesh, "AsyncZavZura", "mesh").node();
  };
  testing.def(
      "membership_waiters", [node_of](py::handle mesh) { return node_of(mesh).channels->membership_waiters.size(); },
      py::arg("mesh"),
      "membership_waiters(mesh)\n--\n\n"
      "How many membership requests of the node behind an AsyncZavZura wait for their Ack.");
  testing.def(
      "node_lifecycle",
      [node_of](py::handle mesh) {
        const auto& lc = *node_of(mesh).lifecycle;
        return py::make_tuple(lc.started.load(), lc.pending_accepts.load());
      },
      py::arg("mesh"),
      "node_lifecycle(mesh)\n--\n\n"
      "(started, accepts in progress) of the node behind an AsyncZavZura.");
  testing.def(
      "inbound_backlog",
      [node_of](py::handle mesh) {
        const ZuraNode& node = node_of(mesh);
        py::list out;
        for (uint16_t shard = 0; shard < node.config.num_shards; ++shard) {
          auto queue = node.channels->inbound_queues.get(shard);
          out.append(queue ? (*queue)->len() : 0);
        }
        return out;
      },
      py::arg("mesh"),
      "inbound_backlog(mesh)\n--\n\n"
      "How many received events wait in each inbound shard of the node behind an AsyncZavZura.");
}

}  // namespace zav::python
