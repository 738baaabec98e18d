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

std::vector<ChainEntry> InMemoryStore::read_range(uint64_t origin, SeqNum start, SeqNum end) const {
  std::vector<ChainEntry> out;
  if (start >= end) return out;
  std::lock_guard lock(mu_);
  auto it = chains_.find(origin);
  if (it == chains_.end()) return out;
  const auto& chain = it->second;
  for (auto e = chain.lower_bound(start); e != chain.end() && e->first < end; ++e) {
    out.push_back(ChainEntry{e->first, e->second});
  }
  return out;
}

}  // namespace zav::ulbrin
