// Task-local values: a value bound for the duration of a scope in a task,
// readable synchronously from any code that scope runs, across its waits
// and in the branches of its `race` and `join_all`. A task spawned from the
// scope does not inherit it.
//
//   inline const TaskLocal<LoopContext> kLoop;
//   co_await kLoop.scope(ctx, work());   // inside work(): kLoop.get()
//
// The scope runs its body as a child coroutine on an executor that carries
// the values and installs them on the thread while it runs code of the
// body; `get` reads the innermost binding. A TaskLocal is a key: it holds
// no value itself, and must outlive the scopes that use it (a namespace-
// scope constant, typically). Safe for concurrent use.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "rt/asio.h"

namespace zav::rt {

namespace detail {

struct LocalNode : std::enable_shared_from_this<LocalNode> {
  LocalNode(const void* key, std::shared_ptr<const void> value, std::shared_ptr<const LocalNode> parent)
      : key(key), value(std::move(value)), parent(std::move(parent)) {}
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const LocalNode> parent;
};

// The bindings installed on this thread, innermost first; null outside.
const LocalNode* current_locals();

class LocalsInstalled {
 public:
  explicit LocalsInstalled(const LocalNode* node);
  ~LocalsInstalled();
  LocalsInstalled(const LocalsInstalled&) = delete;
  LocalsInstalled& operator=(const LocalsInstalled&) = delete;

 private:
  const LocalNode* saved_;
};

// An executor that runs every function of the scope's body with the
// scope's bindings installed.
class LocalExecutor {
 public:
  LocalExecutor(Executor inner, std::shared_ptr<const LocalNode> node) noexcept
      : inner_(std::move(inner)), node_(std::move(node)) {}

  template <class P>
  auto query(const P& p) const noexcept -> decltype(asio::query(std::declval<const Executor&>(), p)) {
    return asio::query(inner_, p);
  }
  // Constrained rather than deduced: the class is not complete yet where a
  // trailing return type would name it.
  template <class P>
    requires requires(const Executor& e, const P& p) { asio::require(e, p); }
  LocalExecutor require(const P& p) const {
    return LocalExecutor(asio::require(inner_, p), node_);
  }
  template <class P>
    requires requires(const Executor& e, const P& p) { asio::prefer(e, p); }
  LocalExecutor prefer(const P& p) const {
    return LocalExecutor(asio::prefer(inner_, p), node_);
  }

  template <class F>
  void execute(F f) const {
    inner_.execute([node = node_, f = std::move(f)]() mutable {
      LocalsInstalled installed(node.get());
      std::move(f)();
    });
  }

  friend bool operator==(const LocalExecutor& a, const LocalExecutor& b) noexcept {
    return a.node_ == b.node_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const LocalExecutor& a, const LocalExecutor& b) noexcept { return !(a == b); }

 private:
  Executor inner_;
  std::shared_ptr<const LocalNode> node_;
};

std::shared_ptr<const LocalNode> bind_local(const void* key, std::shared_ptr<const void> value);

template <class R>
Task<R> run_scoped(std::shared_ptr<const LocalNode> node, Task<R> body) {
  auto ex = co_await this_task::executor;
  co_return co_await asio::co_spawn(LocalExecutor(std::move(ex), std::move(node)), std::move(body),
                                    use_task);
}

}  // namespace detail

template <class T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The value of the innermost scope of this local running on this thread,
  // or null outside any.
  const T* get() const {
    for (const detail::LocalNode* n = detail::current_locals(); n; n = n->parent.get()) {
      if (n->key == this) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

  // Runs `body` with this local bound to `value` (awaited at once by the
  // caller); yields what `body` yields. Cancellation reaches `body`.
  template <class R>
  Task<R> scope(T value, Task<R> body) const {
    return detail::run_scoped<R>(detail::bind_local(this, std::make_shared<const T>(std::move(value))),
                                 std::move(body));
  }
};

}  // namespace zav::rt
