// Channels of the blocking mesh class: registering a channel's rules on the
// publishing node, asking a publisher for membership, and publishing, with
// the error mapping and report conversion they share.
//
// All of it needs the interpreter lock; the membership requests and publish
// let it go while they wait on the network, keeping their borrow.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "bus/adapter_error.h"
#include "rt/task.h"
#include "zura.h"
#include "zura/channel/channel_name.h"
#include "zura/identity/permission_token.h"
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

// Shared with the awaitable twins (async_zura_channels.h). The arguments
// are converted first (type errors), then checked by `request()` (a bad
// channel name, token length or option), so that a caller may check
// anything of its own in between.

struct MembershipRequest {
  uint64_t publisher_node_id = 0;
  zura::ChannelName channel;
  std::optional<zura::PermissionToken> token;
  bool subscribe = true;
};
// Views the argument objects' data: used while they live.
struct MembershipArgs {
  uint64_t publisher_node_id = 0;
  std::string_view channel;
  std::optional<std::string_view> token;
  // ChannelError for a bad name, then TokenError for a token that is not
  // 169 bytes long.
  [[nodiscard]] MembershipRequest request(bool subscribe) const;
};
[[nodiscard]] MembershipArgs membership_args(py::handle publisher_node_id, py::handle channel,
                                             std::optional<py::handle> token);
// The subscribe (with or without a token) or the unsubscribe.
[[nodiscard]] rt::Task<bus::AdapterResult> run_membership(std::shared_ptr<zura::ZuraNode> node,
                                                          MembershipRequest request);

struct PublishRequest {
  zura::PublishConfig config;
  base::Bytes payload;
};
struct PublishArgs {
  std::string_view channel;
  std::string_view payload;
  std::optional<std::string_view> reliability;
  std::optional<std::string_view> on_failure;
  uint32_t max_inflight = 0;
  // ChannelError for a bad name, then for an unknown option value; the
  // payload is copied.
  [[nodiscard]] PublishRequest request() const;
};
[[nodiscard]] PublishArgs publish_args(py::handle channel, py::handle payload, py::handle reliability,
                                       py::handle on_failure, py::handle max_inflight);

// Hooks for the module's own tests of the error mapping.
void add_channel_testing(py::module_& testing);

}  // namespace zav::python
