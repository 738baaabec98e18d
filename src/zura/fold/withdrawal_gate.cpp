#include "zura/fold/withdrawal_gate.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace zav::zura {

bool WithdrawalSeqGate::admit(uint64_t sender, uint64_t destination, uint64_t sequence) {
  const uint64_t stamp = clock_.fetch_add(1, std::memory_order_relaxed);
  const bool admitted =
      entries_.compute(std::pair{sender, destination}, [&](std::optional<SeqEntry>& e) {
        if (!e) {
          e = SeqEntry{sequence, stamp};
          return true;
        }
        // A refused attempt refreshes the stamp too: a pair under replay stays.
        e->touched = stamp;
        if (sequence <= e->seq) return false;
        e->seq = sequence;
        return true;
      });
  evict_if_over_capacity();
  return admitted;
}

void WithdrawalSeqGate::evict_if_over_capacity() {
  if (entries_.size() <= kCapacity) return;
  std::vector<uint64_t> stamps;
  stamps.reserve(kCapacity + 64);
  entries_.for_each([&](const auto&, const SeqEntry& e) { stamps.push_back(e.touched); });
  if (stamps.size() <= kRetained) return;  // entries vanished meanwhile
  const std::size_t cut = stamps.size() - kRetained;
  std::nth_element(stamps.begin(), stamps.begin() + static_cast<std::ptrdiff_t>(cut), stamps.end());
  const uint64_t threshold = stamps[cut];
  entries_.retain([&](const auto&, const SeqEntry& e) { return e.touched >= threshold; });
}

void WithdrawalSeqGate::forget_sender(uint64_t sender) {
  entries_.retain([&](const auto& key, const SeqEntry&) { return key.first != sender; });
}

}  // namespace zav::zura
