// The blocking mesh class `ZavZura`: construction, lifecycle, identity,
// peering and the inbound event surface. NAT traversal, streams, tools,
// channels, discovery, aggregation, placement filters and islands are added
// from the zura_*.cpp, capability_aggregation.cpp and placement.cpp files.
//
// The interpreter lock is let go for every wait that may take network time
// (connect, accept) and for shutdown, whose wait lasts as long as the node's
// loops take to end: runtime workers never wait for that lock, so nothing a
// node task does may depend on it. Those waits keep their borrow of the
// object. The short waits (construction, start, push_to, polls) keep the
// lock and run the signal handlers as they go (blocking_wait.h).
#include "zura.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/socket_addr.h"
#include "blocking_wait.h"
#include "bridge.h"
#include "bus/batch.h"
#include "bus/blocking.h"
#include "bus/nonce.h"
#include "bus_values.h"
#include "capability_aggregation.h"
#include "convert.h"
#include "exceptions.h"
#include "gil.h"
#include "placement.h"
#include "rt/runtime.h"
#include "zura/capability/proximity.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/token_cache.h"
#include "zura/node/channels.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/zav_socket.h"
#include "zura_channels.h"
#include "zura_discovery.h"
#include "zura_islands.h"
#include "zura_nat.h"
#include "zura_streams.h"
#include "zura_tools.h"

namespace zav::python {

using zura::ZuraNode;

BorrowFlag::Guard BorrowFlag::shared() const {
  int64_t s = state_.load(std::memory_order_acquire);
  do {
    if (s >= kExclusive) throw std::runtime_error("Already mutably borrowed");
  } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel));
  return Guard(this, 1);
}

BorrowFlag::Guard BorrowFlag::exclusive() const {
  int64_t expected = 0;
  if (!state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acq_rel))
    throw std::runtime_error("Already borrowed");
  return Guard(this, kExclusive);
}

namespace {

// A short wait with the lock held and the signal handlers run as it goes.
template <class T>
base::Result<T, bus::AdapterError> wait_locked(const std::shared_ptr<rt::Runtime>& runtime,
                                               rt::Task<base::Result<T, bus::AdapterError>> task) {
  auto w = wait_checking_signals(runtime, std::move(task));
  if (w.end != WaitEnd::finished) throw py::error_already_set();
  if (!*w.outcome) return base::fail(bus::detail::blocking_error(w.outcome->error()));
  return std::move(**w.outcome);
}

// A wait with the lock let go; `keep` are the references that keep what
// the task uses alive until it is over.
template <class T, class... Keep>
base::Result<T, bus::AdapterError> wait_unlocked(std::shared_ptr<rt::Runtime> runtime,
                                                 rt::Task<base::Result<T, bus::AdapterError>> task,
                                                 [[maybe_unused]] const Keep&... keep) {
  std::optional<base::Result<base::Result<T, bus::AdapterError>, rt::BlockOnError>> r;
  {
    py::gil_scoped_release unlocked;
    r.emplace(rt::block_on(runtime, std::move(task)));
  }
  if (!*r) return base::fail(bus::detail::blocking_error(r->error()));
  return std::move(**r);
}

rt::Task<base::Result<void, bus::AdapterError>> start_node(std::shared_ptr<ZuraNode> node) {
  // Runs on the mesh's runtime, where the node's tasks must be spawned.
  ZuraNode::start_arc(node);
  co_return base::Result<void, bus::AdapterError>{};
}

rt::Task<base::Result<std::vector<bus::StoredEvent>, bus::AdapterError>> read_shard(std::shared_ptr<ZuraNode> node,
                                                                                    uint16_t shard, uint64_t limit) {
  std::vector<bus::StoredEvent> out;
  auto r = co_await node->poll_shard(shard, std::nullopt, static_cast<size_t>(limit));
  if (r) out = std::move(r->events);
  co_return out;
}

std::unique_ptr<PyZavZura> make_zav_zura(const std::array<py::handle, kZavZuraArgs>& args) {
  ZavZuraSetup setup = zura_setup_from_args(args);
  const bool permissive = !args[13].is_none() && args[13].ptr() == Py_True;

  std::shared_ptr<GuardedRuntime> runtime;
  try {
    runtime = std::make_shared<GuardedRuntime>(rt::Runtime::create(mesh_runtime_options("zav-zura")));
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("runtime: ") + e.what());
  }
  // Whatever ends construction early lets go of the runtime without the lock.
  struct ReleaseOnFailure {
    std::shared_ptr<GuardedRuntime>& runtime;
    bool armed = true;
    ~ReleaseOnFailure() {
      if (armed) release_unlocked(runtime);
    }
  } release{runtime};

  std::optional<zura::EntityKeypair> keypair;
  if (setup.identity_seed) {
    std::string_view bytes = to_bytes(*setup.identity_seed, "identity_seed");
    auto seed = zura::identity_seed_from_keyword(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!seed) throw py::value_error(seed.error().message);
    keypair.emplace(zura::EntityKeypair::from_bytes(seed->span()));
    setup.config.identity_configured = true;
  } else {
    keypair.emplace(zura::EntityKeypair::generate());
  }

  auto node = wait_locked(runtime->get(), ZuraNode::create(std::move(setup.config), std::move(*keypair)));
  if (!node) throw std::runtime_error("ZuraNode: " + node.error().to_string());

  auto registry = std::make_shared<zura::ChannelConfigRegistry>();
  if (!permissive) (*node)->channels->channel_configs.store(registry);
  (*node)->channels->token_cache.store(std::make_shared<zura::TokenCache>());

  release.armed = false;
  return std::make_unique<PyZavZura>(std::move(*node), std::move(runtime), std::move(setup.subnet_exports),
                                     std::move(registry));
}

// The shared borrow and the node, for methods that check nothing first.
struct Borrowed {
  BorrowFlag::Guard guard;
  const std::shared_ptr<ZuraNode>& node;
};
Borrowed borrow_node(const PyZavZura& self) {
  auto guard = self.borrow();
  return Borrowed{std::move(guard), self.node()};
}

void shutdown_mesh(PyZavZura& self) {
  auto guard = self.borrow_exclusive();
  std::shared_ptr<ZuraNode> node = self.take_node();
  if (!node) return;
  std::optional<bus::AdapterResult> r;
  {
    py::gil_scoped_release unlocked;
    auto waited = rt::block_on(self.runtime(), node->shutdown());
    r = waited ? std::move(*waited) : bus::AdapterResult(base::fail(bus::detail::blocking_error(waited.error())));
    node.reset();
  }
  if (!*r) throw std::runtime_error("shutdown: " + r->error().to_string());
}

constexpr const char* kZavZuraDoc =
    "ZavZura(bind_addr, psk, heartbeat_interval_ms=None, session_timeout_ms=None, num_shards=None, "
    "identity_seed=None, capability_gc_interval_ms=None, require_signed_capabilities=None, subnet=None, "
    "subnet_policy=None, reflex_override=None, try_port_mapping=None, auto_direct_upgrade=None, "
    "permissive_channels=None, subnet_authorities=None, subnet_attachment=None, subnet_control_channel=None, "
    "subnet_exports=None)\n"
    "--\n"
    "\n"
    "A multi-peer mesh node for Python.\n"
    "\n"
    "Manages encrypted connections to multiple peers over a single UDP socket,\n"
    "with automatic failure detection and rerouting. `AsyncZavZura` is the\n"
    "awaitable equivalent over the same `ZuraNode`.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    from zav import ZavZura\n"
    "\n"
    "    with ZavZura(\"127.0.0.1:0\", psk_hex) as mesh:\n"
    "        mesh.connect(peer_addr, peer_public_key, peer_node_id)\n"
    "        mesh.start()\n"
    "        mesh.push_to(peer_addr, '{\"type\": \"hello\"}')\n"
    "        events = mesh.poll(100)\n"
    "    ```";

constexpr const char* kStartDoc =
    "start($self)\n--\n\n"
    "Start the receive loop and heartbeats.\n\n"
    "Uses `start_arc`, so the node's own lifecycle loops run too: the\n"
    "periodic capability re-announce (re-classifying when the reflex address\n"
    "changes) and, when `auto_direct_upgrade` is set, the background upgrade\n"
    "of relayed peers to direct paths. Accept every expected peer before\n"
    "calling it; calling it again does nothing more.";

constexpr const char* kShutdownDoc =
    "shutdown($self)\n--\n\n"
    "Shutdown the mesh node. Idempotent \xe2\x80\x94 a second call is a no-op.\n\n"
    "Other Python threads keep running while the node winds down.";

}  // namespace

base::SocketAddr parse_address(std::string_view text) {
  auto addr = base::SocketAddr::parse(text);
  if (!addr) throw py::value_error("invalid address: invalid socket address syntax");
  return *addr;
}

PeerHandshake connect_args(py::handle peer_addr, py::handle peer_public_key, py::handle peer_node_id) {
  std::string_view addr_text = to_str(peer_addr, "peer_addr");
  std::string_view key_text = to_str(peer_public_key, "peer_public_key");
  uint64_t node_id = to_u64(peer_node_id, "peer_node_id");
  base::SocketAddr addr = parse_address(addr_text);
  auto key = base::hex::decode(key_text);
  if (!key) throw py::value_error("invalid hex: " + key.error().to_string());
  if (key->size() != 32) throw py::value_error("public key must be 32 bytes");
  PeerHandshake out{addr, {}, node_id};
  std::copy(key->begin(), key->end(), out.public_key.begin());
  return out;
}

std::shared_ptr<const bus::Batch> one_event_batch(std::string_view text) {
  auto batch = std::make_shared<bus::Batch>();
  batch->events.push_back(bus::InternalEvent{base::Bytes::copy_from(text), 0, 0});
  batch->producer_nonce = bus::batch_process_nonce();
  return batch;
}

// The node's shard read never fails, so a sweep never loses what it took.
rt::Task<base::Result<std::vector<bus::StoredEvent>, bus::AdapterError>> poll_sweep(std::shared_ptr<ZuraNode> node,
                                                                                    uint16_t turn, uint64_t limit) {
  const uint32_t shards = node->config.num_shards == 0 ? 1 : node->config.num_shards;
  const uint32_t start = turn % shards;
  std::vector<bus::StoredEvent> out;
  for (uint32_t i = 0; i < shards; ++i) {
    if (out.size() >= limit) break;
    auto shard = static_cast<uint16_t>((start + i) % shards);
    auto r = co_await node->poll_shard(shard, std::nullopt, static_cast<size_t>(limit - out.size()));
    if (!r) continue;
    for (auto& e : r->events) out.push_back(std::move(e));
  }
  co_return out;
}

py::list to_event_list(const std::vector<bus::StoredEvent>& events) {
  py::list out(events.size());
  for (size_t i = 0; i < events.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::cast(PyStoredEvent::from_core(events[i])).release().ptr());
  return out;
}

PyZavZura::PyZavZura(std::shared_ptr<ZuraNode> node, std::shared_ptr<GuardedRuntime> runtime,
                     std::shared_ptr<const zura::NamedSubnetExports> subnet_exports,
                     std::shared_ptr<zura::ChannelConfigRegistry> channel_configs)
    : node_(std::move(node)),
      runtime_(std::move(runtime)),
      subnet_exports_(std::move(subnet_exports)),
      channel_configs_(std::move(channel_configs)),
      poll_rotation_(std::make_shared<std::atomic<uint16_t>>(0)) {}

PyZavZura::~PyZavZura() {
  release_unlocked(node_);
  release_unlocked(runtime_);
  subnet_exports_.reset();
  channel_configs_.reset();
  poll_rotation_.reset();
}

const std::shared_ptr<ZuraNode>& PyZavZura::node() const {
  if (!node_) throw std::runtime_error(kZuraShutDown);
  return node_;
}

const std::shared_ptr<rt::Runtime>& PyZavZura::runtime() const {
  if (!runtime_ || !runtime_->get()) {
    std::fputs("runtime taken only by Drop\n", stderr);
    std::abort();
  }
  return runtime_->get();
}

void add_zav_zura_class(Registrar& r) {
  r.add_class<PyZavZura>("ZavZura", [](auto& c) {
    c.attr("__doc__") = kZavZuraDoc;
    c.def(py::init([](py::handle bind_addr, py::handle psk, py::handle heartbeat_interval_ms,
                      py::handle session_timeout_ms, py::handle num_shards, py::handle identity_seed,
                      py::handle capability_gc_interval_ms, py::handle require_signed_capabilities,
                      py::handle subnet, py::handle subnet_policy, py::handle reflex_override,
                      py::handle try_port_mapping, py::handle auto_direct_upgrade, py::handle permissive_channels,
                      py::handle subnet_authorities, py::handle subnet_attachment, py::handle subnet_control_channel,
                      py::handle subnet_exports) {
            return make_zav_zura({bind_addr, psk, heartbeat_interval_ms, session_timeout_ms, num_shards,
                                  identity_seed, capability_gc_interval_ms, require_signed_capabilities, subnet,
                                  subnet_policy, reflex_override, try_port_mapping, auto_direct_upgrade,
                                  permissive_channels, subnet_authorities, subnet_attachment, subnet_control_channel,
                                  subnet_exports});
          }),
          py::arg("bind_addr"), py::arg("psk"), py::arg("heartbeat_interval_ms") = py::none(),
          py::arg("session_timeout_ms") = py::none(), py::arg("num_shards") = py::none(),
          py::arg("identity_seed") = py::none(), py::arg("capability_gc_interval_ms") = py::none(),
          py::arg("require_signed_capabilities") = py::none(), py::arg("subnet") = py::none(),
          py::arg("subnet_policy") = py::none(), py::arg("reflex_override") = py::none(),
          py::arg("try_port_mapping") = py::none(), py::arg("auto_direct_upgrade") = py::none(),
          py::arg("permissive_channels") = py::none(), py::arg("subnet_authorities") = py::none(),
          py::arg("subnet_attachment") = py::none(), py::arg("subnet_control_channel") = py::none(),
          py::arg("subnet_exports") = py::none());

    // ---- lifecycle ----
    c.def(
        "start",
        [](const PyZavZura& self) {
          auto b = borrow_node(self);
          auto r = wait_locked(self.runtime(), start_node(b.node));
          if (!r) throw std::runtime_error("start: " + r.error().to_string());
        },
        kStartDoc);
    c.def("shutdown", [](PyZavZura& self) { shutdown_mesh(self); }, kShutdownDoc);
    c.def(
        "__enter__",
        [](py::object self) {
          auto guard = self.cast<const PyZavZura&>().borrow();
          return self;
        },
        "__enter__($self)\n--\n\n");
    c.def(
        "__exit__",
        [](PyZavZura& self, py::handle, py::handle, py::handle) {
          shutdown_mesh(self);
          return false;
        },
        py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
        "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
        "Shut the node down; an exception raised in the block propagates.");
    c.def(
        "__repr__",
        [](const PyZavZura& self) {
          auto guard = self.borrow();
          if (!self.has_node()) return std::string("ZavZura(shutdown)");
          const auto& node = self.node();
          return fmt::format("ZavZura(addr={}, peers={}, nodes={})", node->socket->local_addr().to_string(),
                             node->sessions->peers.size(), node->routing->proximity->node_count());
        },
        "__repr__($self)\n--\n\n");

    // ---- identity ----
    c.def_property_readonly(
        "node_id", [](const PyZavZura& self) { return borrow_node(self).node->node_id; }, "Get this node's ID.");
    c.def_property_readonly(
        "entity_id",
        [](const PyZavZura& self) {
          const auto& id = borrow_node(self).node->keypair->entity_id().bytes();
          return py::bytes(reinterpret_cast<const char*>(id.data()), id.size());
        },
        "This node's 32-byte Ed25519 entity id.\n\n"
        "For a mesh built with `identity_seed` it matches the entity id the\n"
        "identity bindings derive from the same seed.");
    c.def_property_readonly(
        "public_key",
        [](const PyZavZura& self) { return base::hex::encode(borrow_node(self).node->noise_static.public_key); },
        "Get this node's Noise public key (hex-encoded).");
    c.def_property_readonly(
        "local_addr",
        [](const PyZavZura& self) { return borrow_node(self).node->socket->local_addr().to_string(); },
        "The address the node's UDP socket is bound to.\n\n"
        "After a bind to port 0 it shows the port the system assigned, so a\n"
        "peer can be told where to connect.");

    // ---- peering ----
    c.def(
        "connect",
        [](const PyZavZura& self, py::handle peer_addr, py::handle peer_public_key, py::handle peer_node_id) {
          auto guard = self.borrow();
          PeerHandshake peer = connect_args(peer_addr, peer_public_key, peer_node_id);
          std::shared_ptr<ZuraNode> node = self.node();
          std::shared_ptr<rt::Runtime> runtime = self.runtime();
          auto r = wait_unlocked(runtime, node->connect(peer.addr, peer.public_key, peer.node_id), node);
          if (!r) throw std::runtime_error("connect: " + r.error().to_string());
        },
        py::arg("peer_addr"), py::arg("peer_public_key"), py::arg("peer_node_id"),
        "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\n"
        "Connect to a peer as the handshake's initiator.\n\n"
        "Args:\n"
        "    peer_addr: The peer's socket address, e.g. \"127.0.0.1:9000\" or \"[::1]:9000\"\n"
        "    peer_public_key: The peer's Noise public key, 64 hex digits (its `public_key`)\n"
        "    peer_node_id: The peer's node id (its `node_id`)\n\n"
        "Other Python threads keep running during the handshake.");
    c.def(
        "accept",
        [](const PyZavZura& self, py::handle peer_node_id) {
          auto guard = self.borrow();
          uint64_t node_id = to_u64(peer_node_id, "peer_node_id");
          std::shared_ptr<ZuraNode> node = self.node();
          std::shared_ptr<rt::Runtime> runtime = self.runtime();
          auto r = wait_unlocked(runtime, node->accept(node_id), node);
          if (!r) throw std::runtime_error("accept: " + r.error().to_string());
          return r->first.to_string();
        },
        py::arg("peer_node_id"),
        "accept($self, peer_node_id)\n--\n\n"
        "Accept one incoming handshake and install it as `peer_node_id`.\n\n"
        "Only before `start()`. Returns the address the initiator's handshake\n"
        "came from. Other Python threads keep running while it waits.");
    c.def(
        "add_route",
        [](const PyZavZura& self, py::handle dest_node_id, py::handle next_hop_addr) {
          auto guard = self.borrow();
          uint64_t dest = to_u64(dest_node_id, "dest_node_id");
          std::string_view hop_text = to_str(next_hop_addr, "next_hop_addr");
          const auto& node = self.node();
          base::SocketAddr hop = parse_address(hop_text);
          (void)node->routing->router->routing_table()->add_route(dest, hop);
        },
        py::arg("dest_node_id"), py::arg("next_hop_addr"),
        "add_route($self, dest_node_id, next_hop_addr)\n--\n\n"
        "Route packets for `dest_node_id` through the peer at `next_hop_addr`,\n"
        "replacing any route it had.");
    c.def(
        "peer_count", [](const PyZavZura& self) { return borrow_node(self).node->sessions->peers.size(); },
        "peer_count($self)\n--\n\nGet the number of connected peers.");
    c.def(
        "discovered_nodes",
        [](const PyZavZura& self) { return discovered_node_count(*borrow_node(self).node); },
        "discovered_nodes($self)\n--\n\nGet the number of nodes discovered through pingwaves.");

    // ---- inbound events ----
    c.def(
        "push_to",
        [](const PyZavZura& self, py::handle peer_addr, py::handle json) {
          auto guard = self.borrow();
          std::string_view addr_text = to_str(peer_addr, "peer_addr");
          std::string_view text = to_str(json, "json");
          std::shared_ptr<ZuraNode> node = self.node();
          base::SocketAddr addr = parse_address(addr_text);
          auto r = wait_locked(self.runtime(), node->send_to_peer(addr, one_event_batch(text)));
          if (!r) throw std::runtime_error("send: " + r.error().to_string());
          return true;
        },
        py::arg("peer_addr"), py::arg("json"),
        "push_to($self, peer_addr, json)\n--\n\n"
        "Send one raw JSON event to a connected peer.\n\n"
        "The text is sent as it stands, unparsed; the peer queues it on its\n"
        "inbound shard 0. Returns True.");
    c.def(
        "poll",
        [](const PyZavZura& self, py::handle limit_arg) {
          auto guard = self.borrow();
          uint64_t limit = to_u64(limit_arg, "limit");
          std::shared_ptr<ZuraNode> node = self.node();
          auto r = wait_locked(self.runtime(), poll_sweep(node, self.next_poll_turn(), limit));
          if (!r) throw std::runtime_error("poll: " + r.error().to_string());
          return to_event_list(*r);
        },
        py::arg("limit"),
        "poll($self, limit)\n--\n\n"
        "Take up to `limit` received events from all inbound shards.\n\n"
        "Each call starts one shard further on, so no shard is starved; the\n"
        "events of one shard keep their order. Never waits for events.\n\n"
        "Returns:\n    A list of StoredEvent");
    c.def(
        "poll_shard",
        [](const PyZavZura& self, py::handle shard_arg, py::handle limit_arg) {
          auto guard = self.borrow();
          auto shard = to_int<uint16_t>(shard_arg, "shard_id");
          uint64_t limit = to_u64(limit_arg, "limit");
          std::shared_ptr<ZuraNode> node = self.node();
          auto r = wait_locked(self.runtime(), read_shard(node, shard, limit));
          if (!r) throw std::runtime_error("poll: " + r.error().to_string());
          return to_event_list(*r);
        },
        py::arg("shard_id"), py::arg("limit"),
        "poll_shard($self, shard_id, limit)\n--\n\n"
        "Take up to `limit` received events from one inbound shard.\n\n"
        "A shard id the node has no queue for yields an empty list.\n\n"
        "Returns:\n    A list of StoredEvent");
    c.def(
        "num_shards", [](const PyZavZura& self) { return borrow_node(self).node->config.num_shards; },
        "num_shards($self)\n--\n\nGet the number of inbound event shards.");
    c.def(
        "shard_for_stream",
        [](const PyZavZura& self, py::handle stream_arg) {
          auto guard = self.borrow();
          uint64_t stream = to_u64(stream_arg, "stream_id");
          uint16_t n = self.node()->config.num_shards;
          return n == 0 ? uint64_t{0} : stream % n;
        },
        py::arg("stream_id"),
        "shard_for_stream($self, stream_id)\n--\n\n"
        "Get the inbound shard that the events of `stream_id` land on.");

    add_nat_methods(c);
    add_stream_methods(c);
    add_tool_methods(c);
    add_channel_methods(c);
    add_discovery_methods(c);
    add_aggregation_methods(c);
    add_placement_methods(c);
    add_island_methods(c);
  });
}

}  // namespace zav::python
