// Service frames on a held session: each goes to the component its service
// installed, with the sender's identity, or is dropped; migration requests
// are answered on the service's behalf when no handler is installed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/byte_io.h"
#include "inbound_fixture.h"
#include "zura/fold/dispatch.h"
#include "zura/node/extension_slots.h"
#include "zura/node/folds.h"
#include "zura/node/inbound/migration_identity.h"
#include "zura/node/inbound/service_frames.h"

namespace zav::zura::testing {
namespace {

base::Bytes migration(uint8_t tag, uint64_t origin) {
  std::vector<uint8_t> m(9);
  m[0] = tag;
  base::store_le<uint64_t>(m.data() + 1, origin);
  return base::Bytes(std::move(m));
}

class InboundServiceTest : public InboundTest {};

TEST_F(InboundServiceTest, SnapshotRequestsWithoutAHandlerAreAnsweredComputeNotSupported) {
  feed(seal(0x0500, 0x0500, 1, {migration(4, 0x77), migration(0, 0xD0), text("?"), migration(1, 0xD1)}));
  std::vector<base::Bytes> answers;
  for (int i = 0; i < 2; ++i) {
    auto got = receive(peer_socket);
    ASSERT_TRUE(got);
    auto opened = open_at_peer(got->first);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->header.subprotocol_id, 0x0500);
    EXPECT_EQ(opened->header.stream_id, 1280u);
    EXPECT_EQ(opened->header.flags, 0);
    ASSERT_EQ(opened->events.size(), 1u);
    answers.push_back(opened->events[0]);
  }
  std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.to_vec() < b.to_vec(); });
  EXPECT_EQ(answers[0], base::Bytes(inbound::encode_migration_failed(0xD0, 2)));
  EXPECT_EQ(answers[1], base::Bytes(inbound::encode_migration_failed(0xD1, 2)));
  EXPECT_FALSE(receive(peer_socket, base::Duration::from_millis(100))) << "a CutoverNotify is not answered";
}

class SelfAddressing final : public MigrationSubprotocolHandler {
 public:
  explicit SelfAddressing(uint64_t self, uint64_t peer) : self_(self), peer_(peer) {}
  std::vector<std::pair<base::Bytes, uint64_t>> handle_message(std::span<const uint8_t> m, uint64_t from) override {
    calls.fetch_add(1);
    if (from == peer_) {
      // One message back to the sender and one to ourselves.
      return {{base::Bytes::copy_from(m), peer_}, {base::Bytes::copy_from(m), self_}};
    }
    return {{base::Bytes::copy_from(m), self_}};
  }
  std::atomic<int> calls{0};

 private:
  uint64_t self_, peer_;
};

TEST_F(InboundServiceTest, AHandlerAddressingItselfIsCutAfterThirtyTwoLocalDeliveries) {
  auto handler = std::make_shared<SelfAddressing>(node->node_id, kPeerId);
  node->slots->migration_handler.store(handler);
  feed(seal(0x0500, 0x0500, 1, {migration(3, 1), migration(3, 2)}));
  // The handler runs on the blocking pool, after the feed returned.
  EXPECT_TRUE(eventually([&] { return handler->calls.load() >= 2 * (1 + 32); }));
  EXPECT_EQ(handler->calls.load(), 2 * (1 + 32));
  // The messages for the peer went out.
  for (int i = 0; i < 2; ++i) {
    auto got = receive(peer_socket);
    ASSERT_TRUE(got);
    ASSERT_TRUE(open_at_peer(got->first));
  }
}

class RecordingRouter final : public ReplicationInboundRouter {
 public:
  void try_route(uint64_t sender, std::span<const uint8_t> m) override {
    std::lock_guard lk(mu);
    routed.emplace_back(sender, m.size());
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, size_t>> routed;
};

base::Bytes replication(uint8_t type, size_t len, uint8_t byte43 = 0) {
  std::vector<uint8_t> m(len, 0);
  base::store_le<uint16_t>(m.data(), 0x0E00);
  m[2] = type;
  if (len > 43) m[43] = byte43;
  return base::Bytes(std::move(m));
}

TEST_F(InboundServiceTest, ReplicationMessagesPassTheirChecksBeforeRouting) {
  const std::vector<base::Bytes> events = {replication(0x22, 51), replication(0x22, 52, 4), replication(0x22, 52),
                                           replication(0x20, 55), replication(0x24, 60), text("no")};
  feed(seal(0x0E00, 0x0E00, 1, events));  // no router yet: dropped
  auto router = std::make_shared<RecordingRouter>();
  node->set_replication_inbound_router(router);
  feed(seal(0x0E00, 0x0E00, 2, events));
  const std::vector<std::pair<uint64_t, size_t>> want = {{kPeerId, 52}, {kPeerId, 55}};
  EXPECT_EQ(router->routed, want);
}

class RecordingGreedy final : public GreedyInboundHandler {
 public:
  void on_events(uint64_t sender, std::span<const base::Bytes> events) override {
    got.emplace_back(sender, events.size());
  }
  std::vector<std::pair<uint64_t, size_t>> got;
};

TEST_F(InboundServiceTest, GreedyCacheEventsGoToTheInstalledHandler) {
  feed(seal(0x0F00, 0x0F00, 1, {text("a")}));
  auto h = std::make_shared<RecordingGreedy>();
  node->slots->greedy_inbound.set(h);
  feed(seal(0x0F00, 0x0F00, 2, {text("a"), text("b")}));
  const std::vector<std::pair<uint64_t, size_t>> want = {{kPeerId, 2}};
  EXPECT_EQ(h->got, want);
}

class RecordingFoldRouter final : public FoldChannelRouter {
 public:
  base::Result<ApplyOutcome, FoldRouteError> try_route(std::span<const uint8_t> frame,
                                                       const EntityId& publisher) override {
    got.emplace_back(frame.size(), publisher);
    return ApplyOutcome::Inserted;
  }
  std::vector<FoldStats> stats() const override { return {}; }
  std::vector<std::pair<size_t, EntityId>> got;
};

TEST_F(InboundServiceTest, FoldFramesAreCreditedOnlyToABoundEntity) {
  auto router = std::make_shared<RecordingFoldRouter>();
  {
    std::unique_lock lk(node->folds->fold_router_mu);
    node->folds->fold_router = router;
  }
  feed(seal(0x1000, 0x1000, 1, {text("frame")}));
  EXPECT_TRUE(router->got.empty()) << "a peer without a bound entity is nobody's publisher";
  const EntityId entity = EntityKeypair::generate().entity_id();
  node->sessions->node_entities.insert_or_assign(kPeerId, entity);
  feed(seal(0x1000, 0x1000, 2, {text("frame"), text("frame2")}));
  ASSERT_EQ(router->got.size(), 2u);
  EXPECT_EQ(router->got[0].second, entity);
  EXPECT_EQ(router->got[1].first, 6u);
}

class ServingEngine final : public BlobTransferEngine {
 public:
  void on_data(uint64_t, uint64_t, uint64_t, std::span<const base::Bytes>) override {}
  void finish(uint64_t, uint64_t, std::string_view) override {}
  std::optional<rt::Task<void>> on_request(uint64_t sender, uint64_t stream_id, std::array<uint8_t, 32> hash) override {
    return serve(served, sender, stream_id, hash[0]);
  }
  static rt::Task<void> serve(std::shared_ptr<std::vector<std::array<uint64_t, 3>>> out, uint64_t sender,
                              uint64_t stream, uint8_t first) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    out->push_back({sender, stream, first});
    co_return;
  }
  std::shared_ptr<std::vector<std::array<uint64_t, 3>>> served = std::make_shared<std::vector<std::array<uint64_t, 3>>>();
};

base::Bytes chunk_request(uint8_t variant, uint8_t first) {
  std::vector<uint8_t> e(33, 0);
  e[0] = variant;
  e[1] = first;
  return base::Bytes(std::move(e));
}

TEST_F(InboundServiceTest, EachValidChunkRequestStartsItsOwnServingTask) {
  constexpr uint64_t kTransfer = 0x2000'0000'0000'0009;
  feed(seal(0x1100, kTransfer, 1, {chunk_request(0, 1)}));  // no engine: dropped
  auto engine = std::make_shared<ServingEngine>();
  node->slots->blob_transfer.set(engine);
  feed(seal(0x1100, kTransfer, 2, {chunk_request(0, 0xA), chunk_request(1, 0xB), text("x"), chunk_request(0, 0xC)}));
  ASSERT_TRUE(eventually([&] { return engine->served->size() == 2; }));
  std::sort(engine->served->begin(), engine->served->end());
  EXPECT_EQ((*engine->served)[0], (std::array<uint64_t, 3>{kPeerId, kTransfer, 0xA}));
  EXPECT_EQ((*engine->served)[1], (std::array<uint64_t, 3>{kPeerId, kTransfer, 0xC}));
}

}  // namespace
}  // namespace zav::zura::testing

namespace zav::zura::testing {
namespace {

TEST_F(InboundServiceTest, MigrationIdentityContextOpensEnvelopesSealedToThisNode) {
  const auto id = node->migration_identity_context();
  const EntityKeypair daemon = EntityKeypair::generate();
  std::array<uint8_t, 32> binding{};
  binding.fill(0x42);
  auto env = IdentityEnvelope::create(daemon, node->noise_static.public_key, binding);
  ASSERT_TRUE(env);

  auto opened = id.open_envelope(SnapshotIdentity{*env, binding, daemon.entity_id()});
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ((*opened)->entity_id(), daemon.entity_id());

  auto none = id.open_envelope(SnapshotIdentity{std::nullopt, binding, daemon.entity_id()});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto other_binding = binding;
  other_binding[0] ^= 1;
  EXPECT_FALSE(id.open_envelope(SnapshotIdentity{*env, other_binding, daemon.entity_id()}));
  EXPECT_FALSE(id.open_envelope(SnapshotIdentity{*env, binding, EntityKeypair::generate().entity_id()}));
}

TEST_F(InboundServiceTest, MigrationTargetKeysComeFromThePeerTable) {
  const auto id = node->migration_identity_context();
  EXPECT_FALSE(id.target_static_key(kPeerId)) << "a peer that revealed no static key";
  EXPECT_FALSE(id.target_static_key(0x999));
  std::array<uint8_t, 32> key{};
  key.fill(0x07);
  node->sessions->peers.compute(kPeerId, [&](std::optional<PeerInfo>& p) { p->static_key = key; });
  EXPECT_EQ(id.target_static_key(kPeerId), key);
}

}  // namespace
}  // namespace zav::zura::testing
