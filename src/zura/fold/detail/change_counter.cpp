#include "zura/fold/detail/change_counter.h"

#include <mutex>

#include "rt/watch.h"

namespace zav::zura::detail {

struct ChangeCounter::Impl {
  Impl() : tx(rt::watch<uint64_t>(0).first) {}
  mutable std::mutex mu;  // serialises read-modify-write of the value
  rt::WatchSender<uint64_t> tx;
};

ChangeCounter::ChangeCounter() : impl_(std::make_unique<Impl>()) {}
ChangeCounter::~ChangeCounter() = default;

uint64_t ChangeCounter::get() const { return *impl_->tx.borrow(); }

void ChangeCounter::bump() {
  std::lock_guard lk(impl_->mu);
  impl_->tx.send(*impl_->tx.borrow() + 1);
}

rt::WatchReceiver<uint64_t> ChangeCounter::subscribe() const { return impl_->tx.subscribe(); }

}  // namespace zav::zura::detail
