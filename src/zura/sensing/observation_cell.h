// ObservationCell: for one (provider, interest) pair seen by a relay or by
// the local consumer, the interval beats are expected at and the deadline
// by which the next live beat is due. Budgets (interval × miss factor) and
// deadlines saturate instead of failing.
//
// Cause values 255/1/2 are the disruption reasons (none, new incarnation,
// new generation) the node's handlers report.
//
// Not thread-safe: cells live in tables behind their owner's mutex.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/duration.h"

namespace zav::zura::sensing {

using base::Duration;
using base::MonoTime;

enum class CellState : uint8_t { Pending = 0, Live = 1, Restarting = 2 };

inline constexpr uint8_t kCauseNone = 255;
inline constexpr uint8_t kCauseIncarnation = 1;
inline constexpr uint8_t kCauseGeneration = 2;

struct ObservedBeat {
  Duration interval;
  std::optional<Duration> aux_duration;
  uint64_t incarnation = 0;
  uint64_t generation = 0;
  uint64_t sequence = 0;
  uint8_t status = 0;
  bool live = false;
};

class ObservationCell {
 public:
  // Pending, deadline now + interval × miss_factor, no beat recorded.
  ObservationCell(MonoTime now, Duration interval, uint32_t miss_factor);

  struct Outcome {
    uint8_t outcome;
    uint8_t status;
  };
  Outcome on_admitted_beat(MonoTime now, const ObservedBeat& beat);
  void update_interval(Duration interval);
  // 2 before any beat; else by state: Live the last status, Pending 1 only
  // if the last status is 1, Restarting 2.
  [[nodiscard]] uint8_t observed_status() const;

  // The relay marks a branch disrupted without a beat.
  void disrupt(uint8_t cause);

  [[nodiscard]] MonoTime deadline() const { return deadline_; }
  [[nodiscard]] Duration interval() const { return interval_; }
  [[nodiscard]] uint32_t miss_factor() const { return miss_factor_; }
  [[nodiscard]] CellState state() const { return state_; }
  [[nodiscard]] uint8_t cause() const { return cause_; }
  [[nodiscard]] bool has_beat() const { return last_interval_.has_value(); }
  [[nodiscard]] const std::optional<Duration>& last_interval() const { return last_interval_; }
  [[nodiscard]] MonoTime last_beat_at() const { return last_beat_at_; }
  [[nodiscard]] const std::optional<Duration>& last_aux_duration() const { return last_aux_duration_; }
  [[nodiscard]] uint64_t last_incarnation() const { return last_incarnation_; }
  [[nodiscard]] uint64_t last_generation() const { return last_generation_; }
  [[nodiscard]] uint64_t last_sequence() const { return last_sequence_; }
  [[nodiscard]] uint8_t last_status() const { return last_status_; }
  [[nodiscard]] uint8_t last_outcome() const { return last_outcome_; }

 private:
  [[nodiscard]] Duration budget(Duration d) const { return d.saturating_mul(miss_factor_); }

  MonoTime deadline_;
  MonoTime anchor_;  // the instant `deadline_` was last computed from
  Duration interval_;
  uint32_t miss_factor_;
  CellState state_ = CellState::Pending;
  uint8_t cause_ = kCauseNone;
  std::optional<Duration> last_interval_;
  MonoTime last_beat_at_{};
  std::optional<Duration> last_aux_duration_;
  uint64_t last_incarnation_ = 0;
  uint64_t last_generation_ = 0;
  uint64_t last_sequence_ = 0;
  uint8_t last_status_ = 0;
  uint8_t last_outcome_ = 0;
};

}  // namespace zav::zura::sensing
