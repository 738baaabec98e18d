// Data events and stream-control frames on a held session: shard queues
// and their bound, reliable-stream delivery, grant scheduling, credit
// grants, retransmission on NACK, resets, acknowledgement ranges, RPC
// delivery by channel and blob-transfer streams.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/byte_io.h"
#include "inbound_fixture.h"
#include "zura/node/extension_slots.h"
#include "zura/node/inbound/frames.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/streams.h"
#include "zura/node/subnets.h"
#include "zura/transport/reliability.h"

namespace zav::zura::testing {
namespace {

constexpr uint64_t kControlStream = 0xFFFF'FFFF'FFFF'FFFF;

base::Bytes u64s(std::initializer_list<uint64_t> v) {
  std::vector<uint8_t> out(v.size() * 8);
  size_t i = 0;
  for (uint64_t x : v) base::store_le<uint64_t>(out.data() + 8 * i++, x);
  return base::Bytes(std::move(out));
}

class InboundStreamTest : public InboundTest {
 protected:
  std::optional<PendingStreamGrant> pending(uint64_t stream) {
    auto& p = *node->streams->pending_streams;
    std::lock_guard lk(p.mu);
    auto it = p.grants.find(std::pair{kSessionId, stream});
    if (it == p.grants.end()) return std::nullopt;
    return it->second;
  }
  void clear_pending() {
    auto& p = *node->streams->pending_streams;
    std::lock_guard lk(p.mu);
    p.grants.clear();
  }
  // A stream of the node's session with `n` packets in flight from `first`.
  std::shared_ptr<StreamState> sending_stream(uint64_t stream, uint64_t first, uint64_t n) {
    auto s = node_session->get_or_create_stream_for_packet(stream, true);
    s->with_reliability([&](ReliabilityMode& r) {
      for (uint64_t q = first; q < first + n; ++q) {
        auto d = std::make_shared<RetransmitDescriptor>();
        d->events = {text("resend-" + std::to_string(q))};
        d->sequence = q;
        d->stream_id = stream;
        d->flags = FLAG_RELIABLE;
        r.on_send(d);
      }
    });
    return s;
  }
  size_t in_flight(const std::shared_ptr<StreamState>& s) {
    return s->with_reliability([](ReliabilityMode& r) { return dynamic_cast<ReliableStream&>(r).in_flight_len(); });
  }
};

TEST_F(InboundStreamTest, EventsAreQueuedByShardWithSequenceIds) {
  feed(seal(0, 7, 42, {text("a"), text("b"), text("c")}));
  auto events = take(3);  // stream 7 of four shards
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].id, "42:" + std::to_string(i));
    EXPECT_EQ(events[i].insertion_ts, 42u);
    EXPECT_EQ(events[i].shard_id, 3);
  }
  EXPECT_EQ(events[1].raw, text("b"));

  ctx->num_shards = 0;
  feed(seal(0, 7, 43, {text("d")}));
  EXPECT_EQ(queued(0), 1u);
}

TEST_F(InboundStreamTest, AcceptedPacketsUpdateTheStreamAndScheduleAGrant) {
  feed(seal(0, 8, 3, {text("event")}));
  auto s = node_session->find_stream(8);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rx_seq.load(), 3u);
  const uint64_t wire = 4 + 5 + 84;  // payload (one framed event) + header + tag
  EXPECT_EQ(s->rx_bytes_consumed.load(), wire);
  auto g = pending(8);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->consumed, wire);
  EXPECT_EQ(g->addr, peer_addr);
  EXPECT_EQ(g->session, node_session);

  // A newer grant for the same stream replaces the older.
  feed(seal(0, 8, 4, {text("event")}));
  EXPECT_EQ(pending(8)->consumed, 2 * wire);

  // No grant toward a partitioned peer.
  clear_pending();
  node->sessions->partitioned_addrs.insert(peer_addr);
  inbound::handle_datagram(*ctx, seal(0, 8, 5, {text("event")}), base::SocketAddr::v4({127, 0, 0, 1}, 9));
  EXPECT_FALSE(pending(8));
}

TEST_F(InboundStreamTest, AGrantWaitsForCompanyUntilAQuarterOfTheWindowIsConsumed) {
  // 4188 on-wire bytes a packet: the fourth passes a quarter of 64 KiB and
  // is answered at once, from the receive path, with the grant of stream 9
  // riding along in the same packet.
  const base::Bytes event(std::vector<uint8_t>(4100, 1));
  feed(seal(0, 9, 0, {text("other")}));
  for (uint64_t seq = 0; seq < 3; ++seq) {
    feed(seal(0, 8, seq, {event}));
    auto g = pending(8);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->since, 0u);
    EXPECT_EQ(g->consumed, (seq + 1) * 4188);
    EXPECT_GT(g->due, base::MonoTime::min()) << "packet " << seq << " waits for company";
  }
  feed(seal(0, 8, 3, {event}));
  EXPECT_FALSE(pending(8));
  EXPECT_FALSE(pending(9));
  auto d = receive(peer_socket);
  ASSERT_TRUE(d);
  auto grant = open_at_peer(d->first);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->header.subprotocol_id, 0x0B00);
  ASSERT_EQ(grant->events.size(), 2u);
  std::map<uint64_t, uint64_t> consumed;
  for (const auto& e : grant->events) {
    ASSERT_EQ(e.size(), 24u);
    consumed[base::load_le<uint64_t>(e.data())] = base::load_le<uint64_t>(e.data() + 8);
  }
  EXPECT_EQ(consumed[8], 4 * 4188u);
  EXPECT_EQ(consumed[9], 4 + 5 + 84u);
  EXPECT_EQ(node->streams->stream_counters->get(kGrantPackets), 1u);
}

TEST_F(InboundStreamTest, AReliableStreamDeliversEachSequenceOnceAndAnswersCopiesWithItsGrant) {
  feed(seal(0, 8, 0, {text("first")}, FLAG_RELIABLE));
  feed(seal(0, 8, 1, {text("second")}, FLAG_RELIABLE));
  ASSERT_EQ(queued(0), 2u);
  auto s = node_session->find_stream(8);
  ASSERT_TRUE(s && s->reliable);
  const uint64_t consumed = s->rx_bytes_consumed.load();
  clear_pending();

  // The sender retransmits (fresh counter, same sequence) because our
  // acknowledgement went missing.
  feed(seal(0, 8, 1, {text("second")}, FLAG_RELIABLE));
  EXPECT_EQ(queued(0), 2u) << "a refused sequence is not delivered";
  EXPECT_EQ(s->rx_bytes_consumed.load(), consumed);
  EXPECT_FALSE(pending(8)) << "answered at once";
  auto d = receive(peer_socket);
  ASSERT_TRUE(d);
  auto grant = open_at_peer(d->first);
  ASSERT_TRUE(grant) << "the copy is answered with the current grant";
  EXPECT_EQ(grant->header.subprotocol_id, 0x0B00);
  ASSERT_EQ(grant->events.size(), 1u);
  const auto& e = grant->events[0];
  ASSERT_EQ(e.size(), 24u);
  EXPECT_EQ(base::load_le<uint64_t>(e.data()), 8u);
  EXPECT_EQ(base::load_le<uint64_t>(e.data() + 8), consumed);
  EXPECT_EQ(base::load_le<uint64_t>(e.data() + 16), 2u);
}

TEST_F(InboundStreamTest, SubnetControlFactsAreAlsoQueued) {
  constexpr uint64_t kControl = 0x0ABC'0001'0000'0004;  // shard 0
  ctx->subnet_control_channel_id = kControl;
  // Facts that do not verify change no store; the events go on as any.
  feed(seal(0, kControl, 1, {text("not a fact"), bytes({1, 2, 3})}));
  EXPECT_EQ(queued(0), 2u);
}

TEST_F(InboundStreamTest, AFireAndForgetStreamDeliversRepeatedSequences) {
  feed(seal(0, 8, 5, {text("x")}));
  feed(seal(0, 8, 5, {text("x")}));
  EXPECT_EQ(queued(0), 2u);
}

TEST_F(InboundStreamTest, QueuesAreBoundedAndDropsAreCounted) {
  auto q = node->channels->queue_for(0);
  std::vector<bus::StoredEvent> fill(ShardQueue::kCapacity - 1);
  ASSERT_TRUE(q->push_all(fill));
  feed(seal(0, 8, 1, {text("a"), text("b")}));
  EXPECT_EQ(q->len(), ShardQueue::kCapacity - 1);
  EXPECT_EQ(node->channels->inbound_events_dropped->load(), 2u);
  feed(seal(0, 8, 2, {text("c")}));
  EXPECT_EQ(q->len(), ShardQueue::kCapacity);
  EXPECT_EQ(node->channels->inbound_events_dropped->load(), 2u);
}

TEST_F(InboundStreamTest, GrantsAdvanceCreditOnlyUpToTheBytesSent) {
  auto s = sending_stream(20, 0, 4);
  s->tx_bytes_reserved.store(6000);
  s->tx_credit_remaining.store(1000);
  const auto grant = [&](uint64_t consumed, uint64_t ack) {
    feed(seal(0x0B00, kControlStream, 1, {u64s({20, consumed, ack})}));
  };
  grant(10'000, 2);
  EXPECT_EQ(s->tx_bytes_granted.load(), 6000u);
  EXPECT_EQ(s->tx_credit_remaining.load(), 7000u);
  EXPECT_EQ(in_flight(s), 2u) << "the cumulative acknowledgement is applied";
  grant(10'000, 2);
  EXPECT_EQ(s->tx_credit_remaining.load(), 7000u) << "a repeated grant adds nothing";
  EXPECT_EQ(s->credit_grants_received.load(), 2u);

  // Credit never passes the window.
  s->tx_bytes_reserved.store(200'000);
  grant(200'000, 2);
  EXPECT_EQ(s->tx_credit_remaining.load(), s->tx_window);

  // Wrong lengths, unknown and quarantined streams are ignored.
  feed(seal(0x0B00, kControlStream, 1, {u64s({20, 1}), u64s({99, 5, 5})}));
  EXPECT_EQ(s->credit_grants_received.load(), 3u);
  node_session->close_stream(20);
  auto again = sending_stream(20, 0, 1);
  grant(1, 1);
  EXPECT_EQ(again->credit_grants_received.load(), 0u);
}

TEST_F(InboundStreamTest, NacksAreAnsweredWithRebuiltPacketsFromOneTask) {
  sending_stream(30, 10, 3);
  // Sequence 10 missing, and bit 1: 12.
  feed(seal(0x0B01, kControlStream, 1, {u64s({30, 10, 0b10})}));
  std::vector<uint64_t> seqs;
  for (int i = 0; i < 2; ++i) {
    auto got = receive(peer_socket);
    ASSERT_TRUE(got);
    auto opened = open_at_peer(got->first);
    ASSERT_TRUE(opened) << "a retransmission is sealed afresh for the session";
    EXPECT_EQ(opened->header.stream_id, 30u);
    EXPECT_EQ(opened->header.flags, FLAG_RELIABLE);
    ASSERT_EQ(opened->events.size(), 1u);
    EXPECT_EQ(opened->events[0], text("resend-" + std::to_string(opened->header.sequence)));
    seqs.push_back(opened->header.sequence);
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{10, 12}));
  EXPECT_TRUE(eventually([&] { return node->streams->stream_counters->get(kRetransmits) == 2; }));

  // Quarantined after a close: nothing is sent again.
  node_session->close_stream(30);
  sending_stream(30, 20, 2);
  feed(seal(0x0B01, kControlStream, 2, {u64s({30, 20, 0})}));
  EXPECT_FALSE(receive(peer_socket, base::Duration::from_millis(150)));
}

class RecordingEngine final : public BlobTransferEngine {
 public:
  void on_data(uint64_t, uint64_t stream_id, uint64_t sequence, std::span<const base::Bytes> events) override {
    std::lock_guard lk(mu);
    data.push_back({stream_id, sequence, events.size()});
  }
  void finish(uint64_t, uint64_t stream_id, std::string_view failure) override {
    std::lock_guard lk(mu);
    finished.emplace_back(stream_id, std::string(failure));
  }
  std::optional<rt::Task<void>> on_request(uint64_t sender, uint64_t stream_id, std::array<uint8_t, 32> hash) override {
    std::lock_guard lk(mu);
    requests.push_back({sender, stream_id, hash[0]});
    return std::nullopt;
  }
  std::mutex mu;
  std::vector<std::array<uint64_t, 3>> data, requests;
  std::vector<std::pair<uint64_t, std::string>> finished;
};

TEST_F(InboundStreamTest, ResetsCloseStreamsAndFailTransfers) {
  auto engine = std::make_shared<RecordingEngine>();
  node->slots->blob_transfer.set(engine);
  constexpr uint64_t kTransfer = 0x2000'0000'0000'0001;
  node_session->get_or_create_stream(kTransfer);
  node_session->get_or_create_stream(40);
  feed(seal(0x0B02, kControlStream, 1, {u64s({kTransfer}), u64s({40}), u64s({40, 0})}));
  EXPECT_FALSE(node_session->find_stream(kTransfer));
  EXPECT_FALSE(node_session->find_stream(40));
  ASSERT_EQ(engine->finished.size(), 1u);
  EXPECT_EQ(engine->finished[0].first, kTransfer);
  EXPECT_EQ(engine->finished[0].second, "transfer: holder reset stream (retransmit exhausted)");
}

TEST_F(InboundStreamTest, TransferStreamDataGoesToTheEngineNotTheQueues) {
  constexpr uint64_t kTransfer = 0x2000'0000'0000'0004;  // shard 0 if it were queued
  feed(seal(0, kTransfer, 1, {text("chunk")}));
  EXPECT_EQ(queued(0), 0u) << "without an engine the data is dropped";
  auto engine = std::make_shared<RecordingEngine>();
  node->slots->blob_transfer.set(engine);
  feed(seal(0, kTransfer, 2, {text("chunk"), text("more")}));
  ASSERT_EQ(engine->data.size(), 1u);
  EXPECT_EQ(engine->data[0], (std::array<uint64_t, 3>{kTransfer, 2, 2}));
  // Bit 48 set: an ordinary stream.
  feed(seal(0, 0x2001'0000'0000'0000, 1, {text("x")}));
  EXPECT_EQ(queued(0), 1u);
}

TEST_F(InboundStreamTest, AckRangesMustDescendWithGaps) {
  auto s = sending_stream(50, 10, 10);
  const auto ranges = [&](std::vector<uint64_t> body) {
    std::vector<uint8_t> e(8 + body.size() * 8);
    base::store_le<uint64_t>(e.data(), 50);
    for (size_t i = 0; i < body.size(); ++i) base::store_le<uint64_t>(e.data() + 8 + 8 * i, body[i]);
    return base::Bytes(std::move(e));
  };
  std::vector<uint64_t> seventeen = {9};
  for (uint64_t i = 0; i < 17; ++i) {
    seventeen.push_back(200 - 4 * i);
    seventeen.push_back(201 - 4 * i);
  }
  feed(seal(0x0B03, kControlStream, 1,
            {ranges({9, 12, 14, 14, 16}),      // second range ends after the first begins
             ranges({9, 12, 14, 11, 12}),      // adjacent, no gap
             ranges({12, 12, 14}),             // base not below the start
             ranges({9, 14, 12}),              // empty range
             ranges(seventeen)}));             // 288 bytes
  EXPECT_EQ(in_flight(s), 10u);
  feed(seal(0x0B03, kControlStream, 2, {ranges({9, 17, 19, 12, 14})}));
  EXPECT_EQ(in_flight(s), 6u);
}

struct Calls {
  std::mutex mu;
  std::vector<std::pair<int, base::Bytes>> got;
  std::shared_ptr<const RpcInboundHandler> handler(int who) {
    return std::make_shared<const RpcInboundHandler>([this, who](const RpcInboundEvent& e) {
      std::lock_guard lk(mu);
      got.emplace_back(who, e.frame);
    });
  }
};

base::Bytes rpc_frame(uint64_t route, size_t len = 40) {
  std::vector<uint8_t> f(len, 0);
  f[0] = 0x11;
  if (len >= 32) base::store_le<uint64_t>(f.data() + 24, route);
  return base::Bytes(std::move(f));
}

TEST_F(InboundStreamTest, RpcDeliveryByChannelAndRoute) {
  constexpr uint64_t kChannel = 0x1234'5678'9ABC'0007;  // hint 0x0007; shard 3 when queued
  const uint64_t own_stream = kChannel | (uint64_t{1} << 48);
  Calls calls;
  const auto frames = [&](std::vector<base::Bytes> ev, uint64_t seq, std::optional<uint64_t> stream = std::nullopt) {
    feed(seal(0, stream.value_or(own_stream), seq, std::move(ev), 0, static_cast<uint16_t>(kChannel), 0xA1));
  };
  auto& table = ctx->rpc->rpc_inbound;
  table.insert_or_assign(0x0007, {RpcInboundRegistration{kChannel, 7, 1, calls.handler(1)}});
  frames({rpc_frame(7), text("plain"), rpc_frame(8), rpc_frame(7, 28)}, 1);
  ASSERT_EQ(calls.got.size(), 2u);
  EXPECT_EQ(calls.got[0].second, rpc_frame(7));
  EXPECT_EQ(calls.got[1].second, text("plain"));
  EXPECT_EQ(queued(3), 0u) << "events handled by RPC are not queued";

  // Two handlers on one route: its frames are ambiguous and dropped;
  // plain events go to both.
  calls.got.clear();
  table.insert_or_assign(0x0007, {RpcInboundRegistration{kChannel, 7, 1, calls.handler(1)},
                                  RpcInboundRegistration{kChannel, 7, 2, calls.handler(2)},
                                  RpcInboundRegistration{kChannel, 9, 3, calls.handler(3)}});
  frames({rpc_frame(7), text("plain"), rpc_frame(9)}, 2);
  ASSERT_EQ(calls.got.size(), 4u);
  EXPECT_EQ(calls.got[0].first, 1);
  EXPECT_EQ(calls.got[1].first, 2);
  EXPECT_EQ(calls.got[2].first, 3);
  EXPECT_EQ(calls.got[3], std::make_pair(3, rpc_frame(9)));

  // Another channel whose hash shares the 16-bit hint is not handed to
  // these handlers: its events are queued as its own.
  calls.got.clear();
  constexpr uint64_t kOther = 0x0BAD'0000'0000'0007 | (uint64_t{1} << 48);
  frames({text("theirs")}, 3, kOther);
  EXPECT_TRUE(calls.got.empty());
  EXPECT_EQ(queued(3), 1u);

  // A channel whose handlers were all withdrawn drops its events.
  table.insert_or_assign(0x0007, {});
  frames({text("late")}, 4);
  EXPECT_EQ(queued(3), 1u);
  // Without any registration a short RPC frame is queued like any event.
  table.remove(uint64_t{0x0007});
  frames({rpc_frame(7, 28)}, 5);
  EXPECT_EQ(queued(3), 2u);
}

}  // namespace
}  // namespace zav::zura::testing
