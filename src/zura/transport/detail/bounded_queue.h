// A bounded lock-free multi-producer multi-consumer FIFO of move-only values
// (one sequence number per cell, as in the classic array-based design).
//
// Invariants: cell i holds a value exactly when its sequence equals the
// enqueue position that filled it + 1; producers and consumers claim
// positions with a compare-and-swap on their own index, each on its own
// cache line, which also holds that side's copy of the cell array and the
// capacity: a push or a pop reads one line of the queue besides its cell.
// Capacity need not be a power of two: positions map to cells by remainder
// and are 64-bit, so they never wrap in practice.
//
// Safe for concurrent use.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/cache_padded.h"

namespace zav::zura::detail {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity)
      : storage_(new Cell[capacity]), enq_(storage_.get(), capacity), deq_(storage_.get(), capacity) {
    for (size_t i = 0; i < capacity; ++i) storage_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  [[nodiscard]] size_t capacity() const noexcept { return enq_.capacity; }

  // Hands `v` back when the queue is full.
  [[nodiscard]] std::optional<T> try_push(T v) {
    size_t pos = enq_.pos.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = enq_.cell(pos);
      size_t seq = c.seq.load(std::memory_order_acquire);
      auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (enq_.pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value = std::move(v);
          c.seq.store(pos + 1, std::memory_order_release);
          return std::nullopt;
        }
      } else if (diff < 0) {
        return std::optional<T>(std::move(v));
      } else {
        pos = enq_.pos.load(std::memory_order_relaxed);
      }
    }
  }

  [[nodiscard]] std::optional<T> try_pop() {
    size_t pos = deq_.pos.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = deq_.cell(pos);
      size_t seq = c.seq.load(std::memory_order_acquire);
      auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (deq_.pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::optional<T> out(std::move(c.value));
          c.value = T{};
          c.seq.store(pos + deq_.capacity, std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;
      } else {
        pos = deq_.pos.load(std::memory_order_relaxed);
      }
    }
  }

  // try_pop for a caller that keeps pops from overlapping (by a lock of its
  // own, or by being the only consumer): no compare-and-swap is needed then.
  // Pushes may run alongside. The value goes straight into `out`, which the
  // caller may hand on without another move; false when the queue is empty.
  [[nodiscard]] bool try_pop_serialized(std::optional<T>& out) {
    const size_t pos = deq_.pos.load(std::memory_order_relaxed);
    Cell& c = deq_.cell(pos);
    if (c.seq.load(std::memory_order_acquire) != pos + 1) return false;
    out.emplace(std::move(c.value));
    c.value = T{};
    deq_.pos.store(pos + 1, std::memory_order_relaxed);
    c.seq.store(pos + deq_.capacity, std::memory_order_release);
    return true;
  }

  // A snapshot that may be stale by the time it is used.
  [[nodiscard]] size_t approx_size() const noexcept {
    size_t e = enq_.pos.load(std::memory_order_relaxed);
    size_t d = deq_.pos.load(std::memory_order_relaxed);
    return e > d ? std::min(e - d, enq_.capacity) : 0;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq{0};
    T value{};
  };
  struct alignas(base::kCacheLine) Side {
    Side(Cell* c, size_t n) : cells(c), capacity(n) {}
    Cell& cell(size_t pos) const { return cells[pos % capacity]; }
    std::atomic<size_t> pos{0};
    Cell* const cells;
    const size_t capacity;
  };

  std::unique_ptr<Cell[]> storage_;
  Side enq_;
  Side deq_;
};

}  // namespace zav::zura::detail
