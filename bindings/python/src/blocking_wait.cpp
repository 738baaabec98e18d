#include "blocking_wait.h"

namespace zav::python::detail {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kUnwindLimit{5};

// Lets go of the interpreter lock for its life when asked to.
class MaybeUnlocked {
 public:
  explicit MaybeUnlocked(Gil gil) : state_(gil == Gil::release ? PyEval_SaveThread() : nullptr) {}
  ~MaybeUnlocked() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
  MaybeUnlocked(const MaybeUnlocked&) = delete;
  MaybeUnlocked& operator=(const MaybeUnlocked&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace

MarkOnRelease::~MarkOnRelease() {
  if (!rv_) return;
  {
    std::lock_guard lk(rv_->mu);
    rv_->done = true;
  }
  rv_->cv.notify_all();
}

WaitEnd wait_marked(Rendezvous& rv, const std::function<bool()>& keep_waiting, Gil gil) {
  for (;;) {
    {
      MaybeUnlocked unlocked(gil);
      std::unique_lock lk(rv.mu);
      if (rv.cv.wait_for(lk, kSignalCheckInterval, [&] { return rv.done; })) return WaitEnd::finished;
    }
    // Handlers are Python code: they run without the rendezvous lock.
    if (PyErr_CheckSignals() != 0) return WaitEnd::interrupted;
    if (keep_waiting && !keep_waiting()) return WaitEnd::gave_up;
  }
}

bool wait_unwound(Rendezvous& rv, Gil gil) {
  MaybeUnlocked unlocked(gil);
  std::unique_lock lk(rv.mu);
  return rv.cv.wait_until(lk, Clock::now() + kUnwindLimit, [&] { return rv.done; });
}

}  // namespace zav::python::detail
