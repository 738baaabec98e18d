#include "ulbrin/in_memory_store.h"

namespace zav::ulbrin {

void InMemoryStore::append(uint64_t origin, SeqNum seq, std::span<const uint8_t> payload) {
  std::lock_guard lock(mu_);
  chains_[origin].insert_or_assign(seq, std::vector<uint8_t>(payload.begin(), payload.end()));
  // Under the lock, so a reader that sees the new entry sees the new epoch
  // too once it takes the lock.
  epoch_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<SeqNum> InMemoryStore::latest_seq(uint64_t origin) const {
  std::lock_guard lock(mu_);
  auto it = chains_.find(origin);
  if (it == chains_.end() || it->second.empty()) return std::nullopt;
  return it->second.rbegin()->first;
}

std::optional<std::vector<uint8_t>> InMemoryStore::read_one(uint64_t origin, SeqNum seq) const {
  std::lock_guard lock(mu_);
  auto it = chains_.find(origin);
  if (it == chains_.end()) return std::nullopt;
  auto e = it->second.find(seq);
  if (e == it->second.end()) return std::nullopt;
  return e->second;
}

std::vector<ResultRow> InMemoryStore::read_range(uint64_t origin, SeqNum start, SeqNum end) const {
  std::vector<ResultRow> out;
  if (start >= end) return out;
  std::lock_guard lock(mu_);
  auto it = chains_.find(origin);
  if (it == chains_.end()) return out;
  const auto& chain = it->second;
  const auto first = chain.lower_bound(start), last = chain.lower_bound(end);
  // Counting first costs a walk of the range but spares the copies and
  // fresh pages of a growing vector.
  out.reserve(static_cast<size_t>(std::distance(first, last)));
  for (auto e = first; e != last; ++e) out.push_back(ResultRow{origin, e->first, e->second});
  return out;
}

std::size_t InMemoryStore::chain_count() const {
  std::lock_guard lock(mu_);
  return chains_.size();
}

}  // namespace zav::ulbrin
