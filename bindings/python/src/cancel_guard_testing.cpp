// `_testing` hooks for the cancel guards: until the mesh node exists, a
// bare cancel registry stands in for the node the guard cancels through.
#include <pybind11/pybind11.h>

#include <memory>

#include "bridge.h"
#include "cancel_guard.h"
#include "rt/time.h"
#include "zura/transport/cancel_registry.h"

namespace zav::python {
namespace {

class RegistryNode final : public CallCanceller {
 public:
  void cancel(uint64_t call_id) noexcept override { registry.cancel(call_id); }
  zura::CancelRegistry registry;
};

const std::shared_ptr<RegistryNode>& node() {
  static auto n = std::make_shared<RegistryNode>();
  return n;
}

rt::Task<bool> sleep_task(uint64_t ms) {
  co_await rt::sleep(base::Duration::from_millis(ms));
  co_return true;
}

}  // namespace

void add_cancel_guard_testing(py::module_& testing) {
  testing.def("next_cancel_token", &next_cancel_token, "next_cancel_token()\n--\n\n");
  testing.def(
      "guarded_sleep",
      [](uint64_t ms, uint64_t token) {
        return awaitable(await_with_cancel<bool>(node(), token, sleep_task(ms)), [](bool) { return py::none(); });
      },
      py::arg("ms"), py::arg("token"),
      "guarded_sleep(ms, token)\n--\n\nSleep as one guarded call step under `token`.");
  testing.def(
      "token_cancelled", [](uint64_t token) { return node()->registry.has_entry(token); }, py::arg("token"),
      "token_cancelled(token)\n--\n\nWhether the stand-in node's registry holds `token` as cancelled.");
}

}  // namespace zav::python
