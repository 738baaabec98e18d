#include "zura/transport/failure_detector.h"

#include <algorithm>
#include <limits>

namespace zav::zura {

FailureDetector::FailureDetector(FailureDetectorConfig config) : config_(config) {}

void FailureDetector::set_on_failure(PeerFailureCallback cb) {
  on_failure_ = std::make_shared<const PeerFailureCallback>(std::move(cb));
}

void FailureDetector::set_on_recovery(PeerFailureCallback cb) {
  on_recovery_ = std::make_shared<const PeerFailureCallback>(std::move(cb));
}

void FailureDetector::heartbeat_for_incarnation(uint64_t node_id, const base::SocketAddr& addr,
                                                uint64_t incarnation) {
  const base::MonoTime now = base::mono_now();
  auto recovery = nodes_.compute(node_id, [&](std::optional<NodeState>& s)
                                              -> std::optional<PeerFailureEvent> {
    if (!s) {
      s = NodeState{now, addr, incarnation, 0, 0, NodeStatus::Alive};
      return std::nullopt;
    }
    const NodeStatus old = s->status;
    s->last_heartbeat = now;
    s->missed = 0;
    s->status = NodeStatus::Alive;
    s->addr = addr;
    if (incarnation != 0) s->incarnation = incarnation;
    if (old != NodeStatus::Failed) return std::nullopt;
    s->epoch = take_epoch();
    return PeerFailureEvent{s->addr, node_id, s->incarnation, s->epoch, true};
  });
  if (recovery && on_recovery_) (*on_recovery_)(*recovery);
}

void FailureDetector::check() {
  const base::MonoTime now = base::mono_now();
  const uint64_t unit = std::max<uint64_t>(config_.timeout.as_nanos_saturating(), 1);
  std::vector<PeerFailureEvent> failures;
  // `retain` visits one shard at a time under its write lock; every node is kept.
  nodes_.retain([&](uint64_t node_id, NodeState& s) {
    if (now <= s.last_heartbeat) return true;
    const auto silence_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.last_heartbeat).count());
    if (base::Duration::from_nanos(silence_ns) <= config_.timeout) return true;
    s.missed = static_cast<uint32_t>(
        std::min<uint64_t>(silence_ns / unit, std::numeric_limits<uint32_t>::max()));
    const NodeStatus old = s.status;
    if (s.missed >= config_.failure_threshold) {
      s.status = NodeStatus::Failed;
    } else if (s.missed >= config_.suspicion_threshold) {
      s.status = NodeStatus::Suspected;
    }
    if (s.status == NodeStatus::Failed && old != NodeStatus::Failed) {
      s.epoch = take_epoch();
      failures.push_back(PeerFailureEvent{s.addr, node_id, s.incarnation, s.epoch, false});
    }
    return true;
  });
  if (on_failure_)
    for (const PeerFailureEvent& e : failures) (*on_failure_)(e);
}

bool FailureDetector::forget(uint64_t node_id, uint64_t incarnation) {
  return nodes_
      .remove_if(node_id, [incarnation](const NodeState& s) { return incarnation == 0 || s.incarnation == incarnation; })
      .has_value();
}

std::vector<uint64_t> FailureDetector::failed_nodes() const {
  std::vector<uint64_t> out;
  nodes_.for_each([&](uint64_t id, const NodeState& s) {
    if (s.status == NodeStatus::Failed) out.push_back(id);
  });
  return out;
}

std::optional<NodeStatus> FailureDetector::status(uint64_t node_id) const {
  return nodes_.read(node_id, [](const NodeState& s) { return s.status; });
}

std::optional<uint64_t> FailureDetector::epoch(uint64_t node_id) const {
  return nodes_.read(node_id, [](const NodeState& s) { return s.epoch; });
}

std::optional<FailureDetector::NodeState> FailureDetector::node_state(uint64_t node_id) const {
  return nodes_.get(node_id);
}

}  // namespace zav::zura
