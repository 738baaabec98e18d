// IncarnationSeqGate: admits an attestation only if it moves its origin's
// (incarnation, sequence) position forward for that interest, and fences an
// origin that signs two different attestations for one position. Memory is
// bounded: past 8192 entries it evicts to 6144, unfenced and least recently
// touched first.
//
// Not thread-safe: its owner keeps it behind a mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "zura/sensing/interest.h"

namespace zav::zura::sensing {

enum class GateVerdict : uint8_t { Admitted = 0, Replayed = 1, StaleIncarnation = 2, Equivocation = 3, Fenced = 4 };

struct GateEntry {
  std::optional<uint64_t> fence;
  uint64_t incarnation = 0;
  uint64_t sequence = 0;
  Digest256 transcript{};
  uint64_t touched = 0;
};

class IncarnationSeqGate {
 public:
  static constexpr size_t kMaxEntries = 8192;
  static constexpr size_t kEvictTo = 6144;

  [[nodiscard]] GateVerdict admit(uint64_t origin, const Digest256& interest, uint64_t incarnation, uint64_t sequence,
                                  const Digest256& transcript);

  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] uint64_t admissions() const { return admissions_; }
  [[nodiscard]] const GateEntry* entry(uint64_t origin, const Digest256& interest) const;

 private:
  void evict();

  uint64_t admissions_ = 0;
  absl::flat_hash_map<std::pair<uint64_t, Digest256>, GateEntry> entries_;
};

}  // namespace zav::zura::sensing
