#include "zura/node/channels.h"

#include <algorithm>

namespace zav::zura {

void ShardQueue::push(bus::StoredEvent event) {
  std::lock_guard lk(mu_);
  events_.push_back(std::move(event));
}

bool ShardQueue::push_all(std::vector<bus::StoredEvent>& events) {
  std::lock_guard lk(mu_);
  if (events_.size() + events.size() > kCapacity) return false;
  for (auto& e : events) events_.push_back(std::move(e));
  return true;
}

std::vector<bus::StoredEvent> ShardQueue::take(size_t limit, bool& more) {
  std::vector<bus::StoredEvent> out;
  // Only the first reservation is capped: a large limit still takes all.
  out.reserve(std::min<size_t>(limit, 1000));
  std::lock_guard lk(mu_);
  while (out.size() < limit && !events_.empty()) {
    out.push_back(std::move(events_.front()));
    events_.pop_front();
  }
  more = !events_.empty();
  return out;
}

size_t ShardQueue::len() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

std::shared_ptr<ShardQueue> NodeChannels::queue_for(uint16_t shard) {
  return inbound_queues.get_or_insert_with(shard, [] { return std::make_shared<ShardQueue>(); });
}

}  // namespace zav::zura
