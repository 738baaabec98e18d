// The grant table's coalescing: which owed grants leave now and which wait.
#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "zura/node/streams.h"

namespace zav::zura {

PendingStreams::Next PendingStreams::schedule(StreamKey key, GrantRequest r, base::MonoTime now) {
  std::lock_guard lk(mu);
  auto [it, fresh] = grants.try_emplace(key);
  PendingStreamGrant& g = it->second;
  if (fresh || g.stream != r.stream || g.session != r.session) {
    g = PendingStreamGrant{std::move(r.addr), std::move(r.session), r.consumed, r.ack_seq, std::move(r.stream),
                           std::min(r.prior, r.consumed), base::deadline_after(now, kGrantDelay)};
  } else {
    // Receive threads may report out of order; both figures only rise.
    g.addr = r.addr;
    g.consumed = std::max(g.consumed, r.consumed);
    g.ack_seq = std::max(g.ack_seq, r.ack_seq);
  }
  if (r.urgent || g.consumed - g.since >= std::max<uint64_t>(r.urgent_after, 1)) g.due = base::MonoTime::min();
  if (g.due == base::MonoTime::min()) return Next::SendNow;
  if (g.due >= wake_at) return Next::Nothing;
  wake_at = g.due;
  return Next::WakeDrainer;
}

void PendingStreams::restore(absl::flat_hash_map<StreamKey, PendingStreamGrant> taken) {
  std::lock_guard lk(mu);
  for (auto& [key, g] : taken) {
    auto [it, fresh] = grants.try_emplace(key, std::move(g));
    PendingStreamGrant& kept = it->second;
    if (!fresh && kept.stream == g.stream) {
      kept.consumed = std::max(kept.consumed, g.consumed);
      kept.ack_seq = std::max(kept.ack_seq, g.ack_seq);
      kept.since = std::min(kept.since, g.since);
    }
    kept.due = base::MonoTime::min();
  }
  wake_at = base::MonoTime::min();
}

absl::flat_hash_map<StreamKey, PendingStreamGrant> PendingStreams::take_session(uint64_t session_id) {
  absl::flat_hash_map<StreamKey, PendingStreamGrant> out;
  std::lock_guard lk(mu);
  for (auto it = grants.begin(); it != grants.end();) {
    if (it->first.first == session_id) {
      out.insert(std::move(*it));
      grants.erase(it++);
    } else {
      ++it;
    }
  }
  return out;
}

PendingStreams::Due PendingStreams::take_due(base::MonoTime now) {
  Due out;
  std::lock_guard lk(mu);
  absl::flat_hash_set<uint64_t> sessions;
  for (const auto& [key, g] : grants) {
    if (g.due <= now) sessions.insert(key.first);
  }
  base::MonoTime next = base::MonoTime::max();
  if (!sessions.empty()) {
    for (auto it = grants.begin(); it != grants.end();) {
      if (sessions.contains(it->first.first)) {
        out.grants.insert(std::move(*it));
        grants.erase(it++);
      } else {
        next = std::min(next, it->second.due);
        ++it;
      }
    }
  } else {
    for (const auto& [key, g] : grants) next = std::min(next, g.due);
  }
  wake_at = next;
  if (next != base::MonoTime::max()) out.next = next;
  return out;
}

}  // namespace zav::zura
