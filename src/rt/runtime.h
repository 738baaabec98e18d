// Runtime: a reactor run by a fixed set of named threads, plus an elastic pool
// of threads for work that blocks.
//
// Two lifetimes are kept apart. The `Runtime` object (held by
// `std::shared_ptr`) is the running lifetime: when `shutdown()` is called or
// the last reference goes, the runtime stops accepting tasks, aborts the ones
// it has, waits for them to unwind and stops its threads. The reactor core
// behind it (`detail::Core`) is the memory lifetime: tasks and I/O objects
// (`Bound`) share ownership of it, so none of them outlives the reactor it is
// bound to; once the runtime has stopped, their operations complete with an
// error instead of hanging.
//
// Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/duration.h"

// Declared only: the runtime is used by code that never awaits anything,
// which should not parse Asio for it. rt/asio.h defines it.
namespace boost::asio {
class any_io_executor;
}

namespace zav::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

namespace detail {
class Core;
}

struct RuntimeOptions {
  // Threads are named after it, cut to the 15 characters Linux keeps.
  std::string name = "zav-rt";
  // Reactor threads; 0 takes ZAV_RT_THREADS from the environment when set
  // (so that tests and CI can fit small machines), else one per CPU the
  // process may use (its affinity mask, not the machine's CPU count).
  unsigned threads = 0;
  // Blocking-pool threads are started on demand up to this many and retire
  // after staying idle for `blocking_keep_alive`.
  unsigned max_blocking_threads = 512;
  base::Duration blocking_keep_alive = base::Duration::from_secs(10);
};

// ZAV_RT_THREADS when it holds a count from 1 to 1024: what `threads = 0`
// takes before the affinity mask. For callers that pick their own default
// but must still yield to the environment.
[[nodiscard]] std::optional<unsigned> threads_from_environment();

class Runtime {
 public:
  static std::shared_ptr<Runtime> create(RuntimeOptions options = {});

  // Shuts down as `shutdown()` does.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Executor of the reactor, valid while the reactor core lives. Tasks
  // spawned on it run on the reactor threads. Create I/O objects through
  // `Bound`, which keeps the core alive and fails cleanly once it stops.
  Executor executor() const;
  const std::string& name() const;
  unsigned threads() const;

  // Stops accepting tasks, aborts the running ones, drops blocking jobs that
  // have not started, and waits until the tasks have unwound and every
  // reactor and blocking thread has finished. Called on a thread of any
  // runtime (reactor or blocking pool), it does not wait: the same steps
  // complete in the background. Idempotent; later calls return at once.
  void shutdown();

  // Whether the calling thread is a reactor thread of any runtime: the
  // threads that must never block. Blocking-pool threads are outside: they
  // may block, and may `block_on` other work.
  static bool in_runtime();
  // The runtime whose reactor or blocking-pool thread is calling; null on
  // other threads and once that runtime has been released.
  static std::shared_ptr<Runtime> current();

  // For the other parts of this layer.
  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  explicit Runtime(std::shared_ptr<detail::Core> core);

  std::shared_ptr<detail::Core> core_;
};

}  // namespace zav::rt
