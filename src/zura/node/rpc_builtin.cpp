#include "zura/node/rpc_builtin.h"

#include "zura/node/zura_node.h"

namespace zav::zura {

base::Result<std::vector<ServeHandle>, ServeError> serve_rpc_unary_group(const std::shared_ptr<ZuraNode>& node,
                                                                         std::vector<UnaryRegistration> members) {
  std::vector<ServeHandle> served;
  served.reserve(members.size());
  for (auto& m : members) {
    auto h = ZuraNode::serve_rpc_unary_impl(node, std::move(m.service), std::move(m.handler), std::move(m.form));
    if (!h) {
      while (!served.empty()) served.pop_back();
      return base::fail(std::move(h.error()));
    }
    served.push_back(std::move(*h));
  }
  return served;
}

}  // namespace zav::zura
