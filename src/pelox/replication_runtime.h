// One replication runtime per replicated log file: a task that ticks every
// heartbeat period (heartbeats, a sync request to the believed leader, the
// leader-silence check and the election) and between ticks handles what
// its peers send. The node's receive path reaches it only through
// `try_dispatch`, which never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelox/file.h"
#include "pelox/replication_budget.h"
#include "pelox/replication_catchup.h"
#include "pelox/replication_coordinator.h"
#include "pelox/replication_election.h"
#include "pelox/replication_heartbeat.h"
#include "rt/mpsc.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "zura/node/replication_dispatch.h"

namespace zav::pelox {

struct InboundShutdown {};

// One queued message with its sender's node id.
struct Inbound {
  uint64_t sender = 0;
  std::variant<replication::ReplicationHeartbeat, replication::SyncRequest, replication::SyncResponse,
               replication::SyncNack, InboundShutdown>
      message;

  [[nodiscard]] bool is_reply() const { return message.index() >= 2; }
};

// Decodes one 0x0E00 payload; nullopt for anything malformed.
[[nodiscard]] std::optional<Inbound> decode_inbound(uint64_t sender, std::span<const uint8_t> payload);
[[nodiscard]] const replication::ChannelId* channel_of(const Inbound& m);

inline constexpr size_t kRequestQueueCapacity = 1024;
inline constexpr size_t kReplyQueueCapacity = 128;

struct RuntimeInputs {
  explicit RuntimeInputs(PeloxFile f) : file(std::move(f)) {}
  std::vector<uint64_t> peers;
  std::function<uint64_t()> wall_clock_ms;
  std::function<uint64_t()> local_next_seq;
  PeerLatencyFn peer_latency;
  PeloxFile file;
  replication::ChannelId channel_id;
  uint64_t own_id = 0;
  uint64_t heartbeat_ms = 500;
  float background_fraction = 0.3f;
  replication::TrafficClass catchup_class = replication::TrafficClass::Foreground;
  std::string channel_name;
  uint64_t chain_id = 0;
};

struct RuntimeState {
  RuntimeState(uint64_t heartbeat_ms, float budget_fraction, base::MonoTime now)
      : tracker(heartbeat_ms), budget(budget_fraction, now) {}
  std::mutex tracker_mu;
  HeartbeatTracker tracker;
  std::mutex budget_mu;
  BandwidthBudget budget;
  std::mutex backoff_mu;
  CatchupBackoff backoff;
  std::mutex outstanding_mu;
  OutstandingRequests outstanding;
};

// Drops the oldest records beyond the file's retention limits (events,
// bytes at 20 per record plus heap payload, age by the process wall clock),
// the largest of the three counts; a persistent file is compacted to the
// kept records first, and stays as it was when that fails.
void retention_sweep(const PeloxFile& file);

// Forgets the believed leader and every request still outstanding to it.
void clear_leader_belief_and_tokens(RuntimeState& state);

class ReplicationRuntimeHandle {
 public:
  ReplicationRuntimeHandle(rt::mpsc::Sender<Inbound> requests, rt::mpsc::Sender<Inbound> replies,
                           std::shared_ptr<rt::Notify> wake, std::shared_ptr<ReplicationCoordinator> coordinator,
                           std::shared_ptr<RuntimeState> state);
  // Aborts the task where it waits: no exit transition.
  ~ReplicationRuntimeHandle();

  // Hands the message back when its queue is full or closed.
  std::optional<Inbound> try_dispatch(Inbound message);
  void set_task(rt::TaskHandle<void> task);
  [[nodiscard]] const std::shared_ptr<ReplicationCoordinator>& coordinator() const { return coordinator_; }
  [[nodiscard]] const std::shared_ptr<RuntimeState>& state() const { return state_; }

 private:
  rt::mpsc::Sender<Inbound> requests_;
  rt::mpsc::Sender<Inbound> replies_;
  std::shared_ptr<rt::Notify> wake_;
  std::shared_ptr<ReplicationCoordinator> coordinator_;
  std::shared_ptr<RuntimeState> state_;
  std::mutex task_mu_;
  std::optional<rt::TaskHandle<void>> task_;
};

// Builds the queues, the cells and the coordinator, spawns the task on the
// given runtime, and returns its handle.
[[nodiscard]] std::shared_ptr<ReplicationRuntimeHandle> spawn_replication_runtime(
    const std::shared_ptr<rt::Runtime>& runtime, RuntimeInputs inputs, ReplicationConfig config,
    std::shared_ptr<zura::ChainTagSink> sink, std::shared_ptr<ChannelCounters> counters,
    std::shared_ptr<replication::ReplicationDispatcher> dispatcher);

}  // namespace zav::pelox
