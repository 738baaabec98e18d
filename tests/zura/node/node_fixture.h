// A mesh node on 127.0.0.1 with a kernel-chosen port, driven from a test
// body on a two-thread runtime. Every wait is bounded: a hang fails the
// test instead of stalling it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "support/run.h"
#include "zura/identity/entity_keypair.h"
#include "zura/node/config.h"
#include "zura/node/zura_node.h"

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

}  // namespace zav::zura::testing
