#include "rt/runtime.h"

#include <pthread.h>

#include <cstdlib>
#include <string_view>

#include "base/cpus.h"
#include "base/error.h"
#include "rt/detail/core.h"
#include "rt/task.h"

namespace zav::rt {

namespace detail {

namespace {

thread_local Core* t_reactor = nullptr;
thread_local Core* t_pool = nullptr;

unsigned thread_count(unsigned asked) {
  if (asked != 0) return asked;
  return threads_from_environment().value_or(base::available_cpus());
}

}  // namespace

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

asio::execution_context::id CoreService::id;

Core::Core(const RuntimeOptions& options, unsigned n)
    : ctx(static_cast<int>(n)),
      name(options.name),
      threads(n),
      pool(*this, options.name, options.max_blocking_threads == 0 ? 1 : options.max_blocking_threads,
           options.blocking_keep_alive),
      work_(asio::make_work_guard(ctx)) {
  asio::make_service<CoreService>(ctx, this);
}

Core::~Core() {
  // Normally joined by shutdown. A thread cannot join itself; that would
  // only happen if a reactor thread dropped the last reference, which the
  // joiner's own reference rules out.
  join_threads();
}

Core* Core::of(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<CoreService>(ctx)) return nullptr;
  return asio::use_service<CoreService>(ctx).core;
}

Core* Core::reactor_of_this_thread() { return t_reactor; }
Core* Core::pool_of_this_thread() { return t_pool; }
void Core::set_pool_thread(Core* c) { t_pool = c; }

void Core::start() {
  std::lock_guard lk(join_mu_);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run_thread(); });
}

void Core::run_thread() {
  set_thread_name(name);
  t_reactor = this;
  for (;;) {
    try {
      ctx.run();
      break;
    } catch (...) {
      // A handler outside any task threw; keep serving the others.
      rethrow_if_forced_unwind();
    }
  }
  t_reactor = nullptr;
}

bool Core::register_task(TaskCtl& t) {
  std::lock_guard lk(mu_);
  if (!running_.load(std::memory_order_relaxed)) return false;
  t.reg_prev_ = nullptr;
  t.reg_next_ = tasks_;
  if (tasks_) tasks_->reg_prev_ = &t;
  tasks_ = &t;
  t.registered_ = true;
  return true;
}

void Core::unregister_task(TaskCtl& t) {
  std::lock_guard lk(mu_);
  if (!t.registered_) return;
  if (t.reg_prev_) {
    t.reg_prev_->reg_next_ = t.reg_next_;
  } else {
    tasks_ = t.reg_next_;
  }
  if (t.reg_next_) t.reg_next_->reg_prev_ = t.reg_prev_;
  t.reg_prev_ = t.reg_next_ = nullptr;
  t.registered_ = false;
}

bool Core::register_io(IoLink& io) {
  std::lock_guard lk(mu_);
  if (!running_.load(std::memory_order_relaxed)) return false;
  io.prev_ = nullptr;
  io.next_ = ios_;
  if (ios_) ios_->prev_ = &io;
  ios_ = &io;
  return true;
}

void Core::unregister_io(IoLink& io) {
  std::lock_guard lk(mu_);
  if (io.prev_) {
    io.prev_->next_ = io.next_;
  } else if (ios_ == &io) {
    ios_ = io.next_;
  }
  if (io.next_) io.next_->prev_ = io.prev_;
  io.prev_ = io.next_ = nullptr;
}

void Core::shutdown(bool wait) {
  std::vector<std::shared_ptr<TaskCtl>> live;
  bool stopping = false;
  {
    std::lock_guard lk(mu_);
    if (running_.load(std::memory_order_relaxed)) {
      running_.store(false, std::memory_order_release);
      stopping = true;
      for (TaskCtl* t = tasks_; t; t = t->reg_next_) {
        if (auto sp = t->weak_from_this().lock()) live.push_back(std::move(sp));
      }
      // Operations pending on bound objects complete now, while the reactor
      // still runs to deliver them; later ones fail at once.
      for (IoLink* io = ios_; io; io = io->next_) io->shut();
      while (IoLink* io = ios_) {
        ios_ = io->next_;
        io->prev_ = io->next_ = nullptr;
      }
    }
  }
  if (stopping) {
    for (auto& t : live) t->abort();
    live.clear();
    pool.shutdown();
    // With the guard gone the reactor threads return once the aborted tasks
    // have unwound and nothing else is pending.
    std::lock_guard lk(mu_);
    work_.reset();
  }
  if (wait) {
    join_threads();
    pool.join();
  } else if (stopping) {
    std::thread([self = shared_from_this()] {
      self->join_threads();
      self->pool.join();
    }).detach();
  }
}

void Core::join_threads() {
  std::lock_guard lk(join_mu_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
}

bool register_io(Core& core, IoLink& io) { return core.register_io(io); }
void unregister_io(Core& core, IoLink& io) { core.unregister_io(io); }

}  // namespace detail

std::optional<unsigned> threads_from_environment() {
  const char* env = std::getenv("ZAV_RT_THREADS");
  if (env == nullptr) return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(env, &end, 10);
  if (end != env && *end == '\0' && n >= 1 && n <= 1024) return static_cast<unsigned>(n);
  return std::nullopt;
}

Runtime::Runtime(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options) {
  unsigned n = detail::thread_count(options.threads);
  auto core = std::make_shared<detail::Core>(options, n);
  std::shared_ptr<Runtime> rt(new Runtime(core));
  core->owner = rt;
  core->start();
  return rt;
}

namespace {

bool on_runtime_thread() {
  return detail::Core::reactor_of_this_thread() != nullptr ||
         detail::Core::pool_of_this_thread() != nullptr;
}

}  // namespace

Runtime::~Runtime() { core_->shutdown(!on_runtime_thread()); }

void Runtime::shutdown() { core_->shutdown(!on_runtime_thread()); }

Executor Runtime::executor() const { return core_->ctx.get_executor(); }
const std::string& Runtime::name() const { return core_->name; }
unsigned Runtime::threads() const { return core_->threads; }

bool Runtime::in_runtime() { return detail::Core::reactor_of_this_thread() != nullptr; }

std::shared_ptr<Runtime> Runtime::current() {
  detail::Core* c = detail::Core::reactor_of_this_thread();
  if (!c) c = detail::Core::pool_of_this_thread();
  return c ? c->owner.lock() : nullptr;
}

}  // namespace zav::rt
