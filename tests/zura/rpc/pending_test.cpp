// The caller's pending table, its dispatcher, response streams and guards,
// call ids and cancellation tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/detail/random_source.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "zura/rpc/call_id.h"
#include "zura/rpc/cancellation_token.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {
namespace {

using base::Bytes;

constexpr uint64_t kServerOrigin = 0xABCD;
constexpr uint64_t kReplyRoute = 0x5555;

// Counts the control frames a call would publish.
class RecordingControl final : public RpcCallControl {
 public:
  void publish_cancel() override { cancels.fetch_add(1); }
  void publish_grant(uint32_t credits) override {
    std::lock_guard lock(mu);
    grants.push_back(credits);
  }
  std::vector<uint32_t> grant_list() {
    std::lock_guard lock(mu);
    return grants;
  }
  std::atomic<int> cancels{0};
  std::mutex mu;
  std::vector<uint32_t> grants;
};

RpcResponsePayload response(RpcStatus status, std::string_view body, RpcHeaders headers = {}) {
  RpcResponsePayload r;
  r.status = status;
  r.body = Bytes::copy_from(body);
  r.headers = std::move(headers);
  return r;
}

RpcResponsePayload chunk(std::string_view body, std::string_view marker_name = kStreamingHeader,
                         std::string_view marker = kStreamingContinue) {
  return response(RpcStatus::Ok(), body, {RpcHeader::text(marker_name, marker)});
}

RpcInboundEvent event(Bytes frame, uint64_t sender) {
  return RpcInboundEvent{std::move(frame), kReplyRoute, kServerOrigin, sender};
}

RpcInboundEvent response_event(uint64_t call_id, const RpcResponsePayload& r, uint64_t sender) {
  return event(insert_rpc_route(build_response_frame(kServerOrigin, call_id, r), kReplyRoute), sender);
}

RpcInboundEvent grant_event(uint64_t call_id, uint32_t credits, uint64_t sender) {
  return event(insert_rpc_route(build_request_grant_frame(kServerOrigin, call_id, credits), kReplyRoute), sender);
}

template <class T>
T run(const std::shared_ptr<rt::Runtime>& runtime, rt::Task<T> task) {
  auto bounded = rt::block_on(runtime, rt::timeout(base::Duration::from_secs(20), std::move(task)));
  EXPECT_TRUE(bounded.has_value());
  EXPECT_TRUE(bounded->has_value()) << "timed out";
  return std::move(**bounded);
}

class PendingTest : public ::testing::Test {
 protected:
  std::shared_ptr<RpcClientPending> pending = std::make_shared<RpcClientPending>();
  RpcClientFold fold{pending};
};

TEST_F(PendingTest, UnaryResponseOnlyFromTheTarget) {
  auto [rx, ticket] = pending->register_unary(42, 7);
  fold.apply_inbound(response_event(42, response(RpcStatus::Ok(), "forged"), 9));
  EXPECT_TRUE(pending->contains(42));
  EXPECT_FALSE(rx.try_recv().has_value());
  fold.apply_inbound(response_event(42, response(RpcStatus::Ok(), "real"), 7));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body.as_string_view(), "real");
  EXPECT_FALSE(pending->contains(42));
  EXPECT_FALSE(pending->remove(ticket));
}

TEST_F(PendingTest, UnusableFramesAreDropped) {
  auto [rx, ticket] = pending->register_unary(42, 0);
  Bytes good = response_event(42, response(RpcStatus::Ok(), "x"), 1).frame;
  fold.apply_inbound(event(good.slice(0, 31), 1));                  // no route
  fold.apply_inbound(event(good.slice(0, good.size() - 1), 1));     // body cut short
  fold.apply_inbound(event(build_cancel_frame(1, 42, 2), 1));       // not for a caller
  fold.apply_inbound(response_event(43, response(RpcStatus::Ok(), "x"), 1));  // unknown call
  fold.apply_inbound(grant_event(42, 5, 1));                        // grant to a unary call
  EXPECT_TRUE(pending->contains(42));
  EXPECT_FALSE(rx.try_recv().has_value());
}

// A call id registered again replaces the first entry; the first call's
// removal must not take the second call's entry with it.
TEST_F(PendingTest, ReRegisteredCallIdKeepsTheNewEntry) {
  auto control = std::make_shared<RecordingControl>();
  auto [rx1, t1] = pending->register_unary(42, 0);
  std::optional<UnaryCallGuard> old_guard(std::in_place, pending, t1, control);
  auto [rx2, t2] = pending->register_unary(42, 0);
  EXPECT_EQ(rx1.try_recv().error().kind, rt::RecvErrorKind::closed);

  EXPECT_FALSE(pending->remove(t1));
  old_guard.reset();  // the abandoned first call: CANCEL, but the entry stays
  EXPECT_EQ(control->cancels.load(), 1);
  ASSERT_TRUE(pending->contains(42));

  fold.apply_inbound(response_event(42, response(RpcStatus::Ok(), "second"), 3));
  auto got = rx2.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body.as_string_view(), "second");

  {
    UnaryCallGuard done(pending, t2, control);
    done.set_completed();
  }
  EXPECT_EQ(control->cancels.load(), 1);  // a completed call sends no CANCEL
}

TEST_F(PendingTest, StreamChunksAndTheirEnds) {
  struct Row {
    const char* what;
    RpcResponsePayload r;
    std::vector<StreamItem::Kind> items;
    bool stays;
  };
  const Bytes bad_utf8 = Bytes(std::vector<uint8_t>{0xFF, 0xFE, 0xFD, 0xFC, 0xFB});
  RpcResponsePayload failed = response(RpcStatus::Internal(), "");
  failed.body = bad_utf8;
  using K = StreamItem::Kind;
  const std::vector<Row> rows = {
      {"continue, empty body", chunk(""), {K::Data}, true},
      {"end, empty body", chunk("", kStreamingHeader, "end"), {K::End}, false},
      {"end with body", chunk("tail", kStreamingHeader, "end"), {K::Data, K::End}, false},
      {"no marker", response(RpcStatus::Ok(), "last"), {K::Data, K::End}, false},
      {"marker in upper case", chunk("x", "ZRPC-STREAMING"), {K::Data, K::End}, false},
      {"failure", failed, {K::Error}, false},
  };
  for (const auto& row : rows) {
    auto [tx, rx] = rt::mpsc::unbounded<StreamItem>();
    const PendingTicket t = pending->register_entry(9, 4, pending::Streaming{tx, nullptr});
    fold.apply_inbound(response_event(9, row.r, 5));  // not the target: ignored
    fold.apply_inbound(response_event(9, row.r, 4));
    std::vector<K> kinds;
    while (auto item = rx.try_recv()) kinds.push_back(item->kind);
    EXPECT_EQ(kinds, row.items) << row.what;
    EXPECT_EQ(pending->contains(9), row.stays) << row.what;
    pending->remove(t);
  }
}

TEST_F(PendingTest, TerminalPredicateOfTheServers) {
  EXPECT_TRUE(streaming_response_is_terminal(response(RpcStatus::Internal(), "")));
  EXPECT_TRUE(streaming_response_is_terminal(chunk("", "ZRPC-Streaming", "end")));
  EXPECT_FALSE(streaming_response_is_terminal(chunk("", kStreamingHeader, "END")));
  EXPECT_FALSE(streaming_response_is_terminal(chunk("")));
  EXPECT_FALSE(streaming_response_is_terminal(response(RpcStatus::Ok(), "")));
}

TEST_F(PendingTest, RequestGrantsReachClientStreamsAndDuplexCalls) {
  auto [ctx, crx] = rt::mpsc::unbounded<uint32_t>();
  auto [itx, irx] = rt::mpsc::unbounded<StreamItem>();
  auto [dtx, drx] = rt::mpsc::unbounded<uint32_t>();
  auto [resp_tx, resp_rx] = rt::oneshot<RpcResponsePayload>();
  // The table holds the only credit senders.
  (void)pending->register_entry(1, 6, pending::ClientStream{std::move(resp_tx), std::move(ctx)});
  (void)pending->register_entry(2, 0, pending::Duplex{itx, std::move(dtx), nullptr});

  fold.apply_inbound(grant_event(1, 3, 6));
  fold.apply_inbound(grant_event(1, 3, 8));  // wrong peer
  fold.apply_inbound(grant_event(2, 5, 8));
  Bytes g = grant_event(1, 3, 6).frame;
  fold.apply_inbound(event(g.slice(0, 43), 6));
  std::vector<uint8_t> longer = g.to_vec();
  longer.push_back(0);
  fold.apply_inbound(event(Bytes(std::move(longer)), 6));
  fold.apply_inbound(grant_event(1, 0, 6));
  EXPECT_EQ(*crx.try_recv(), 3u);
  EXPECT_FALSE(crx.try_recv().has_value());
  EXPECT_EQ(*drx.try_recv(), 5u);

  // The client stream's terminal response completes it and closes its
  // credit channel.
  fold.apply_inbound(response_event(1, response(RpcStatus::Ok(), "sum"), 6));
  EXPECT_EQ(resp_rx.try_recv()->body.as_string_view(), "sum");
  EXPECT_EQ(crx.try_recv().error().kind, rt::RecvErrorKind::closed);
  EXPECT_FALSE(pending->contains(1));
  EXPECT_TRUE(pending->contains(2));
}

class StreamTest : public PendingTest {
 protected:
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.name = "rpc-stream", .threads = 2});
  std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
  std::shared_ptr<RpcObserverSlot> slot = std::make_shared<RpcObserverSlot>();

  std::unique_ptr<RpcStream> open(uint64_t call_id, RpcStream::Options options,
                                  std::shared_ptr<StreamingObserverState> observer = nullptr) {
    auto [tx, rx] = rt::mpsc::unbounded<StreamItem>();
    const PendingTicket t = pending->register_entry(call_id, 0, pending::Streaming{tx, nullptr});
    return std::make_unique<RpcStream>(pending, t, std::move(rx), std::move(observer), control, options);
  }
  std::optional<base::Result<Bytes, RpcError>> next(RpcStream& s) { return run(runtime, s.next()); }
};

TEST_F(StreamTest, GrantsAtHalfTheWindow) {
  struct Row {
    uint32_t window;
    int chunks;
    std::vector<uint32_t> grants;
  };
  const std::vector<Row> rows = {{8, 9, {4, 4}}, {1, 3, {1, 1, 1}}, {0, 2, {1, 1}}};
  for (const auto& row : rows) {
    control->grants.clear();
    auto s = open(100 + row.window, {.flow_controlled = true, .window = row.window});
    for (int i = 0; i < row.chunks; ++i) fold.apply_inbound(response_event(100 + row.window, chunk("c"), 1));
    for (int i = 0; i < row.chunks; ++i) ASSERT_TRUE(next(*s).has_value());
    EXPECT_EQ(control->grant_list(), row.grants) << row.window;
  }
  control->grants.clear();
  auto plain = open(7, {});
  fold.apply_inbound(response_event(7, chunk("c"), 1));
  ASSERT_TRUE(next(*plain).has_value());
  EXPECT_TRUE(control->grant_list().empty());
}

TEST_F(StreamTest, AReaderTooFarBehindEndsTheStreamAndCancelsOnce) {
  // Room for two unread chunks: the third gives the stream up, later ones
  // find no entry, and what was queued before is still read in order.
  auto budget = std::make_shared<StreamQueueBudget>(2);
  auto [tx, rx] = rt::mpsc::unbounded<StreamItem>();
  const PendingTicket t = pending->register_entry(21, 0, pending::Streaming{tx, budget});
  RpcStream s(pending, t, std::move(rx), nullptr, control, {}, std::nullopt, budget);
  fold.apply_inbound(response_event(21, chunk("a"), 1));
  ASSERT_EQ(next(s)->value().as_string_view(), "a");  // its place comes back
  for (const char* c : {"b", "c", "d", "e"}) fold.apply_inbound(response_event(21, chunk(c), 1));
  EXPECT_FALSE(pending->contains(21));
  EXPECT_EQ(next(s)->value().as_string_view(), "b");
  EXPECT_EQ(next(s)->value().as_string_view(), "c");
  auto overflow = next(s);
  ASSERT_TRUE(overflow && !*overflow);
  EXPECT_EQ(overflow->error().to_string(), "transport: connection error: response queue overflow");
  EXPECT_EQ(control->cancels.load(), 1) << "the server is told at once";
  EXPECT_FALSE(next(s).has_value());
}

TEST_F(StreamTest, FailureEndsTheStreamWithTheServerStatus) {
  auto obs = std::make_shared<std::vector<RpcCallEvent>>();
  struct Sink final : RpcObserver {
    std::shared_ptr<std::vector<RpcCallEvent>> out;
    void on_call(RpcCallEvent e) override { out->push_back(std::move(e)); }
  };
  auto sink = std::make_shared<Sink>();
  sink->out = obs;
  slot->install(sink);
  auto state = std::make_shared<StreamingObserverState>(slot, 1, 2, "svc", 0);
  auto s = open(5, {}, state);
  RpcResponsePayload failed = response(RpcStatus::Internal(), "");
  failed.body = Bytes(std::vector<uint8_t>{0xFF, 0xFE, 0xFD, 0xFC, 0xFB});
  fold.apply_inbound(response_event(5, chunk("ab"), 1));
  fold.apply_inbound(response_event(5, failed, 1));

  auto first = next(*s);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->as_string_view(), "ab");
  auto second = next(*s);
  ASSERT_TRUE(second && !second->has_value());
  EXPECT_EQ(second->error().kind, RpcErrorKind::ServerStatus);
  EXPECT_EQ(second->error().to_string(), "server returned status 0x0006: <5 bytes of non-utf8 body>");
  EXPECT_FALSE(next(*s).has_value());
  EXPECT_FALSE(pending->contains(5));

  s.reset();  // CANCEL even after the end; the event fires once
  EXPECT_EQ(control->cancels.load(), 1);
  ASSERT_EQ(obs->size(), 1u);
  EXPECT_EQ((*obs)[0].status, RpcCallStatus::error("server returned status 0x0006: <5 bytes of non-utf8 body>"));
  EXPECT_EQ((*obs)[0].response_bytes, 2u);
}

TEST_F(StreamTest, DroppedOpenStreamCancelsAndRemovesItsEntry) {
  auto state = std::make_shared<StreamingObserverState>(slot, 1, 2, "svc", 0);
  auto [close_tx, close_rx] = rt::oneshot<std::monostate>();
  auto [tx, rx] = rt::mpsc::unbounded<StreamItem>();
  const PendingTicket t = pending->register_entry(11, 0, pending::Streaming{tx, nullptr});
  auto s = std::make_unique<RpcStream>(pending, t, std::move(rx), state, control, RpcStream::Options{},
                                       std::move(close_tx));
  std::thread([&] { s.reset(); }).join();  // dropped on a thread outside the runtime
  EXPECT_FALSE(pending->contains(11));
  EXPECT_EQ(control->cancels.load(), 1);
  EXPECT_EQ(close_rx.try_recv().error().kind, rt::RecvErrorKind::closed);
  EXPECT_FALSE(tx.send(StreamItem::make_end()).has_value());  // the reader is gone
}

TEST(RpcCallIds, NeverZeroAndFallBackWhenTheSourceFails) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t id = mint_random_call_id();
    EXPECT_NE(id, 0u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);

  auto failing = [](void*, std::size_t, unsigned) -> ssize_t {
    errno = EIO;
    return -1;
  };
  auto previous = base::detail::replace_getrandom(failing);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(mint_random_call_id());  // drains the buffer, then counts
  base::detail::replace_getrandom(previous);
  for (uint64_t id : ids) EXPECT_NE(id, 0u);
  EXPECT_EQ(ids[99], ids[98] + 1);
  EXPECT_NE(mint_random_call_id(), ids[99] + 1);  // the source is tried again
}

TEST(RpcCancellation, TokenWakesEveryWaiterAndLatches) {
  auto runtime = rt::Runtime::create({.name = "rpc-cancel", .threads = 2});
  RpcCancellationToken token;
  RpcCancellationToken copy = token;
  EXPECT_TRUE(copy.same_as(token));
  EXPECT_FALSE(RpcCancellationToken().same_as(token));

  auto waiter = [](RpcCancellationToken t) -> rt::Task<int> {
    co_await t.cancelled();
    co_return 1;
  };
  auto a = rt::spawn(runtime, waiter(token));
  auto b = rt::spawn(runtime, waiter(copy));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(a.is_finished());
  std::thread([copy] { copy.cancel(); }).join();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(*a.wait(), 1);
  EXPECT_EQ(*b.wait(), 1);
  EXPECT_EQ(run(runtime, waiter(token)), 1);  // already cancelled: at once
}

// Calls registering, answered, re-registered and abandoned from several
// threads at once (TSan), leaving the table empty.
TEST(RpcPendingConcurrency, TableSharedAcrossThreads) {
  auto pending = std::make_shared<RpcClientPending>();
  RpcClientFold fold(pending);
  auto control = std::make_shared<RecordingControl>();
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 500; ++i) {
        const uint64_t id = (i % 64) + 1 + 1000 * uint64_t(t % 2);  // pairs of threads share ids
        auto [rx, ticket] = pending->register_unary(id, 0);
        UnaryCallGuard guard(pending, ticket, control);
        fold.apply_inbound(response_event(id, response(RpcStatus::Ok(), "r"), 1));
        if (rx.try_recv()) {
          answered.fetch_add(1);
          guard.set_completed();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(pending->size(), 0u);
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(answered.load() + control->cancels.load(), 2000);
}

}  // namespace
}  // namespace zav::zura
