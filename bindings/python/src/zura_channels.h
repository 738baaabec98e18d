// Channels of the blocking mesh class: registering a channel's rules on the
// publishing node, asking a publisher for membership, and publishing, with
// the error mapping and report conversion they share.
//
// All of it needs the interpreter lock; the membership requests and publish
// let it go while they wait on the network, keeping their borrow.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "bus/adapter_error.h"
#include "zura.h"
#include "zura/node/publish.h"

namespace zav::python {

namespace py = pybind11;

// Adds register_channel, subscribe_channel, unsubscribe_channel, publish.
void add_channel_methods(py::class_<PyZavZura>& c);

// The channel exception for a failed channel operation: a publisher's
// rejection (read back from the node's "membership request rejected: "
// text) by its reason, anything else as "channel: " and the error's text.
[[nodiscard]] py::object adapter_to_channel_pyerr(bus::AdapterError error);
// Exactly "best_effort", "fail_fast" or "collect", else ChannelError.
[[nodiscard]] zura::OnFailure parse_on_failure(std::string_view text);
[[nodiscard]] py::dict publish_report_to_pydict(zura::PublishReport report);

// Hooks for the module's own tests of the error mapping.
void add_channel_testing(py::module_& testing);

}  // namespace zav::python
