// Channels of the asyncio mesh class.
//
// Every argument is converted and checked before the awaitable exists, in
// the blocking twins' order (types, then the channel name, then the token
// length or the options). A cancelled membership request withdraws its Ack
// waiter from the node; the request may still reach the publisher.
#include "async_zura_channels.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <utility>

#include "awaitable_method.h"
#include "zura/node/zura_node.h"
#include "zura_channels.h"

namespace zav::python {

namespace {

auto channel_failure() {
  return [](bus::AdapterError error) { return adapter_to_channel_pyerr(std::move(error)); };
}

py::object request_membership(const PyAsyncZavZura& self, py::handle publisher, py::handle channel,
                              std::optional<py::handle> token, bool subscribe) {
  MembershipRequest request = membership_args(publisher, channel, token).request(subscribe);
  std::shared_ptr<zura::ZuraNode> node = self.node();
  return method_awaitable(node, run_membership(node, std::move(request)), [] { return py::none(); },
                          channel_failure());
}

py::object publish(const PyAsyncZavZura& self, py::handle channel, py::handle payload, py::handle reliability,
                   py::handle on_failure, py::handle max_inflight) {
  PublishRequest request = publish_args(channel, payload, reliability, on_failure, max_inflight).request();
  std::shared_ptr<zura::ZuraNode> node = self.node();
  auto op = node->publish(std::move(request.config), std::move(request.payload));
  return method_awaitable(
      std::move(node), std::move(op),
      [](zura::PublishReport report) -> py::object { return publish_report_to_pydict(std::move(report)); },
      channel_failure());
}

}  // namespace

void add_async_channel_methods(py::class_<PyAsyncZavZura>& c) {
  c.def(
      "subscribe_channel",
      [](const PyAsyncZavZura& self, py::handle publisher, py::handle channel, py::handle token) {
        return request_membership(self, publisher, channel, token, true);
      },
      py::arg("publisher_node_id"), py::arg("channel"), py::arg("token") = py::none(),
      "subscribe_channel($self, publisher_node_id, channel, token=None)\n--\n\n"
      "Subscribe to a channel on `publisher_node_id`. Optional\n"
      "`token` carries a `PermissionToken` for capability auth.");
  c.def(
      "unsubscribe_channel",
      [](const PyAsyncZavZura& self, py::handle publisher, py::handle channel) {
        return request_membership(self, publisher, channel, std::nullopt, false);
      },
      py::arg("publisher_node_id"), py::arg("channel"),
      "unsubscribe_channel($self, publisher_node_id, channel)\n--\n\n"
      "Unsubscribe from a channel on `publisher_node_id`.");
  c.def("publish", &publish, py::arg("channel"), py::arg("payload"), py::kw_only(),
        py::arg("reliability") = py::none(), py::arg("on_failure") = py::none(),
        py::arg("max_inflight") = py::none(),
        "publish($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\n"
        "Publish a payload to every subscriber. Returns an\n"
        "awaitable resolving to the same dict shape as\n"
        ":meth:`ZavZura.publish`.");
}

}  // namespace zav::python
