// UnaryCaller: one unary RPC to one target node with an absolute deadline,
// the only thing the aggregator clients need of the mesh node. The node's
// RPC client implements it; tests use `FakeUnaryCaller`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rt/asio.h"
#include "zura/rpc/rpc_error.h"

namespace zav::zura {

// Implementations are safe for concurrent use.
class UnaryCaller {
 public:
  virtual ~UnaryCaller() = default;

  // Yields the reply body, or the error of the call; a call with no reply
  // by `deadline` yields `Timeout`. Cancelling the awaiting task cancels the
  // call. Arguments are taken by value, so nothing must outlive the call
  // except the caller itself.
  virtual rt::Task<base::Result<std::vector<uint8_t>, RpcError>> call(uint64_t target,
                                                                      std::string service,
                                                                      std::vector<uint8_t> body,
                                                                      base::MonoTime deadline) = 0;
};

}  // namespace zav::zura
