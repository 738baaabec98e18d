// Compute nodes for the migration tests: each with its registry, factory
// registry, roles and handler, and a router that carries their messages in
// order (self-addressed ones fed back, as the node's dispatch does), able
// to drop messages on the way.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "compute/migration_handler.h"
#include "test_daemon.h"

namespace zav::compute::testing {

struct ComputeNode {
  uint64_t id = 0;
  std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>();
  std::shared_ptr<DaemonFactoryRegistry> factories = std::make_shared<DaemonFactoryRegistry>();
  std::shared_ptr<MigrationSourceHandler> source = std::make_shared<MigrationSourceHandler>(registry);
  std::shared_ptr<MigrationTargetHandler> target = std::make_shared<MigrationTargetHandler>(registry, factories);
  std::shared_ptr<MigrationOrchestrator> orchestrator;
  std::shared_ptr<MigrationHandler> handler;
  MigrationCallbacks callbacks;

  ComputeNode(uint64_t node_id, OrchestratorPolicy policy, std::optional<MigrationIdentity> identity = std::nullopt)
      : id(node_id), orchestrator(std::make_shared<MigrationOrchestrator>(registry, node_id, source)) {
    install(std::move(policy), std::move(identity));
  }

  // A new handler over the same roles, as a runtime restarted with another
  // policy would install.
  void install(OrchestratorPolicy policy, std::optional<MigrationIdentity> identity = std::nullopt) {
    MigrationHandler::Parts parts;
    parts.local_node = id;
    parts.policy = std::move(policy);
    parts.orchestrator = orchestrator;
    parts.source = source;
    parts.target = target;
    parts.identity = std::move(identity);
    parts.callbacks = callbacks;
    handler = std::make_shared<MigrationHandler>(std::move(parts));
  }

  // A target that can rebuild the daemon: its factory and its keypair.
  void provision(const zura::EntityKeypair& keypair, std::optional<uint64_t> expected_sender = std::nullopt,
                 bool with_keypair = true) {
    FactoryEntry e;
    e.factory = [] { return std::make_unique<RecordingDaemon>("r", std::vector<std::string>{"out"}); };
    if (with_keypair) e.keypair = keypair;
    e.expected_sender = expected_sender;
    factories->insert(keypair.origin_hash(), std::move(e));
  }
};

inline OrchestratorPolicy allow(std::initializer_list<uint64_t> nodes) {
  return {OrchestratorPolicy::Kind::AllowList, std::make_shared<const absl::flat_hash_set<uint64_t>>(nodes)};
}

struct Router {
  struct Envelope {
    uint64_t from, to;
    base::Bytes bytes;
  };
  std::map<uint64_t, ComputeNode*> nodes;
  std::deque<Envelope> queue;
  // Returns true to drop the message.
  std::function<bool(const Envelope&)> drop;
  // Runs after every delivered message (a producer, for instance).
  std::function<void()> between;
  std::vector<MigrationError> errors;
  size_t delivered = 0;

  void add(ComputeNode& n) { nodes[n.id] = &n; }
  void send_to(uint64_t from, uint64_t to, const std::vector<MigrationMessage>& msgs) {
    for (const auto& m : msgs) queue.push_back({from, to, base::Bytes(wire::encode(m).value())});
  }
  // Delivers until the queue is empty; bounded.
  void run(size_t bound = 200000) {
    while (!queue.empty() && delivered < bound) {
      auto env = std::move(queue.front());
      queue.pop_front();
      if (drop && drop(env)) continue;
      auto it = nodes.find(env.to);
      if (it == nodes.end()) continue;
      ++delivered;
      auto r = it->second->handler->handle(env.bytes.span(), env.from);
      if (!r) {
        errors.push_back(r.error());
      } else {
        for (auto& m : *r) queue.push_back({env.to, m.dest_node, std::move(m.payload)});
      }
      if (between) between();
    }
  }
};

}  // namespace zav::compute::testing
