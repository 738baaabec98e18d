// Guarded handles: the long-lived objects a C host holds by pointer.
//
// A host may call through a handle from several threads while another
// thread frees it, may free it twice, and may call it after the free. So a
// handle is a block from the process-wide arena that is never given back,
// holding an in-use counter, a shut-down flag and the payload. A call raises
// the counter before it reads the flag (both sequentially consistent), a
// release sets the flag before it reads the counter: a call is either
// counted before the release looks, and waited for, or sees the flag and
// leaves with the kind's failure value.
//
// A release waits at most `kReleaseBound` for calls already inside. When
// they take longer it returns anyway and leaves the release pending: the
// last call to leave destroys the payload, so one slow call cannot keep an
// object alive for ever. The payload is taken by an atomic exchange, so
// exactly one thread destroys it.
//
// Every export goes through `with_handle`, which takes the failure values
// from the kind's row of `kHandleRules`; an export whose failure value
// differs (a count that reads 0) passes its own `Fail`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "ffi/arena.h"

namespace zav::ffi {

// How long a release waits for the calls inside a handle.
inline constexpr std::chrono::milliseconds kReleaseBound{5000};

enum class HandleKind : uint8_t {
  Bus,
  Dedup,
  ShardGroup,
  Identity,
  // The mesh family.
  Zura,
  ZuraStream,
  // The state family.
  PeloxManager,
  PeloxFile,
  StateStream,
  StateAdapter,
  TriggerEngine,
  Bundle,
};

// What a call gets back without reaching the payload. `writes_outputs_on_failure`
// is false for every kind built so far: out-parameters are written on success
// only.
struct HandleRule {
  HandleKind kind;
  std::string_view name;
  int32_t on_null;
  int32_t on_released;
  bool writes_outputs_on_failure;
};

inline constexpr HandleRule kHandleRules[] = {
    {HandleKind::Bus, "bus", -1, -8, false},
    {HandleKind::Dedup, "dedup", -1, -1, false},
    {HandleKind::ShardGroup, "shard group", -1, -1, false},
    {HandleKind::Identity, "identity", -1, -8, false},
    {HandleKind::Zura, "mesh node", -1, -8, false},
    {HandleKind::ZuraStream, "mesh stream", -1, -8, false},
    // The state family.
    {HandleKind::PeloxManager, "log manager", -1, -8, false},
    {HandleKind::PeloxFile, "log file", -1, -8, false},
    {HandleKind::StateStream, "tail or watch", -1, -8, false},
    {HandleKind::StateAdapter, "state adapter", -1, -8, false},
    {HandleKind::TriggerEngine, "trigger engine", -1, -1, false},
    {HandleKind::Bundle, "database bundle", -1, -8, false},
};

[[nodiscard]] constexpr const HandleRule& rule_of(HandleKind k) {
  for (const auto& r : kHandleRules)
    if (r.kind == k) return r;
  return kHandleRules[0];
}

// The failure values of one export.
template <class R>
struct Fail {
  R on_null;
  R on_released;
};

template <>
struct Fail<void> {};

template <class R>
[[nodiscard]] constexpr Fail<R> fail_of(HandleKind k) {
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return {static_cast<R>(rule_of(k).on_null), static_cast<R>(rule_of(k).on_released)};
  }
}

// The counter and the flag alone: the bus handle builds its own shut-down
// states on it.
class Gate {
 public:
  // Counts the caller in; false (and not counted) once the gate is shut.
  // `left_last` tells a refused caller that its own count was the last one.
  [[nodiscard]] bool enter(bool* left_last = nullptr) noexcept {
    in_use_.fetch_add(1, std::memory_order_seq_cst);
    if (shut_.load(std::memory_order_seq_cst) != 0) {
      bool last = leave();
      if (left_last != nullptr) *left_last = last;
      return false;
    }
    return true;
  }
  // Returns true when this call took the counter to zero.
  bool leave() noexcept { return in_use_.fetch_sub(1, std::memory_order_seq_cst) == 1; }

  // True for the one caller that shut the gate.
  [[nodiscard]] bool shut() noexcept {
    uint8_t expected = 0;
    return shut_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
  }
  void shut_again() noexcept { shut_.store(1, std::memory_order_seq_cst); }
  [[nodiscard]] bool is_shut() const noexcept { return shut_.load(std::memory_order_seq_cst) != 0; }
  [[nodiscard]] uint32_t in_use() const noexcept { return in_use_.load(std::memory_order_seq_cst); }

  // Waits in 1 ms sleeps until no call is inside; false after `bound`.
  [[nodiscard]] bool wait_drained(std::chrono::milliseconds bound = kReleaseBound) const noexcept {
    const auto start = base::mono_now();
    while (in_use() != 0) {
      auto now = base::mono_now();
      // A clock reading earlier than the start counts as no time elapsed.
      if (now > start && now - start >= bound) return false;
      std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<uint32_t> in_use_{0};
  std::atomic<uint8_t> shut_{0};
};

template <class T, size_t Align = alignof(std::max_align_t)>
class Guarded {
 public:
  static_assert(Align >= alignof(std::max_align_t));
  static constexpr size_t kAlign = Align;

  // A new handle owning `payload`, in arena storage.
  [[nodiscard]] static Guarded* make(std::unique_ptr<T> payload) {
    void* at = arena_allocate(sizeof(Guarded), Align);
    return new (at) Guarded(payload.release());
  }

  // A call inside the handle; leaving it lowers the counter.
  class Entry {
   public:
    explicit Entry(Guarded* h) noexcept : h_(h) {}
    Entry(Entry&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (h_ != nullptr) h_->leave();
    }
    T& operator*() const noexcept { return *h_->payload_.load(std::memory_order_acquire); }
    T* operator->() const noexcept { return h_->payload_.load(std::memory_order_acquire); }

   private:
    Guarded* h_;
  };

  [[nodiscard]] std::optional<Entry> enter() noexcept {
    bool left_last = false;
    if (!gate_.enter(&left_last)) {
      // A refused call can be the one that takes the counter to zero after
      // a release gave up waiting; it then finishes that release.
      if (left_last && pending_.load(std::memory_order_seq_cst) != 0) destroy_payload();
      return std::nullopt;
    }
    return Entry(this);
  }

  enum class Released : uint8_t { Now, AlreadyReleasing, Deferred };

  // The release protocol; only the first call proceeds.
  Released release(std::chrono::milliseconds bound = kReleaseBound) noexcept {
    if (!gate_.shut()) return Released::AlreadyReleasing;
    if (gate_.wait_drained(bound)) {
      destroy_payload();
      return Released::Now;
    }
    pending_.store(1, std::memory_order_seq_cst);
    // The last call may have left between the wait and the mark.
    if (gate_.in_use() == 0) destroy_payload();
    return Released::Deferred;
  }

  // For tests: whether the payload has been destroyed.
  [[nodiscard]] bool payload_gone() const noexcept { return payload_.load() == nullptr; }
  [[nodiscard]] bool is_shut() const noexcept { return gate_.is_shut(); }
  [[nodiscard]] uint32_t in_use() const noexcept { return gate_.in_use(); }

 private:
  explicit Guarded(T* payload) noexcept : payload_(payload) {}

  void leave() noexcept {
    if (gate_.leave() && pending_.load(std::memory_order_seq_cst) != 0) destroy_payload();
  }
  void destroy_payload() noexcept { delete payload_.exchange(nullptr, std::memory_order_acq_rel); }

  Gate gate_;
  std::atomic<uint8_t> pending_{0};
  std::atomic<T*> payload_;
};

// Enters `h` and runs `body(payload)`, or returns the failure value.
template <class R, class G, class F>
R with_handle(G* h, Fail<R> fail, F&& body) {
  if (h == nullptr) {
    if constexpr (std::is_void_v<R>) return;
    else return fail.on_null;
  }
  auto entry = h->enter();
  if (!entry) {
    if constexpr (std::is_void_v<R>) return;
    else return fail.on_released;
  }
  return body(**entry);
}

}  // namespace zav::ffi

namespace zav::ffi {

// The C side names each handle by an opaque struct that is never defined;
// its pointer is the guarded block's address.
template <class G, class C>
[[nodiscard]] G* guarded(C* h) noexcept {
  return reinterpret_cast<G*>(h);
}
template <class C, class G>
[[nodiscard]] C* opaque(G* h) noexcept {
  return reinterpret_cast<C*>(h);
}

}  // namespace zav::ffi
