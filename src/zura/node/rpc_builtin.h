// The system's own unary services: their fixed names, and the group
// registration the components serving several of them use, so that a group
// is served whole or not at all.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zura/node/rpc_node.h"

namespace zav::zura {

class ZuraNode;

namespace builtin_service {
inline constexpr std::string_view kMcpBridgeDescribe = "mcp.bridge.describe";
inline constexpr std::string_view kPaymentsQuote = "zav.payments.quote.v1";
inline constexpr std::string_view kPaymentsPay = "zav.payments.pay.v1";
inline constexpr std::string_view kA2aTask = "zav.a2a.task";
inline constexpr std::string_view kA2aStatus = "zav.a2a.status";
inline constexpr std::string_view kA2aCancel = "zav.a2a.cancel";
inline constexpr std::string_view kEnroll = "zav.zura.enroll";
inline constexpr std::string_view kRenew = "zav.zura.renew";
}  // namespace builtin_service

// One member of a group. Value type.
struct UnaryRegistration {
  std::string service;
  std::shared_ptr<RpcHandler> handler;
  AdmissionForm form;
};

// Serves the members in order through the unary server. When one is
// refused, the members already registered are released (last first) and
// its refusal is returned; nothing of the group stays served. Must run
// inside the node's runtime.
[[nodiscard]] base::Result<std::vector<ServeHandle>, ServeError> serve_rpc_unary_group(
    const std::shared_ptr<ZuraNode>& node, std::vector<UnaryRegistration> members);

}  // namespace zav::zura
