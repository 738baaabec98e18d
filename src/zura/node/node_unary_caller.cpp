#include "zura/node/node_unary_caller.h"

#include <utility>

#include "zura/node/rpc_node.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

namespace {

rt::Task<base::Result<std::vector<uint8_t>, RpcError>> unary_over_node(std::shared_ptr<ZuraNode> node,
                                                                       uint64_t target, std::string service,
                                                                       std::vector<uint8_t> body,
                                                                       base::MonoTime deadline) {
  CallOptions opts;
  if (deadline != base::MonoTime::max()) opts.deadline = deadline;
  auto reply = co_await ZuraNode::call(std::move(node), target, std::move(service),
                                       base::Bytes::copy_from(body), std::move(opts));
  if (!reply) co_return base::fail(std::move(reply.error()));
  const auto bytes = reply->body.span();
  co_return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

rt::Task<base::Result<std::vector<uint8_t>, RpcError>> NodeUnaryCaller::call(uint64_t target, std::string service,
                                                                             std::vector<uint8_t> body,
                                                                             base::MonoTime deadline) {
  return unary_over_node(node_, target, std::move(service), std::move(body), deadline);
}

}  // namespace zav::zura
