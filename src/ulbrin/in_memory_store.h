// InMemoryStore: chains held in process, for each origin an ordered map
// from sequence number to payload, all under one mutex held for each call.
// Every append moves the epoch, so cached results never outlive a write.
//
// Safe for concurrent use; shared by reference counting between its owner
// and the executors that read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "ulbrin/chain_reader.h"

namespace zav::ulbrin {

class InMemoryStore final : public ChainReader {
 public:
  // Stores the entry, replacing one already held at that sequence number.
  void append(uint64_t origin, SeqNum seq, std::span<const uint8_t> payload);
  void append(uint64_t origin, SeqNum seq, std::string_view payload) {
    append(origin, seq, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }

  [[nodiscard]] std::optional<SeqNum> latest_seq(uint64_t origin) const override;
  [[nodiscard]] std::optional<std::vector<uint8_t>> read_one(uint64_t origin, SeqNum seq) const override;
  [[nodiscard]] std::vector<ResultRow> read_range(uint64_t origin, SeqNum start, SeqNum end) const override;
  [[nodiscard]] uint64_t epoch() const override { return epoch_.load(std::memory_order_acquire); }
  // The origins appended to so far.
  [[nodiscard]] std::size_t chain_count() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::map<SeqNum, std::vector<uint8_t>>> chains_;
  std::atomic<uint64_t> epoch_{0};
};

}  // namespace zav::ulbrin
