#include "zura/rpc/request_stream.h"

#include "zura/rpc/detail/stream_call.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

std::optional<uint32_t> parse_request_window_initial(const RpcHeaders& headers) {
  return detail::parse_window_header(headers, kRequestWindowInitialHeader);
}

rt::Task<std::optional<base::Bytes>> RequestStream::next() {
  auto body = co_await chunks_.recv();
  if (body && emitter_) (*emitter_)(RequestGrantItem{key_.sender_node_id, key_.origin, key_.call_id, 1});
  co_return body;
}

}  // namespace zav::zura
