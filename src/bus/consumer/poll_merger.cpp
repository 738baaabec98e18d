#include "bus/consumer/poll_merger.h"

#include <algorithm>
#include <map>
#include <set>

#include "bus/consumer/cursor.h"

namespace zav::bus {
namespace {

using ShardResult = base::Result<ShardPollResult, AdapterError>;

// ceil(limit / n) * factor, capped; `capped` when the product exceeds the cap.
size_t per_shard_limit(size_t limit, size_t n, size_t factor, bool& capped) {
  size_t share = limit / n + (limit % n != 0 ? 1 : 0);
  if (share > kMaxPerShardLimit / factor) {
    capped = true;
    return kMaxPerShardLimit;
  }
  size_t product = share * factor;
  capped = false;
  return product;
}

}  // namespace

bool merge_order_before(const StoredEvent& a, const StoredEvent& b) {
  if (a.insertion_ts != b.insertion_ts) return a.insertion_ts < b.insertion_ts;
  if (a.shard_id != b.shard_id) return a.shard_id < b.shard_id;
  return compare_stream_ids(a.id, b.id) < 0;
}

Task<base::Result<ConsumeResponse, ConsumerError>> PollMerger::poll(std::shared_ptr<const PollMerger> self,
                                                                    ConsumeRequest req) {
  ConsumeResponse resp;
  if (req.limit == 0) co_return resp;

  CompositeCursor start;
  if (req.cursor) {
    auto decoded = CompositeCursor::decode(*req.cursor);
    if (!decoded) co_return base::fail(std::move(decoded.error()));
    start = std::move(*decoded);
  }

  std::vector<uint16_t> shards = req.shards ? *req.shards : self->shard_ids_;
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  if (shards.empty()) co_return resp;

  const bool filtered = req.filter.has_value();
  bool capped = false;
  size_t per_shard = per_shard_limit(req.limit, shards.size(), filtered ? 3 : 2, capped);
  resp.per_shard_limit_capped = capped;

  std::vector<ShardRead> reads;
  reads.reserve(shards.size());
  for (uint16_t id : shards) {
    const auto* pos = start.find(id);
    std::optional<std::string> from;
    if (pos) from = **pos;
    reads.push_back(ShardRead{id, std::move(from), per_shard});
  }
  std::vector<ShardResult> results = co_await self->adapter_->poll_shards(std::move(reads));
  // An adapter that answers fewer reads than asked leaves the rest failed.
  while (results.size() < shards.size())
    results.push_back(base::fail(AdapterError::fatal("the adapter answered fewer shard reads than asked")));

  // Result pass, in shard order.
  std::optional<CompositeCursor> filter_cursor;
  if (filtered) filter_cursor = start;
  std::set<uint16_t> refused;
  std::vector<uint16_t> has_more_list;
  bool some_more = false;
  size_t total = 0;
  for (const auto& r : results)
    if (r) total += r->events.size();
  std::vector<StoredEvent> events;
  events.reserve(total);
  for (size_t i = 0; i < shards.size(); ++i) {
    uint16_t id = shards[i];
    auto& r = results[i];
    if (!r) {
      resp.skipped_shards.push_back(id);
      continue;
    }
    if (filter_cursor && r->next_id) {
      if (!filter_cursor->set_checked(id, *r->next_id)) {
        refused.insert(id);
        resp.skipped_shards.push_back(id);
        continue;
      }
    }
    if (r->has_more) {
      has_more_list.push_back(id);
      some_more = true;
    }
    for (auto& e : r->events) events.push_back(std::move(e));
  }

  std::map<uint16_t, size_t> matching;
  if (filtered) {
    CompiledFilter compiled = CompiledFilter::compile(*req.filter);
    std::erase_if(events, [&](const StoredEvent& e) { return !event_matches_filter(e.raw.as_string_view(), compiled); });
  }
  if (req.ordering == PollOrdering::InsertionTs && events.size() > 1)
    std::stable_sort(events.begin(), events.end(), merge_order_before);
  if (filtered)
    for (const auto& e : events) ++matching[e.shard_id];

  size_t before_cut = events.size();
  if (events.size() >= req.limit) events.resize(req.limit);
  const bool truncated = before_cut > req.limit;

  CompositeCursor next = filtered ? *filter_cursor : start;

  std::set<uint16_t> rolled_back;
  if (filtered && truncated) {
    std::map<uint16_t, size_t> returned;
    for (const auto& e : events) ++returned[e.shard_id];
    for (const auto& [shard, count] : matching) {
      if (returned[shard] >= count) continue;
      if (const auto* pos = start.find(shard)) {
        next.set(shard, *pos);
      } else {
        next.erase(shard);
      }
      rolled_back.insert(shard);
    }
  }

  std::set<uint16_t> placed;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!placed.insert(it->shard_id).second) continue;
    if (filtered && !rolled_back.contains(it->shard_id)) continue;
    if (!next.set_checked(it->shard_id, it->id) && refused.insert(it->shard_id).second)
      resp.skipped_shards.push_back(it->shard_id);
  }
  if (!refused.empty()) std::erase_if(events, [&](const StoredEvent& e) { return refused.contains(e.shard_id); });

  const bool changed = !(next == start);
  const bool progress = changed || !events.empty();
  if (!progress && some_more) resp.stalled_shards = std::move(has_more_list);
  if (progress) {
    auto encoded = next.encode();
    if (!encoded) co_return base::fail(std::move(encoded.error()));
    resp.next_id = std::move(*encoded);
  } else {
    resp.next_id = req.cursor;
  }
  resp.has_more = progress && (some_more || truncated || (filtered && events.empty() && changed));
  resp.events = std::move(events);
  co_return resp;
}

}  // namespace zav::bus
