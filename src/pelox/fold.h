// PeloxFold: the interface of a fold of log records into a state. Whoever
// drives a fold hands it the records of one file in log order, one at a
// time, together with the state it keeps; the fold changes the state and
// reports a failure as a PeloxError (state folds report undecodable records
// as `Decode`).
//
// A fold holds no lock of its own: the driver decides who may touch the
// state while `apply` runs.
#pragma once

#include "base/error.h"
#include "pelox/error.h"
#include "pelox/event.h"

namespace zav::pelox {

template <class State>
class PeloxFold {
 public:
  using StateType = State;

  virtual ~PeloxFold() = default;

  // Applies one record. Implementations say what a failure leaves of the
  // state; the state folds built on the log leave it untouched.
  [[nodiscard]] virtual base::Result<void, PeloxError> apply(const PeloxEvent& event, State& state) = 0;
};

}  // namespace zav::pelox
