// Seeded mutation of inbound traffic for every subprotocol, fed to a node
// with a known session and every extension installed. Authentic packets
// with malformed events must not crash anything; packets damaged after
// sealing must be refused without changing any state.
#include <gtest/gtest.h>

#include <random>

#include "base/byte_io.h"
#include "inbound_fixture.h"
#include "zura/fold/dispatch.h"
#include "zura/node/extension_slots.h"
#include "zura/node/folds.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/streams.h"
#include "zura/transport/traversal_msg.h"

namespace zav::zura::testing {
namespace {

struct Counting final : ReplicationInboundRouter, GreedyInboundHandler, BlobTransferEngine, MigrationSubprotocolHandler,
                        FoldChannelRouter {
  std::atomic<uint64_t> calls{0};
  void try_route(uint64_t, std::span<const uint8_t>) override { ++calls; }
  void on_events(uint64_t, std::span<const base::Bytes>) override { ++calls; }
  void on_data(uint64_t, uint64_t, uint64_t, std::span<const base::Bytes>) override { ++calls; }
  void finish(uint64_t, uint64_t, std::string_view) override { ++calls; }
  std::optional<rt::Task<void>> on_request(uint64_t, uint64_t, std::array<uint8_t, 32>) override {
    ++calls;
    return std::nullopt;
  }
  std::vector<std::pair<base::Bytes, uint64_t>> handle_message(std::span<const uint8_t> m, uint64_t) override {
    ++calls;
    if (m.empty() || m[0] != 0xEE) return {};
    return {{base::Bytes::copy_from(m), self}};  // keeps addressing itself
  }
  base::Result<ApplyOutcome, FoldRouteError> try_route(std::span<const uint8_t>, const EntityId&) override {
    ++calls;
    return ApplyOutcome::Unchanged;
  }
  std::vector<FoldStats> stats() const override { return {}; }
  uint64_t self = 0;
};

base::Bytes le64s(std::initializer_list<uint64_t> v) {
  std::vector<uint8_t> out(v.size() * 8);
  size_t i = 0;
  for (uint64_t x : v) base::store_le<uint64_t>(out.data() + 8 * i++, x);
  return base::Bytes(std::move(out));
}

class InboundMutationTest : public InboundTest {
 protected:
  struct Fingerprint {
    size_t queued = 0, streams = 0, pending = 0, peers = 0, entities = 0;
    uint64_t component_calls = 0, retransmits = 0, failures = 0;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  };
  Fingerprint fingerprint() {
    Fingerprint f;
    node->channels->inbound_queues.for_each([&](const uint64_t&, const std::shared_ptr<ShardQueue>& q) { f.queued += q->len(); });
    f.streams = node_session->stream_count();
    {
      std::lock_guard lk(node->streams->pending_streams->mu);
      f.pending = node->streams->pending_streams->grants.size();
    }
    f.peers = node->sessions->peers.size();
    f.entities = node->sessions->node_entities.size();
    f.component_calls = counting->calls.load();
    f.retransmits = node->streams->stream_counters->get(kRetransmits);
    f.failures = node->channels->auth_failures.size();
    return f;
  }

  void install_everything() {
    counting = std::make_shared<Counting>();
    counting->self = node->node_id;
    node->set_replication_inbound_router(counting);
    node->slots->greedy_inbound.set(counting);
    node->slots->blob_transfer.set(counting);
    node->slots->migration_handler.store(counting);
    {
      std::unique_lock lk(node->folds->fold_router_mu);
      node->folds->fold_router = counting;
    }
    node->sessions->node_entities.insert_or_assign(kPeerId, EntityKeypair::generate().entity_id());
    ctx->rpc->rpc_inbound.insert_or_assign(
        0x0007, {RpcInboundRegistration{0x0007, 1, 1, std::make_shared<const RpcInboundHandler>([](auto&) {})}});
  }

  // Plausible events of each subprotocol, to be mutated.
  std::vector<std::pair<uint16_t, std::vector<base::Bytes>>> templates() {
    std::vector<uint8_t> repl(63 + 12 + 2, 0);
    base::store_le<uint16_t>(repl.data(), 0x0E00);
    repl[2] = 0x21;
    base::store_le<uint32_t>(repl.data() + 59, 1);
    base::store_le<uint32_t>(repl.data() + 71, 2);
    std::vector<uint8_t> sub = {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 4, 'c', 'h', 'a', 'n'};
    std::vector<uint8_t> chunk(33, 0x5A);
    chunk[0] = 0;
    std::vector<uint8_t> rpc(40, 0);
    rpc[0] = 0x12;
    base::store_le<uint64_t>(rpc.data() + 24, 1);
    return {
        {0x0000, {base::Bytes(std::move(rpc)), text("plain")}},
        {0x0500, {bytes({0, 1, 2, 3, 4, 5, 6, 7, 8}), bytes({0xEE, 1})}},
        {0x0A00, {base::Bytes(std::move(sub))}},
        {0x0B00, {le64s({0x0007'0001'0000'0007, 100, 2})}},
        {0x0B01, {le64s({0x0007'0001'0000'0007, 1, 3})}},
        {0x0B02, {le64s({0x2000'0000'0000'0001})}},
        {0x0B03, {le64s({0x0007'0001'0000'0007, 1, 5, 9, 2, 3})}},
        {0x0C00, {text("{\"node_id\":1}")}},
        {0x0C01, {le64s({1, 2})}},
        {0x0C02, {bytes({0, 1, 2})}},
        {0x0C03, {bytes({1, 2, 3})}},
        {0x0C04, {bytes({1, 0, 1})}},
        {0x0D00, {base::Bytes{}, base::Bytes(reflex::encode_response(peer_addr))}},
        {0x0D01,
         {base::Bytes(RendezvousMsg{PunchRequest{kPeerId, 1, peer_addr}}.encode()),
          base::Bytes(RendezvousMsg{PunchIntroduce{kPeerId, peer_addr, 1}}.encode()),
          base::Bytes(RendezvousMsg{PunchAck{kPeerId, 2, 0}}.encode()),
          base::Bytes(RendezvousMsg{PunchReject{kPeerId, 1, 9}}.encode())}},
        {0x0E00, {base::Bytes(std::move(repl))}},
        {0x0F00, {text("greedy")}},
        {0x1000, {text("fold")}},
        {0x1100, {base::Bytes(std::move(chunk))}},
        {0x1200, {text("unknown")}},
    };
  }

  base::Bytes mutate(const base::Bytes& e, std::mt19937_64& rng) {
    auto v = e.to_vec();
    switch (rng() % 4) {
      case 0:  // flip a few bytes
        for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n && !v.empty(); ++i) v[rng() % v.size()] ^= 1u << (rng() % 8);
        break;
      case 1:  // cut
        v.resize(v.empty() ? 0 : rng() % v.size());
        break;
      case 2:  // grow with noise
        for (int i = 0, n = 1 + static_cast<int>(rng() % 300); i < n; ++i) v.push_back(static_cast<uint8_t>(rng()));
        break;
      default:  // all noise, of the same size
        for (auto& b : v) b = static_cast<uint8_t>(rng());
    }
    return base::Bytes(std::move(v));
  }

  std::shared_ptr<Counting> counting;
};

TEST_F(InboundMutationTest, MalformedAuthenticEventsOfEverySubprotocolAreSurvived) {
  install_everything();
  std::mt19937_64 rng(0x5EED'0001);
  uint64_t seq = 0;
  const auto tmpl = templates();
  for (int round = 0; round < 60; ++round) {
    for (const auto& [id, events] : tmpl) {
      std::vector<base::Bytes> mutated;
      for (const auto& e : events) mutated.push_back(rng() % 3 ? mutate(e, rng) : e);
      const uint64_t stream = id == 0 ? 0x0007'0001'0000'0007 : (rng() % 2 ? id : rng());
      const uint8_t flags = static_cast<uint8_t>(rng() % 2);
      feed(seal(id, stream, ++seq % 50, std::move(mutated), flags, 0x0007));
    }
  }
  // Still serving: a plain event on a fresh stream is queued.
  const size_t before = queued(0);
  feed(seal(0, 4, 1, {text("alive")}));
  EXPECT_EQ(queued(0), before + 1);
}

TEST_F(InboundMutationTest, PacketsDamagedAfterSealingChangeNoState) {
  install_everything();
  std::mt19937_64 rng(0x5EED'0002);
  const auto tmpl = templates();
  const Fingerprint start = fingerprint();
  uint64_t seq = 0;
  std::optional<base::Bytes> original_data;
  for (int round = 0; round < 60; ++round) {
    for (const auto& [id, events] : tmpl) {
      const auto sealed = seal(id, id == 0 ? 4 : id, ++seq, events);
      if (id == 0) original_data = sealed;
      auto v = sealed.to_vec();
      if (rng() % 4 == 0) {
        // Longer or shorter than its length field says, never the size of a
        // pingwave or keepalive.
        size_t len = rng() % 2 ? v.size() + 1 + rng() % 20 : kHeaderSize + rng() % (v.size() - kHeaderSize);
        if (len == 72) ++len;
        v.resize(len, 0xAB);
      } else {
        // Any byte the associated data, the counter or the ciphertext covers.
        size_t at;
        do {
          at = rng() % v.size();
        } while (at == 6 || (at >= 12 && at < 16));
        v[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      feed(base::Bytes(std::move(v)));
    }
  }
  EXPECT_EQ(fingerprint(), start);

  // No refused packet spent its counter: the undamaged original of one is
  // still taken.
  ASSERT_TRUE(original_data);
  feed(*original_data);
  EXPECT_EQ(queued(0), start.queued + 2);
}

TEST_F(InboundMutationTest, RandomDatagramsFromStrangersChangeNoState) {
  install_everything();
  std::mt19937_64 rng(0x5EED'0003);
  const Fingerprint start = fingerprint();
  const uint16_t words[] = {0x5A41, 0x5452, 0x5248, 0x4850, 0x0000};
  for (int i = 0; i < 2000; ++i) {
    const size_t lens[] = {0, 1, 2, 14, 51, 52, 67, 68, 72, 85, 86, 100, 8210};
    std::vector<uint8_t> d(lens[rng() % std::size(lens)]);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    if (d.size() >= 2 && rng() % 4) base::store_le<uint16_t>(d.data(), words[rng() % std::size(words)]);
    if (d.size() >= 18 && d[0] == 0x52 && rng() % 2) base::store_le<uint64_t>(d.data() + 10, node->node_id);
    feed(base::Bytes(std::move(d)), base::SocketAddr::v4({127, 0, 0, 1}, static_cast<uint16_t>(1 + rng() % 1000)));
  }
  EXPECT_EQ(fingerprint(), start);
}

}  // namespace
}  // namespace zav::zura::testing
