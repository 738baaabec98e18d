// Real mesh nodes on 127.0.0.x for the benchmarks: one hub (publisher or
// caller) on 127.0.0.1 and far nodes on 127.0.0.2 onwards, each with a
// direct session to the hub, all on one runtime. Every wait is bounded.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto_init.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "zura/channel/channel_config.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/node/channels.h"
#include "zura/node/config.h"
#include "zura/node/lifecycle.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/zav_socket.h"

namespace zav::bench {

using zura::ZuraNode;
using NodePtr = std::shared_ptr<ZuraNode>;

inline constexpr base::Duration kMeshBound = base::Duration::from_secs(10);

// Runs `task` on `rt` for at most kMeshBound; none on refusal or time-out.
template <class T>
std::optional<T> run_bounded(const std::shared_ptr<rt::Runtime>& rt, rt::Task<T> task) {
  auto r = rt::block_on(rt, rt::timeout(kMeshBound, std::move(task)));
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

inline bool wait_until(const auto& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return pred();
}

class Mesh {
 public:
  // A hub and `far_count` far nodes, connected and started; on failure
  // `error` says why and the mesh is empty.
  Mesh(int far_count, std::string& error, unsigned threads = 2) {
    base::crypto_init();
    rt::RuntimeOptions o;
    o.name = "bench-mesh";
    o.threads = threads;
    o.max_blocking_threads = 4;
    rt_ = rt::Runtime::create(o);
    hub_ = build(1);
    if (!hub_) {
      error = "hub node did not build";
      return;
    }
    for (int i = 0; i < far_count; ++i) {
      auto n = build(static_cast<uint8_t>(2 + i));
      if (!n || !link(n, hub_)) {
        error = "far node " + std::to_string(i) + " did not build or connect";
        return;
      }
      far_.push_back(std::move(n));
    }
    run_bounded(rt_, start_task(hub_));
    for (auto& n : far_) run_bounded(rt_, start_task(n));
    ok_ = true;
  }
  ~Mesh() {
    for (auto& n : far_) run_bounded(rt_, shutdown_task(n));
    if (hub_) run_bounded(rt_, shutdown_task(hub_));
    far_.clear();
    hub_.reset();
    rt_->shutdown();
  }
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  const std::shared_ptr<rt::Runtime>& runtime() const { return rt_; }
  const NodePtr& hub() const { return hub_; }
  const std::vector<NodePtr>& far() const { return far_; }

  // What a signed announcement from each side would leave on the other:
  // the peer's entity bound to its node id and origin (connecting does not
  // exchange announcements yet); reply channels are admitted only so.
  void bind_entities() {
    for (auto& n : far_) {
      bind(hub_, n);
      bind(n, hub_);
    }
  }

  // The hub admits subscribers of `name` and the first `count` far nodes
  // subscribe to it through the membership exchange.
  bool subscribe(const zura::ChannelName& name, size_t count) {
    auto reg = std::make_shared<zura::ChannelConfigRegistry>();
    reg->insert(zura::ChannelConfig{zura::ChannelId(name)});
    hub_->channels->channel_configs.store(reg);
    for (size_t i = 0; i < count && i < far_.size(); ++i) {
      auto r = run_bounded(rt_, subscribe_task(far_[i], hub_->node_id, name));
      if (!r || !*r) return false;
    }
    return true;
  }

 private:
  static zura::ZuraNodeConfig config_at(uint8_t last_octet) {
    std::array<uint8_t, 32> psk{};
    psk.fill(0x5a);
    return zura::ZuraNodeConfig::create(base::SocketAddr::v4({127, 0, 0, last_octet}, 0),
                                        base::SecretBytes<32>(psk));
  }
  static rt::Task<NodePtr> build_task(zura::ZuraNodeConfig c) {
    auto r = co_await ZuraNode::create(std::move(c), zura::EntityKeypair::generate());
    co_return r ? *r : nullptr;
  }
  static rt::Task<bool> connect_task(NodePtr from, NodePtr to) {
    auto r = co_await from->connect(to->socket->local_addr(), to->noise_static.public_key, to->node_id);
    co_return r.has_value();
  }
  static rt::Task<bool> accept_task(NodePtr at, uint64_t peer) {
    auto r = co_await at->accept(peer);
    co_return r.has_value();
  }
  static rt::Task<bool> start_task(NodePtr n) {
    ZuraNode::start_arc(n);
    co_return true;
  }
  static rt::Task<bool> shutdown_task(NodePtr n) {
    auto r = co_await n->shutdown();
    co_return r.has_value();
  }
  static rt::Task<bus::AdapterResult> subscribe_task(NodePtr n, uint64_t hub, zura::ChannelName ch) {
    co_return co_await n->send_membership_request(hub, std::move(ch), true, std::nullopt, std::nullopt);
  }

  static void bind(const NodePtr& at, const NodePtr& peer) {
    const zura::EntityId e = peer->keypair->entity_id();
    at->sessions->node_entities.insert_or_assign(peer->node_id, e);
    at->sessions->origin_to_node.insert_or_assign(e.origin_hash(), peer->node_id);
  }

  NodePtr build(uint8_t octet) {
    auto r = run_bounded(rt_, build_task(config_at(octet)));
    return r ? *r : nullptr;
  }
  // A direct session, `initiator` to `responder`, before either starts.
  bool link(const NodePtr& initiator, const NodePtr& responder) {
    auto accepting = rt::spawn(rt_, rt::timeout(kMeshBound, accept_task(responder, initiator->node_id)));
    if (!wait_until([&] { return responder->lifecycle->pending_accepts.load() == 1; })) return false;
    auto c = run_bounded(rt_, connect_task(initiator, responder));
    auto a = accepting.wait();
    return c && *c && a && *a && **a;
  }

  std::shared_ptr<rt::Runtime> rt_;
  NodePtr hub_;
  std::vector<NodePtr> far_;
  bool ok_ = false;
};

}  // namespace zav::bench
