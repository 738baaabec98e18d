#include "zura/sensing/incarnation_gate.h"

#include <algorithm>
#include <vector>

namespace zav::zura::sensing {

GateVerdict IncarnationSeqGate::admit(uint64_t origin, const Digest256& interest, uint64_t incarnation,
                                      uint64_t sequence, const Digest256& transcript) {
  const uint64_t stamp = admissions_++;
  GateVerdict verdict;
  auto [it, inserted] = entries_.try_emplace({origin, interest});
  GateEntry& e = it->second;
  e.touched = stamp;
  if (inserted) {
    e.incarnation = incarnation;
    e.sequence = sequence;
    e.transcript = transcript;
    verdict = GateVerdict::Admitted;
  } else if (e.fence && incarnation <= *e.fence) {
    verdict = GateVerdict::Fenced;
  } else if (incarnation < e.incarnation) {
    verdict = GateVerdict::StaleIncarnation;
  } else if (incarnation > e.incarnation) {
    e.incarnation = incarnation;
    e.sequence = sequence;
    e.transcript = transcript;
    verdict = GateVerdict::Admitted;
  } else if (sequence > e.sequence) {
    e.sequence = sequence;
    e.transcript = transcript;
    verdict = GateVerdict::Admitted;
  } else if (sequence < e.sequence || transcript == e.transcript) {
    verdict = GateVerdict::Replayed;
  } else {
    e.fence = incarnation;
    verdict = GateVerdict::Equivocation;
  }
  if (entries_.size() > kMaxEntries) evict();
  return verdict;
}

const GateEntry* IncarnationSeqGate::entry(uint64_t origin, const Digest256& interest) const {
  auto it = entries_.find({origin, interest});
  return it == entries_.end() ? nullptr : &it->second;
}

void IncarnationSeqGate::evict() {
  // Sort key (fenced, touched): unfenced first, then least recently touched.
  // `touched` is unique per entry, so the key identifies the entry.
  struct Item {
    bool fenced;
    uint64_t touched;
    std::pair<uint64_t, Digest256> key;
  };
  std::vector<Item> items;
  items.reserve(entries_.size());
  for (const auto& [k, e] : entries_) items.push_back({e.fence.has_value(), e.touched, k});
  const size_t remove = entries_.size() - kEvictTo;
  const auto less = [](const Item& a, const Item& b) {
    return std::pair(a.fenced, a.touched) < std::pair(b.fenced, b.touched);
  };
  std::nth_element(items.begin(), items.begin() + static_cast<ptrdiff_t>(remove - 1), items.end(), less);
  for (size_t i = 0; i < remove; ++i) entries_.erase(items[i].key);
}

}  // namespace zav::zura::sensing
