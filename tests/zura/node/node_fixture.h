// A mesh node on 127.0.0.1 with a kernel-chosen port, driven from a test
// body on a two-thread runtime. Every wait is bounded: a hang fails the
// test instead of stalling it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "support/run.h"
#include "zura/identity/entity_keypair.h"
#include "zura/node/config.h"
#include "zura/node/lifecycle.h"
#include "zura/node/zura_node.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura::testing {

inline constexpr base::Duration kBound = base::Duration::from_secs(10);

inline ZuraNodeConfig loopback_config() {
  std::array<uint8_t, 32> psk{};
  psk.fill(0x5a);
  return ZuraNodeConfig::create(base::SocketAddr::loopback_v4(0), base::SecretBytes<32>(psk));
}

inline rt::Task<base::Result<std::shared_ptr<ZuraNode>, bus::AdapterError>> build_task(ZuraNodeConfig c,
                                                                                      EntityKeypair k) {
  co_return co_await ZuraNode::create(std::move(c), std::move(k));
}

// A loopback config bound to 127.0.0.`last_octet` on a kernel-chosen port.
inline ZuraNodeConfig config_at(uint8_t last_octet) {
  auto c = loopback_config();
  c.bind_addr = base::SocketAddr::v4({127, 0, 0, last_octet}, 0);
  return c;
}

inline rt::Task<base::Result<uint64_t, bus::AdapterError>> connect_task(std::shared_ptr<ZuraNode> from,
                                                                        std::shared_ptr<ZuraNode> to) {
  co_return co_await from->connect(to->socket->local_addr(), to->noise_static.public_key, to->node_id);
}
inline rt::Task<base::Result<std::pair<base::SocketAddr, uint64_t>, bus::AdapterError>> accept_task(
    std::shared_ptr<ZuraNode> at, uint64_t peer) {
  co_return co_await at->accept(peer);
}

inline rt::Task<void> start_task(std::shared_ptr<ZuraNode> node, bool arc) {
  if (arc) {
    ZuraNode::start_arc(node);
  } else {
    node->start();
  }
  co_return;
}

inline rt::Task<void> shutdown_task(std::shared_ptr<ZuraNode> node) {
  auto r = co_await node->shutdown();
  EXPECT_TRUE(r.has_value());
}

class NodeTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = zav::testing::small_runtime("node-test");

  base::Result<std::shared_ptr<ZuraNode>, bus::AdapterError> try_build(ZuraNodeConfig c,
                                                                       EntityKeypair k = EntityKeypair::generate()) {
    return zav::testing::run_within(rt_, kBound, build_task(std::move(c), std::move(k)));
  }
  std::shared_ptr<ZuraNode> build(ZuraNodeConfig c = loopback_config(), EntityKeypair k = EntityKeypair::generate()) {
    auto r = try_build(std::move(c), std::move(k));
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return nullptr;
    }
    return std::move(*r);
  }
  void start(const std::shared_ptr<ZuraNode>& n) { zav::testing::run_within(rt_, kBound, start_task(n, false)); }
  void start_arc(const std::shared_ptr<ZuraNode>& n) { zav::testing::run_within(rt_, kBound, start_task(n, true)); }
  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, kBound, std::move(t));
  }
  // A direct session, `initiator` to `responder`, before either starts.
  void connect_pair(const std::shared_ptr<ZuraNode>& initiator, const std::shared_ptr<ZuraNode>& responder);
  // Fails (never hangs) when a task misses the stop signal.
  void shutdown(const std::shared_ptr<ZuraNode>& n) { zav::testing::run_within(rt_, kBound, shutdown_task(n)); }
};

// Polls `pred` every millisecond for at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

inline void NodeTest::connect_pair(const std::shared_ptr<ZuraNode>& initiator,
                                   const std::shared_ptr<ZuraNode>& responder) {
  auto accepting = rt::spawn(rt_, accept_task(responder, initiator->node_id));
  ASSERT_TRUE(eventually([&] { return responder->lifecycle->pending_accepts.load() == 1; }));
  auto c = run(connect_task(initiator, responder));
  ASSERT_TRUE(c) << c.error().to_string();
  auto a = accepting.wait();
  ASSERT_TRUE(a && *a);
}

}  // namespace zav::zura::testing
