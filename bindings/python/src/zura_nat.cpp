// NAT traversal of the blocking mesh class.
//
// The probe, the re-classification and the two rendezvous connects wait on
// the network: they let the interpreter lock go and keep their borrow of the
// mesh. The rest reads or sets a few atomics of the node and keeps the lock.
#include "zura_nat.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/hex.h"
#include "base/socket_addr.h"
#include "bus/blocking.h"
#include "convert.h"
#include "rt/runtime.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"
#include "zura/transport/traversal_error.h"
#include "zura/transport/traversal_stats.h"
#include "zura_streams.h"

namespace zav::python {

using zura::TraversalError;
using zura::TraversalErrorKind;

std::runtime_error traversal_py_err(const TraversalError& error) {
  std::string text = "traversal: ";
  switch (error.kind) {
    case TraversalErrorKind::ReflexTimeout: text += "reflex-timeout"; break;
    case TraversalErrorKind::PeerNotReachable: text += "peer-not-reachable"; break;
    case TraversalErrorKind::Transport: text += "transport: " + error.text; break;
    case TraversalErrorKind::RendezvousNoRelay: text += "rendezvous-no-relay"; break;
    case TraversalErrorKind::RendezvousRejected: text += "rendezvous-rejected: " + error.text; break;
    case TraversalErrorKind::PunchFailed: text += "punch-failed"; break;
    case TraversalErrorKind::PortMapUnavailable: text += "port-map-unavailable"; break;
    case TraversalErrorKind::Unsupported: text += "unsupported"; break;
  }
  return std::runtime_error(text);
}

namespace {

std::array<uint8_t, 32> parse_public_key(std::string_view text) {
  auto key = base::hex::decode(text);
  if (!key) throw py::value_error("invalid hex: " + key.error().to_string());
  if (key->size() != 32) throw py::value_error("public key must be 32 bytes");
  std::array<uint8_t, 32> out{};
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

// A wait the runtime refused or lost counts as a transport failure.
template <class T>
T unwrap(base::Result<base::Result<T, TraversalError>, rt::BlockOnError> r) {
  if (!r) throw traversal_py_err(TraversalError::transport(bus::detail::blocking_error(r.error()).to_string()));
  if (!*r) throw traversal_py_err(r->error());
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

rt::Task<base::Result<void, TraversalError>> reclassify(std::shared_ptr<zura::ZuraNode> node) {
  co_await node->reclassify_nat();
  co_return base::Result<void, TraversalError>{};
}

void connect_direct_call(const PyZavZura& self, py::handle peer_node_id, py::handle peer_public_key,
                         const py::handle* coordinator) {
  auto guard = self.borrow();
  uint64_t peer = to_u64(peer_node_id, "peer_node_id");
  std::string_view key_text = to_str(peer_public_key, "peer_public_key");
  uint64_t via = coordinator != nullptr ? to_u64(*coordinator, "coordinator") : 0;
  std::array<uint8_t, 32> key = parse_public_key(key_text);
  std::shared_ptr<zura::ZuraNode> node = self.node();
  std::shared_ptr<rt::Runtime> runtime = self.runtime();
  auto task = coordinator != nullptr ? node->connect_direct(peer, key, via) : node->connect_direct_auto(peer, key);
  (void)unwrap(run_unlocked(runtime, std::move(task)));
}

py::dict stats_to_pydict(const zura::TraversalStatsSnapshot& s) {
  py::dict d;
  d["punches_attempted"] = s.punches_attempted;
  d["punches_succeeded"] = s.punches_succeeded;
  d["punches_failed"] = s.punches_failed;
  d["relay_fallbacks"] = s.relay_fallbacks;
  d["punch_timeouts"] = s.punch_timeouts;
  d["punch_rejections"] = s.punch_rejections;
  d["rendezvous_no_relay"] = s.rendezvous_no_relay;
  d["upgrades_attempted"] = s.upgrades_attempted;
  d["upgrades_succeeded"] = s.upgrades_succeeded;
  d["upgrades_deferred_busy"] = s.upgrades_deferred_busy;
  d["port_mapping_active"] = s.port_mapping_active;
  d["port_mapping_external"] =
      s.port_mapping_external ? py::object(py::str(s.port_mapping_external->to_string())) : py::object(py::none());
  d["port_mapping_renewals"] = s.port_mapping_renewals;
  return d;
}

py::str nat_text(zura::NatClass c) {
  std::string_view t = zura::nat_class_text(c);
  return py::str(t.data(), t.size());
}

constexpr const char* kProbeReflexDoc =
    "probe_reflex($self, peer_node_id)\n--\n\n"
    "Ask a connected peer at which address it sees this node.\n\n"
    "Sends one reflex probe and returns the address the peer saw on it, as\n"
    "socket-address text. Raises RuntimeError \"traversal: reflex-timeout\"\n"
    "without an answer in time, \"traversal: peer-not-reachable\" for a peer\n"
    "without a known address. Other Python threads keep running meanwhile.";

constexpr const char* kConnectDirectDoc =
    "connect_direct($self, peer_node_id, peer_public_key, coordinator)\n--\n\n"
    "Open a session with a peer on the best path the two NAT classes allow.\n\n"
    "A plain handshake to the peer's public address, or a hole punch that\n"
    "`coordinator` (a peer both nodes reach) introduces; a failed punch falls\n"
    "back to the routed handshake, so on success a session exists either\n"
    "way and `traversal_stats()` tells which path was taken.\n\n"
    "Args:\n"
    "    peer_node_id: The peer's node id\n"
    "    peer_public_key: The peer's Noise public key, 64 hex digits\n"
    "    coordinator: The node id of the peer that introduces the punch\n\n"
    "Raises RuntimeError \"traversal: \" and the failure's kind. Other Python\n"
    "threads keep running meanwhile.";

constexpr const char* kConnectDirectAutoDoc =
    "connect_direct_auto($self, peer_node_id, peer_public_key)\n--\n\n"
    "`connect_direct` with the coordinator chosen by the node.\n\n"
    "When the pair needs a punch, the coordinator is the relay now forwarding\n"
    "to the peer, else a relay-capable peer, else any directly connected\n"
    "peer; without one it raises RuntimeError \"traversal: rendezvous-no-relay\"\n"
    "and the peer stays reachable through the routed path.";

}  // namespace

void add_nat_methods(py::class_<PyZavZura>& c) {
  c.def(
      "nat_type",
      [](const PyZavZura& self) {
        auto guard = self.borrow();
        return nat_text(self.node()->nat_class());
      },
      "nat_type($self)\n--\n\n"
      "This node's NAT class: \"unknown\", \"open\", \"cone\" or \"symmetric\".\n\n"
      "\"unknown\" until a classification (or a reflex override) settles it.");
  c.def(
      "reflex_addr",
      [](const PyZavZura& self) -> py::object {
        auto guard = self.borrow();
        auto addr = self.node()->reflex_addr();
        if (!addr) return py::none();
        return py::str(addr->to_string());
      },
      "reflex_addr($self)\n--\n\n"
      "This node's public address as a peer observed it (or as the reflex\n"
      "override pins it), or None.");
  c.def(
      "peer_nat_type",
      [](const PyZavZura& self, py::handle peer_node_id) {
        auto guard = self.borrow();
        uint64_t peer = to_u64(peer_node_id, "peer_node_id");
        return nat_text(self.node()->peer_nat_class(peer));
      },
      py::arg("peer_node_id"),
      "peer_nat_type($self, peer_node_id)\n--\n\n"
      "The NAT class a node advertised in its capability announcement;\n"
      "\"unknown\" when it announced none.");
  c.def(
      "probe_reflex",
      [](const PyZavZura& self, py::handle peer_node_id) {
        auto guard = self.borrow();
        uint64_t peer = to_u64(peer_node_id, "peer_node_id");
        std::shared_ptr<zura::ZuraNode> node = self.node();
        std::shared_ptr<rt::Runtime> runtime = self.runtime();
        return unwrap(run_unlocked(runtime, node->probe_reflex(peer))).to_string();
      },
      py::arg("peer_node_id"), kProbeReflexDoc);
  c.def(
      "reclassify_nat",
      [](const PyZavZura& self) {
        auto guard = self.borrow();
        std::shared_ptr<zura::ZuraNode> node = self.node();
        std::shared_ptr<rt::Runtime> runtime = self.runtime();
        unwrap(run_unlocked(runtime, reclassify(node)));
      },
      "reclassify_nat($self)\n--\n\n"
      "Re-derive the NAT class from concurrent reflex probes through the\n"
      "connected peers. Does nothing with fewer than two peers or while a\n"
      "reflex override is in force; never fails. Other Python threads keep\n"
      "running meanwhile.");
  c.def(
      "traversal_stats",
      [](const PyZavZura& self) {
        auto guard = self.borrow();
        return stats_to_pydict(self.node()->traversal->traversal_stats->snapshot());
      },
      "traversal_stats($self)\n--\n\n"
      "The node's NAT traversal counters as a dict, from one snapshot.\n\n"
      "Keys, in this order: punches_attempted, punches_succeeded,\n"
      "punches_failed (attempted less succeeded, never below 0),\n"
      "relay_fallbacks, punch_timeouts, punch_rejections, rendezvous_no_relay,\n"
      "upgrades_attempted, upgrades_succeeded, upgrades_deferred_busy (ints),\n"
      "port_mapping_active (bool), port_mapping_external (address text or\n"
      "None) and port_mapping_renewals (int).");
  c.def(
      "connect_direct",
      [](const PyZavZura& self, py::handle peer_node_id, py::handle peer_public_key, py::handle coordinator) {
        connect_direct_call(self, peer_node_id, peer_public_key, &coordinator);
      },
      py::arg("peer_node_id"), py::arg("peer_public_key"), py::arg("coordinator"), kConnectDirectDoc);
  c.def(
      "connect_direct_auto",
      [](const PyZavZura& self, py::handle peer_node_id, py::handle peer_public_key) {
        connect_direct_call(self, peer_node_id, peer_public_key, nullptr);
      },
      py::arg("peer_node_id"), py::arg("peer_public_key"), kConnectDirectAutoDoc);
  c.def(
      "set_reflex_override",
      [](const PyZavZura& self, py::handle external) {
        auto guard = self.borrow();
        std::string_view text = to_str(external, "external");
        const auto& node = self.node();
        auto addr = base::SocketAddr::parse(text);
        if (!addr) throw py::value_error("invalid reflex override: invalid socket address syntax");
        node->set_reflex_override(*addr);
      },
      py::arg("external"),
      "set_reflex_override($self, external)\n--\n\n"
      "Pin this node's public address, e.g. \"203.0.113.5:40123\".\n\n"
      "From then on the node reports NAT class \"open\" and this reflex\n"
      "address, and the background classifier leaves both alone, until\n"
      "`clear_reflex_override()`. The run-time form of the constructor's\n"
      "`reflex_override`.");
  c.def(
      "clear_reflex_override",
      [](const PyZavZura& self) {
        auto guard = self.borrow();
        self.node()->clear_reflex_override();
      },
      "clear_reflex_override($self)\n--\n\n"
      "Remove the reflex override: the reflex address is gone at once, the\n"
      "class returns to \"unknown\" and the classifier resumes. Does nothing\n"
      "without an override.");
}

void add_nat_testing(py::module_& testing) {
  // Raises what a failed traversal of each kind raises (kinds in the order
  // of TraversalErrorKind).
  testing.def("raise_traversal_error", [](py::handle kind, py::handle detail) {
    auto k = to_int<uint8_t>(kind, "kind");
    if (k > static_cast<uint8_t>(TraversalErrorKind::Unsupported)) throw py::value_error("no such traversal error kind");
    throw traversal_py_err(TraversalError{static_cast<TraversalErrorKind>(k), std::string(to_str(detail, "detail"))});
  });
}

}  // namespace zav::python
