// The receipt of one transmit-credit acquisition on a session's stream.
//
// While armed, destroying the guard hands the credit back to the stream it
// was taken from, provided that stream still exists with the same epoch (a
// stream closed and opened again is a new stream and gets nothing). The
// sender disarms it once the packet is on the network, so the credit stays
// spent until the peer grants it back. Move-only; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

namespace zav::zura {

class ZavSession;

class TxSlotGuard {
 public:
  TxSlotGuard(std::shared_ptr<ZavSession> session, uint64_t stream_id, uint64_t epoch,
              uint32_t bytes) noexcept
      : session_(std::move(session)), stream_id_(stream_id), epoch_(epoch), bytes_(bytes) {}
  TxSlotGuard(TxSlotGuard&& o) noexcept;
  TxSlotGuard& operator=(TxSlotGuard&& o) noexcept;
  TxSlotGuard(const TxSlotGuard&) = delete;
  TxSlotGuard& operator=(const TxSlotGuard&) = delete;
  ~TxSlotGuard() { release(); }

  // The credit stays consumed.
  void disarm() noexcept { armed_ = false; }

  [[nodiscard]] bool armed() const noexcept { return armed_; }
  [[nodiscard]] uint64_t stream_id() const noexcept { return stream_id_; }
  [[nodiscard]] uint64_t epoch() const noexcept { return epoch_; }
  [[nodiscard]] uint32_t bytes() const noexcept { return bytes_; }
  [[nodiscard]] const std::shared_ptr<ZavSession>& session() const noexcept { return session_; }

 private:
  void release() noexcept;

  std::shared_ptr<ZavSession> session_;
  uint64_t stream_id_ = 0;
  uint64_t epoch_ = 0;
  uint32_t bytes_ = 0;
  bool armed_ = true;
};

}  // namespace zav::zura
