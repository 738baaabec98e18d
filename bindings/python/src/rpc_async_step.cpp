#include "rpc_async_step.h"

#include <exception>

#include "zura/node/zura_node.h"

namespace zav::python {
namespace {

class NodeCanceller final : public CallCanceller {
 public:
  explicit NodeCanceller(std::shared_ptr<zura::ZuraNode> node) : node_(std::move(node)) {}
  void cancel(uint64_t token) noexcept override {
    try {
      node_->cancel(token);
    } catch (...) {
      // A registry that cannot record the cancel has nothing left to stop.
    }
  }

 private:
  std::shared_ptr<zura::ZuraNode> node_;
};

rt::Task<bool> nothing() { co_return true; }

}  // namespace

std::shared_ptr<CallCanceller> node_canceller(std::shared_ptr<zura::ZuraNode> node) {
  return std::make_shared<NodeCanceller>(std::move(node));
}

void require_running_loop() { (void)py::module_::import("asyncio").attr("get_running_loop")(); }

py::object resolved_none() {
  return awaitable(nothing(), [](bool) -> py::object { return py::none(); });
}

}  // namespace zav::python
