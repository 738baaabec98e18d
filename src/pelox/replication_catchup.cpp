#include "pelox/replication_catchup.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "base/saturating.h"
#include "pelox/detail/file_inner.h"

namespace zav::pelox {

namespace {

uint64_t encoded_entry_size(const PeloxEntry& e) {
  return (e.is_inline() ? kInlinePayloadSize : uint64_t{e.payload_len}) + replication::kSyncEventHeaderSize;
}

ApplyError apply_error(ApplyErrorKind kind, uint64_t gap = 0, std::string message = {}) {
  return ApplyError{kind, gap, std::move(message)};
}

}  // namespace

base::Result<replication::SyncResponse, SyncRefusal> handle_sync_request(const PeloxFile& file,
                                                                         const replication::SyncRequest& request,
                                                                         const replication::ChannelId& channel) {
  auto& inner = *detail::inner_of(file);
  uint64_t first_retained = 0;
  {
    std::lock_guard lk(inner.mu);
    if (!inner.state.index.empty()) first_retained = inner.state.index.front().seq;
  }
  if (request.channel_id != channel) {
    return base::fail(SyncRefusal{replication::SyncNackReason::ChannelMismatch,
                                  fmt::format("channel mismatch: request {} vs expected {}",
                                              replication::debug_string(request.channel_id),
                                              replication::debug_string(channel)),
                                  first_retained});
  }
  uint64_t next;
  {
    std::lock_guard lk(inner.mu);
    next = inner.next_seq.load(std::memory_order_relaxed);
  }
  if (request.since_seq >= next) {
    return replication::SyncResponse{{}, channel, request.since_seq, first_retained, request.request_id};
  }
  uint64_t budget = request.max_bytes;
  if (budget == 0 || budget > kHardCeilingBytes) budget = kHardCeilingBytes;
  if (request.traffic_class == static_cast<uint8_t>(replication::TrafficClass::Background)) {
    budget = std::min(budget, kBackgroundBatchBytes);
  }
  std::vector<PeloxEvent> events;
  {
    std::lock_guard lk(inner.mu);
    auto& index = inner.state.index;
    auto lo = std::lower_bound(index.begin(), index.end(), request.since_seq,
                               [](const PeloxEntry& e, uint64_t s) { return e.seq < s; });
    auto hi = std::lower_bound(lo, index.end(), next, [](const PeloxEntry& e, uint64_t s) { return e.seq < s; });
    if (lo != hi) {
      auto end = lo + 1;
      uint64_t total = encoded_entry_size(*lo);
      while (end != hi) {
        const uint64_t t = base::saturating_add(total, encoded_entry_size(*end));
        if (t > budget) break;
        total = t;
        ++end;
      }
      // The payloads are copied out while the lock is held. A view shared
      // with the heap would stay alive until the response is sent, and an
      // append meeting a live view copies the whole heap: a leader serving
      // replicas would copy its heap over and over; the runtime's batches
      // are one packet each, so this copy is small.
      events.reserve(static_cast<size_t>(end - lo));
      for (auto it = lo; it != end; ++it) {
        if (auto ev = materialize(*it, inner.state.segment)) {
          ev->payload = base::Bytes::copy_from(ev->payload.span());
          events.push_back(std::move(*ev));
        }
      }
    }
  }
  if (events.empty()) {
    return base::fail(SyncRefusal{replication::SyncNackReason::RangeUnavailable,
                                  fmt::format("since_seq {} below first retained event", request.since_seq),
                                  first_retained});
  }
  const uint64_t first_size = events.front().payload.size() + replication::kSyncEventHeaderSize;
  if (first_size > kHardCeilingBytes) {
    return base::fail(SyncRefusal{replication::SyncNackReason::RangeUnavailable,
                                  fmt::format("event at seq {} exceeds hard ceiling ({} bytes > {})",
                                              events.front().entry.seq, first_size, kHardCeilingBytes),
                                  first_retained});
  }
  replication::SyncResponse out{{}, channel, events.front().entry.seq, first_retained, request.request_id};
  out.events.reserve(events.size());
  uint64_t total = 0;
  for (auto& ev : events) {
    const uint64_t t = base::saturating_add(total, ev.payload.size() + replication::kSyncEventHeaderSize);
    if (!out.events.empty() && t > budget) break;
    total = t;
    out.events.push_back(replication::SyncEvent{ev.entry.seq, std::move(ev.payload)});
  }
  return out;
}

base::Result<uint64_t, ApplyError> apply_sync_response(const PeloxFile& file, const replication::ChannelId& channel,
                                                       const replication::SyncResponse& response) {
  if (response.channel_id != channel) return base::fail(apply_error(ApplyErrorKind::ChannelMismatch));
  const auto& events = response.events;
  if (events.empty()) {
    const uint64_t next = file.next_seq();
    if (response.from_seq < next) return base::fail(apply_error(ApplyErrorKind::Stale));
    return next;
  }
  const uint64_t first = events.front().seq;
  if (first != response.from_seq) return base::fail(apply_error(ApplyErrorKind::FromSeqMismatch));
  for (size_t i = 1; i < events.size(); ++i) {
    if (first > std::numeric_limits<uint64_t>::max() - i || events[i].seq != first + i) {
      return base::fail(apply_error(ApplyErrorKind::NonContiguous));
    }
  }
  const uint64_t before = file.next_seq();
  if (first < before) return base::fail(apply_error(ApplyErrorKind::Stale));
  if (first > before) return base::fail(apply_error(ApplyErrorKind::Gap, first));
  std::vector<base::Bytes> payloads;
  payloads.reserve(events.size());
  for (const auto& e : events) payloads.push_back(e.payload);
  if (auto r = file.append_batch_if_next_seq(first, payloads); !r) {
    if (r.error().kind == PeloxErrorKind::SeqMismatch) return base::fail(apply_error(ApplyErrorKind::Gap, first));
    return base::fail(apply_error(ApplyErrorKind::Storage, 0, r.error().debug_string()));
  }
  if (const auto& disk = detail::inner_of(file)->disk) {
    if (auto r = disk->sync(); !r) {
      return base::fail(apply_error(ApplyErrorKind::Storage, 0, "durable-sync: " + r.error().debug_string()));
    }
  }
  if (before > std::numeric_limits<uint64_t>::max() - events.size()) return file.next_seq();
  return before + events.size();
}

rt::Task<base::Result<uint64_t, ApplyError>> apply_sync_response_async(PeloxFile file, replication::ChannelId channel,
                                                                       replication::SyncResponse response) {
  auto job = rt::spawn_blocking([file = std::move(file), channel, response = std::move(response)] {
    return apply_sync_response(file, channel, response);
  });
  auto done = co_await job.join();
  if (!done) {
    co_return base::fail(apply_error(ApplyErrorKind::Storage, 0,
                                     "apply_sync_response_async: spawn_blocking panicked: " + done.error().to_string()));
  }
  co_return std::move(*done);
}

}  // namespace zav::pelox
