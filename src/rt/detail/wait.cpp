#include "rt/detail/wait.h"

#include "base/error.h"

namespace zav::rt::detail {

void WaitList::push_back(Waiter& w) {
  w.prev_ = tail_;
  w.next_ = nullptr;
  if (tail_) {
    tail_->next_ = &w;
  } else {
    head_ = &w;
  }
  tail_ = &w;
  w.list_ = this;
  ++size_;
}

void WaitList::remove(Waiter& w) {
  if (w.prev_) {
    w.prev_->next_ = w.next_;
  } else {
    head_ = w.next_;
  }
  if (w.next_) {
    w.next_->prev_ = w.prev_;
  } else {
    tail_ = w.prev_;
  }
  w.prev_ = w.next_ = nullptr;
  w.list_ = nullptr;
  --size_;
}

Waiter::~Waiter() {
  // A consumed waiter was woken and resumed: nothing is left to undo.
  if (owner_ && !consumed_) owner_->leave(*this);
}

void WaitOwner::enqueue(WaitList& list, Waiter& w) {
  if (w.status_ != Waiter::Status::idle) base::fatal("rt: waiter queued twice");
  w.owner_ = this;
  w.status_ = Waiter::Status::queued;
  list.push_back(w);
}

void WaitOwner::wake(Waiter& w, Wakes& out) {
  w.list_->remove(w);
  w.status_ = Waiter::Status::woken;
  out.add(std::move(w.handler_));
}

Waiter* WaitOwner::wake_front(WaitList& list, Wakes& out) {
  Waiter* w = list.front();
  if (w) wake(*w, out);
  return w;
}

void WaitOwner::wake_all(WaitList& list, Wakes& out, bool closed) {
  while (Waiter* w = list.front()) {
    w->closed = closed;
    wake(*w, out);
  }
}

void WaitOwner::park(Waiter& w, Wake h, asio::cancellation_slot slot) {
  std::unique_lock lk(mu);
  switch (w.status_) {
    case Waiter::Status::queued:
      w.handler_ = std::move(h);
      if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{this, &w});
      return;
    case Waiter::Status::woken:
      lk.unlock();
      h.post({});
      return;
    case Waiter::Status::cancelled:
      lk.unlock();
      h.post(asio::error::operation_aborted);
      return;
    case Waiter::Status::idle:
      break;
  }
  base::fatal("rt: park without a queued waiter");
}

void WaitOwner::cancel(Waiter& w) {
  Wakes wakes;
  Wake self;
  {
    std::lock_guard lk(mu);
    if (w.status_ != Waiter::Status::queued) return;
    w.list_->remove(w);
    w.status_ = Waiter::Status::cancelled;
    self = std::move(w.handler_);
    on_unqueued(w, wakes);
  }
  if (self) self.post(asio::error::operation_aborted);
}

void WaitOwner::leave(Waiter& w) {
  Wakes wakes;
  std::lock_guard lk(mu);
  if (w.status_ == Waiter::Status::queued) {
    w.list_->remove(w);
    w.status_ = Waiter::Status::cancelled;
    // A queued waiter with a parked handler is owned by that handler and
    // cannot be destroyed; this one was prepared and never waited.
    on_unqueued(w, wakes);
  } else if (w.status_ == Waiter::Status::woken && !w.consumed_) {
    w.consumed_ = true;
    on_unconsumed(w, wakes);
  }
  w.owner_ = nullptr;
  // `wakes` posts after the lock is released: it is destroyed first.
}

}  // namespace zav::rt::detail
