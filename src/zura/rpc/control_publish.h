// The caller's control frames to the server of a call, CANCEL and
// STREAM_GRANT, each published by a task of its own so that the release
// paths that send them never wait and never fail; a failed send is
// dropped.
//
// A publish task needs a runtime, and a handle may be released on a thread
// that runs none. The runtime is chosen in this order: the calling
// thread's, the node's own, the one remembered by the first call set up
// inside a runtime. A runtime that is gone (or stopping) is never used:
// with none left the frame is dropped, without a crash or a wait.
//
// All functions are safe for concurrent use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zura/rpc/rpc_node_port.h"
#include "zura/rpc/rpc_stream.h"

namespace zav::rt {
class Runtime;
}

namespace zav::zura {

// Remembers the calling thread's runtime as the one a CANCEL from a thread
// outside every runtime is spawned on. The first one stays, for as long as
// it lives; once it is gone, the next call inside a runtime replaces it.
// Outside a runtime it does nothing.
void remember_cancel_publish_runtime();
// The remembered runtime; null when none is remembered or it is gone.
[[nodiscard]] std::shared_ptr<rt::Runtime> cancel_publish_runtime();

// Spawns the publication of a 32-byte CANCEL (origin, call id, the
// request channel's hash as the route) to `target` on the request channel.
// Returns at once; reports nothing. True when a runtime took the task (one
// that is stopping drops it unstarted).
bool spawn_cancel_publish(std::shared_ptr<RpcNodePort> node, uint64_t target,
                          std::shared_ptr<const std::string> request_channel, uint64_t origin, uint64_t call_id);

// Spawns the publication of a 36-byte STREAM_GRANT of `credits` to the
// server, on `route` and `stream_id`. Returns at once; true as above.
bool spawn_grant_publish(std::shared_ptr<RpcNodePort> node, uint64_t server_node_id, uint64_t route,
                         uint64_t stream_id, uint64_t caller_origin, uint64_t call_id, uint32_t credits);

// The control frames of one call, as its caller-side handles publish them.
// Immutable; safe for concurrent use.
class PeerCallControl final : public RpcCallControl {
 public:
  struct Call {
    uint64_t target = 0;  // the server's node id
    std::shared_ptr<const std::string> request_channel;
    uint64_t route = 0;   // the request channel's hash
    uint64_t stream_id = 0;
    uint64_t origin = 0;  // this node's origin hash
    uint64_t call_id = 0;
  };

  PeerCallControl(std::shared_ptr<RpcNodePort> node, Call call) : node_(std::move(node)), call_(std::move(call)) {}

  void publish_cancel() override;
  void publish_grant(uint32_t credits) override;

 private:
  std::shared_ptr<RpcNodePort> node_;
  Call call_;
};

}  // namespace zav::zura
