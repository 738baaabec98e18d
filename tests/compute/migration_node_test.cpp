// A daemon moves between three real nodes on 127.0.0.1/.2/.3 while a
// producer keeps delivering to it, its identity sealed to the target's
// static key; and again with the source's link through a lossy proxy.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "compute/daemon_host.h"
#include "migration_mesh.h"
#include "zura/node/lossy_proxy.h"
#include "zura/node/node_fixture.h"
#include "zura/node/test_util.h"

namespace zav::compute {
namespace {

using zura::ZuraNode;
using zura::testing::LossyProxy;
using zura::testing::ProxyAction;
using zura::testing::ProxyDir;
using zura::testing::eventually;

rt::Task<bus::AdapterResult> send_task(std::shared_ptr<ZuraNode> node, uint64_t to, base::Bytes bytes) {
  co_return co_await node->send_subprotocol_to_node(to, kMigrationSubprotocol, std::move(bytes));
}

class MigrationNodes : public zura::testing::NodeTest {
 protected:
  static zura::ZuraNodeConfig config_on(uint8_t last) {
    auto c = zura::testing::config_at(last);
    c.handshake_timeout = base::Duration::from_secs(5);
    return c;
  }
  std::shared_ptr<ZuraNode> node(uint8_t last) {
    auto n = build(config_on(last));
    if (n) nodes_.push_back(n);
    return n;
  }
  void link(const std::shared_ptr<ZuraNode>& a, const std::shared_ptr<ZuraNode>& b,
            std::optional<base::SocketAddr> via = std::nullopt) {
    auto accepting = rt::spawn(rt_, b->accept(a->node_id));
    ASSERT_TRUE(eventually([&] { return b->lifecycle->pending_accepts.load() == 1; }));
    auto c = zav::testing::run_within(rt_, base::Duration::from_secs(30),
                                      a->connect(via.value_or(b->socket->local_addr()), b->noise_static.public_key,
                                                 b->node_id));
    ASSERT_TRUE(c) << c.error().to_string();
    auto r = zav::testing::run_within(rt_, base::Duration::from_secs(30), zura::testing::join(&accepting));
    ASSERT_TRUE(r && *r);
  }
  void send(const std::shared_ptr<ZuraNode>& from, uint64_t to, const std::vector<MigrationMessage>& msgs) {
    for (const auto& m : msgs) {
      auto r = run(send_task(from, to, base::Bytes(wire::encode(m).value())));
      EXPECT_TRUE(r) << r.error().to_string();
    }
  }
  void TearDown() override {
    for (auto& n : nodes_) n->slots->migration_handler.store(nullptr);
    for (auto& n : nodes_) shutdown(n);
  }
  std::vector<std::shared_ptr<ZuraNode>> nodes_;
};

// Keeps delivering to the daemon from its own thread: to the source while
// it has the daemon, to the target once the source refuses.
struct Producer {
  Producer(std::shared_ptr<DaemonRegistry> s, std::shared_ptr<DaemonRegistry> t, uint64_t o)
      : source(std::move(s)), target(std::move(t)), origin(o) {}
  std::shared_ptr<DaemonRegistry> source, target;
  uint64_t origin;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> count{0};
  std::mutex mu;
  std::vector<std::string> applied, refused;
  std::thread thread;

  void begin() {
    thread = std::thread([this] {
      for (uint64_t i = 1; i <= 2'000'000 && !stop.load(); ++i) {
        const std::string payload = fmt::format("e{}", i);
        const CausalEvent ev{CausalLink{0xAB, 0, i, 0}, base::Bytes::copy_from(payload), 0};
        auto r = source->deliver(origin, ev);
        if (!r) r = target->deliver(origin, ev);
        std::lock_guard lk(mu);
        (r ? applied : refused).push_back(payload);
        count.store(i);
        // A steady trickle rather than a flood: the state is a growing text.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  void end() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
  ~Producer() { end(); }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

struct Case {
  const char* what;
  bool lossy;
};

TEST_F(MigrationNodes, DaemonMovesUnderLoadWithItsSealedIdentity) {
  for (const Case& c : {Case{"direct", false}, Case{"lossy", true}}) {
    SCOPED_TRACE(c.what);
    auto o = node(1), s = node(2), t = node(3);
    ASSERT_TRUE(o && s && t);
    std::optional<LossyProxy> proxy;
    if (c.lossy) {
      // Source to orchestrator, where the snapshot's chunks travel.
      proxy.emplace(s->socket->local_addr(), o->socket->local_addr(), [](ProxyDir, uint64_t i) {
        if (i < 8) return ProxyAction::Deliver;  // the handshake
        switch (i % 29) {
          case 7: return ProxyAction::Duplicate;
          case 17: return ProxyAction::Hold;
          case 23: return ProxyAction::Drop;
          default: return ProxyAction::Deliver;
        }
      });
    }
    link(s, o, proxy ? std::optional(proxy->a_side()) : std::nullopt);
    link(o, t);
    link(s, t);  // the source seals the identity to the static key it knows for the target
    for (auto& n : {o, s, t}) start(n);

    auto policy = testing::allow({o->node_id, t->node_id});
    testing::ComputeNode co(o->node_id, policy, MigrationIdentity::from_node(o->migration_identity_context()));
    testing::ComputeNode cs(s->node_id, policy, MigrationIdentity::from_node(s->migration_identity_context()));
    testing::ComputeNode ct(t->node_id, policy, MigrationIdentity::from_node(t->migration_identity_context()));
    std::mutex reason_mu;
    std::string failure;
    co.callbacks.on_failure = [&](uint64_t, const MigrationFailureReason& r) {
      std::lock_guard lk(reason_mu);
      failure = r.to_string();
    };
    co.install(policy, MigrationIdentity::from_node(o->migration_identity_context()));
    o->slots->migration_handler.store(co.handler);
    s->slots->migration_handler.store(cs.handler);
    t->slots->migration_handler.store(ct.handler);

    auto keypair = zura::EntityKeypair::generate();
    const uint64_t origin = keypair.origin_hash();
    ASSERT_TRUE(cs.registry->register_daemon(DaemonHost::create(std::make_unique<testing::RecordingDaemon>(), keypair)));
    // Some bulk so the snapshot spans many chunks.
    ASSERT_TRUE(cs.registry->deliver(origin, CausalEvent{{1, 0, 1, 0}, base::Bytes(std::string(200'000, 'b')), 0}));
    ct.provision(keypair, std::nullopt, /*with_keypair=*/false);  // the identity must travel sealed

    Producer producer(cs.registry, ct.registry, origin);
    producer.begin();
    ASSERT_TRUE(eventually([&] { return producer.count.load() > 50; }));
    send(o, s->node_id, co.orchestrator->start_migration(origin, s->node_id, t->node_id).value());
    const bool done = eventually([&] { return !co.orchestrator->status(origin) && ct.target->completed(origin); },
                                 std::chrono::seconds(c.lossy ? 15 : 60));
    if (!done) {
      // A lost message stalls the move: abort it, and the daemon must stay
      // whole on the source.
      ASSERT_TRUE(c.lossy) << "stalled without loss: phase "
                           << (co.orchestrator->status(origin) ? int(*co.orchestrator->status(origin)) : -1)
                           << " source state " << cs.source->has_state(origin) << " target state "
                           << (ct.target->state(origin) != nullptr) << " reassembly " << ct.handler->reassembly_bytes()
                           << " on target " << ct.registry->contains(origin) << " failure: " << failure;
      auto failed = co.orchestrator->abort_migration_with_reason(
          origin, MigrationFailureReason{MigrationFailureReason::StateFailed{"stalled"}});
      ASSERT_TRUE(failed);
      send(o, s->node_id, {*failed});
      send(o, t->node_id, {*failed});
      ASSERT_TRUE(eventually([&] { return !cs.source->has_state(origin) && !ct.registry->contains(origin); }));
    }
    const uint64_t at_end = producer.count.load();
    ASSERT_TRUE(eventually([&] { return producer.count.load() > at_end + 50; }));
    producer.end();

    auto& home = done ? ct : cs;
    EXPECT_FALSE((done ? cs : ct).registry->contains(origin));
    auto snap = home.registry->snapshot(origin);
    ASSERT_TRUE(snap && *snap);
    // The bulk event first, then every applied event once, in order.
    const auto state = std::string((*snap)->state.as_string_view());
    ASSERT_GT(state.size(), 200'000u);
    EXPECT_EQ(state.substr(200'001), joined(producer.applied));
    EXPECT_EQ(producer.applied.size() + producer.refused.size(), producer.count.load());
    EXPECT_EQ(ct.handler->reassembly_bytes(), 0u);
    EXPECT_FALSE(ct.factories->get(origin) && done);
    if (proxy) {
      EXPECT_GT(proxy->dropped(), 0u);
    }

    for (auto& n : {o, s, t}) n->slots->migration_handler.store(nullptr);
    for (auto& n : {o, s, t}) shutdown(n);
    nodes_.clear();
  }
}

}  // namespace
}  // namespace zav::compute
