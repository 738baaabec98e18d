#include <fmt/format.h>

#include "zura/node/stream_api.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

std::string StreamError::display() const {
  switch (kind) {
    case Kind::Backpressure: return "backpressure";
    case Kind::NotConnected: return "not connected";
    case Kind::Transport: return "transport: " + text;
  }
  return "transport: " + text;
}

base::Result<StreamHandle, bus::AdapterError> ZuraNode::open_stream(uint64_t peer_node_id, uint64_t stream_id,
                                                                    StreamConfig config) {
  (void)stream_id;
  (void)config;
  return base::fail(bus::AdapterError::connection(fmt::format("open_stream: no session for peer {:#x}", peer_node_id)));
}

std::optional<StreamStats> ZuraNode::stream_stats(uint64_t, uint64_t) const { return std::nullopt; }

rt::Task<base::Result<void, StreamError>> ZuraNode::send_on_stream(StreamHandle, std::vector<base::Bytes>) {
  co_return base::fail(StreamError::not_connected());
}

rt::Task<base::Result<void, StreamError>> ZuraNode::send_with_retry(StreamHandle, std::vector<base::Bytes>, uint32_t) {
  co_return base::fail(StreamError::not_connected());
}

}  // namespace zav::zura
