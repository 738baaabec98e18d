#include "zura/transport/tx_slot.h"

#include <utility>

#include "zura/transport/session.h"

namespace zav::zura {

void TxSlotGuard::release() noexcept {
  if (armed_ && session_) session_->give_back_credit(stream_id_, epoch_, bytes_);
  armed_ = false;
  session_.reset();
}

TxSlotGuard::TxSlotGuard(TxSlotGuard&& o) noexcept
    : session_(std::move(o.session_)),
      stream_id_(o.stream_id_),
      epoch_(o.epoch_),
      bytes_(o.bytes_),
      armed_(std::exchange(o.armed_, false)) {}

TxSlotGuard& TxSlotGuard::operator=(TxSlotGuard&& o) noexcept {
  if (this != &o) {
    release();
    session_ = std::move(o.session_);
    stream_id_ = o.stream_id_;
    epoch_ = o.epoch_;
    bytes_ = o.bytes_;
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

}  // namespace zav::zura
