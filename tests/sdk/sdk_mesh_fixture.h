// Loopback nodes for the SDK's mesh tests: up to three nodes on
// 127.0.0.1, .2 and .3, started, with a helper to serve and to run
// coroutines. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sdk/zura.h"
#include "zura/node/node_fixture.h"
#include "zura/node/rpc_node.h"

namespace zav::sdk::testing {

class SdkMeshTest : public zura::testing::NodeTest {
 protected:
  static zura::ZuraNodeConfig config_on(uint8_t last) {
    auto c = zura::testing::config_at(last);
    c.handshake_timeout = base::Duration::from_secs(2);
    return c;
  }
  // `count` started nodes; the first two with a direct session when `link`.
  void build_nodes(size_t count, bool link = true) {
    for (size_t i = 0; i < count; ++i) {
      nodes_.push_back(build(config_on(static_cast<uint8_t>(i + 1))));
      ASSERT_TRUE(nodes_.back());
    }
    if (link && count >= 2) connect_pair(nodes_[0], nodes_[1]);
    for (auto& n : nodes_) start(n);
  }
  Zura handle(size_t i, std::optional<Identity> identity = std::nullopt) const {
    return Zura::from_node_arc(nodes_[i], nullptr, std::move(identity));
  }
  static rt::Task<base::Result<zura::ServeHandle, zura::ServeError>> serve_task(
      std::shared_ptr<zura::ZuraNode> node, std::string service, std::shared_ptr<zura::RpcHandler> handler) {
    co_return zura::ZuraNode::serve_rpc_unary_impl(node, std::move(service), std::move(handler),
                                                   zura::AdmissionForm::public_form());
  }
  void serve(size_t i, const std::string& service, std::shared_ptr<zura::RpcHandler> handler) {
    auto h = run(serve_task(nodes_[i], service, std::move(handler)));
    ASSERT_TRUE(h) << h.error().to_string();
    handles_.push_back(std::make_unique<zura::ServeHandle>(std::move(*h)));
  }
  void TearDown() override {
    handles_.clear();
    for (auto& n : nodes_) shutdown(n);
  }

  std::vector<std::shared_ptr<zura::ZuraNode>> nodes_;
  std::vector<std::unique_ptr<zura::ServeHandle>> handles_;
};

}  // namespace zav::sdk::testing
