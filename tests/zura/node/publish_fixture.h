// A publishing node with far ends on their own loopback sockets: a far end
// becomes a subscriber the way a finished membership exchange leaves it
// (roster entry and guard entry), so a test reads exactly what the
// publication put on the wire.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "send_fixture.h"
#include "zura/channel/auth_guard.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/node/publish.h"
#include "zura/transport/stream_state.h"

namespace zav::zura::testing {

inline ChannelName channel_named(std::string_view s) { return *ChannelName::create(s); }

inline rt::Task<base::Result<PublishReport, bus::AdapterError>> publish_task(std::shared_ptr<ZuraNode> n,
                                                                             PublishConfig cfg,
                                                                             std::vector<base::Bytes> payloads) {
  co_return co_await n->publish_many(std::move(cfg), std::move(payloads));
}

inline rt::Task<base::Result<PublishReport, bus::AdapterError>> publish_one_task(std::shared_ptr<ZuraNode> n,
                                                                                 PublishConfig cfg,
                                                                                 base::Bytes payload) {
  co_return co_await n->publish(std::move(cfg), std::move(payload));
}

inline rt::Task<base::Result<void, TryPublishError>> try_deliver_task(std::shared_ptr<ZuraNode> n, uint64_t peer,
                                                                      uint64_t hash, uint64_t stream,
                                                                      std::vector<base::Bytes> payloads,
                                                                      Reliability r) {
  co_return co_await n->try_publish_to_peer(peer, hash, stream, std::move(payloads), r);
}

inline rt::Task<bus::AdapterResult> deliver_task(std::shared_ptr<ZuraNode> n, uint64_t peer, uint64_t hash,
                                                 uint64_t stream, std::vector<base::Bytes> payloads, Reliability r) {
  co_return co_await n->publish_to_peer(peer, hash, stream, std::move(payloads), r);
}

inline base::Bytes payload_of(size_t n, uint8_t fill = 0xAB) { return base::Bytes(std::vector<uint8_t>(n, fill)); }

class PublishTest : public SendTest {
 protected:
  void SetUp() override {
    node_ = build();
    ASSERT_TRUE(node_);
  }
  void TearDown() override {
    if (node_) shutdown(node_);
  }

  ChannelId chan(std::string_view name = "news") const { return ChannelId(channel_named(name)); }
  PublishConfig config(OnFailure on_failure, std::string_view name = "news", uint32_t inflight = 32,
                       Reliability r = Reliability::FireAndForget) const {
    return PublishConfig{chan(name), r, on_failure, inflight};
  }
  // What the membership handling leaves for an admitted subscriber.
  void subscribe(uint64_t peer, std::string_view name = "news") {
    node_->channels->auth_guard->allow_channel(peer, channel_named(name));
    node_->channels->roster->add_with_mode(chan(name), peer, std::nullopt);
  }
  FarEnd subscriber(uint64_t peer, uint8_t seed, std::string_view name = "news") {
    auto f = direct_peer(*node_, peer, 0x1000 + peer, seed);
    subscribe(peer, name);
    return f;
  }
  std::shared_ptr<ChannelConfigRegistry> registry() {
    auto r = std::make_shared<ChannelConfigRegistry>();
    node_->channels->channel_configs.store(r);
    return r;
  }
  base::Result<PublishReport, bus::AdapterError> publish(PublishConfig cfg, std::vector<base::Bytes> payloads = {}) {
    if (payloads.empty()) payloads.push_back(payload_of(16));
    return run(publish_task(node_, std::move(cfg), std::move(payloads)));
  }
  // The node's side of the publication stream to `peer`, if it was opened.
  std::shared_ptr<StreamState> publish_stream(uint64_t peer, std::string_view name = "news") const {
    auto path = node_->sessions->peers.get(peer);
    if (!path || !path->session) return nullptr;
    return path->session->find_stream(publication_stream_id(chan(name).hash()));
  }

  std::shared_ptr<ZuraNode> node_;
};

}  // namespace zav::zura::testing
