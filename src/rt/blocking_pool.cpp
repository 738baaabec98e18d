#include <system_error>

#include "rt/detail/core.h"
#include "rt/task.h"

namespace zav::rt::detail {

BlockingPool::BlockingPool(Core& core, std::string name, unsigned max_threads,
                           base::Duration keep_alive)
    : core_(core),
      name_(std::move(name)),
      max_threads_(max_threads),
      keep_alive_(keep_alive.to_chrono()) {}

BlockingPool::~BlockingPool() {
  shutdown();
  join();
}

bool BlockingPool::submit(std::move_only_function<void()>& job) {
  std::vector<std::thread> exited;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(job));
    exited.swap(exited_);
    // Every idle thread takes one job; start another thread for the rest.
    if (idle_ > 0) cv_.notify_one();
    if (queue_.size() > idle_ && live_ < max_threads_) {
      try {
        start_thread_locked();
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a busy thread, unless there is
        // none at all, in which case it is dropped (its join is cancelled).
        if (live_ == 0) {
          job = std::move(queue_.back());
          queue_.pop_back();
        }
      }
    }
  }
  for (auto& t : exited) t.join();
  if (job) job = nullptr;
  return true;
}

void BlockingPool::start_thread_locked() {
  std::thread t([this] { work(); });
  ++live_;
  threads_.emplace(t.get_id(), std::move(t));
}

void BlockingPool::work() {
  set_thread_name(name_);
  Core::set_pool_thread(&core_);
  std::unique_lock lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
      continue;
    }
    if (closed_) break;
    ++idle_;
    bool woke = cv_.wait_for(lk, keep_alive_, [this] { return !queue_.empty() || closed_; });
    --idle_;
    if (!woke) break;  // idle for the whole keep-alive: retire
  }
  --live_;
  // Hand our own std::thread to whoever joins next; a joiner that took the
  // whole table already has it.
  auto node = threads_.extract(std::this_thread::get_id());
  if (!node.empty()) exited_.push_back(std::move(node.mapped()));
  lk.unlock();
  Core::set_pool_thread(nullptr);
}

void BlockingPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  // Destroying unrun jobs completes their tasks as cancelled.
  dropped.clear();
}

void BlockingPool::join() {
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (auto& t : exited_) all.push_back(std::move(t));
    exited_.clear();
  }
  for (auto& t : all) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

unsigned BlockingPool::live_threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

}  // namespace zav::rt::detail
