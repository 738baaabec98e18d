#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "pelox/manager.h"
#include "pelox/replication_runtime.h"
#include "pelox_test_util.h"

namespace zav::pelox {
namespace {

using namespace replication;

class RecordingDispatcher final : public ReplicationDispatcher {
 public:
  using R = rt::Task<base::Result<void, bus::AdapterError>>;
  R send_heartbeat(uint64_t, ReplicationHeartbeat) override { co_return base::Result<void, bus::AdapterError>{}; }
  R send_sync_request(uint64_t target, SyncRequest m) override {
    std::lock_guard lk(mu);
    requests.emplace_back(target, m);
    co_return base::Result<void, bus::AdapterError>{};
  }
  R send_sync_response(uint64_t, SyncResponse) override { co_return base::Result<void, bus::AdapterError>{}; }
  R send_sync_nack(uint64_t, SyncNack) override { co_return base::Result<void, bus::AdapterError>{}; }
  std::optional<SyncRequest> last_request() {
    std::lock_guard lk(mu);
    if (requests.empty()) return std::nullopt;
    return requests.back().second;
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, SyncRequest>> requests;
};

// Polls `pred`, sending a leader heartbeat every few milliseconds so the
// runtime keeps believing in it; bounded.
template <class Pred>
bool while_beating(ReplicationRuntimeHandle& h, const ChannelId& id, Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    (void)h.try_dispatch(Inbound{2, ReplicationHeartbeat{id, 100, 0, 0}});
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A persistent replica cannot skip ahead over a gap: it counts the skip,
// keeps its log, and backs off instead of fetching the same batch forever.
TEST(ReplicationRuntime, PersistentReplicaBacksOffOnAGap) {
  auto rt = testing::make_runtime();
  testing::TempDir dir;
  PeloxOptions o;
  o.persistent_dir = dir.path();
  auto pelox = Pelox::create(std::move(o));
  PeloxFile file = testing::must_open(rt, pelox, "log", testing::persistent());
  const auto id = ChannelId::from_name("log");
  RuntimeInputs in(file);
  in.peers = {1, 2};
  in.wall_clock_ms = [] { return uint64_t{0}; };
  in.local_next_seq = [file] { return file.next_seq(); };
  in.channel_id = id;
  in.own_id = 1;
  in.heartbeat_ms = 100;
  in.channel_name = "log";
  auto counters = std::make_shared<ChannelCounters>();
  auto out = std::make_shared<RecordingDispatcher>();
  ReplicationConfig cfg;
  cfg.heartbeat_ms = 100;
  auto h = spawn_replication_runtime(rt, std::move(in), cfg, nullptr, counters, out);

  std::optional<SyncRequest> req;
  ASSERT_TRUE(while_beating(*h, id, [&] { return (req = out->last_request()).has_value(); }));
  EXPECT_EQ(req->since_seq, 0u);
  EXPECT_EQ(req->max_bytes, 262144u);
  auto p = base::Bytes::copy_from(std::string_view("x"));
  (void)h->try_dispatch(Inbound{2, SyncResponse{{SyncEvent{50, p}}, id, 50, 50, req->request_id}});
  ASSERT_TRUE(while_beating(*h, id, [&] {
    std::lock_guard lk(h->state()->backoff_mu);
    const auto* e = h->state()->backoff.entry(2);
    return e && e->consecutive_empty == 1;
  }));
  EXPECT_EQ(counters->get(ReplicationCounter::SkipAhead), 1u);
  EXPECT_EQ(file.next_seq(), 0u);
  EXPECT_EQ(h->coordinator()->role(), ReplicationRole::Replica);
  h.reset();
}

}  // namespace
}  // namespace zav::pelox
