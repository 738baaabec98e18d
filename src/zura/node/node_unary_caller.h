// NodeUnaryCaller: the mesh node as the aggregator clients' UnaryCaller.
// Each call is one unary call of the node's RPC client to the named target;
// dropping the awaiting task abandons the call the way the node does for
// any dropped call.
//
// Holds the node alive for as long as the caller lives. Safe for concurrent
// use: it keeps no state of its own.
#pragma once

#include <memory>

#include "zura/fold/unary_caller.h"

namespace zav::zura {

class ZuraNode;

class NodeUnaryCaller final : public UnaryCaller {
 public:
  explicit NodeUnaryCaller(std::shared_ptr<ZuraNode> node) : node_(std::move(node)) {}

  // The latest representable instant means no deadline at all: the clients
  // saturate a deadline too far away to that instant.
  rt::Task<base::Result<std::vector<uint8_t>, RpcError>> call(uint64_t target, std::string service,
                                                              std::vector<uint8_t> body,
                                                              base::MonoTime deadline) override;

 private:
  std::shared_ptr<ZuraNode> node_;
};

}  // namespace zav::zura
