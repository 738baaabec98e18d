#include "pelox/replication_runtime.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/random.h"
#include "base/saturating.h"
#include "pelox/detail/file_inner.h"
#include "rt/time.h"

namespace zav::pelox {

namespace {

using replication::ReplicationHeartbeat;
using replication::SyncNack;
using replication::SyncNackReason;
using replication::SyncRequest;
using replication::SyncResponse;

uint64_t lag_micros(base::Duration d) { return std::min(d.as_micros_saturating(), kLagMax); }

uint64_t fresh_request_id() {
  uint64_t v = 0;
  base::random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

bool contains(const std::vector<uint64_t>& v, uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The task body. Handlers run one at a time; no cell lock is held across
// an await.
class RuntimeLoop {
 public:
  RuntimeLoop(RuntimeInputs inputs, std::shared_ptr<ReplicationCoordinator> coordinator,
              std::shared_ptr<replication::ReplicationDispatcher> dispatcher, std::shared_ptr<RuntimeState> state,
              rt::mpsc::Receiver<Inbound> requests, rt::mpsc::Receiver<Inbound> replies,
              std::shared_ptr<rt::Notify> wake)
      : in_(std::move(inputs)),
        coord_(std::move(coordinator)),
        out_(std::move(dispatcher)),
        st_(std::move(state)),
        requests_(std::move(requests)),
        replies_(std::move(replies)),
        wake_(std::move(wake)) {}

  rt::Task<void> run() {
    const auto period = std::chrono::milliseconds(std::max<uint64_t>(in_.heartbeat_ms, 1));
    const base::MonoTime start = base::mono_now();
    base::MonoTime next_tick = start + period;
    for (;;) {
      // Replies first, then a due tick, then requests.
      if (auto m = replies_.try_recv()) {
        if (std::holds_alternative<InboundShutdown>(m->message)) break;
        co_await on_inbound(std::move(*m));
        continue;
      } else if (m.error().kind == rt::RecvErrorKind::closed) {
        break;
      }
      const base::MonoTime now = base::mono_now();
      if (now >= next_tick) {
        // Missed ticks are skipped: the next one falls on the next multiple
        // of the period counted from the start.
        const auto periods = (now - start) / period;
        next_tick = start + (periods + 1) * period;
        co_await on_tick();
        continue;
      }
      if (auto m = requests_.try_recv()) {
        co_await on_inbound(std::move(*m));
        continue;
      } else if (m.error().kind == rt::RecvErrorKind::closed) {
        break;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next_tick - now);
      co_await wake_->wait_for(base::Duration::from_nanos(static_cast<uint64_t>(std::max<int64_t>(wait.count(), 0))));
    }
    (void)co_await coord_->transition_to(ReplicationRole::Idle, TransitionReason::Shutdown);
  }

 private:
  base::Duration silence() const { return st_->tracker.silence_timeout(); }

  rt::Task<void> on_tick() {
    const base::MonoTime now = base::mono_now();
    {
      std::lock_guard lk(st_->backoff_mu);
      st_->backoff.prune(now);
    }
    // Nothing else takes a runtime out of Idle: join as a replica on the
    // first tick.
    if (!started_) {
      started_ = true;
      if (coord_->role() == ReplicationRole::Idle) {
        (void)co_await coord_->transition_to(ReplicationRole::Replica, TransitionReason::Start);
      }
    }
    const uint64_t tip = in_.local_next_seq();
    {
      const ReplicationRole r = coord_->role();
      uint64_t announce = tip;
      if (r == ReplicationRole::Leader) {
        std::lock_guard lk(st_->tracker_mu);
        std::optional<uint64_t> best;
        for (const auto& [id, ps] : st_->tracker.entries()) {
          if (id != in_.own_id) best = std::max(best.value_or(0), ps.tail_seq);
        }
        if (best) announce = std::min(tip, *best);
      }
      coord_->raise_announced_seq(announce);
    }
    const uint64_t wall = in_.wall_clock_ms();
    std::vector<std::pair<uint64_t, ReplicationHeartbeat>> beats;
    std::optional<std::pair<uint64_t, SyncRequest>> request;
    bool timed_out = false;
    ReplicationRole role;
    {
      std::lock_guard lk(st_->tracker_mu);
      role = coord_->role();
      if (role != role_seen_) {
        role_seen_ = role;
        role_since_ = now;
      }
      if (role == ReplicationRole::Leader || role == ReplicationRole::Replica) {
        std::vector<uint64_t> done;
        for (uint64_t p : in_.peers) {
          if (p == in_.own_id || contains(done, p)) continue;
          done.push_back(p);
          beats.emplace_back(p, ReplicationHeartbeat{in_.channel_id, tip, static_cast<uint8_t>(role), wall});
        }
      }
      auto& t = st_->tracker;
      if (role == ReplicationRole::Replica) {
        if (auto leader = t.leader_belief()) {
          const PeerState* ps = t.peer_state(*leader);
          if (!ps || mono_since(ps->last_seen, now) >= silence()) {
            timed_out = true;
          } else if (*leader != in_.own_id && ps->tail_seq > tip) {
            request.emplace(*leader, SyncRequest{in_.channel_id, tip, kCatchupRequestBytes, 0,
                                                 static_cast<uint8_t>(in_.catchup_class)});
          }
          if (auto lag = t.peer_lag(*leader, now)) {
            ChannelCounters::store_lag(coord_->counters().replica_lag_us, lag_micros(*lag));
          }
        } else if (mono_since(role_since_, now) >= silence()) {
          // A replica that never heard a leader stands for election itself.
          timed_out = true;
        }
      } else if (role == ReplicationRole::Leader) {
        std::optional<base::Duration> worst;
        for (uint64_t p : in_.peers) {
          if (p == in_.own_id) continue;
          if (auto lag = t.peer_lag(p, now)) worst = std::max(worst.value_or(base::Duration{}), *lag);
        }
        if (worst) ChannelCounters::store_lag(coord_->counters().leader_lag_us, lag_micros(*worst));
      }
    }
    for (auto& [peer, hb] : beats) (void)co_await out_->send_heartbeat(peer, hb);
    if (request) co_await request_from(request->first, request->second.since_seq, now);
    if (timed_out) {
      auto r = co_await coord_->transition_to(ReplicationRole::Candidate, TransitionReason::LeaderTimeout);
      if (!r) co_return;
      co_await run_election();
    } else if (role == ReplicationRole::Candidate) {
      // An election without a winner is run again on every tick.
      co_await run_election();
    }
  }

  // Sends a sync request unless the backoff holds this leader.
  rt::Task<void> request_from(uint64_t leader, uint64_t since, base::MonoTime now) {
    {
      std::lock_guard lk(st_->backoff_mu);
      if (st_->backoff.is_held(leader, now)) co_return;
    }
    SyncRequest req{in_.channel_id, since, kCatchupRequestBytes, fresh_request_id(),
                    static_cast<uint8_t>(in_.catchup_class)};
    {
      std::lock_guard lk(st_->outstanding_mu);
      st_->outstanding.insert(leader, req.request_id, now);
    }
    (void)co_await out_->send_sync_request(leader, req);
  }

  rt::Task<void> run_election() {
    std::vector<uint64_t> alive;
    {
      std::lock_guard lk(st_->tracker_mu);
      const base::MonoTime now = base::mono_now();
      for (const auto& [id, ps] : st_->tracker.entries()) {
        if (mono_since(ps.last_seen, now) < silence()) alive.push_back(id);
      }
    }
    auto winner = elect(in_.peers, in_.own_id, in_.peer_latency, [&](uint64_t id) { return contains(alive, id); });
    if (!winner) co_return;
    if (*winner == in_.own_id) {
      (void)co_await coord_->transition_to(ReplicationRole::Leader, TransitionReason::WonElection);
    } else {
      (void)co_await coord_->transition_to(ReplicationRole::Replica, TransitionReason::LostElection);
    }
    clear_leader_belief_and_tokens(*st_);
  }

  rt::Task<void> nack(uint64_t to, const SyncRequest& req, SyncNackReason reason, std::string detail = {},
                      uint64_t first_retained = 0) {
    (void)co_await out_->send_sync_nack(
        to, SyncNack{std::move(detail), in_.channel_id, req.since_seq, first_retained, req.request_id,
                     static_cast<uint8_t>(reason)});
  }

  rt::Task<void> on_inbound(Inbound m) {
    const uint64_t s = m.sender;
    if (!contains(in_.peers, s)) co_return;
    const auto* id = channel_of(m);
    if (!id || *id != in_.channel_id) co_return;
    const base::MonoTime now = base::mono_now();
    if (auto* hb = std::get_if<ReplicationHeartbeat>(&m.message)) {
      {
        std::lock_guard lk(st_->tracker_mu);
        st_->tracker.record_heartbeat(s, hb->role, hb->tail_seq, now);
      }
      if (hb->role == static_cast<uint8_t>(ReplicationRole::Leader) && s != in_.own_id &&
          coord_->role() == ReplicationRole::Leader) {
        const uint64_t mine = in_.local_next_seq();
        const bool keep = mine > hb->tail_seq || (mine == hb->tail_seq && in_.own_id < s);
        if (!keep) (void)co_await coord_->transition_to(ReplicationRole::Replica, TransitionReason::StepDown);
      }
      co_return;
    }
    if (auto* req = std::get_if<SyncRequest>(&m.message)) {
      co_await on_request(s, *req);
      co_return;
    }
    if (auto* resp = std::get_if<SyncResponse>(&m.message)) {
      co_await on_response(s, std::move(*resp), now);
      co_return;
    }
    if (auto* n = std::get_if<SyncNack>(&m.message)) co_await on_nack(s, *n, now);
  }

  rt::Task<void> on_request(uint64_t s, const SyncRequest& req) {
    if (coord_->role() != ReplicationRole::Leader) {
      co_await nack(s, req, SyncNackReason::NotLeader);
      co_return;
    }
    // A response travels as one event of one packet: the batch is cut to
    // what fits, whatever the replica asked for.
    SyncRequest capped = req;
    const uint32_t fits = static_cast<uint32_t>(replication::kMaxMessageSize - replication::kSyncResponseHeaderSize);
    if (capped.max_bytes == 0 || capped.max_bytes > fits) capped.max_bytes = fits;
    auto answer = handle_sync_request(in_.file, capped, in_.channel_id);
    if (!answer) {
      co_await nack(s, req, answer.error().reason, std::move(answer.error().detail), answer.error().first_retained_seq);
      co_return;
    }
    uint64_t cost = 47;
    for (const auto& e : answer->events) cost = base::saturating_add(cost, e.payload.size() + 12);
    const auto cls = (req.traffic_class == 1 || req.traffic_class == 2)
                         ? static_cast<replication::TrafficClass>(req.traffic_class)
                         : replication::TrafficClass::Foreground;
    bool admitted;
    {
      std::lock_guard lk(st_->budget_mu);
      admitted = st_->budget.try_consume_with_class(cost, cls, base::mono_now(), in_.background_fraction);
    }
    if (!admitted) {
      co_await nack(s, req, SyncNackReason::Throttled);
      co_return;
    }
    if (coord_->role() != ReplicationRole::Leader) {
      co_await nack(s, req, SyncNackReason::NotLeader);
      co_return;
    }
    coord_->counters().add(ReplicationCounter::SyncBytes, cost);
    auto sent = co_await out_->send_sync_response(s, std::move(*answer));
    if (!sent) {
      std::lock_guard lk(st_->budget_mu);
      st_->budget.refund(cost);
    }
  }

  rt::Task<void> on_response(uint64_t s, SyncResponse resp, base::MonoTime now) {
    {
      std::lock_guard lk(st_->outstanding_mu);
      if (!st_->outstanding.take(s, resp.request_id, now)) co_return;
    }
    {
      std::lock_guard lk(st_->tracker_mu);
      if (st_->tracker.leader_belief() != s) co_return;
    }
    if (coord_->role() != ReplicationRole::Replica) co_return;
    const uint64_t before = in_.file.next_seq();
    auto applied = co_await apply_sync_response_async(in_.file, in_.channel_id, resp);
    if (applied) {
      const uint64_t n = *applied;
      coord_->raise_announced_seq(n);
      if (n > before) {
        {
          std::lock_guard lk(st_->backoff_mu);
          st_->backoff.record_progress(s);
        }
        // Batches are small (one packet each): ask for the next one now
        // rather than at the next tick while the leader is ahead.
        bool behind = false;
        {
          std::lock_guard lk(st_->tracker_mu);
          const PeerState* ps = st_->tracker.peer_state(s);
          behind = ps && ps->tail_seq > n;
        }
        if (behind) co_await request_from(s, n, now);
        co_return;
      }
      bool empty_but_behind = false;
      {
        std::lock_guard lk(st_->tracker_mu);
        const PeerState* ps = st_->tracker.peer_state(s);
        empty_but_behind = ps && mono_since(ps->last_seen, now) < silence() && ps->tail_seq > n;
      }
      if (empty_but_behind) {
        std::lock_guard lk(st_->backoff_mu);
        st_->backoff.record_empty(s, now);
      }
      co_return;
    }
    switch (applied.error().kind) {
      case ApplyErrorKind::Gap: {
        coord_->counters().add(ReplicationCounter::SkipAhead);
        if (!in_.file.skip_to(applied.error().gap_seq)) {
          // A persistent log cannot skip: hold further requests back rather
          // than fetch the same batch on every tick.
          std::lock_guard lk(st_->backoff_mu);
          st_->backoff.record_empty(s, now);
          co_return;
        }
        if (auto again = co_await apply_sync_response_async(in_.file, in_.channel_id, std::move(resp))) {
          coord_->raise_announced_seq(*again);
        }
        co_return;
      }
      case ApplyErrorKind::Storage:
        coord_->counters().add(ReplicationCounter::UnderCapacity);
        co_await under_capacity();
        co_return;
      default:
        co_return;
    }
  }

  rt::Task<void> under_capacity() {
    if (coord_->config().on_under_capacity == UnderCapacityPolicy::Withdraw) {
      TransitionReason r = TransitionReason::Shutdown;
      switch (coord_->role()) {
        case ReplicationRole::Leader: r = TransitionReason::LeaderUnderCapacity; break;
        case ReplicationRole::Replica: r = TransitionReason::ReplicaUnderCapacity; break;
        case ReplicationRole::Candidate: r = TransitionReason::CandidateUnderCapacity; break;
        case ReplicationRole::Idle: break;
      }
      (void)co_await coord_->transition_to(ReplicationRole::Idle, r);
      co_return;
    }
    retention_sweep(in_.file);
  }

  rt::Task<void> on_nack(uint64_t s, const SyncNack& n, base::MonoTime now) {
    {
      std::lock_guard lk(st_->tracker_mu);
      if (st_->tracker.leader_belief() != s) co_return;
    }
    {
      std::lock_guard lk(st_->outstanding_mu);
      if (!st_->outstanding.take(s, n.request_id, now)) co_return;
    }
    switch (static_cast<SyncNackReason>(n.reason)) {
      case SyncNackReason::NotLeader:
        clear_leader_belief_and_tokens(*st_);
        break;
      case SyncNackReason::RangeUnavailable: {
        coord_->counters().add(ReplicationCounter::SkipAhead);
        const uint64_t to = n.first_retained_seq != 0 ? n.first_retained_seq : base::saturating_add(n.since_seq, 1);
        if (!in_.file.skip_to(to)) {
          // As for a gap: a persistent replica backs off instead.
          std::lock_guard lk(st_->backoff_mu);
          st_->backoff.record_empty(s, now);
        }
        break;
      }
      case SyncNackReason::Throttled:
        break;
      case SyncNackReason::ChannelMismatch:
        (void)co_await coord_->transition_to(ReplicationRole::Idle, TransitionReason::Shutdown);
        break;
    }
  }

  RuntimeInputs in_;
  std::shared_ptr<ReplicationCoordinator> coord_;
  std::shared_ptr<replication::ReplicationDispatcher> out_;
  std::shared_ptr<RuntimeState> st_;
  rt::mpsc::Receiver<Inbound> requests_;
  rt::mpsc::Receiver<Inbound> replies_;
  std::shared_ptr<rt::Notify> wake_;
  bool started_ = false;
  ReplicationRole role_seen_ = ReplicationRole::Idle;
  base::MonoTime role_since_{};
};

rt::Task<void> run_loop(std::shared_ptr<RuntimeLoop> loop) { co_await loop->run(); }

}  // namespace

std::optional<Inbound> decode_inbound(uint64_t sender, std::span<const uint8_t> b) {
  if (b.size() < 3) return std::nullopt;
  switch (b[2]) {
    case replication::kTypeSyncRequest:
      if (auto m = replication::decode_sync_request(b)) return Inbound{sender, std::move(*m)};
      return std::nullopt;
    case replication::kTypeHeartbeat:
      if (auto m = replication::decode_heartbeat(b)) return Inbound{sender, std::move(*m)};
      return std::nullopt;
    case replication::kTypeSyncResponse:
      if (auto m = SyncResponse::from_bytes(b)) return Inbound{sender, std::move(*m)};
      return std::nullopt;
    case replication::kTypeSyncNack:
      if (auto m = SyncNack::from_bytes(b)) return Inbound{sender, std::move(*m)};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

const replication::ChannelId* channel_of(const Inbound& m) {
  return std::visit(
      [](const auto& v) -> const replication::ChannelId* {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, InboundShutdown>) {
          return nullptr;
        } else {
          return &v.channel_id;
        }
      },
      m.message);
}

void retention_sweep(const PeloxFile& file) {
  auto inner = detail::inner_of(file);
  const auto& cfg = inner->config;
  if (!cfg.retention_max_events && !cfg.retention_max_bytes && !cfg.retention_max_age) return;
  size_t k = 0;
  {
    std::lock_guard lk(inner->mu);
    const auto& index = inner->state.index;
    const size_t len = index.size();
    if (cfg.retention_max_events && len > *cfg.retention_max_events) {
      k = std::max<size_t>(k, len - static_cast<size_t>(*cfg.retention_max_events));
    }
    if (cfg.retention_max_bytes) {
      uint64_t sum = 0;
      for (size_t i = len; i-- > 0;) {
        sum = base::saturating_add(sum, uint64_t{20} + (index[i].is_inline() ? 0 : index[i].payload_len));
        if (sum > *cfg.retention_max_bytes) {
          k = std::max(k, i + 1);
          break;
        }
      }
    }
    if (cfg.retention_max_age) {
      const uint64_t now_ns = base::wall_now_ns();
      const uint64_t cutoff = now_ns > *cfg.retention_max_age ? now_ns - *cfg.retention_max_age : 0;
      const auto& ts = inner->state.timestamps;
      for (size_t i = ts.size(); i-- > 0;) {
        if (ts[i] < cutoff) {
          k = std::max(k, i + 1);
          break;
        }
      }
    }
  }
  // A failed compaction leaves the file as it was; nothing else to do.
  if (k > 0) (void)detail::drop_oldest(*inner, k);
}

void clear_leader_belief_and_tokens(RuntimeState& state) {
  std::optional<uint64_t> leader;
  {
    std::lock_guard lk(state.tracker_mu);
    leader = state.tracker.take_belief();
  }
  if (!leader) return;
  std::lock_guard lk(state.outstanding_mu);
  state.outstanding.remove_peer(*leader);
}

ReplicationRuntimeHandle::ReplicationRuntimeHandle(rt::mpsc::Sender<Inbound> requests,
                                                   rt::mpsc::Sender<Inbound> replies, std::shared_ptr<rt::Notify> wake,
                                                   std::shared_ptr<ReplicationCoordinator> coordinator,
                                                   std::shared_ptr<RuntimeState> state)
    : requests_(std::move(requests)),
      replies_(std::move(replies)),
      wake_(std::move(wake)),
      coordinator_(std::move(coordinator)),
      state_(std::move(state)) {}

ReplicationRuntimeHandle::~ReplicationRuntimeHandle() {
  std::optional<rt::TaskHandle<void>> task;
  {
    std::lock_guard lk(task_mu_);
    task.swap(task_);
  }
  if (task) task->abort();
}

void ReplicationRuntimeHandle::set_task(rt::TaskHandle<void> task) {
  std::lock_guard lk(task_mu_);
  task_.emplace(std::move(task));
}

std::optional<Inbound> ReplicationRuntimeHandle::try_dispatch(Inbound message) {
  const auto& q = message.is_reply() ? replies_ : requests_;
  auto r = q.try_send(std::move(message));
  if (!r) return std::move(r.error().value);
  wake_->notify_one();
  return std::nullopt;
}

std::shared_ptr<ReplicationRuntimeHandle> spawn_replication_runtime(
    const std::shared_ptr<rt::Runtime>& runtime, RuntimeInputs inputs, ReplicationConfig config,
    std::shared_ptr<zura::ChainTagSink> sink, std::shared_ptr<ChannelCounters> counters,
    std::shared_ptr<replication::ReplicationDispatcher> dispatcher) {
  auto [req_tx, req_rx] = rt::mpsc::bounded<Inbound>(kRequestQueueCapacity);
  auto [rep_tx, rep_rx] = rt::mpsc::bounded<Inbound>(kReplyQueueCapacity);
  auto wake = std::make_shared<rt::Notify>();
  auto state = std::make_shared<RuntimeState>(inputs.heartbeat_ms, config.replication_budget_fraction, base::mono_now());
  auto coord = std::make_shared<ReplicationCoordinator>(config, inputs.channel_name, inputs.chain_id, std::move(sink),
                                                        std::move(counters));
  auto handle = std::make_shared<ReplicationRuntimeHandle>(std::move(req_tx), std::move(rep_tx), wake, coord, state);
  auto loop = std::make_shared<RuntimeLoop>(std::move(inputs), coord, std::move(dispatcher), state, std::move(req_rx),
                                            std::move(rep_rx), wake);
  handle->set_task(rt::spawn(runtime, run_loop(std::move(loop))));
  return handle;
}

}  // namespace zav::pelox
