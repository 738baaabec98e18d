// The reactor core behind a Runtime: the io_context, its threads, the live
// task registry, the registry of bound I/O objects, and the blocking pool.
// Internal to this layer. Safe for concurrent use.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rt/detail/io_link.h"
#include "rt/runtime.h"

namespace zav::rt::detail {

class Core;
class TaskCtl;

// Registered in every core's io_context, so that an executor leads back to
// the core that owns it.
class CoreService : public asio::execution_context::service {
 public:
  using key_type = CoreService;
  static asio::execution_context::id id;
  explicit CoreService(asio::execution_context& ctx, Core* core = nullptr)
      : service(ctx), core(core) {}
  void shutdown() override {}
  Core* const core;
};

class BlockingPool {
 public:
  BlockingPool(Core& core, std::string name, unsigned max_threads, base::Duration keep_alive);
  ~BlockingPool();

  // False (and `job` left untouched) once shut down.
  bool submit(std::move_only_function<void()>& job);
  // Drops queued jobs and lets idle threads exit.
  void shutdown();
  // Waits for every thread to finish.
  void join();

  unsigned live_threads() const;

 private:
  void work();
  void start_thread_locked();

  Core& core_;
  std::string name_;
  unsigned max_threads_;
  std::chrono::nanoseconds keep_alive_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  unsigned idle_ = 0;
  unsigned live_ = 0;
  bool closed_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> exited_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(const RuntimeOptions& options, unsigned threads);
  ~Core();

  static Core* of(const Executor& ex);
  static Core* reactor_of_this_thread();
  static Core* pool_of_this_thread();
  static void set_pool_thread(Core* c);

  void start();
  // Stops (once) and waits for the threads when `wait`; else leaves the
  // waiting to a background thread that keeps the core alive meanwhile.
  void shutdown(bool wait);

  // False once stopping: the task is left unregistered.
  bool register_task(TaskCtl& t);
  void unregister_task(TaskCtl& t);
  // False once stopping: the object starts closed.
  bool register_io(IoLink& io);
  void unregister_io(IoLink& io);

  bool running() const { return running_.load(std::memory_order_acquire); }

  asio::io_context ctx;
  const std::string name;
  const unsigned threads;
  std::weak_ptr<Runtime> owner;
  BlockingPool pool;

 private:
  void run_thread();
  void join_threads();

  std::mutex mu_;
  std::atomic<bool> running_{true};  // written under mu_
  TaskCtl* tasks_ = nullptr;         // under mu_
  IoLink* ios_ = nullptr;            // under mu_
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;  // under mu_

  std::mutex join_mu_;
  std::vector<std::thread> threads_;  // under join_mu_ after start
};

void set_thread_name(const std::string& name);

}  // namespace zav::rt::detail
