#include "zura/sensing/observation_cell.h"

#include <algorithm>

#include "zura/sensing/mono.h"

namespace zav::zura::sensing {

ObservationCell::ObservationCell(MonoTime now, Duration interval, uint32_t miss_factor)
    : deadline_(mono_add_sat(now, interval.saturating_mul(miss_factor))),
      anchor_(now),
      interval_(interval),
      miss_factor_(miss_factor) {}

ObservationCell::Outcome ObservationCell::on_admitted_beat(MonoTime now, const ObservedBeat& beat) {
  uint8_t outcome;
  if (beat.live) {
    state_ = CellState::Live;
    cause_ = kCauseNone;
    anchor_ = now;
    deadline_ = mono_add_sat(now, budget(std::max(interval_, beat.interval)));
    outcome = 1;
  } else if (!has_beat()) {
    outcome = static_cast<uint8_t>(state_);
  } else if (beat.incarnation != last_incarnation_ && state_ == CellState::Live) {
    state_ = CellState::Restarting;
    cause_ = kCauseIncarnation;
    outcome = 2;
  } else if (beat.generation != last_generation_) {
    state_ = CellState::Pending;
    cause_ = kCauseGeneration;
    anchor_ = now;
    deadline_ = mono_add_sat(now, budget(interval_));
    outcome = 0;
  } else {
    outcome = static_cast<uint8_t>(state_);
  }
  last_interval_ = beat.interval;
  last_beat_at_ = now;
  last_aux_duration_ = beat.aux_duration;
  last_incarnation_ = beat.incarnation;
  last_generation_ = beat.generation;
  last_sequence_ = beat.sequence;
  last_status_ = beat.status;
  last_outcome_ = outcome;
  return {outcome, beat.status};
}

void ObservationCell::update_interval(Duration interval) {
  if (interval == interval_) return;
  if (state_ == CellState::Restarting) {
    interval_ = interval;
    return;
  }
  Duration old_budget;
  Duration new_budget;
  const Duration last = last_interval_.value_or(Duration::zero());
  if (state_ == CellState::Live) {
    old_budget = budget(std::max(interval_, last));
    new_budget = budget(std::max(interval, last));
  } else {
    old_budget = budget(interval_);
    new_budget = budget(interval);
  }
  interval_ = interval;
  if (deadline_ == MonoTime::max()) {
    // A saturated deadline has lost the difference it would move by; it
    // is taken again from the instant it was last set from.
    deadline_ = mono_add_sat(anchor_, new_budget);
  } else if (new_budget >= old_budget) {
    deadline_ = mono_add_sat(deadline_, new_budget.saturating_sub(old_budget));
  } else if (auto earlier = mono_sub_checked(deadline_, old_budget.saturating_sub(new_budget))) {
    deadline_ = *earlier;
  }
}

uint8_t ObservationCell::observed_status() const {
  if (!has_beat()) return 2;
  switch (state_) {
    case CellState::Live: return last_status_;
    case CellState::Pending: return last_status_ == 1 ? 1 : 2;
    case CellState::Restarting: return 2;
  }
  return 2;
}

void ObservationCell::disrupt(uint8_t cause) {
  if (state_ == CellState::Restarting) return;
  state_ = CellState::Restarting;
  cause_ = cause;
  if (has_beat()) last_outcome_ = 2;
}

}  // namespace zav::zura::sensing
