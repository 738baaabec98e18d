// ZavRouter: the task that drains the fair scheduler onto UDP.
//
// The task takes packets from the scheduler in its weighted order and sends
// them on the router's own socket, one by one when a packet is alone, else
// in batches of at most 64 grouped by destination (groups in order of first
// appearance, packets in order within a group). Idle, it waits on the
// scheduler's notification alone, so an idle node costs no wake-ups. Send
// errors lose the packet and nothing else: reliable streams recover through
// their NACKs and time-outs.
//
// Safe for concurrent use. The task holds the socket, the scheduler and the
// `running` flag; `stop()` ends it, after the batch it is sending.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "rt/task.h"
#include "base/socket_addr.h"

namespace zav::zura {

class FairScheduler;
class RoutingTable;
class ZavSocket;

struct DestGroup {
  base::SocketAddr dest;
  std::vector<base::Bytes> packets;
};

// Packets of one burst grouped by destination. Clearing keeps the groups'
// storage for reuse unless there were more than 64. Not thread-safe.
class RouterBatch {
 public:
  static constexpr size_t kMaxPackets = 64;

  void clear();
  [[nodiscard]] std::span<const DestGroup> groups() const { return {groups_.data(), used_}; }

 private:
  friend void group_by_dest(RouterBatch& batch, const base::SocketAddr& dest, base::Bytes packet);
  std::vector<DestGroup> groups_;
  size_t used_ = 0;
};

// Appends `packet` to the group of `dest`, or to a new group at the end.
void group_by_dest(RouterBatch& batch, const base::SocketAddr& dest, base::Bytes packet);

class ZavRouter {
 public:
  ZavRouter(std::shared_ptr<ZavSocket> socket, std::shared_ptr<RoutingTable> routing_table,
            std::shared_ptr<FairScheduler> scheduler);
  ZavRouter(const ZavRouter&) = delete;
  ZavRouter& operator=(const ZavRouter&) = delete;

  // Starts the router task on the calling thread's runtime and returns its
  // handle; nothing when the router is running already. Outside a runtime
  // it is fatal. `stop()` ends the task.
  [[nodiscard]] std::optional<rt::TaskHandle<void>> start();
  // The same on `runtime`, from any thread.
  [[nodiscard]] std::optional<rt::TaskHandle<void>> start_on(const std::shared_ptr<rt::Runtime>& runtime);
  // Clears `running` and wakes the idle task so that it sees it. Clearing
  // the flag alone ends the task only at the next packet.
  void stop();

  [[nodiscard]] const std::shared_ptr<ZavSocket>& socket() const noexcept { return socket_; }
  [[nodiscard]] const std::shared_ptr<RoutingTable>& routing_table() const noexcept {
    return routing_table_;
  }
  [[nodiscard]] const std::shared_ptr<FairScheduler>& scheduler() const noexcept {
    return scheduler_;
  }
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& running() const noexcept {
    return running_;
  }

 private:
  std::shared_ptr<ZavSocket> socket_;
  std::shared_ptr<RoutingTable> routing_table_;
  std::shared_ptr<FairScheduler> scheduler_;
  std::shared_ptr<std::atomic<bool>> running_;
};

}  // namespace zav::zura
